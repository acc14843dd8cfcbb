/*
 * Times short Thumb loops on Unicorn and turns the differences into nanoseconds per item.
 * measure_store_path builds a fresh engine for every timing through time_loop and subtracts the
 * no-op loop from the store and load loops. measure_core_costs applies the same subtraction to
 * instruction streams run by measure_floor. Both rest on the baseline and the varied run doing
 * equal work apart from the item measured.
 */
#include "bench/store_path.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "bench/floor.h"

namespace vboard {
namespace {

constexpr uint64_t kFlash = 0x08000000, kFlashSize = 512 * 1024;
constexpr uint64_t kRam = 0x20000000, kRamSize = 128 * 1024;

enum class Body { Nop, Store, Load };

// The flags default to false, so a row of the engines table spells out its flags only up to the
// last one it sets.
struct Engine {
    const char* name;
    enum class Ram { Map, MapPtr, Io } ram;
    bool code_hook = false;
    bool board_hooks = false;   // block, invalid access, interrupt, the two register windows
    bool code_in_ram = false;   // the loop runs from the page it stores to
    bool write_hook_elsewhere = false;
};

void no_code(uc_engine*, uint64_t, uint32_t, void*) {}
bool no_invalid(uc_engine*, int, uint64_t, int, int64_t, void*) { return false; }
void no_interrupt(uc_engine*, uint32_t, void*) {}
uint64_t no_read(uc_engine*, uint64_t, unsigned, void*) { return 0; }
void no_write(uc_engine*, uint64_t, unsigned, uint64_t, void*) {}
void no_access(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void*) {}
// The offset counts from the start of the mapped region, so it indexes the buffer directly.
// Starting from zero leaves the upper bytes clear when size is below 8.
uint64_t buffer_read(uc_engine*, uint64_t offset, unsigned size, void* ram) {
    uint64_t v = 0;
    std::memcpy(&v, static_cast<uint8_t*>(ram) + offset, size);
    return v;
}
void buffer_write(uc_engine*, uint64_t offset, unsigned size, uint64_t v, void* ram) {
    std::memcpy(static_cast<uint8_t*>(ram) + offset, &v, size);
}

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw std::runtime_error(std::string("store path: ") + what + ": " + uc_strerror(err));
}

// Seconds for `laps` laps of eight accesses (or no-ops), a subs and a bne.
double time_loop(const Engine& e, Body body, unsigned laps) {
    uc_engine* uc = nullptr;
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc), "open");
    // With uc_mem_map_ptr and the I/O callbacks the engine works on these buffers themselves, so
    // they have to outlive it; uc_close runs before they are destroyed.
    std::vector<uint8_t> flash(kFlashSize), ram(kRamSize);
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4);
    switch (e.ram) {
        case Engine::Ram::Map:
            check(uc_mem_map(uc, kFlash, kFlashSize, UC_PROT_READ | UC_PROT_EXEC), "map flash");
            check(uc_mem_map(uc, kRam, kRamSize, UC_PROT_ALL), "map ram");
            break;
        case Engine::Ram::MapPtr:
            check(uc_mem_map_ptr(uc, kFlash, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()), "map flash");
            check(uc_mem_map_ptr(uc, kRam, kRamSize, UC_PROT_ALL, ram.data()), "map ram");
            break;
        case Engine::Ram::Io:
            check(uc_mem_map_ptr(uc, kFlash, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()), "map flash");
            check(uc_mmio_map(uc, kRam, kRamSize, buffer_read, ram.data(), buffer_write, ram.data()), "map ram as I/O");
            break;
    }
    uint16_t code[11];
    // The word offset sits at bit 6 and counts in fours: k = 3 gives 0x60C1, str r1, [r0, #12].
    // The eight accesses thus cover 32 consecutive bytes from r0.
    for (unsigned k = 0; k < 8; ++k)
        code[k] = body == Body::Nop ? 0xBF00 : static_cast<uint16_t>((body == Body::Store ? 0x6001 : 0x6801) | (k << 6));
    // The count drops before it is tested, so laps has to be at least 1.
    code[8] = 0x3A01;  // subs r2, #1
    // The low byte 0xF5 is -11 halfwords, taken from the branch's own offset 18 plus 4: 22 - 22 =
    // 0, the first instruction.
    code[9] = 0xD1F5;  // bne to the first
    code[10] = 0xBF00;
    // In RAM the code at 0x1000 and the data at 0x1100 share a 4 KiB page without overlapping, so
    // each store hits a page that holds translated code.
    const uint64_t at = e.code_in_ram ? kRam + 0x1000 : kFlash;
    check(uc_mem_write(uc, at, code, sizeof code), "write code");
    uint32_t base = static_cast<uint32_t>(e.code_in_ram ? kRam + 0x1100 : kRam + 0x100), count = laps;
    uc_reg_write(uc, UC_ARM_REG_R0, &base);
    uc_reg_write(uc, UC_ARM_REG_R2, &count);
    uc_hook h;
    // A begin above the end (1, 0) makes Unicorn call the hook for all addresses.
    if (e.code_hook || e.board_hooks) check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(no_code), nullptr, 1, 0), "code hook");
    if (e.board_hooks) {
        check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(no_code), nullptr, 1, 0), "block hook");
        check(uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(no_invalid), nullptr, 1, 0), "invalid hook");
        check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(no_interrupt), nullptr, 1, 0), "interrupt hook");
        check(uc_mmio_map(uc, 0x40000000, 0x20000000, no_read, nullptr, no_write, nullptr), "peripherals");
        check(uc_mmio_map(uc, 0xE0000000, 0x100000, no_read, nullptr, no_write, nullptr), "private bus");
    }
    // The loop writes well below this range, so the callback has nothing to report; what is timed
    // is the effect of a write hook being installed at all.
    if (e.write_hook_elsewhere)
        check(uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(no_access), nullptr, kRam + 0x10000, kRam + 0x10003),
              "write hook");
    // Mapping and hook setup stay outside the timing; translating the loop falls inside it, and is
    // spread over the laps.
    const auto t0 = std::chrono::steady_clock::now();
    // Bit 0 of the start address selects Thumb state. The run stops at offset 20, just past the
    // ten instructions, once bne falls through.
    const uc_err err = uc_emu_start(uc, at | 1, at + 20, 0, 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The counter is read while the engine is still open, and the run's error is checked only
    // after the close, so a failed run releases the engine too.
    uc_reg_read(uc, UC_ARM_REG_R2, &count);
    uc_close(uc);
    check(err, "run");
    if (count != 0) throw std::runtime_error("store path: the loop did not run to its end");
    return s;
}

}  // namespace

std::vector<StorePathRow> measure_store_path(unsigned laps, unsigned repeats) {
    using Ram = Engine::Ram;
    const Engine engines[] = {
        {"RAM by uc_mem_map, no hooks", Ram::Map},
        {"RAM by uc_mem_map_ptr (the board's), no hooks", Ram::MapPtr},
        {"the same, a code hook on every instruction", Ram::MapPtr, true},
        {"the same, the board's hooks and register windows", Ram::MapPtr, true, true},
        {"the loop in the page it stores to", Ram::MapPtr, false, false, true},
        {"a write hook on 4 bytes elsewhere", Ram::MapPtr, false, false, false, true},
        {"RAM mapped as I/O (uc_mmio_map)", Ram::Io},
    };
    std::vector<StorePathRow> rows;
    for (const Engine& e : engines) {
        double best[3] = {0, 0, 0};
        for (int b = 0; b < 3; ++b)
            for (unsigned r = 0; r < std::max(1u, repeats); ++r) {
                // Disturbance from the host only adds time, so the smallest of the repeats is
                // kept; the first one seeds it. A repeats of 0 still runs once.
                const double s = time_loop(e, static_cast<Body>(b), laps);
                if (r == 0 || s < best[b]) best[b] = s;
            }
        const double accesses = 8.0 * laps;
        // The subs and bne cancel in the subtraction. With 1,000,000 laps, 0.05 s of stores
        // against 0.01 s of no-ops is 0.04 s over 8,000,000 accesses, or 5 ns. The no-op loop
        // alone is divided by all ten instructions of a lap.
        rows.push_back({e.name, (best[1] - best[0]) / accesses * 1e9, (best[2] - best[0]) / accesses * 1e9,
                        best[0] / (10.0 * laps) * 1e9});
    }
    return rows;
}

CoreCosts measure_core_costs(uint64_t instructions, unsigned repeats) {
    StreamProfile plain;  // a millisecond of it: one lap, translated once
    plain.simulated_ms = 1;
    plain.instructions = 1000;
    plain.blocks = 4;
    plain.code_instructions = 1000;
    // The instruction budget becomes simulated milliseconds, at least one: 5,000,000 instructions
    // at 1000 per millisecond give 5000, passed to measure_floor as 5 s.
    const double ms = std::max(1.0, static_cast<double>(instructions) / plain.instructions);
    auto wall = [&](const StreamProfile& p) { return measure_floor(p, ms / 1e3, repeats).wall_s; };
    const double base = wall(plain);
    // The items replace filler: each costs what it adds over one.
    auto per_item = [&](auto set, double items_per_ms) {
        StreamProfile p = plain;
        set(p);
        // Noise can make the varied stream the faster one, so the result is held at zero. With 200
        // items per millisecond over 5000 ms, an extra 0.02 s is spread over 1,000,000 items: 20
        // ns each.
        return std::max(0.0, (wall(p) - base) / (items_per_ms * ms) * 1e9);
    };
    CoreCosts c;
    c.instruction_ns = base / (ms * plain.instructions) * 1e9;
    // The plain stream already has 4 blocks, so the 200 are added to them; the divisor counts just
    // the added ones.
    c.block_ns = per_item([](StreamProfile& p) { p.blocks += 200; }, 200);
    c.ram_store_ns = per_item([](StreamProfile& p) { p.ram_store_words = 400; }, 400);
    c.ram_load_ns = per_item([](StreamProfile& p) { p.ram_load_words = 400; }, 400);
    c.register_read_ns = per_item([](StreamProfile& p) { p.register_reads = 200; }, 200);
    c.register_write_ns = per_item([](StreamProfile& p) { p.register_writes = 200; }, 200);
    // Each exception brings its handler's block and the resumed one.
    c.exception_ns = per_item([](StreamProfile& p) { p.exceptions = 20; p.blocks += 40; }, 20);
    return c;
}

}  // namespace vboard
