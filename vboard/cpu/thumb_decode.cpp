#include "cpu/thumb_decode.h"

namespace vboard {
namespace {

constexpr uint8_t kSp = 13, kPc = 15;

uint32_t sign_extend(uint32_t v, unsigned bits) {
    const uint32_t m = 1u << (bits - 1);
    return (v ^ m) - m;
}

uint8_t low(uint32_t v, unsigned at) { return static_cast<uint8_t>((v >> at) & 7u); }
uint8_t reg(uint32_t v, unsigned at) { return static_cast<uint8_t>((v >> at) & 15u); }

ThumbInstruction with(ThumbForm form) {
    ThumbInstruction i;
    i.form = form;
    return i;
}

ThumbInstruction load_store(bool load, uint8_t bytes, uint8_t rt, uint8_t rn, uint32_t imm) {
    ThumbInstruction i = with(ThumbForm::LoadStore);
    i.load = load;
    i.bytes = bytes;
    i.rt = rt;
    i.rn = rn;
    i.imm = imm;
    return i;
}

ThumbInstruction multiple(bool load, uint8_t rn, uint16_t registers, uint8_t mode, bool writeback) {
    ThumbInstruction i = with(ThumbForm::LoadStoreMultiple);
    i.load = load;
    i.rn = rn;
    i.registers = registers;
    i.op = mode;
    i.writeback = writeback;
    return i;
}

ThumbInstruction narrow(uint32_t hw) {
    if (hw < 0x1800) {
        ThumbInstruction i = with(ThumbForm::ShiftImmediate);
        i.op = static_cast<uint8_t>((hw >> 11) & 3);
        i.imm = (hw >> 6) & 31;
        i.rm = low(hw, 3);
        i.rd = low(hw, 0);
        i.set_flags = true;
        return i;
    }
    if (hw < 0x2000) {
        ThumbInstruction i = with(ThumbForm::AddSubtract);
        i.immediate = hw & 0x400;
        i.op = (hw & 0x200) ? 1 : 0;
        i.rm = low(hw, 6);
        i.imm = low(hw, 6);
        i.rn = low(hw, 3);
        i.rd = low(hw, 0);
        i.set_flags = true;
        return i;
    }
    if (hw < 0x4000) {
        ThumbInstruction i = with(ThumbForm::Immediate8);
        i.op = static_cast<uint8_t>((hw >> 11) & 3);
        i.rd = i.rn = low(hw, 8);
        i.imm = hw & 0xFF;
        i.set_flags = true;
        return i;
    }
    if (hw < 0x4400) {
        ThumbInstruction i = with(ThumbForm::DataProcessingLow);
        i.op = static_cast<uint8_t>((hw >> 6) & 15);
        i.rm = low(hw, 3);
        i.rd = i.rn = low(hw, 0);
        i.set_flags = true;
        return i;
    }
    if (hw < 0x4800) {
        const uint8_t op = static_cast<uint8_t>((hw >> 8) & 3);
        ThumbInstruction i = with(op == 3 ? ThumbForm::BranchExchange : ThumbForm::HighRegister);
        i.rm = reg(hw, 3);
        if (op == 3) {
            i.op = (hw & 0x80) ? 1 : 0;
        } else {
            i.op = op;
            i.rd = i.rn = static_cast<uint8_t>((hw & 7) | ((hw >> 4) & 8));
        }
        return i;
    }
    if (hw < 0x5000) return load_store(true, 4, low(hw, 8), kPc, (hw & 0xFF) * 4);
    if (hw < 0x6000) {
        // STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH
        static constexpr uint8_t kBytes[8] = {4, 2, 1, 1, 4, 2, 1, 2};
        const unsigned op = (hw >> 9) & 7;
        ThumbInstruction i = load_store(op >= 3, kBytes[op], low(hw, 0), low(hw, 3), 0);
        i.sign = op == 3 || op == 7;
        i.addressing = ThumbAddressing::Register;
        i.rm = low(hw, 6);
        return i;
    }
    if (hw < 0x9000) {
        const uint8_t bytes = hw < 0x7000 ? 4 : hw < 0x8000 ? 1 : 2;
        return load_store(hw & 0x800, bytes, low(hw, 0), low(hw, 3), ((hw >> 6) & 31) * bytes);
    }
    if (hw < 0xA000) return load_store(hw & 0x800, 4, low(hw, 8), kSp, (hw & 0xFF) * 4);
    if (hw < 0xB000) {
        ThumbInstruction i = with(ThumbForm::AddressOf);
        i.rd = low(hw, 8);
        i.rn = (hw & 0x800) ? kSp : kPc;
        i.imm = (hw & 0xFF) * 4;
        return i;
    }
    if (hw < 0xC000) {
        if ((hw & 0xFF00) == 0xB000) {
            ThumbInstruction i = with(ThumbForm::SpAdjust);
            i.op = (hw & 0x80) ? 1 : 0;
            i.rd = i.rn = kSp;
            i.imm = (hw & 0x7F) * 4;
            return i;
        }
        if ((hw & 0xF500) == 0xB100) {
            ThumbInstruction i = with(ThumbForm::CompareBranch);
            i.op = (hw & 0x800) ? 1 : 0;
            i.rn = low(hw, 0);
            i.imm = ((hw >> 2) & 0x3E) | ((hw >> 3) & 0x40);  // i:imm5:0
            return i;
        }
        if ((hw & 0xFE00) == 0xB400)  // PUSH: STMDB sp!, LR in bit 8
            return multiple(false, kSp, static_cast<uint16_t>((hw & 0xFF) | ((hw & 0x100) << 6)), 2, true);
        if ((hw & 0xFE00) == 0xBC00)  // POP: LDMIA sp!, PC in bit 8
            return multiple(true, kSp, static_cast<uint16_t>((hw & 0xFF) | ((hw & 0x100) << 7)), 1, true);
        if ((hw & 0xFF00) == 0xBF00) {
            ThumbInstruction i = with((hw & 0xF) ? ThumbForm::It : ThumbForm::Hint);
            i.imm = hw & 0xFF;
            i.op = static_cast<uint8_t>((hw >> 4) & 15);
            return i;
        }
        return with(ThumbForm::Other);  // extends, REV, CPS, BKPT
    }
    if (hw < 0xD000) {  // LDMIA/STMIA
        const uint8_t rn = low(hw, 8);
        const bool load = hw & 0x800;
        return multiple(load, rn, static_cast<uint16_t>(hw & 0xFF), 1, !load || !(hw & (1u << rn)));
    }
    if (hw < 0xDE00) {
        ThumbInstruction i = with(ThumbForm::ConditionalBranch);
        i.cond = static_cast<uint8_t>((hw >> 8) & 15);
        i.imm = sign_extend((hw & 0xFF) << 1, 9);
        return i;
    }
    if (hw < 0xE000) return with(ThumbForm::Exception);  // UDF, SVC
    ThumbInstruction i = with(ThumbForm::Branch);
    i.imm = sign_extend((hw & 0x7FF) << 1, 12);
    return i;
}

ThumbInstruction wide(uint32_t hw, uint32_t hw2) {
    const uint8_t rn = reg(hw, 0);
    if ((hw & 0xFE00) == 0xE800) {
        const bool load = hw & 0x10, writeback = hw & 0x20;
        if ((hw & 0x40) == 0)
            return multiple(load, rn, static_cast<uint16_t>(hw2), static_cast<uint8_t>((hw >> 7) & 3), writeback);
        if ((hw & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) {
            ThumbInstruction i = with(ThumbForm::TableBranch);
            i.rn = rn;
            i.rm = reg(hw2, 0);
            i.op = (hw2 & 0x10) ? 1 : 0;
            return i;
        }
        ThumbInstruction i = with(ThumbForm::LoadStoreDual);
        i.load = load;
        i.writeback = writeback;
        i.up = hw & 0x80;
        i.pre_index = hw & 0x100;
        i.rn = rn;
        i.rt = reg(hw2, 12);
        i.rt2 = reg(hw2, 8);
        i.imm = (hw2 & 0xFF) * 4;
        // The exclusives: a word (LDREX/STREX), or a byte or halfword by
        // the op field of LDREXB/H, STREXB/H; all at [rn].
        if ((hw & 0xFFE0) == 0xE840) i.bytes = 4;
        else if ((hw & 0xFFE0) == 0xE8C0) i.bytes = (hw2 & 0x10) ? 2 : 1, i.imm = 0;
        return i;
    }
    if ((hw & 0xFE00) == 0xEA00) {
        ThumbInstruction i = with(ThumbForm::ShiftedRegister);
        i.op = static_cast<uint8_t>((hw >> 5) & 15);
        i.set_flags = hw & 0x10;
        i.rn = rn;
        i.rd = reg(hw2, 8);
        i.rm = reg(hw2, 0);
        return i;
    }
    if ((hw & 0xEE00) == 0xEC00) {
        ThumbInstruction i = with(ThumbForm::CoprocessorLoadStore);
        i.load = hw & 0x10;
        i.writeback = hw & 0x20;
        i.up = hw & 0x80;
        i.pre_index = hw & 0x100;
        i.imm = (hw2 & 0xFF) * 4;
        i.rn = rn;
        return i;
    }
    if ((hw & 0xEC00) == 0xEC00) return with(ThumbForm::Coprocessor);
    if ((hw & 0xF800) == 0xF000) {
        if ((hw2 & 0x8000) == 0) {
            const bool plain = hw & 0x200;
            ThumbInstruction i = with(plain ? ThumbForm::PlainImmediate : ThumbForm::ModifiedImmediate);
            i.op = static_cast<uint8_t>(plain ? (hw >> 4) & 0x1F : (hw >> 5) & 15);
            i.set_flags = !plain && (hw & 0x10);
            i.rn = rn;
            i.rd = reg(hw2, 8);
            i.imm = ((hw & 0x400) << 1) | ((hw2 >> 4) & 0x700) | (hw2 & 0xFF);
            return i;
        }
        const uint32_t s = (hw >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
        if ((hw2 & 0xD000) == 0x8000) {
            const uint8_t cond = static_cast<uint8_t>((hw >> 6) & 15);
            if (cond < 14) {
                ThumbInstruction i = with(ThumbForm::ConditionalBranch);
                i.cond = cond;
                i.imm = sign_extend((s << 20) | (j2 << 19) | (j1 << 18) | ((hw & 63) << 12) | ((hw2 & 0x7FF) << 1), 21);
                return i;
            }
            ThumbInstruction i = with((hw & 0xFFE0) == 0xF380 ? ThumbForm::MoveToSpecial : ThumbForm::Control);
            i.rn = rn;
            i.imm = hw2 & 0xFF;
            return i;
        }
        const uint32_t i1 = ~(j1 ^ s) & 1, i2 = ~(j2 ^ s) & 1;
        ThumbInstruction i = with((hw2 & 0x4000) ? ThumbForm::BranchLink : ThumbForm::Branch);
        i.imm = sign_extend((s << 24) | (i1 << 23) | (i2 << 22) | ((hw & 0x3FF) << 12) | ((hw2 & 0x7FF) << 1), 25);
        return i;
    }
    if ((hw & 0xFE00) == 0xF800) {
        static constexpr uint8_t kBytes[4] = {1, 2, 4, 0};
        ThumbInstruction i = load_store(hw & 0x10, kBytes[(hw >> 5) & 3], reg(hw2, 12), rn, hw2 & 0xFFF);
        i.sign = hw & 0x100;
        if (rn == kPc) {
            i.up = hw & 0x80;  // a literal
        } else if ((hw & 0x80) == 0) {
            if (hw2 & 0x800) {
                i.addressing = ThumbAddressing::Indexed;
                i.imm = hw2 & 0xFF;
                i.pre_index = hw2 & 0x400;
                i.up = hw2 & 0x200;
                i.writeback = hw2 & 0x100;
            } else {
                i.addressing = ThumbAddressing::Register;
                i.imm = 0;
                i.rm = reg(hw2, 0);
                i.shift = static_cast<uint8_t>((hw2 >> 4) & 3);
            }
        }
        return i;
    }
    ThumbInstruction i = with((hw & 0xFF00) == 0xFA00   ? ThumbForm::Register
                              : (hw & 0xFF80) == 0xFB00 ? ThumbForm::Multiply
                                                        : ThumbForm::LongMultiplyDivide);
    i.op = static_cast<uint8_t>((hw >> 4) & 7);
    i.rn = rn;
    i.rt = reg(hw2, 12);
    i.rd = reg(hw2, 8);
    i.rm = reg(hw2, 0);
    return i;
}

}  // namespace

ThumbInstruction decode_thumb(uint32_t hw, uint32_t hw2) {
    hw &= 0xFFFF;
    hw2 &= 0xFFFF;
    if (!thumb_is_wide(hw)) return narrow(hw);
    ThumbInstruction i = wide(hw, hw2);
    i.size = 4;
    return i;
}

}  // namespace vboard
