#include "cpu/poll_lap.h"

#include <algorithm>

#include "cpu/thumb_decode.h"

namespace vboard {
namespace {

constexpr uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;
constexpr unsigned kSp = 13, kLr = 14, kPc = 15;

// A use of the counter by an add, a subtract or a compare: the value it had
// there and what was added to it (a compare with K adds -K).
struct Use {
    uint32_t value;
    uint32_t addend;
};

struct Machine {
    uint32_t r[16] = {};  // r0..r12, sp, lr, pc
    uint32_t flags = 0;   // NZCV in bits 31..28
    int counter = -1;
    std::vector<Use> uses;
    const std::vector<LapRead>* reads = nullptr;
    size_t next_read = 0;
    const std::function<bool(uint32_t, uint32_t, uint32_t&)>* fetch = nullptr;
    std::vector<LapRead>* memory = nullptr;  // the loads from memory, when recorded
    uint32_t named = 0;                      // registers an instruction names (a superset of those used)
    std::string why;

    bool fail(std::string w) {
        why = std::move(w);
        return false;
    }
    bool is_counter(unsigned reg) const { return counter >= 0 && reg == static_cast<unsigned>(counter); }

    bool load(uint32_t address, uint32_t size, uint32_t& out) {
        if (is_bus_address(address)) {
            if (!reads || next_read >= reads->size()) return fail("a bus load the core did not make");
            const LapRead& rd = (*reads)[next_read++];
            if (rd.address != address || rd.size != size) return fail("a bus load at another address");
            out = rd.value;
            return true;
        }
        if (!(*fetch)(address, size, out)) return fail("a load from unmapped memory");
        if (memory) memory->push_back(LapRead{address, size, out});
        return true;
    }

    void set_nz(uint32_t v) { flags = (flags & ~(kN | kZ)) | (v & kN) | (v == 0 ? kZ : 0); }

    uint32_t add_with_carry(uint32_t x, uint32_t y, bool carry_in, bool set_flags) {
        const uint64_t wide = uint64_t{x} + y + (carry_in ? 1 : 0);
        const auto result = static_cast<uint32_t>(wide);
        if (set_flags) {
            set_nz(result);
            const bool c = (wide >> 32) != 0;
            const bool v = ((~(x ^ y) & (x ^ result)) & kN) != 0;
            flags = (flags & ~(kC | kV)) | (c ? kC : 0) | (v ? kV : 0);
        }
        return result;
    }

    bool condition(unsigned cond) const {
        const bool n = flags & kN, z = flags & kZ, c = flags & kC, v = flags & kV;
        bool r = false;
        switch (cond >> 1) {
            case 0: r = z; break;
            case 1: r = c; break;
            case 2: r = n; break;
            case 3: r = v; break;
            case 4: r = c && !z; break;
            case 5: r = n == v; break;
            case 6: r = !z && n == v; break;
            default: return true;
        }
        return (cond & 1) ? !r : r;
    }
};

// ThumbExpandImm_C: the modified immediate of 32-bit data-processing
// instructions and the carry it gives (when rotated).
uint32_t expand_imm(uint32_t imm12, bool carry_in, bool& carry_out) {
    carry_out = carry_in;
    const uint32_t imm8 = imm12 & 0xFF;
    if ((imm12 >> 10) == 0) {
        switch ((imm12 >> 8) & 3) {
            case 0: return imm8;
            case 1: return imm8 | (imm8 << 16);
            case 2: return (imm8 << 8) | (imm8 << 24);
            default: return imm8 | (imm8 << 8) | (imm8 << 16) | (imm8 << 24);
        }
    }
    const uint32_t unrot = 0x80 | (imm12 & 0x7F);
    const unsigned rot = (imm12 >> 7) & 31;
    const uint32_t v = (unrot >> rot) | (unrot << (32 - rot));
    carry_out = v & kN;
    return v;
}

// A load of the subset: LDR/LDRH/LDRB (not signed) from an immediate offset
// or a literal, or, in 16 bits, from a register offset.
bool load_instruction(Machine& m, const ThumbInstruction& i, uint32_t pc_read) {
    if (!i.load) return m.fail("a store");
    if (i.sign || i.bytes == 0) return m.fail("a signed or undefined load");
    if (i.rt == kPc) return m.fail("a load into the PC");
    if (m.is_counter(i.rt) || m.is_counter(i.rn) || (i.addressing == ThumbAddressing::Register && m.is_counter(i.rm)))
        return m.fail("the counter as an address or reloaded");
    uint32_t address = 0;
    if (i.rn == kPc) {
        address = i.up ? (pc_read & ~3u) + i.imm : (pc_read & ~3u) - i.imm;
    } else if (i.addressing == ThumbAddressing::Offset) {
        address = m.r[i.rn] + i.imm;
    } else if (i.addressing == ThumbAddressing::Register && i.size == 2) {
        address = m.r[i.rn] + m.r[i.rm];
    } else {
        return m.fail("a load with a pre- or post-indexed or register offset");
    }
    uint32_t v = 0;
    if (!m.load(address, i.bytes, v)) return false;
    m.r[i.rt] = v;
    return true;
}

// One instruction at m.r[kPc]; false when it is outside the subset a poll
// is made of, or it touches the counter other than by counting/comparing.
bool step(Machine& m) {
    const uint32_t pc = m.r[kPc];
    uint32_t hw = 0;
    if (!(*m.fetch)(pc, 2, hw)) return m.fail("code outside memory");
    uint32_t hw2 = 0;
    if (thumb_is_wide(hw) && !(*m.fetch)(pc + 2, 2, hw2)) return m.fail("code outside memory");
    const ThumbInstruction i = decode_thumb(hw, hw2);
    m.named |= (1u << i.rd) | (1u << i.rn) | (1u << i.rm) | (1u << i.rt) | (1u << i.rt2);
    uint32_t next = pc + i.size;
    const uint32_t pc_read = pc + 4;  // the PC as an operand
    using F = ThumbForm;

    switch (i.form) {
        case F::ShiftImmediate: {  // LSL/LSR/ASR (immediate)
            if (m.is_counter(i.rm) || m.is_counter(i.rd)) return m.fail("the counter shifted");
            const uint32_t x = m.r[i.rm];
            uint32_t v = x;
            bool c = m.flags & kC;
            if (i.op == 0) {
                if (i.imm) { c = (x >> (32 - i.imm)) & 1; v = x << i.imm; }
            } else if (i.op == 1) {
                const unsigned n = i.imm ? i.imm : 32;
                c = (x >> (n - 1)) & 1;
                v = n == 32 ? 0 : x >> n;
            } else {
                const unsigned n = i.imm ? i.imm : 32;
                c = (x >> (n - 1)) & 1;
                v = n == 32 ? ((x & kN) ? ~0u : 0) : static_cast<uint32_t>(static_cast<int32_t>(x) >> n);
            }
            m.r[i.rd] = v;
            m.set_nz(v);
            m.flags = (m.flags & ~kC) | (c ? kC : 0);
            break;
        }
        case F::AddSubtract: {  // ADDS/SUBS register or 3-bit immediate
            const bool sub = i.op == 1;
            if (!i.immediate && (m.is_counter(i.rm) || m.is_counter(i.rn) || m.is_counter(i.rd)))
                return m.fail("the counter in a register add");
            if (i.immediate && (m.is_counter(i.rn) || m.is_counter(i.rd))) {
                if (i.rn != i.rd) return m.fail("the counter copied");
                m.uses.push_back({m.r[i.rn], sub ? 0u - i.imm : i.imm});
            }
            const uint32_t y = i.immediate ? i.imm : m.r[i.rm];
            m.r[i.rd] = sub ? m.add_with_carry(m.r[i.rn], ~y, true, true) : m.add_with_carry(m.r[i.rn], y, false, true);
            break;
        }
        case F::Immediate8: {  // MOVS/CMP/ADDS/SUBS with an 8-bit immediate
            const unsigned rdn = i.rd;
            if (m.is_counter(rdn)) {
                if (i.op == 0) return m.fail("the counter reloaded");
                m.uses.push_back({m.r[rdn], i.op == 2 ? i.imm : 0u - i.imm});
            }
            switch (i.op) {
                case 0: m.r[rdn] = i.imm; m.set_nz(i.imm); break;
                case 1: m.add_with_carry(m.r[rdn], ~i.imm, true, true); break;
                case 2: m.r[rdn] = m.add_with_carry(m.r[rdn], i.imm, false, true); break;
                default: m.r[rdn] = m.add_with_carry(m.r[rdn], ~i.imm, true, true); break;
            }
            break;
        }
        case F::DataProcessingLow: {
            const unsigned rm = i.rm, rdn = i.rd;
            if (m.is_counter(rm) || m.is_counter(rdn)) return m.fail("the counter in a logical operation");
            const uint32_t a = m.r[rdn], b = m.r[rm];
            switch (i.op) {
                case 0: m.r[rdn] = a & b; m.set_nz(a & b); break;        // ANDS
                case 1: m.r[rdn] = a ^ b; m.set_nz(a ^ b); break;        // EORS
                case 8: m.set_nz(a & b); break;                          // TST
                case 10: m.add_with_carry(a, ~b, true, true); break;     // CMP
                case 11: m.add_with_carry(a, b, false, true); break;     // CMN
                case 12: m.r[rdn] = a | b; m.set_nz(a | b); break;       // ORRS
                case 14: m.r[rdn] = a & ~b; m.set_nz(a & ~b); break;     // BICS
                case 15: m.r[rdn] = ~b; m.set_nz(~b); break;             // MVNS
                default: return m.fail("a data-processing instruction outside the poll subset");
            }
            break;
        }
        case F::HighRegister: {  // ADD/CMP/MOV high registers
            const unsigned rd = i.rd, rm = i.rm;
            if (rd == kPc || rm == kPc) return m.fail("the PC as an operand");
            if (m.is_counter(rd) || m.is_counter(rm)) return m.fail("the counter moved or compared with a register");
            if (i.op == 0) m.r[rd] = m.r[rd] + m.r[rm];
            else if (i.op == 1) m.add_with_carry(m.r[rd], ~m.r[rm], true, true);
            else m.r[rd] = m.r[rm];
            break;
        }
        case F::BranchExchange:
            return m.fail("a branch to a register");
        case F::LoadStore:
            if (!load_instruction(m, i, pc_read)) return false;
            break;
        case F::CompareBranch: {  // CBZ/CBNZ
            if (m.is_counter(i.rn)) m.uses.push_back({m.r[i.rn], 0});
            if ((m.r[i.rn] != 0) == (i.op == 1)) next = pc_read + i.imm;
            break;
        }
        case F::Hint:
            if (i.op != 0) return m.fail("a hint other than NOP");
            break;
        case F::ConditionalBranch:
            if (m.condition(i.cond)) next = pc_read + i.imm;
            break;
        case F::Branch:
            next = pc_read + i.imm;
            break;
        case F::ModifiedImmediate: {
            const unsigned rn = i.rn, rd = i.rd, op = i.op;
            const bool s = i.set_flags;
            bool carry = false;
            const uint32_t imm = expand_imm(i.imm, m.flags & kC, carry);
            const bool compare = s && rd == kPc;
            if (rn == kPc && op != 2 && op != 3) return m.fail("the PC as an operand");
            if (rd == kPc && !compare) return m.fail("a write to the PC");
            const bool counts = op == 8 || op == 13;
            if (m.is_counter(rn) || m.is_counter(rd)) {
                if (!counts || !m.is_counter(rn) || (!compare && rd != rn)) return m.fail("the counter in a logical operation");
                m.uses.push_back({m.r[rn], op == 8 ? imm : 0u - imm});
            }
            const uint32_t a = rn == kPc ? 0 : m.r[rn];
            uint32_t v = 0;
            auto logical = [&](uint32_t r) {
                if (s) { m.set_nz(r); m.flags = (m.flags & ~kC) | (carry ? kC : 0); }
                return r;
            };
            switch (op) {
                case 0: v = logical(a & imm); break;                       // AND / TST
                case 1: v = logical(a & ~imm); break;                      // BIC
                case 2: v = logical(rn == kPc ? imm : (a | imm)); break;   // ORR / MOV
                case 3: v = logical(rn == kPc ? ~imm : (a | ~imm)); break; // ORN / MVN
                case 4: v = logical(a ^ imm); break;                       // EOR / TEQ
                case 8: v = m.add_with_carry(a, imm, false, s); break;     // ADD / CMN
                case 13: v = m.add_with_carry(a, ~imm, true, s); break;    // SUB / CMP
                default: return m.fail("a data-processing instruction outside the poll subset");
            }
            if (!compare) m.r[rd] = v;
            break;
        }
        case F::PlainImmediate: {
            const unsigned rn = i.rn, rd = i.rd;
            if (i.op == 0x00 || i.op == 0x0A || i.op == 0x04) {  // ADDW / SUBW / MOVW
                const uint32_t imm12 = i.imm;
                const bool movw = i.op == 0x04;
                if (rd == kPc || (!movw && rn == kPc)) return m.fail("the PC as an operand");
                if (movw) {
                    if (m.is_counter(rd)) return m.fail("the counter reloaded");
                    m.r[rd] = imm12 | (rn << 12);
                } else {
                    const bool sub = i.op == 0x0A;
                    if (m.is_counter(rn) || m.is_counter(rd)) {
                        if (rn != rd) return m.fail("the counter copied");
                        m.uses.push_back({m.r[rn], sub ? 0u - imm12 : imm12});
                    }
                    m.r[rd] = sub ? m.r[rn] - imm12 : m.r[rn] + imm12;
                }
            } else if (i.op == 0x1C && (i.imm & 0x800) == 0) {  // UBFX
                const unsigned lsb = (i.imm >> 6) & 0x1F, width = (i.imm & 31) + 1;
                if (rn == kPc || rd == kPc) return m.fail("the PC as an operand");
                if (m.is_counter(rn) || m.is_counter(rd)) return m.fail("the counter in a bit-field operation");
                const uint64_t mask = (uint64_t{1} << width) - 1;
                m.r[rd] = static_cast<uint32_t>((m.r[rn] >> lsb) & mask);
            } else {
                return m.fail("an instruction outside the poll subset");
            }
            break;
        }
        default:
            return m.fail("an instruction outside the poll subset");
    }
    m.r[kPc] = next;
    return true;
}

// The laps a counter value moving by `step` each lap can still make while
// every add or compare on it gives the flags and the path it gave at `u`.
// Those results change only where the operation's result or the counter
// itself crosses zero or the sign boundary.
inline uint64_t laps_in_cell(uint32_t u, uint32_t addend, uint32_t step) {
    const bool down = step & kN;
    const uint32_t magnitude = down ? 0u - step : step;
    // Moving down from u crosses the edge at x (between x - 1 and x) after
    // u - x steps of one; moving up, after x - u - 1 (an edge at u itself,
    // which moving up never crosses, leaves all the room there is). The
    // edges: 0 - addend, 1 - addend, 0, 2^31, 2^31 - addend.
    auto room_to = [&](uint32_t x) { return down ? u - x : x - u - 1; };
    const uint32_t room = std::min({room_to(0u - addend), room_to(1u - addend), room_to(0u), room_to(0x80000000u),
                                    room_to(0x80000000u - addend)});
    return room / magnitude;
}

// What a lap's analysis rests on besides its registers and bus loads.
struct LapTrace {
    std::vector<LapRead> memory;  // the loads from memory, with what they read
    std::vector<Use> uses;        // of the counter
    uint32_t named = 0;           // registers the lap's instructions name
};

LapAnalysis analyse(uint32_t head, uint64_t instructions, const uint32_t before[16], const uint32_t after[16],
                    const std::vector<LapRead>& reads, const std::function<bool(uint32_t, uint32_t, uint32_t&)>& fetch,
                    std::vector<uint32_t>& pcs, LapTrace* trace) {
    LapAnalysis out;
    auto fail = [&](std::string why) {
        out.why = std::move(why);
        return out;
    };
    pcs.clear();
    if (instructions == 0) return fail("no instructions");
    // xPSR: the exception number and flags must not change; IT blocks are
    // outside the subset.
    if (before[15] != after[15]) return fail("the flags or the exception state change from lap to lap");
    if ((before[15] & 0x0600FC00u) != 0) return fail("inside an IT block");
    int counter = -1;
    for (unsigned i = 0; i < 15; ++i) {
        if (before[i] == after[i]) continue;
        if (counter >= 0 || i == kSp) return fail("more than the counter changes from lap to lap");
        counter = static_cast<int>(i);
    }
    if (counter < 0) return fail("nothing changes: a fixed point, not a count");

    Machine m;
    for (unsigned i = 0; i < 15; ++i) m.r[i] = before[i];
    m.r[kPc] = head;
    m.flags = before[15] & 0xF0000000u;
    m.counter = counter;
    m.reads = &reads;
    m.fetch = &fetch;
    if (trace) {
        trace->memory.clear();
        m.memory = &trace->memory;
    }
    // The core ran `instructions` from the head back to it; the interpreter,
    // from the same registers and loads, must do the same.
    for (uint64_t i = 0; i < instructions; ++i) {
        if (i > 0 && m.r[kPc] == head) return fail("the interpreter came back to the head early");
        pcs.push_back(m.r[kPc]);
        if (!step(m)) return fail(m.why);
    }
    if (m.r[kPc] != head) return fail("the lap does not return to its head");
    if (m.next_read != reads.size()) return fail("the core made bus loads the lap does not");
    for (unsigned i = 0; i < 15; ++i)
        if (m.r[i] != after[i]) return fail("the interpreter disagrees with the core");
    if (m.flags != (after[15] & 0xF0000000u)) return fail("the interpreter's flags disagree with the core");
    if (m.uses.empty()) return fail("the counter is never compared");

    out.counter = counter;
    out.step = after[counter] - before[counter];
    uint64_t laps = ~0ull;
    for (const Use& u : m.uses) laps = std::min(laps, laps_in_cell(u.value, u.addend, out.step));
    out.laps_alike = laps;
    out.ok = true;
    if (trace) {
        trace->uses = std::move(m.uses);
        trace->named = m.named;
    }
    return out;
}

}  // namespace

LapAnalysis analyse_poll_lap(uint32_t head, uint64_t instructions, const uint32_t before[16], const uint32_t after[16],
                             const std::vector<LapRead>& reads,
                             const std::function<bool(uint32_t, uint32_t, uint32_t&)>& fetch, std::vector<uint32_t>& pcs) {
    return analyse(head, instructions, before, after, reads, fetch, pcs, nullptr);
}

// ---- PollLapCache -------------------------------------------------------------

struct PollLapCache::Entry {
    bool valid = false;
    uint64_t used = 0;  // when last stored or found
    uint32_t head = 0;
    uint64_t instructions = 0;
    uint32_t before[16] = {};
    uint32_t after[16] = {};
    std::vector<LapRead> reads;
    std::vector<uint32_t> pcs;
    LapTrace trace;
    LapAnalysis result;
};

PollLapCache::PollLapCache() : entries_(kEntries) {}
PollLapCache::~PollLapCache() = default;

void PollLapCache::clear() {
    for (Entry& e : entries_) e.valid = false;
}

namespace {

bool same_reads(const std::vector<LapRead>& a, const std::vector<LapRead>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].address != b[i].address || a[i].size != b[i].size || a[i].value != b[i].value) return false;
    return true;
}

}  // namespace

LapAnalysis PollLapCache::analyse(uint32_t head, uint64_t instructions, const uint32_t before[16],
                                  const uint32_t after[16], const std::vector<LapRead>& reads,
                                  const std::function<bool(uint32_t, uint32_t, uint32_t&)>& fetch,
                                  std::vector<uint32_t>& pcs) {
    // Two ways a head: a poll is often met in two states (a flag it does
    // not wait for set or clear, as the end of sampling sets one).
    Entry* const set = &entries_[((head >> 1) % (kEntries / 2)) * 2];
    for (unsigned way = 0; way < 2; ++way) {
        Entry& e = set[way];
        if (!e.valid || e.head != head || e.instructions != instructions) continue;
        // The lap analysed before, some laps on: the same registers where
        // its instructions name them (the others only pass through the lap
        // unchanged) but the counter, which has moved by whole steps and no
        // further than those laps were proven to repeat; the same flags, bus
        // loads and memory.
        // A lap kept changed nothing but its counter (e.before and e.after
        // agree elsewhere), so: every other register the same at both ends
        // of this lap, and those the instructions name (and xPSR, 15: the
        // flags) the same as at the kept lap's start.
        const auto counter = static_cast<unsigned>(e.result.counter);
        bool same = after[counter] - before[counter] == e.result.step && same_reads(reads, e.reads) &&
                    std::equal(before, before + counter, after) &&
                    std::equal(before + counter + 1, before + 16, after + counter + 1);
        for (uint32_t m = (e.trace.named | 0x8000u) & ~(1u << counter) & 0xFFFFu; same && m; m &= m - 1) {
            const int i = __builtin_ctz(m);
            same = before[i] == e.before[i];
        }
        const auto moved = static_cast<int64_t>(static_cast<int32_t>(before[counter] - e.before[counter]));
        const auto step = static_cast<int64_t>(static_cast<int32_t>(e.result.step));
        same = same && moved % step == 0 && moved / step >= 0 &&
               static_cast<uint64_t>(moved / step) <= e.result.laps_alike;
        for (size_t i = 0; same && i < e.trace.memory.size(); ++i) {
            const LapRead& m = e.trace.memory[i];
            uint32_t now = 0;
            same = fetch(m.address, m.size, now) && now == m.value;
        }
        if (!same) continue;
        LapAnalysis out = e.result;
        out.laps_alike = ~0ull;
        for (const Use& u : e.trace.uses)
            out.laps_alike =
                std::min(out.laps_alike, laps_in_cell(u.value + static_cast<uint32_t>(moved), u.addend, out.step));
        pcs = e.pcs;
        e.used = ++uses_;
        ++hits_;
        return out;
    }
    LapTrace trace;
    const LapAnalysis out = vboard::analyse(head, instructions, before, after, reads, fetch, pcs, &trace);
    // Only code in flash is remembered: the core's own stores never change it.
    const bool in_flash = std::all_of(pcs.begin(), pcs.end(), [](uint32_t pc) { return pc < kFlashEnd; });
    if (out.ok && in_flash) {
        Entry& e = set[0].used <= set[1].used ? set[0] : set[1];  // the way used longer ago makes room
        e.used = ++uses_;
        e.valid = true;
        e.head = head;
        e.instructions = instructions;
        std::copy(before, before + 16, e.before);
        std::copy(after, after + 16, e.after);
        e.reads = reads;
        e.pcs = pcs;
        e.trace = std::move(trace);
        e.result = out;
    }
    return out;
}

}  // namespace vboard
