#include "cpu/thumb_effects.h"

namespace vboard {
namespace {

constexpr uint32_t kSp = 13;

uint8_t wide_effects(uint32_t hw, uint32_t hw2) {
    uint8_t e = 0;
    const uint32_t rn = hw & 15;
    const uint32_t rt = hw2 >> 12, rd = (hw2 >> 8) & 15;
    const bool load = hw & 0x10;
    if ((hw & 0xFE00) == 0xE800) {
        const bool writeback = hw & 0x20;
        if ((hw & 0x40) == 0) {  // LDM/STM: op in bits 8:7 (2: decrement before)
            if (!load) e |= kThumbStores;
            const bool lowers = !load || ((hw >> 7) & 3) == 2;  // STM* sp!, LDMDB sp!
            if ((rn == kSp && writeback && lowers) || (load && (hw2 & (1u << kSp)))) e |= kThumbMovesSp;
        } else {  // LDRD/STRD, exclusives, table branches
            if (!load) e |= kThumbStores;
            if ((rn == kSp && writeback) || (load && (rt == kSp || rd == kSp))) e |= kThumbMovesSp;
        }
    } else if ((hw & 0xFE00) == 0xEA00) {  // data processing, shifted register
        if (rd == kSp) e |= kThumbMovesSp;
    } else if ((hw & 0xEE00) == 0xEC00) {  // coprocessor loads and stores: VSTR, VSTM, VPUSH, ...
        if (!load) e |= kThumbStores;
        const bool writeback = hw & 0x20, up = hw & 0x80;
        if (rn == kSp && writeback && !up) e |= kThumbMovesSp;
    } else if ((hw & 0xF800) == 0xF000) {
        if ((hw2 & 0x8000) == 0) {  // data processing, immediate
            if (rd == kSp) e |= kThumbMovesSp;
        } else if ((hw & 0xFFE0) == 0xF380 && (hw2 & 0xD000) == 0x8000) {  // MSR
            const uint32_t sysm = hw2 & 0xFF;
            if (sysm == 8 || sysm == 9 || sysm == 20) e |= kThumbMovesSp;  // MSP, PSP, CONTROL (SPSEL)
        }
    } else if ((hw & 0xFE00) == 0xF800) {  // single loads and stores
        // Index with writeback (the T4 form: 1 P U W in bits 11:8 of hw2).
        const bool t4 = (hw & 0x80) == 0 && (hw2 & 0x800) != 0;
        const bool writeback = t4 && (hw2 & 0x100), up = hw2 & 0x200;
        if (!load) {
            if ((hw & 0x100) == 0) e |= kThumbStores;
            if (rn == kSp && writeback && !up) e |= kThumbMovesSp;
        } else if (rt == kSp || (rn == kSp && writeback && !up)) {
            e |= kThumbMovesSp;
        }
    } else if ((hw & 0xFE00) == 0xFA00) {  // data processing, register; multiplies
        if (rd == kSp || ((hw & 0xFF80) == 0xFB80 && rt == kSp)) e |= kThumbMovesSp;
    }
    return e;
}

uint8_t narrow_effects(uint32_t hw) {
    if (hw >= 0x5000 && hw < 0x5600) return kThumbStores;  // STR/STRH/STRB (register)
    switch (hw & 0xF800) {
        case 0x6000: case 0x7000: case 0x8000: case 0x9000:  // STR/STRB/STRH (immediate), STR SP-relative
            return kThumbStores;
        case 0xC000:  // STMIA
            return kThumbStores;
        default: break;
    }
    if ((hw & 0xFF00) == 0xBF00 && (hw & 0xF) != 0) return kThumbIt;
    if ((hw & 0xFE00) == 0xB400) return kThumbStores | kThumbMovesSp;  // PUSH
    if ((hw & 0xFF80) == 0xB080) return kThumbMovesSp;                 // SUB SP, SP, #imm
    // ADD/MOV of high registers with SP as the destination.
    if ((hw & 0xFD00) == 0x4400 && (((hw >> 4) & 8) | (hw & 7)) == kSp) return kThumbMovesSp;
    return 0;
}

}  // namespace

uint8_t thumb_effects(uint32_t hw, uint32_t hw2) {
    hw &= 0xFFFF;
    hw2 &= 0xFFFF;
    return kThumbDecoded | (thumb_is_wide(hw) ? wide_effects(hw, hw2) : narrow_effects(hw));
}

}  // namespace vboard
