// What a Thumb instruction does that the core's bookkeeping must notice,
// told from its encoding alone: whether it may store to memory (a lap that
// stores is no fixed point), whether it may lower the stack pointer (the
// stack peak), and which core registers it may write (the idle detector
// reads again only those). Decoded once per instruction address, so the
// core needs no memory-write hook: with one, the emulator sends every load
// and store of the firmware down its slow path.
#pragma once

#include <cstdint>

namespace vboard {

enum ThumbEffect : uint8_t {
    kThumbDecoded = 0x80,  // set on every decoded entry (0: not decoded yet)
    kThumbStores = 0x01,   // may write memory (push, str*, stm*, vstr, vpush, ...)
    kThumbMovesSp = 0x02,  // may write SP other than by raising it by a multiple of 4
    kThumbIt = 0x04,       // IT: the following instructions may be conditional
    // LDRD/STRD, LDM/STM (not on SP), the word and halfword exclusives and
    // the floating-point loads and stores: the device faults (UNALIGNED) for
    // an address not aligned to a word (a halfword exclusive: to its width),
    // whatever CCR says. A byte exclusive never faults.
    kThumbAlwaysAligned = 0x08,
    // A halfword or word LDR/STR, and TBH's table read: the device faults
    // (UNALIGNED) for an address not aligned to its width only while
    // CCR.UNALIGN_TRP is set.
    kThumbAlignedIfTrapped = 0x10,
    // MSR PSP: writes SP_process, the stack in use or not (its low bits to clear).
    kThumbWritesPsp = 0x20,
};

// `hw`: the first halfword; `hw2`: the second of a 32-bit instruction
// (ignored for a 16-bit one). Unknown or undefined encodings give no
// effect: they fault on the core.
uint8_t thumb_effects(uint32_t hw, uint32_t hw2);

// The registers the instruction may write, the flags aside: bit n for the
// core's rn (13 SP, 14 LR, 15 PC), kThumbWritesFp for the floating-point
// ones. A superset: all of them for what is not told apart here (MRS, MSR,
// floating point, exclusives, extends, traps).
inline constexpr uint32_t kThumbWritesFp = 1u << 16;
inline constexpr uint32_t kThumbWritesAll = 0xFFFFu | kThumbWritesFp;
uint32_t thumb_written_registers(uint32_t hw, uint32_t hw2);

}  // namespace vboard
