// The operand fields the poll interpreter and the cycle model read from the
// shared decoder: branch offsets with their sign, literal loads below the
// PC, indexed and register addressing, scaled immediates, register lists.
// (The store and stack-pointer effects have their own table.)
#include <gtest/gtest.h>

#include <cstdint>

#include "cpu/thumb_decode.h"

namespace {

using vboard::ThumbAddressing;
using vboard::ThumbForm;

// One encoding and the fields expected from it. Form, size and imm are compared for every row; the
// rest only for the forms the test names, so a 0 or true in other rows is filler that nothing
// checks.
struct Row {
    const char* text;
    // hw2 is the second halfword of a 4-byte encoding, 0 for the 2-byte ones.
    uint32_t hw, hw2;
    ThumbForm form;
    uint8_t size;
    uint8_t rn, rt;
    // Signed for branches, counted from the PC, which reads 4 past the instruction: a branch to
    // itself is -4. Loads and stores hold the magnitude here and their direction in up, so [pc,
    // #-8] is 8 with up false.
    int32_t imm;
    bool load, up;
    ThumbAddressing addressing;
    // Bit n stands for rn. The 16-bit pop and push keep PC or LR in a separate bit 8, which must
    // come out as bit 15 or 14: 0xBD10 gives 0x8010, 0xB510 gives 0x4010.
    uint16_t registers;
};

constexpr auto Off = ThumbAddressing::Offset, Idx = ThumbAddressing::Indexed, Reg = ThumbAddressing::Register;

// Offsets are expected in bytes, already scaled: ldrh 0x88C8 encodes 3 halfwords and yields 6,
// ldrd encodes 2 words and yields 8.
const Row kRows[] = {
    {"b .", 0xE7FE, 0, ThumbForm::Branch, 2, 0, 0, -4, false, true, Off, 0},
    {"beq.w .+0x104", 0xF000, 0x8080, ThumbForm::ConditionalBranch, 4, 0, 0, 0x100, false, true, Off, 0},
    {"bne .-0x100", 0xD180, 0, ThumbForm::ConditionalBranch, 2, 0, 0, -0x100, false, true, Off, 0},
    {"bl .", 0xF7FF, 0xFFFE, ThumbForm::BranchLink, 4, 0, 0, -4, false, true, Off, 0},
    {"cbnz r3, .+0x14", 0xB943, 0, ThumbForm::CompareBranch, 2, 3, 0, 0x10, false, true, Off, 0},
    {"ldr r2, [pc, #16]", 0x4A04, 0, ThumbForm::LoadStore, 2, 15, 2, 16, true, true, Off, 0},
    {"ldr.w r0, [pc, #-8]", 0xF85F, 0x0008, ThumbForm::LoadStore, 4, 15, 0, 8, true, false, Off, 0},
    {"ldrh r0, [r1, #6]", 0x88C8, 0, ThumbForm::LoadStore, 2, 1, 0, 6, true, true, Off, 0},
    {"ldr r0, [sp, #8]", 0x9802, 0, ThumbForm::LoadStore, 2, 13, 0, 8, true, true, Off, 0},
    {"ldr r0, [r1, #-4]!", 0xF851, 0x0D04, ThumbForm::LoadStore, 4, 1, 0, 4, true, false, Idx, 0},
    {"ldrb.w r2, [r1, r3, lsl #2]", 0xF811, 0x2023, ThumbForm::LoadStore, 4, 1, 2, 0, true, true, Reg, 0},
    {"str.w r0, [r1, #256]", 0xF8C1, 0x0100, ThumbForm::LoadStore, 4, 1, 0, 256, false, true, Off, 0},
    {"ldrd r0, r1, [r2, #8]", 0xE9D2, 0x0102, ThumbForm::LoadStoreDual, 4, 2, 0, 8, true, true, Off, 0},
    {"pop {r4, pc}", 0xBD10, 0, ThumbForm::LoadStoreMultiple, 2, 13, 0, 0, true, true, Off, 0x8010},
    {"push {r4, lr}", 0xB510, 0, ThumbForm::LoadStoreMultiple, 2, 13, 0, 0, false, true, Off, 0x4010},
    {"ldmia.w r0, {r1, r2}", 0xE890, 0x0006, ThumbForm::LoadStoreMultiple, 4, 0, 0, 0, true, true, Off, 0x0006},
};

TEST(ThumbDecode, OperandFieldsOfBranchesAndMemoryAccesses) {
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.text);
        const vboard::ThumbInstruction i = vboard::decode_thumb(r.hw, r.hw2);
        EXPECT_EQ(i.form, r.form);
        EXPECT_EQ(i.size, r.size);
        // Read as signed, so that a backward offset held as 0xFFFFFFFC equals -4.
        EXPECT_EQ(static_cast<int32_t>(i.imm), r.imm);
        if (r.form == ThumbForm::CompareBranch || r.form == ThumbForm::LoadStore || r.form == ThumbForm::LoadStoreDual ||
            r.form == ThumbForm::LoadStoreMultiple) {
            EXPECT_EQ(i.rn, r.rn);
            EXPECT_EQ(i.load, r.load);
        }
        if (r.form == ThumbForm::LoadStore) {
            EXPECT_EQ(i.rt, r.rt);
            EXPECT_EQ(i.up, r.up);
            EXPECT_EQ(i.addressing, r.addressing);
        }
        if (r.form == ThumbForm::LoadStoreMultiple) {
            EXPECT_EQ(i.registers, r.registers);
        }
    }
}

TEST(ThumbDecode, DivideOperandsAndTheDataProcessingOpcode) {
    const vboard::ThumbInstruction udiv = vboard::decode_thumb(0xFBB1, 0xF0F2);  // udiv r0, r1, r2
    EXPECT_EQ(udiv.form, ThumbForm::LongMultiplyDivide);
    // Bits 6:4 of the first halfword: 0xFBB1 gives 0b011.
    EXPECT_EQ(udiv.op, 3);
    EXPECT_EQ(udiv.rn, 1);
    EXPECT_EQ(udiv.rm, 2);
    const vboard::ThumbInstruction cmp = vboard::decode_thumb(0xF1B3, 0x0F01);  // cmp.w r3, #1
    EXPECT_EQ(cmp.form, ThumbForm::ModifiedImmediate);
    EXPECT_EQ(cmp.op, 13);  // SUB, with S and rd 15: a compare
    EXPECT_TRUE(cmp.set_flags);
    // With rd 15 the result is dropped and only the flags remain, which tells this compare from a
    // subs.
    EXPECT_EQ(cmp.rd, 15);
    EXPECT_EQ(cmp.imm, 1u);
}

}  // namespace
