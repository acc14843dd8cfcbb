#include "cpu/poll_lap.h"

#include <algorithm>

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

uint32_t sign_extend(uint32_t v, unsigned bits) {
    const uint32_t m = 1u << (bits - 1);
    return (v ^ m) - m;
}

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

// One instruction at m.r[kPc]; false when it is outside the subset a poll
// is made of, or it touches the counter other than by counting/comparing.
bool step(Machine& m) {
    const uint32_t pc = m.r[kPc];
    uint32_t hw = 0;
    if (!(*m.fetch)(pc, 2, hw)) return m.fail("code outside memory");
    const bool wide = (hw >> 11) >= 0x1D;
    uint32_t hw2 = 0;
    if (wide && !(*m.fetch)(pc + 2, 2, hw2)) return m.fail("code outside memory");
    uint32_t next = pc + (wide ? 4 : 2);
    const uint32_t pc_read = pc + 4;  // the PC as an operand
    auto lo = [](uint32_t v, unsigned at) { return (v >> at) & 7u; };

    if (!wide) {
        if (hw < 0x1800) {  // LSL/LSR/ASR (immediate)
            const unsigned op = (hw >> 11) & 3, imm = (hw >> 6) & 31, rm = lo(hw, 3), rd = lo(hw, 0);
            if (m.is_counter(rm) || m.is_counter(rd)) return m.fail("the counter shifted");
            const uint32_t x = m.r[rm];
            uint32_t v = x;
            bool c = m.flags & kC;
            if (op == 0) {
                if (imm) { c = (x >> (32 - imm)) & 1; v = x << imm; }
            } else if (op == 1) {
                const unsigned n = imm ? imm : 32;
                c = (x >> (n - 1)) & 1;
                v = n == 32 ? 0 : x >> n;
            } else {
                const unsigned n = imm ? imm : 32;
                c = (x >> (n - 1)) & 1;
                v = n == 32 ? ((x & kN) ? ~0u : 0) : static_cast<uint32_t>(static_cast<int32_t>(x) >> n);
            }
            m.r[rd] = v;
            m.set_nz(v);
            m.flags = (m.flags & ~kC) | (c ? kC : 0);
        } else if (hw < 0x2000) {  // ADDS/SUBS register or 3-bit immediate
            const bool imm_form = hw & 0x400, sub = hw & 0x200;
            const unsigned rn = lo(hw, 3), rd = lo(hw, 0), x = lo(hw, 6);
            if (!imm_form && (m.is_counter(x) || m.is_counter(rn) || m.is_counter(rd)))
                return m.fail("the counter in a register add");
            if (imm_form && (m.is_counter(rn) || m.is_counter(rd))) {
                if (rn != rd) return m.fail("the counter copied");
                m.uses.push_back({m.r[rn], sub ? 0u - x : x});
            }
            const uint32_t y = imm_form ? x : m.r[x];
            m.r[rd] = sub ? m.add_with_carry(m.r[rn], ~y, true, true) : m.add_with_carry(m.r[rn], y, false, true);
        } else if (hw < 0x4000) {  // MOVS/CMP/ADDS/SUBS with an 8-bit immediate
            const unsigned op = (hw >> 11) & 3, rdn = lo(hw, 8);
            const uint32_t imm = hw & 0xFF;
            if (m.is_counter(rdn)) {
                if (op == 0) return m.fail("the counter reloaded");
                m.uses.push_back({m.r[rdn], op == 2 ? imm : 0u - imm});
            }
            switch (op) {
                case 0: m.r[rdn] = imm; m.set_nz(imm); break;
                case 1: m.add_with_carry(m.r[rdn], ~imm, true, true); break;
                case 2: m.r[rdn] = m.add_with_carry(m.r[rdn], imm, false, true); break;
                default: m.r[rdn] = m.add_with_carry(m.r[rdn], ~imm, true, true); break;
            }
        } else if (hw < 0x4400) {  // data processing, low registers
            const unsigned op = (hw >> 6) & 15, rm = lo(hw, 3), rdn = lo(hw, 0);
            if (m.is_counter(rm) || m.is_counter(rdn)) return m.fail("the counter in a logical operation");
            const uint32_t a = m.r[rdn], b = m.r[rm];
            switch (op) {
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
        } else if (hw < 0x4800) {  // ADD/CMP/MOV high registers; BX/BLX leave the lap
            const unsigned op = (hw >> 8) & 3;
            const unsigned rd = (hw & 7) | ((hw >> 4) & 8), rm = (hw >> 3) & 15;
            if (op == 3) return m.fail("a branch to a register");
            if (rd == kPc || rm == kPc) return m.fail("the PC as an operand");
            if (m.is_counter(rd) || m.is_counter(rm)) return m.fail("the counter moved or compared with a register");
            if (op == 0) m.r[rd] = m.r[rd] + m.r[rm];
            else if (op == 1) m.add_with_carry(m.r[rd], ~m.r[rm], true, true);
            else m.r[rd] = m.r[rm];
        } else if (hw < 0x5000) {  // LDR literal
            const unsigned rt = lo(hw, 8);
            if (m.is_counter(rt)) return m.fail("the counter reloaded");
            uint32_t v = 0;
            if (!m.load((pc_read & ~3u) + (hw & 0xFF) * 4, 4, v)) return false;
            m.r[rt] = v;
        } else if (hw < 0x6000) {  // loads and stores, register offset
            const unsigned op = (hw >> 9) & 7, rm = lo(hw, 6), rn = lo(hw, 3), rt = lo(hw, 0);
            if (op < 4 || op == 7 || op == 3) return m.fail("a store or a signed load");
            if (m.is_counter(rm) || m.is_counter(rn) || m.is_counter(rt)) return m.fail("the counter as an address");
            const uint32_t size = op == 4 ? 4 : op == 5 ? 2 : 1;
            uint32_t v = 0;
            if (!m.load(m.r[rn] + m.r[rm], size, v)) return false;
            m.r[rt] = v;
        } else if (hw < 0x9000) {  // loads and stores, immediate offset
            const unsigned kind = hw >> 11, imm = (hw >> 6) & 31, rn = lo(hw, 3), rt = lo(hw, 0);
            uint32_t size = 0, offset = 0;
            if (kind == 0xD) { size = 4; offset = imm * 4; }
            else if (kind == 0xF) { size = 1; offset = imm; }
            else if (kind == 0x11) { size = 2; offset = imm * 2; }
            else return m.fail("a store");
            if (m.is_counter(rn) || m.is_counter(rt)) return m.fail("the counter as an address");
            uint32_t v = 0;
            if (!m.load(m.r[rn] + offset, size, v)) return false;
            m.r[rt] = v;
        } else if (hw >= 0x9800 && hw < 0xA000) {  // LDR SP-relative
            const unsigned rt = lo(hw, 8);
            if (m.is_counter(rt) || m.is_counter(kSp)) return m.fail("the counter reloaded");
            uint32_t v = 0;
            if (!m.load(m.r[kSp] + (hw & 0xFF) * 4, 4, v)) return false;
            m.r[rt] = v;
        } else if ((hw & 0xF500) == 0xB100) {  // CBZ/CBNZ
            const unsigned rn = lo(hw, 0);
            const bool nonzero = hw & 0x800;
            if (m.is_counter(rn)) m.uses.push_back({m.r[rn], 0});
            const uint32_t offset = ((hw >> 2) & 0x3E) | ((hw >> 3) & 0x40);  // i:imm5:0
            if ((m.r[rn] != 0) == nonzero) next = pc_read + offset;
        } else if (hw == 0xBF00) {  // NOP
        } else if (hw >= 0xD000 && hw < 0xDE00) {  // B<cond>
            if (m.condition((hw >> 8) & 15)) next = pc_read + sign_extend((hw & 0xFF) << 1, 9);
        } else if (hw >= 0xE000 && hw < 0xE800) {  // B
            next = pc_read + sign_extend((hw & 0x7FF) << 1, 12);
        } else {
            return m.fail("an instruction outside the poll subset");
        }
    } else {
        const unsigned rn = hw & 15;
        if ((hw & 0xFA00) == 0xF000 && (hw2 & 0x8000) == 0) {  // data processing, modified immediate
            const unsigned op = (hw >> 5) & 15, rd = (hw2 >> 8) & 15;
            const bool s = hw & 0x10;
            const uint32_t imm12 = ((hw & 0x400) << 1) | ((hw2 >> 4) & 0x700) | (hw2 & 0xFF);
            bool carry = false;
            const uint32_t imm = expand_imm(imm12, m.flags & kC, carry);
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
        } else if ((hw & 0xFB00) == 0xF200 && (hw2 & 0x8000) == 0 && ((hw & 0xF0) == 0x00 || (hw & 0xF0) == 0xA0 || (hw & 0xF0) == 0x40)) {
            // ADDW / SUBW / MOVW
            const unsigned rd = (hw2 >> 8) & 15;
            const uint32_t imm12 = ((hw & 0x400) << 1) | ((hw2 >> 4) & 0x700) | (hw2 & 0xFF);
            if (rd == kPc || ((hw & 0xF0) != 0x40 && rn == kPc)) return m.fail("the PC as an operand");
            if ((hw & 0xF0) == 0x40) {
                if (m.is_counter(rd)) return m.fail("the counter reloaded");
                m.r[rd] = imm12 | ((hw & 15) << 12);
            } else {
                const bool sub = (hw & 0xF0) == 0xA0;
                if (m.is_counter(rn) || m.is_counter(rd)) {
                    if (rn != rd) return m.fail("the counter copied");
                    m.uses.push_back({m.r[rn], sub ? 0u - imm12 : imm12});
                }
                m.r[rd] = sub ? m.r[rn] - imm12 : m.r[rn] + imm12;
            }
        } else if ((hw & 0xFFF0) == 0xF3C0 && (hw2 & 0x8000) == 0) {  // UBFX
            const unsigned rd = (hw2 >> 8) & 15;
            const unsigned lsb = ((hw2 >> 10) & 0x1C) | ((hw2 >> 6) & 3), width = (hw2 & 31) + 1;
            if (rn == kPc || rd == kPc) return m.fail("the PC as an operand");
            if (m.is_counter(rn) || m.is_counter(rd)) return m.fail("the counter in a bit-field operation");
            const uint64_t mask = (uint64_t{1} << width) - 1;
            m.r[rd] = static_cast<uint32_t>((m.r[rn] >> lsb) & mask);
        } else if ((hw & 0xFF70) == 0xF850 || (hw & 0xFF70) == 0xF810 || (hw & 0xFF70) == 0xF830 ||
                   (hw & 0xFFF0) == 0xF8D0 || (hw & 0xFFF0) == 0xF890 || (hw & 0xFFF0) == 0xF8B0) {
            // LDR/LDRB/LDRH with a 12-bit immediate, or PC-relative
            const unsigned rt = (hw2 >> 12) & 15;
            const unsigned kind = (hw >> 5) & 3;  // 0 byte, 1 halfword, 2 word
            const uint32_t size = kind == 2 ? 4 : kind == 1 ? 2 : 1;
            if (rt == kPc) return m.fail("a load into the PC");
            if (m.is_counter(rt) || m.is_counter(rn)) return m.fail("the counter as an address");
            uint32_t address = 0;
            if (rn == kPc) {
                const uint32_t imm = hw2 & 0xFFF;
                address = (hw & 0x80) ? (pc_read & ~3u) + imm : (pc_read & ~3u) - imm;
            } else if (hw & 0x80) {
                address = m.r[rn] + (hw2 & 0xFFF);
            } else {
                return m.fail("a load with a pre- or post-indexed offset");
            }
            uint32_t v = 0;
            if (!m.load(address, size, v)) return false;
            m.r[rt] = v;
        } else if ((hw & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0x8000 && ((hw >> 6) & 15) < 14) {  // B<cond>.W
            const uint32_t s = (hw >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
            const uint32_t offset = (s << 20) | (j2 << 19) | (j1 << 18) | ((hw & 63) << 12) | ((hw2 & 0x7FF) << 1);
            if (m.condition((hw >> 6) & 15)) next = pc_read + sign_extend(offset, 21);
        } else if ((hw & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0x9000) {  // B.W
            const uint32_t s = (hw >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
            const uint32_t i1 = ~(j1 ^ s) & 1, i2 = ~(j2 ^ s) & 1;
            const uint32_t offset = (s << 24) | (i1 << 23) | (i2 << 22) | ((hw & 0x3FF) << 12) | ((hw2 & 0x7FF) << 1);
            next = pc_read + sign_extend(offset, 25);
        } else {
            return m.fail("an instruction outside the poll subset");
        }
    }
    m.r[kPc] = next;
    return true;
}

// The laps a counter value moving by `step` each lap can still make while
// every add or compare on it gives the flags and the path it gave at `u`.
// Those results change only where the operation's result or the counter
// itself crosses zero or the sign boundary.
uint64_t laps_in_cell(uint32_t u, uint32_t addend, uint32_t step) {
    const uint32_t edges[] = {0u - addend, 1u - addend, 0u, 0x80000000u, 0x80000000u - addend};
    const bool down = step & kN;
    const uint32_t magnitude = down ? 0u - step : step;
    uint64_t room = 0xFFFFFFFFull;
    for (uint32_t x : edges) {
        // Moving down from u crosses the edge at x (between x - 1 and x)
        // after u - x steps of one; moving up, after x - u - 1.
        uint32_t d = 0;
        if (down) {
            d = u - x;
        } else {
            const uint32_t t = x - u;
            if (t == 0) continue;
            d = t - 1;
        }
        room = std::min<uint64_t>(room, d);
    }
    return room / magnitude;
}

}  // namespace

LapAnalysis analyse_poll_lap(uint32_t head, uint64_t instructions, const uint32_t before[16], const uint32_t after[16],
                             const std::vector<LapRead>& reads,
                             const std::function<bool(uint32_t, uint32_t, uint32_t&)>& fetch, std::vector<uint32_t>& pcs) {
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
    return out;
}

}  // namespace vboard
