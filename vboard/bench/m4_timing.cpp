/*
 * Charges cycles to a stream of instructions by comparing each one with the one before it.
 * Decoding reduces an encoding to a timing class and the few fields that decide its cost; step()
 * keeps that result, so the next call can tell fall-through, a taken branch, skipped IT slots and
 * an exception apart from the addresses alone. Two recency-ordered lists of flash lines decide
 * when wait states are added. Calls must follow execution order and come before the instruction
 * runs, because divide operands and load bases are read from the current registers.
 */
#include "bench/m4_timing.h"

#include <algorithm>
#include <bit>

#include "cpu/thumb_decode.h"

namespace vboard {
namespace {

constexpr uint32_t kFlashBase = 0x08000000, kFlashSize = 512 * 1024;

// The low range counts as flash too. Masking with kFlashSize - 1, which needs a power-of-two size,
// then gives 0x08000100 and 0x00000100 the same offset 0x100, so both share decoded entries and
// cache lines.
bool in_flash(uint32_t a) { return (a >= kFlashBase && a - kFlashBase < kFlashSize) || a < kFlashSize; }

M4Decoded make(M4Class k) {
    M4Decoded d;
    d.kind = k;
    return d;
}

M4Decoded from(const ThumbInstruction& i) {
    using F = ThumbForm;
    switch (i.form) {
        case F::LoadStore: {
            if (!i.load) return make(M4Class::Store);
            M4Decoded d = make(M4Class::Load);
            d.base = i.rn;
            // Only a plain offset is followed; an indexed or register one
            // counts the base's own line, which is near enough.
            d.offset = i.addressing == ThumbAddressing::Offset ? i.imm : 0;
            d.literal = i.rn == 15;
            d.writes_pc = i.rt == 15;
            return d;
        }
        case F::LoadStoreDual: {
            if (!i.load) return make(M4Class::StoreDouble);
            M4Decoded d = make(M4Class::LoadDouble);
            d.base = i.rn;
            // A downward offset is replaced by 0, so the line looked up is the one the base itself
            // points into.
            d.offset = i.up ? i.imm : 0;
            d.literal = i.rn == 15;
            return d;
        }
        case F::LoadStoreMultiple: {
            M4Decoded d = make(i.load ? M4Class::LoadMultiple : M4Class::StoreMultiple);
            d.registers = static_cast<uint8_t>(std::popcount(static_cast<unsigned>(i.registers)));
            // Bit 15 of the list is the PC, so a load that includes it counts as a jump when the
            // next address is judged.
            d.writes_pc = i.load && (i.registers & 0x8000);
            return d;
        }
        case F::HighRegister: {
            M4Decoded d = make(M4Class::Alu);
            d.writes_pc = i.op != 1 && i.rd == 15;
            return d;
        }
        case F::BranchExchange:
        case F::CompareBranch:
        case F::ConditionalBranch:
        case F::Branch:
        case F::BranchLink:
        case F::TableBranch:
        case F::Exception:  // UDF and SVC stop the board anyway
            return make(M4Class::Branch);
        case F::Multiply:  // MUL (no accumulator) is one cycle, MLA/MLS two
            return make(i.op == 0 && i.rt != 15 ? M4Class::MulAcc : M4Class::Alu);
        case F::LongMultiplyDivide: {
            if (i.op != 1 && i.op != 3) return make(M4Class::LongMul);
            M4Decoded d = make(M4Class::Divide);
            d.div_n = i.rn;
            d.div_m = i.rm;
            d.div_signed = i.op == 1;
            return d;
        }
        default:  // data processing, moves, compares, IT, hints, system, coprocessor
            return make(M4Class::Alu);
    }
}

// Zero gives 0, since countl_zero returns 32 for it; 1000 gives 10.
unsigned significant_bits(uint32_t v) { return 32 - static_cast<unsigned>(std::countl_zero(v)); }

}  // namespace

const char* const M4CycleModel::kModelText =
    "Cortex-M4 estimate at 170 MHz from flash, 4 wait states, ART accelerator on: data processing, "
    "MUL, UMULL/SMULL/UMLAL/SMLAL 1 cycle; MLA/MLS 2; UDIV/SDIV 2 + ceil(10 x quotient bits / 32) (2..12, "
    "by the operands); load 2, 1 right after a load or store; store 1; LDRD/STRD 3; LDM/STM/PUSH/POP 1 + N; "
    "taken branch 1 + 2 refill (POP/LDR into PC too); not taken 1; a taken branch whose target line is not "
    "among the 32 lines of the instruction cache +4 (wait states), a flash data load missing the 8-line data "
    "cache +4; sequential fetches hidden by the prefetch; peripheral accesses as RAM; exception entry 12, "
    "return 10; an instruction skipped by its IT block 1";

M4Decoded decode_m4(uint16_t hw1, uint16_t hw2) { return from(decode_thumb(hw1, hw2)); }

M4CycleModel::M4CycleModel(std::function<uint32_t(unsigned)> read_reg, std::function<uint16_t(uint32_t)> fetch)
    : read_reg_(std::move(read_reg)), fetch_(std::move(fetch)), flash_cache_(kFlashSize / 2), flash_known_(kFlashSize / 2) {}

// Flash code is decoded once per halfword address and reused, which holds only while flash
// contents stay the same. The reference for code elsewhere points at other_, which the next such
// call overwrites, so step() takes a copy.
const M4Decoded& M4CycleModel::decoded(uint32_t pc, uint32_t size) {
    auto decode = [&] { return decode_m4(fetch_(pc), size == 4 ? fetch_(pc + 2) : 0); };
    if (!in_flash(pc)) {
        other_ = decode();
        return other_;
    }
    const uint32_t i = (pc & (kFlashSize - 1)) / 2;
    if (!flash_known_[i]) {
        flash_cache_[i] = decode();
        flash_known_[i] = 1;
    }
    return flash_cache_[i];
}

// The front of the list is the line used last. A hit moves to the front; a miss on a full list
// drops the back entry first, so the size never passes capacity.
bool M4CycleModel::touch(std::vector<uint32_t>& lru, unsigned capacity, uint32_t line) {
    const auto it = std::find(lru.begin(), lru.end(), line);
    const bool hit = it != lru.end();
    if (hit) lru.erase(it);
    else if (lru.size() >= capacity) lru.pop_back();
    lru.insert(lru.begin(), line);
    return hit;
}

// Walks the code by instruction size until it lands exactly on `to`. The count returned is at most
// it_left_, so the caller's subtraction cannot wrap. Overshooting `to`, or needing more slots than
// the block has left, means the gap has another cause.
int M4CycleModel::skipped_in_it_block(uint32_t from, uint32_t to) const {
    int skipped = 0;
    for (uint32_t at = from; static_cast<unsigned>(skipped) <= it_left_; ++skipped) {
        if (at == to) return skipped;
        at += thumb_is_wide(fetch_(at)) ? 4 : 2;
        if (at > to) return -1;
    }
    return -1;
}

uint64_t M4CycleModel::step(uint32_t pc, uint32_t size) {
    uint64_t cycles = 0;
    const uint32_t line = (pc & (kFlashSize - 1)) >> 5;
    bool sequential = true;
    const int skipped = (have_prev_ && it_left_ && pc > prev_pc_ + prev_size_ && !(prev_.kind == M4Class::Branch || prev_.writes_pc))
                            ? skipped_in_it_block(prev_pc_ + prev_size_, pc)
                            : -1;
    if (skipped > 0) {
        // Instructions whose condition failed: the core issues them, the
        // emulator does not report them. Not a jump, so no refill.
        cycles += kSkippedInItBlock * static_cast<unsigned>(skipped);
        it_left_ -= static_cast<unsigned>(skipped);
    } else if (have_prev_ && pc != prev_pc_ + prev_size_) {
        sequential = false;
        it_left_ = 0;
        // A jump that lands on the newest saved address is taken as the exception's return and
        // costs 10 instead of the refill's 2. Matching the back entry lets nested exceptions
        // unwind innermost first.
        if (prev_.kind == M4Class::Branch || prev_.writes_pc) {
            if (!exception_returns_.empty() && exception_returns_.back() == pc) {
                exception_returns_.pop_back();
                cycles += kExceptionReturn;
            } else {
                cycles += kRefill;
            }
        } else {
            exception_returns_.push_back(prev_pc_ + prev_size_);  // an exception came in
            if (exception_returns_.size() > 8) exception_returns_.erase(exception_returns_.begin());
            cycles += kExceptionEntry;
        }
    }
    // The line is looked up only on entering it or after a jump. A sequential miss still fills the
    // cache but costs nothing; only a missed jump target pays the wait states.
    if (in_flash(pc) && (!have_prev_ || line != ((prev_pc_ & (kFlashSize - 1)) >> 5) || !sequential)) {
        const bool hit = touch(icache_, kICacheLines, line);
        if (!hit && !sequential) cycles += kFlashWaitStates;
    }

    const M4Decoded d = decoded(pc, size);
    const bool after_memory = have_prev_ && (prev_.kind == M4Class::Load || prev_.kind == M4Class::Store);
    auto flash_data = [&] {
        if (d.base == 0xFF) return uint64_t{0};
        // A literal load counts from the instruction's address plus 4, rounded down to a word: at
        // 0x08000102 with offset 8 it reads 0x0800010C.
        const uint32_t address = d.literal ? ((pc + 4) & ~3u) + d.offset : read_reg_(d.base) + d.offset;
        if (!in_flash(address)) return uint64_t{0};
        return touch(dcache_, kDCacheLines, (address & (kFlashSize - 1)) >> 5) ? uint64_t{0} : kFlashWaitStates;
    };
    switch (d.kind) {
        case M4Class::Alu: cycles += 1; break;
        case M4Class::MulAcc: cycles += 2; break;
        case M4Class::LongMul: cycles += 1; break;
        case M4Class::Divide: {
            uint32_t n = read_reg_(d.div_n), m = read_reg_(d.div_m);
            if (d.div_signed) {
                // Negating as unsigned yields the magnitude even for 0x80000000, which has no
                // positive signed counterpart.
                n = (n & 0x80000000u) ? 0u - n : n;
                m = (m & 0x80000000u) ? 0u - m : m;
            }
            // For 1000 / 10 the widths are 10 and 4 bits, so 7 quotient bits and 2 + (70 + 31) /
            // 32 = 5 cycles. A zero divisor or a dividend smaller than the divisor leaves 0 bits
            // and the minimum of 2.
            const unsigned quotient_bits =
                (m == 0 || n < m) ? 0 : significant_bits(n) - significant_bits(m) + 1;
            cycles += 2 + (10 * quotient_bits + 31) / 32;
            break;
        }
        case M4Class::Load: cycles += (after_memory ? 1 : 2) + flash_data(); break;
        case M4Class::LoadDouble: cycles += 3 + flash_data(); break;
        case M4Class::Store: cycles += 1; break;
        case M4Class::StoreDouble: cycles += 3; break;
        case M4Class::LoadMultiple:
        case M4Class::StoreMultiple: cycles += 1 + d.registers; break;
        case M4Class::Branch: cycles += 1; break;
    }
    const uint16_t hw1 = fetch_(pc);
    if (size == 2 && (hw1 & 0xFF00) == 0xBF00 && (hw1 & 0x000F) != 0) {
        // The lowest set mask bit marks the block's end: mask 8 gives 4 - 3 = 1 instruction, mask
        // 4 gives 2, an odd mask 4. The IT itself is not counted, hence the else before the
        // decrement.
        it_left_ = 4 - static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(hw1 & 0xF)));  // IT: the mask's length
    } else if (it_left_) {
        --it_left_;
    }
    have_prev_ = true;
    prev_pc_ = pc;
    prev_size_ = size;
    prev_ = d;
    return cycles;
}

}  // namespace vboard
