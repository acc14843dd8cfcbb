// The Thumb encodings of the Cortex-M4 sorted into their forms, with the
// fields each form has. One table for the three readers of code: the core's
// store and stack bookkeeping (thumb_effects.h), the poll-lap interpreter
// (poll_lap.h) and the benchmark's cycle model; what an instruction means to
// each is the reader's own business.
#pragma once

#include <cstdint>

namespace vboard {

enum class ThumbForm : uint8_t {
    Other,               // anything not listed below (extends, REV, CPS, BKPT, ...)
    // Data processing. `op` is the encoding's opcode field, as named.
    ShiftImmediate,      // LSLS/LSRS/ASRS rd, rm, #imm: op 0..2 (bits 12:11)
    AddSubtract,         // ADDS/SUBS rd, rn, rm or #imm (immediate): op 1 for SUBS
    Immediate8,          // MOVS/CMP/ADDS/SUBS rd (= rn), #imm: op 0..3 (bits 12:11)
    DataProcessingLow,   // ANDS .. MVNS rd (= rn), rm: op 0..15 (bits 9:6)
    HighRegister,        // ADD/CMP/MOV rd, rm, any registers: op 0..2 (bits 9:8)
    AddressOf,           // ADR rd / ADD rd, SP, #imm: rn 15 or 13
    SpAdjust,            // ADD/SUB SP, SP, #imm: op 1 for SUB
    ModifiedImmediate,   // 32-bit data processing with a modified immediate: op bits 8:5 of
                         // the first halfword, imm the raw i:imm3:imm8 (rd 15 with S: a compare)
    PlainImmediate,      // ADDW/SUBW/MOVW/MOVT, bit fields, saturation: op bits 8:4 of the first
                         // halfword, imm the raw i:imm3:imm8 (MOVW/MOVT: rn holds imm4)
    ShiftedRegister,     // 32-bit data processing, shifted register: op bits 8:5
    Register,            // shifts by register, extends, REV, CLZ, parallel arithmetic
    Multiply,            // MUL/MLA/MLS and the DSP multiplies: op bits 6:4; ra in rt
    LongMultiplyDivide,  // UMULL/SMULL/UMLAL/SMLAL (RdLo in rt, RdHi in rd), SDIV (op 1), UDIV (op 3)
    // Memory.
    LoadStore,           // a single load or store, any width and addressing
    LoadStoreDual,       // LDRD/STRD and the exclusives: rt, rt2, imm = imm8 * 4; an exclusive's
                         // width in bytes (LDRD/STRD: 0)
    LoadStoreMultiple,   // LDM/STM, PUSH/POP (rn 13): op 1 increment after, 2 decrement before
    Coprocessor,         // floating point and coprocessor data processing and moves
    CoprocessorLoadStore,  // VLDR/VSTR, VLDM/VSTM, VPUSH/VPOP: imm = imm8 * 4 (and the two-register
                           // moves: none of pre_index, up, writeback)
    // Control.
    BranchExchange,      // BX/BLX rm: op 1 for BLX
    CompareBranch,       // CBZ/CBNZ rn: op 1 for CBNZ; imm the forward offset
    ConditionalBranch,   // B<cond>, 16 or 32 bits: imm the signed offset
    Branch,              // B, 16 or 32 bits: imm the signed offset
    BranchLink,          // BL (and BLX immediate, undefined here)
    TableBranch,         // TBB/TBH [rn, rm]: op 1 for TBH
    It,                  // imm the firstcond:mask byte
    Hint,                // NOP, YIELD, WFE, WFI, SEV: op bits 7:4
    MoveToSpecial,       // MSR: imm the SYSm field, rn the source
    Control,             // MRS, barriers, 32-bit hints
    Exception,           // SVC, UDF (16 bits): enter an exception handler
};

// How a single load or store forms its address.
enum class ThumbAddressing : uint8_t {
    Offset,   // [rn, #imm] (subtracted when !up), rn 15 for a literal; no writeback
    Indexed,  // [rn, #imm]!, [rn], #imm, [rn, #-imm]: pre_index, up, writeback as encoded
    Register, // [rn, rm, LSL #shift]
};

struct ThumbInstruction {
    ThumbForm form = ThumbForm::Other;
    uint8_t size = 2;   // bytes
    uint8_t op = 0;
    uint8_t rd = 0, rn = 0, rm = 0, rt = 0, rt2 = 0;
    bool set_flags = false;
    bool immediate = false;  // AddSubtract: the third operand is imm
    uint32_t imm = 0;
    // Memory forms.
    bool load = false;
    bool sign = false;       // a sign-extending load (LoadStore), or that bit of a store's encoding
    uint8_t bytes = 0;       // LoadStore and the exclusives: access width
    ThumbAddressing addressing = ThumbAddressing::Offset;
    bool pre_index = true, up = true, writeback = false;
    uint8_t shift = 0;       // Register addressing
    uint16_t registers = 0;  // LoadStoreMultiple: the register list
    uint8_t cond = 14;       // ConditionalBranch
};

inline bool thumb_is_wide(uint32_t hw) { return (hw >> 11) >= 0x1D; }

// `hw`: the first halfword; `hw2`: the second of a 32-bit instruction
// (ignored for a 16-bit one).
ThumbInstruction decode_thumb(uint32_t hw, uint32_t hw2);

}  // namespace vboard
