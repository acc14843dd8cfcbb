// The core tells stores, stack-pointer moves and IT from the encodings alone
// (it has no memory-write hook). A store missed would let the idle detector
// skip a lap that changes memory; a lowering of SP missed would hide stack
// use; an IT missed would let SysTick be entered inside an IT block.
// Encodings as the assembler gives them.
#include <gtest/gtest.h>

#include <cstdint>

#include "cpu/thumb_effects.h"

namespace {

using vboard::kThumbDecoded;
using vboard::kThumbMovesSp;
using vboard::kThumbStores;

struct Row {
    const char* text;
    uint32_t hw, hw2;
    uint8_t effects;
};

// W: an access the device faults unless aligned, whatever CCR says
// (LDRD/STRD, LDM/STM other than on SP, the word and halfword exclusives,
// the floating-point ones); A: one it faults unless aligned to its width
// while CCR.UNALIGN_TRP is set (a halfword or word LDR/STR, TBH's table).
constexpr uint8_t S = kThumbStores, M = kThumbMovesSp, W = vboard::kThumbAlwaysAligned,
                  A = vboard::kThumbAlignedIfTrapped;

const Row kRows[] = {
    // Stores, and those that lower SP as they store.
    {"push {r4, lr}", 0xB510, 0, S | M},
    {"push.w {r4-r11, lr}", 0xE92D, 0x4FF0, S | M},
    {"str r0, [r1]", 0x6008, 0, S | A},
    {"strh r0, [r1, r2]", 0x5288, 0, S | A},
    {"strb r0, [r1, #3]", 0x70C8, 0, S},
    {"str r0, [sp, #8]", 0x9002, 0, S | A},
    {"stmia r0!, {r1, r2}", 0xC006, 0, S | W},
    {"str.w r0, [r1, #256]", 0xF8C1, 0x0100, S | A},
    {"str r0, [sp, #-4]!", 0xF84D, 0x0D04, S | M | A},
    {"str r0, [r1], #4", 0xF841, 0x0B04, S | A},
    {"strd r0, r1, [sp, #-8]!", 0xE96D, 0x0102, S | M | W},
    {"strex r0, r1, [r2]", 0xE842, 0x1000, S | W},
    {"strexh r2, r0, [r1]", 0xE8C1, 0x0F52, S | W},
    {"strexb r2, r0, [r1]", 0xE8C1, 0x0F42, S},
    {"vstr s0, [r1]", 0xED81, 0x0A00, S | W},
    {"vpush {s16-s17}", 0xED2D, 0x8A02, S | M | W},
    {"stmdb r0!, {r1, r2}", 0xE920, 0x0006, S | W},
    // SP lowered or set without a store.
    {"sub sp, #16", 0xB084, 0, M},
    {"sub.w sp, sp, #1024", 0xF5AD, 0x6D80, M},
    {"subw sp, sp, #4000", 0xF6AD, 0x7DA0, M},
    {"mov sp, r0", 0x4685, 0, M},
    {"add sp, r1", 0x448D, 0, M},
    {"msr msp, r0", 0xF380, 0x8808, M},
    {"msr psp, r0", 0xF380, 0x8809, M | vboard::kThumbWritesPsp},
    {"ldr.w sp, [r0]", 0xF8D0, 0xD000, M | A},
    {"ldr.w r0, [sp, #-4]!", 0xF85D, 0x0D04, M | A},
    {"ldr.w r0, [sp], #1", 0xF85D, 0x0B01, M | A},  // SP's low bits to clear
    {"ldmdb sp!, {r0, r1}", 0xE93D, 0x0003, M},
    // Neither (but the alignment rules): loads, SP raised by a multiple of 4, SP read, branches.
    {"ldr r0, [r1]", 0x6808, 0, A},
    {"ldrh r0, [r1, #2]", 0x8848, 0, A},
    {"ldrb r0, [r1]", 0x7808, 0, 0},
    {"ldr r0, [sp, #4]", 0x9801, 0, A},
    {"pop {r4, pc}", 0xBD10, 0, 0},
    {"pop.w {r4-r11, pc}", 0xE8BD, 0x8FF0, 0},
    {"add sp, #16", 0xB004, 0, 0},
    {"ldr.w r0, [sp], #4", 0xF85D, 0x0B04, A},
    {"vpop {s16-s17}", 0xECBD, 0x8A02, W},
    {"vldr s0, [r1]", 0xED91, 0x0A00, W},
    {"vmov r0, r1, d0", 0xEC51, 0x0B10, 0},
    {"ldrd r0, r1, [r2]", 0xE9D2, 0x0100, W},
    {"ldrex r0, [r1]", 0xE851, 0x0F00, W},
    {"ldrexh r0, [r1]", 0xE8D1, 0x0F5F, W},
    {"ldrexb r0, [r1]", 0xE8D1, 0x0F4F, 0},
    {"tbb [pc, r0]", 0xE8DF, 0xF000, 0},
    {"tbb [r0, r1]", 0xE8D0, 0xF001, 0},
    {"tbh [r0, r1]", 0xE8D0, 0xF011, A},
    {"tbh [pc, r0]", 0xE8DF, 0xF010, 0},  // the PC is even: never unaligned
    {"add r0, sp, #4", 0xA801, 0, 0},
    {"add.w r0, sp, #4", 0xF10D, 0x0004, 0},
    {"mov r0, sp", 0x4668, 0, 0},
    {"cmp sp, r0", 0x4585, 0, 0},
    {"bl", 0xF7FF, 0xFFFE, 0},
    {"b .", 0xE7FE, 0, 0},
    {"mul.w r0, r1, r2", 0xFB01, 0xF002, 0},
    {"umull r0, r1, r2, r3", 0xFBA2, 0x0103, 0},
    {"mrs r0, primask", 0xF3EF, 0x8010, 0},
    {"msr primask, r0", 0xF380, 0x8810, 0},
    {"nop", 0xBF00, 0, 0},
    {"yield", 0xBF10, 0, 0},
    {"ite eq", 0xBF0C, 0, vboard::kThumbIt},
    {"it ne", 0xBF18, 0, vboard::kThumbIt},
};

TEST(ThumbEffects, StoresAndStackPointerMovesAreToldFromTheEncoding) {
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(vboard::thumb_effects(r.hw, r.hw2), kThumbDecoded | r.effects);
    }
}

// The idle detector reads again only the registers the blocks run since its
// last look may write (and exception entry, the floating-point registers):
// one missed here and the core stacks a value it kept that the firmware has
// changed. Bits: r0..r12, 13 SP, 14 LR, 15 PC, then the FP registers.
struct WriteRow {
    const char* text;
    uint32_t hw, hw2;
    uint32_t writes;
};

constexpr uint32_t R(unsigned n) { return 1u << n; }
constexpr uint32_t SP = R(13), LR = R(14), PC = R(15), ALL = vboard::kThumbWritesAll;

const WriteRow kWriteRows[] = {
    {"adds r0, r1, #1", 0x1C48, 0, R(0)},
    {"lsls r2, r2, #29", 0x0752, 0, R(2)},
    {"add.w r3, r3, #-1", 0xF103, 0x33FF, R(3)},
    {"movw r3, #5681", 0xF241, 0x6331, R(3)},
    {"ubfx r2, r2, #0, #12", 0xF3C2, 0x020B, R(2)},
    {"mul.w r0, r1, r2", 0xFB01, 0xF002, R(0)},
    {"umull r0, r1, r2, r3", 0xFBA2, 0x0103, R(0) | R(1)},
    {"mov r0, sp", 0x4668, 0, R(0)},
    {"add r0, sp, #4", 0xA801, 0, R(0)},
    {"sub sp, #16", 0xB084, 0, SP},
    // Loads write their target, and their base when written back.
    {"ldr r0, [r1]", 0x6808, 0, R(0)},
    {"ldr r3, [pc, #748]", 0x4BBB, 0, R(3)},
    {"ldr.w r0, [r1], #4", 0xF851, 0x0B04, R(0) | R(1)},
    {"ldr.w r0, [sp, #-4]!", 0xF85D, 0x0D04, R(0) | SP},
    {"ldrd r0, r1, [r2]", 0xE9D2, 0x0100, R(0) | R(1)},
    {"pop {r4, pc}", 0xBD10, 0, R(4) | SP | PC},
    {"pop.w {r4-r11, pc}", 0xE8BD, 0x8FF0, 0x0FF0 | SP | PC},
    {"ldmia r0!, {r1, r2}", 0xC806, 0, R(0) | R(1) | R(2)},
    {"ldmia r0, {r0, r1}", 0xC803, 0, R(0) | R(1)},
    // Stores write only a base written back.
    {"str r0, [r1]", 0x6008, 0, 0},
    {"str r0, [sp, #-4]!", 0xF84D, 0x0D04, SP},
    {"push {r4, lr}", 0xB510, 0, SP},
    {"strd r0, r1, [sp, #-8]!", 0xE96D, 0x0102, SP},
    // Branches: only the links write.
    {"bl", 0xF7FF, 0xFFFE, LR},
    {"blx r3", 0x4798, 0, LR},
    {"bx lr", 0x4770, 0, 0},
    {"bpl.n", 0xD5F7, 0, 0},
    {"beq.w", 0xF000, 0x812B, 0},
    {"cbz r0", 0xB100, 0, 0},
    {"tbb [pc, r0]", 0xE8DF, 0xF000, 0},
    {"it ne", 0xBF18, 0, 0},
    {"nop", 0xBF00, 0, 0},
    // What is not told apart: all of them.
    {"mrs r0, primask", 0xF3EF, 0x8010, ALL},
    {"msr msp, r0", 0xF380, 0x8808, ALL},
    {"strex r0, r1, [r2]", 0xE842, 0x1000, ALL},
    {"strexb r2, r0, [r1]", 0xE8C1, 0x0F42, ALL},
    {"vmov r0, r1, d0", 0xEC51, 0x0B10, ALL},
    {"vmov s0, r0", 0xEE00, 0x0A10, ALL},
    {"vldr s0, [r1]", 0xED91, 0x0A00, ALL},
    {"vpop {s16-s17}", 0xECBD, 0x8A02, ALL},
    {"vmsr fpscr, r4", 0xEEE1, 0x4A10, ALL},
    {"uxtb r0, r1", 0xB2C8, 0, ALL},
    {"svc #0", 0xDF00, 0, ALL},
};

TEST(ThumbEffects, RegistersAnInstructionMayWriteAreToldFromTheEncoding) {
    for (const WriteRow& r : kWriteRows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(vboard::thumb_written_registers(r.hw, r.hw2), r.writes);
    }
}

}  // namespace
