#include "cpu/thumb_effects.h"

#include "cpu/thumb_decode.h"

namespace vboard {
namespace {

constexpr uint8_t kSp = 13;

// An address register written back downwards (SP lowered as it is used),
// or by an offset that is no multiple of 4 (SP's low bits to clear).
bool lowers_base(const ThumbInstruction& i) { return i.rn == kSp && i.writeback && (!i.up || (i.imm & 3u)); }

uint8_t effects(const ThumbInstruction& i) {
    using F = ThumbForm;
    switch (i.form) {
        case F::LoadStore: {
            const uint8_t aligned = i.bytes >= 2 ? kThumbAlignedIfTrapped : 0;
            if (!i.load) return (i.sign ? 0 : kThumbStores) | (lowers_base(i) ? kThumbMovesSp : 0) | aligned;
            return ((i.rt == kSp || lowers_base(i)) ? kThumbMovesSp : 0) | aligned;
        }
        case F::LoadStoreDual: {
            const bool moves = (i.rn == kSp && i.writeback) || (i.load && (i.rt == kSp || i.rt2 == kSp));
            return (i.load ? 0 : kThumbStores) | (moves ? kThumbMovesSp : 0) | (i.rn != 15 && i.bytes != 1 ? kThumbAlwaysAligned : 0);
        }
        case F::LoadStoreMultiple: {
            // STM* sp! and LDMDB sp! lower SP; a load of SP sets it.
            const bool lowers = !i.load || i.op == 2;
            const bool moves = (i.rn == kSp && i.writeback && lowers) || (i.load && (i.registers & (1u << kSp)));
            return (i.load ? 0 : kThumbStores) | (moves ? kThumbMovesSp : 0) | (i.rn != kSp ? kThumbAlwaysAligned : 0);
        }
        case F::CoprocessorLoadStore: {
            const bool memory = i.pre_index || i.up || i.writeback;  // not a two-register move
            return (i.load || !memory ? 0 : kThumbStores) | (lowers_base(i) ? kThumbMovesSp : 0) |
                   (memory ? kThumbAlwaysAligned : 0);
        }
        case F::TableBranch:  // TBH [pc, rm] reads at an even address: never unaligned
            return i.op == 1 && i.rn != 15 ? kThumbAlignedIfTrapped : 0;
        case F::It:
            return kThumbIt;
        case F::SpAdjust:
            return i.op == 1 ? kThumbMovesSp : 0;  // SUB SP lowers it; ADD raises it by a constant
        case F::HighRegister:
            return i.op != 1 && i.rd == kSp ? kThumbMovesSp : 0;  // ADD or MOV into SP (CMP writes nothing)
        case F::ModifiedImmediate:
        case F::PlainImmediate:
        case F::ShiftedRegister:
        case F::Register:
        case F::Multiply:
            return i.rd == kSp ? kThumbMovesSp : 0;
        case F::LongMultiplyDivide:
            return i.rd == kSp || i.rt == kSp ? kThumbMovesSp : 0;
        case F::MoveToSpecial:  // MSP, PSP, CONTROL (SPSEL)
            return (i.imm == 8 || i.imm == 9 || i.imm == 20 ? kThumbMovesSp : 0) | (i.imm == 9 ? kThumbWritesPsp : 0);
        default:
            return 0;
    }
}

constexpr uint32_t bit(unsigned reg) { return 1u << reg; }
constexpr uint32_t kLrBit = 1u << 14;

uint32_t written(const ThumbInstruction& i) {
    using F = ThumbForm;
    switch (i.form) {
        case F::ShiftImmediate:
        case F::AddSubtract:
        case F::Immediate8:
        case F::DataProcessingLow:
        case F::HighRegister:
        case F::AddressOf:
        case F::SpAdjust:
        case F::ModifiedImmediate:
        case F::PlainImmediate:
        case F::ShiftedRegister:
        case F::Register:
        case F::Multiply:
            return bit(i.rd);
        case F::LongMultiplyDivide:  // RdLo in rt
            return bit(i.rd) | bit(i.rt);
        case F::LoadStore:
            return (i.load ? bit(i.rt) : 0) | (i.addressing == ThumbAddressing::Indexed ? bit(i.rn) : 0);
        case F::LoadStoreDual:  // an exclusive's status or byte/halfword target is not decoded
            if (i.bytes) return kThumbWritesAll;
            return (i.load ? bit(i.rt) | bit(i.rt2) : 0) | (i.writeback ? bit(i.rn) : 0);
        case F::LoadStoreMultiple:
            return (i.load ? i.registers : 0) | (i.writeback ? bit(i.rn) : 0);
        case F::BranchExchange:
            return i.op == 1 ? kLrBit : 0;  // BLX
        case F::BranchLink:
            return kLrBit;
        case F::CompareBranch:
        case F::ConditionalBranch:
        case F::Branch:
        case F::TableBranch:
        case F::It:
        case F::Hint:
            return 0;
        default:  // Other, Coprocessor, CoprocessorLoadStore (the only ones with FP registers), MSR, MRS, traps
            return kThumbWritesAll;
    }
}

}  // namespace

uint8_t thumb_effects(uint32_t hw, uint32_t hw2) { return kThumbDecoded | effects(decode_thumb(hw, hw2)); }

uint32_t thumb_written_registers(uint32_t hw, uint32_t hw2) { return written(decode_thumb(hw, hw2)); }

}  // namespace vboard
