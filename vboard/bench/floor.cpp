#include "bench/floor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/clock.h"
#include "core/peripheral.h"
#include "cpu/cortex_m4.h"
#include "cpu/thumb_decode.h"
#include "cpu/thumb_effects.h"

namespace vboard {
namespace {

// Per-instruction counts the floor needs from an encoding.
struct Shape {
    uint32_t size = 2;
    unsigned load_words = 0, store_words = 0;
    bool stack_move = false;  // lowers SP, stores nothing
};

Shape shape(uint32_t hw, uint32_t hw2) {
    Shape s;
    const ThumbInstruction i = decode_thumb(hw, hw2);
    s.size = i.size;
    unsigned words = 0;
    switch (i.form) {
        case ThumbForm::LoadStore: words = 1; break;
        case ThumbForm::LoadStoreDual: words = 2; break;
        case ThumbForm::LoadStoreMultiple: words = static_cast<unsigned>(__builtin_popcount(i.registers)); break;
        default: break;
    }
    (i.load ? s.load_words : s.store_words) = words;
    const uint8_t fx = thumb_effects(hw, hw2);
    s.stack_move = (fx & kThumbMovesSp) && !(fx & kThumbStores);
    return s;
}

// One register block on the bus: plain read-write words, no timing, no
// side effects (what a model costs beyond that is the model's).
class PlainRegisters final : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x40000000, kWords = 32;
    explicit PlainRegisters(Clock& clock) : Peripheral("FLOOR", kBase, 0x400, clock) {
        for (uint32_t w = 0; w < kWords; ++w) regs().add("R" + std::to_string(w), w * 4).rw("V", 0, 32);
    }
};

// Thumb encodings the equivalent stream is made of. Registers: r0 the RAM
// the stores go to, r5 the RAM the loads read, r4 the register block, r6 a
// counter the filler instructions move.
constexpr uint16_t store_ram(unsigned k) { return static_cast<uint16_t>(0x6001 | ((k & 31) << 6)); }     // str r1, [r0, #4k]
constexpr uint16_t load_ram(unsigned k) { return static_cast<uint16_t>(0x682B | ((k & 31) << 6)); }      // ldr r3, [r5, #4k]
constexpr uint16_t read_register(unsigned k) { return static_cast<uint16_t>(0x6823 | ((k & 31) << 6)); } // ldr r3, [r4, #4k]
constexpr uint16_t write_register(unsigned k) { return static_cast<uint16_t>(0x6021 | ((k & 31) << 6)); }// str r1, [r4, #4k]
constexpr uint16_t kLowerSp = 0xB080;   // sub sp, #0: the stack-pointer bookkeeping, SP unchanged
constexpr uint16_t kFiller = 0x3601;    // adds r6, #1
constexpr uint16_t kNextBlock = 0xE7FF; // b to the next instruction: the block ends
constexpr uint16_t kReturn = 0x4770;    // bx lr (EXC_RETURN: the exception returns)

// b.w from `from` to `to` (T4).
void branch_wide(std::vector<uint16_t>& code, uint32_t from, uint32_t to) {
    const int32_t offset = static_cast<int32_t>(to) - static_cast<int32_t>(from + 4);
    const uint32_t imm = static_cast<uint32_t>(offset >> 1);
    const uint32_t s = (offset < 0) ? 1 : 0;
    const uint32_t i1 = (imm >> 22) & 1, i2 = (imm >> 21) & 1;
    const uint32_t j1 = (~(i1 ^ s)) & 1, j2 = (~(i2 ^ s)) & 1;
    code.push_back(static_cast<uint16_t>(0xF000 | (s << 10) | ((imm >> 11) & 0x3FF)));
    code.push_back(static_cast<uint16_t>(0x9000 | (j1 << 13) | (j2 << 11) | (imm & 0x7FF)));
}

struct Period {
    unsigned ms = 1;
    uint64_t instructions = 0, blocks = 0, stores = 0, loads = 0, stack_moves = 0, reads = 0, writes = 0,
             exceptions = 0;
};

// The loop body stands for `ms` simulated milliseconds of the profile,
// rounded to whole counts, as many as make its code as large as the code
// the run entered (so as much is translated); the exceptions' handlers (one
// `bx lr` each, a block of its own) come out of the instructions and blocks.
Period period_of(const StreamProfile& p) {
    Period d;
    const double per_ms = std::max(p.per_ms(p.instructions), 1.0);
    d.ms = std::clamp(static_cast<unsigned>(std::lround(static_cast<double>(p.code_instructions) / per_ms)), 1u, 1000u);
    auto take = [&](uint64_t n) { return static_cast<uint64_t>(std::llround(p.per_ms(n) * d.ms)); };
    d.instructions = take(p.instructions);
    d.blocks = take(p.blocks);
    d.stores = take(p.ram_store_words);
    d.loads = take(p.ram_load_words);
    d.stack_moves = take(p.stack_moves);
    d.reads = take(p.register_reads);
    d.writes = take(p.register_writes);
    d.exceptions = take(p.exceptions);
    return d;
}

// Each exception adds two blocks: its handler, and the rest of the block
// it came in on, resumed after the return.
uint64_t loop_blocks(const Period& d) {
    return std::max<uint64_t>(1, d.blocks > 2 * d.exceptions ? d.blocks - 2 * d.exceptions : 1);
}
uint64_t loop_instructions(const Period& d) {
    const uint64_t body = d.instructions > d.exceptions ? d.instructions - d.exceptions : 0;
    return std::max(body, d.stores + d.loads + d.stack_moves + d.reads + d.writes + loop_blocks(d));
}

// The loop: `blocks` blocks, each ending in a branch, the memory and
// register accesses spread evenly over them, filler for the rest of the
// instructions. Each access is one instruction here (a push of five is one
// on the firmware): what the library charges is per access.
std::vector<uint16_t> loop_code(const Period& d, uint32_t at) {
    const uint64_t blocks = loop_blocks(d);
    const uint64_t slots = loop_instructions(d);
    struct Kind { uint64_t left; uint16_t (*encode)(unsigned); };
    Kind kinds[] = {{d.stores, store_ram}, {d.loads, load_ram}, {d.reads, read_register}, {d.writes, write_register},
                    {d.stack_moves, [](unsigned) { return kLowerSp; }}};
    const uint64_t others = slots - blocks;
    std::vector<uint16_t> middle(others, kFiller);
    // Place each kind at evenly spaced slots not yet taken.
    std::vector<bool> taken(others, false);
    unsigned serial = 0;
    for (Kind& k : kinds) {
        if (k.left == 0 || others == 0) continue;
        const double step = static_cast<double>(others) / static_cast<double>(k.left);
        double pos = step / 2;
        for (uint64_t n = 0; n < k.left; ++n, pos += step) {
            uint64_t s = std::min<uint64_t>(others - 1, static_cast<uint64_t>(pos));
            for (uint64_t tries = 0; taken[s] && tries < others; ++tries) s = (s + 1) % others;
            taken[s] = true;
            middle[s] = k.encode(serial++);
        }
    }
    // Block ends after every others / blocks instructions; the last block
    // branches back to the first.
    std::vector<uint16_t> code;
    uint64_t placed = 0;
    for (uint64_t b = 0; b < blocks; ++b) {
        const uint64_t until = (b + 1) * others / blocks;
        for (; placed < until; ++placed) code.push_back(middle[placed]);
        if (b + 1 < blocks) code.push_back(kNextBlock);
        else branch_wide(code, at + static_cast<uint32_t>(code.size() * 2), at);
    }
    return code;
}

}  // namespace

StreamProfile profile_stream(const CortexM4& cpu, double simulated_ms) {
    StreamProfile p;
    p.simulated_ms = simulated_ms;
    p.instructions = cpu.instructions() - cpu.skipped_instructions();
    const CortexM4::StreamCounts& c = cpu.stream_counts();
    p.blocks = c.blocks;
    p.register_reads = c.register_reads;
    p.register_writes = c.register_writes;
    p.exceptions = c.exceptions;
    for (const CortexM4::ProfiledBlock& b : cpu.block_profile()) {
        for (uint32_t at = b.address; at < b.address + b.bytes;) {
            uint8_t bytes[4] = {};
            cpu.read_memory(at, bytes, 4);
            const Shape s = shape(bytes[0] | (bytes[1] << 8), bytes[2] | (bytes[3] << 8));
            p.ram_load_words += s.load_words * b.entries;
            p.ram_store_words += s.store_words * b.entries;
            p.stack_moves += (s.stack_move ? 1 : 0) * b.entries;
            at += s.size;
            ++p.code_instructions;
        }
    }
    // The register accesses were decoded as loads and stores too.
    p.ram_load_words -= std::min(p.ram_load_words, p.register_reads);
    p.ram_store_words -= std::min(p.ram_store_words, p.register_writes);
    return p;
}

FloorFigures measure_floor(const StreamProfile& profile, double simulated_s, unsigned repeats) {
    Period d = period_of(profile);
    if (d.instructions == 0) throw std::runtime_error("the floor has no instructions to run");
    // The ticks fall at the same instructions in every period, as the
    // firmware's do at the same few places of its loop: the code they
    // return into is translated once.
    if (d.exceptions) {
        const uint64_t over = (loop_instructions(d) + d.exceptions) % d.exceptions;
        if (over) d.instructions += d.exceptions - over;
    }
    constexpr uint32_t kVectors = 16 * 4, kHandler = kFlashBase + kVectors, kLoop = kHandler + 4;
    constexpr uint32_t kStackTop = kSramBase + kSramSize, kStackBottom = kStackTop - 4096;
    const std::vector<uint16_t> loop = loop_code(d, kLoop);
    const uint64_t periods = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(simulated_s * 1000.0 / d.ms)));
    // One clock cycle per instruction: the loop's instructions and those
    // of its handlers make up a period.
    const uint64_t period_cycles = loop_instructions(d) + d.exceptions;
    const uint64_t end = periods * period_cycles;
    const uint64_t tick = d.exceptions ? std::max<uint64_t>(1, period_cycles / d.exceptions) : 0;

    FloorFigures best;
    best.simulated_s = static_cast<double>(periods * d.ms) / 1000.0;
    for (unsigned r = 0; r < std::max(1u, repeats); ++r) {
        Clock clock(170'000'000);
        Bus bus;
        bus.report = [](const std::string&) {};
        PlainRegisters registers(clock);
        bus.attach(registers);
        CortexM4 cpu(clock, bus);
        uint32_t vectors[16] = {kStackTop, kLoop | 1u};
        vectors[15] = kHandler | 1u;
        cpu.write_memory(kFlashBase, vectors, sizeof vectors);
        cpu.write_memory(kHandler, &kReturn, 2);
        cpu.write_memory(kLoop, loop.data(), loop.size() * 2);
        cpu.set_guards({{kFlashBase, kLoop + static_cast<uint32_t>(loop.size() * 2)}}, {});
        cpu.set_stack_region(kStackBottom, kStackTop);
        cpu.reset();
        cpu.set_reg(0, kSramBase + 0x1000);
        cpu.set_reg(5, kSramBase + 0x1000);
        cpu.set_reg(4, PlainRegisters::kBase);
        uint64_t next_tick = tick ? tick : end;
        cpu.next_event = [&] { return std::min(next_tick, end); };
        cpu.service_due = [&]() -> uint64_t {
            const uint64_t now = clock.cycles();
            if (now >= end) return 0;
            if (tick && now >= next_tick) {
                if (cpu.can_enter_exception_in_place(15)) cpu.enter_exception_in_place(15, kFlashBase);
                next_tick = now + tick;
            }
            return std::min(next_tick, end);
        };
        const auto t0 = std::chrono::steady_clock::now();
        while (clock.cycles() < end) {
            const StopReason why = cpu.run(std::min(next_tick, end));
            if (why == StopReason::Fault) throw std::runtime_error("the floor's stream faulted: " + cpu.fault().what);
            // An exception the code hook could not enter in place.
            if (tick && clock.cycles() >= next_tick && clock.cycles() < end) {
                if (cpu.can_take_exception(15)) cpu.take_exception(15, kFlashBase);
                next_tick = clock.cycles() + tick;
            }
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (best.wall_s == 0 || wall < best.wall_s) best.wall_s = wall;
        best.instructions = cpu.instructions();
        best.ran = cpu.stream_counts();
    }
    return best;
}

}  // namespace vboard
