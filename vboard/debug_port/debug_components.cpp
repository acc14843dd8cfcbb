/*
 * Answers the debug port's memory accesses by address: the debug and trace registers are modelled
 * here, flash and RAM go to the core's memory or the flash model, and the remaining peripheral
 * space goes to the board's bus. DebugAccessPort calls read() and write(), and a false result
 * becomes its STICKYERR. Register writes store the value and then rebuild what depends on it, so
 * the comparators and DEMCR are the source from which the breakpoints and watchpoints in
 * HaltingDebug are derived. Core registers travel through DCRDR, with a DCRSR write starting each
 * transfer.
 */
#include "debug_port/debug_components.h"

#include <iterator>

#include "board/virtual_board.h"
#include "models/flash.h"

namespace vboard {
namespace {

// Addresses of the private peripheral bus (the architecture's) and of the
// device's debug MCU block and system memory.
constexpr uint32_t kItm = 0xE0000000, kDwt = 0xE0001000, kFpb = 0xE0002000, kScs = 0xE000E000;
constexpr uint32_t kTpiu = 0xE0040000, kEtm = 0xE0041000, kRomTable = 0xE00FF000, kDbgmcu = 0xE0042000;
// Four consecutive words; debug_block() claims them as one run of 0x10 bytes inside the system
// control space.
constexpr uint32_t kDhcsr = 0xE000EDF0, kDcrsr = 0xE000EDF4, kDcrdr = 0xE000EDF8, kDemcr = 0xE000EDFC;
constexpr uint32_t kMvfr0 = 0xE000EF40, kMvfr1 = 0xE000EF44;
constexpr uint32_t kFlashSizeWord = 0x1FFF75E0;
constexpr uint32_t kOtp = 0x1FFF7000, kOtpSize = 0x400;

// Must stand in the upper halfword of a DHCSR write: 0xA05F0003 enables debugging and halts.
constexpr uint32_t kDbgKey = 0xA05F;
// DHCSR.
constexpr uint32_t kCDebugen = 1u << 0, kCHalt = 1u << 1, kCStep = 1u << 2, kCMaskints = 1u << 3,
                   kCSnapstall = 1u << 5;
// These status bits read back in the halfword where a write carries the key, so a value read from
// DHCSR cannot simply be written back.
constexpr uint32_t kSRegrdy = 1u << 16, kSHalt = 1u << 17, kSLockup = 1u << 19, kSRetire = 1u << 24,
                   kSReset = 1u << 25;
// DEMCR.
constexpr uint32_t kTrcena = 1u << 24;  // the vector catch bits: halting_debug.h
// Includes bit 24, kTrcena, which gates the DWT comparators in apply_breakpoints() and
// apply_watch().
constexpr uint32_t kDemcrWritable = 0x010F'07F1;
// DCRSR.
constexpr uint32_t kRegWnR = 1u << 16;
// FPB: FP_CTRL reads NUM_CODE (6), NUM_LIT (2), revision 0.
constexpr uint32_t kFpCtrlIds = (6u << 4) | (2u << 8);
// DWT: four comparators, every counter present.
constexpr uint32_t kDwtNumComp = 4u << 28;
constexpr uint32_t kCycCntEna = 1u << 0;
// Never stored in dwt_function_; it is added to a FUNCTION read from matched_pending_.
constexpr uint32_t kMatched = 1u << 24;
// Floating-point features of the Cortex-M4F: single precision, square root, divide.
constexpr uint32_t kMvfr0Value = 0x1011'0021, kMvfr1Value = 0x1100'0011;
// DBGMCU_IDCODE: the G47x/G48x device id, revision as a sample of the line.
constexpr uint32_t kDeviceId = 0x469, kRevisionId = 0x2000;
// Bits outside these masks are dropped on a write and so read back as zero. The three freeze masks
// belong to the words at offsets 8, 0xC and 0x10, in that order.
constexpr uint32_t kDbgmcuCrMask = 0xE7, kFreezeMasks[3] = {0xC060'1C3F, 0x0000'0002, 0x3C16'B800};

// Peripheral and component identification, by component: PIDR4, PIDR0-3,
// CIDR0-3 (at 0xFD0, 0xFE0-0xFEC, 0xFF0-0xFFC of each 4 KiB block).
struct Ids {
    // Compared with the address rounded down to 4 KiB, so it must be aligned to that.
    uint32_t base;
    // PIDR4 comes last here although its register, at 0xFD0, lies below the others.
    uint8_t pid[5];  // PIDR0..PIDR4
    uint8_t cid1;    // the component class
};
// ARM's designer code (JEP106 0x3B, continuation 4) with each part number;
// class 0xE: a debug component, class 1: a ROM table.
constexpr Ids kComponents[] = {
    {kItm, {0x01, 0xB0, 0x3B, 0x00, 0x04}, 0xE0},
    {kDwt, {0x02, 0xB0, 0x3B, 0x00, 0x04}, 0xE0},
    {kFpb, {0x03, 0xB0, 0x2B, 0x00, 0x04}, 0xE0},
    {kScs, {0x0C, 0xB0, 0x0B, 0x00, 0x04}, 0xE0},
    {kTpiu, {0xA1, 0xB9, 0x0B, 0x00, 0x04}, 0x90},
    {kEtm, {0x25, 0xB9, 0x4B, 0x00, 0x04}, 0x90},
    {kRomTable, {0xC4, 0xB4, 0x0B, 0x00, 0x04}, 0x10},
};
// The ROM table's entries: offsets of the components from the table, present.
constexpr uint32_t kRomEntries[] = {
    (kScs - kRomTable) | 3, (kDwt - kRomTable) | 3, (kFpb - kRomTable) | 3, (kItm - kRomTable) | 3,
    (kTpiu - kRomTable) | 3, (kEtm - kRomTable) | 3, 0,
};

// Finds the component by its 4 KiB block, then picks the byte by offset: 0xE000EFE4 is block kScs,
// offset 0xFE4, so pid[1], 0xB0. An offset outside the identification words gives nullopt even for
// a listed component, which lets the caller apply its own rule for the rest of the block.
// Addresses must be word-aligned, since the single registers are compared for equality.
std::optional<uint32_t> id_register(uint32_t address) {
    const uint32_t block = address & ~0xFFFu, at = address & 0xFFFu;
    for (const Ids& c : kComponents) {
        if (c.base != block) continue;
        if (at == 0xFD0) return c.pid[4];
        if (at >= 0xFD4 && at < 0xFE0) return 0;
        if (at >= 0xFE0 && at < 0xFF0) return c.pid[(at - 0xFE0) / 4];
        if (at == 0xFF0) return 0x0D;
        if (at == 0xFF4) return c.cid1;
        if (at == 0xFF8) return 0x05;
        if (at == 0xFFC) return 0xB1;
    }
    return std::nullopt;
}

// DCRSR's register numbers (REGSEL) of the core's registers.
std::optional<CpuReg> core_register(uint32_t regsel) {
    // The cast needs the first sixteen values of CpuReg to stay in REGSEL order.
    if (regsel <= 15) return static_cast<CpuReg>(regsel);  // r0-r12, sp, lr, the return address
    switch (regsel) {
        case 16: return CpuReg::Xpsr;
        case 17: return CpuReg::Msp;
        case 18: return CpuReg::Psp;
        case 33: return CpuReg::Fpscr;
        default: break;
    }
    // The single-precision registers: 64 is S0 and 95 is S31, which needs the S values of CpuReg
    // to be consecutive.
    if (regsel >= 64 && regsel < 96) return static_cast<CpuReg>(static_cast<unsigned>(CpuReg::S0) + regsel - 64);
    return std::nullopt;
}

// One unsigned comparison checks both bounds: an address below base wraps to a huge difference.
// For base 0xE000EDF0, address 0xE000EDEC gives 0xFFFFFFFC, which is not below 0x10. Only the
// first byte of an access is tested, not its length.
bool in(uint32_t address, uint32_t base, uint32_t size) { return address - base < size; }

// The private bus outside the system control space, and the debug
// registers inside it: what this class serves; the rest of the system
// control space is the board's (SCB, SysTick).
bool debug_block(uint32_t address) {
    return (in(address, 0xE0000000u, 0x100000u) && !in(address, kScs, 0x1000u)) || in(address, kDhcsr, 0x10);
}

}  // namespace

// reset() reads the board's cycle count and calls into HaltingDebug, so both must be ready for use
// before this object is built.
DebugComponents::DebugComponents(Board& board, HaltingDebug& debug) : board_(board), debug_(debug) { reset(); }

void DebugComponents::reset() {
    maskints_ = snapstall_ = false;
    dcrdr_ = demcr_ = 0;
    fpb_enabled_ = false;
    std::fill(std::begin(fp_comp_), std::end(fp_comp_), 0u);
    dwt_ctrl_ = 0;
    cyccnt_base_ = board_.cycles();
    cyccnt_held_ = 0;
    for (unsigned n = 0; n < kDwtComparators; ++n) {
        dwt_comp_[n] = dwt_mask_[n] = dwt_function_[n] = 0;
        debug_.clear_watch(n);
    }
    dbgmcu_cr_ = 0;
    std::fill(std::begin(dbgmcu_freeze_), std::end(dbgmcu_freeze_), 0u);
    debug_.set_enabled(false);
    debug_.set_vector_catch(0);
    // Must follow the clearing of fpb_enabled_ and demcr_: with both zero, the list handed over is
    // empty and no earlier breakpoint remains in it.
    apply_breakpoints();
}

// While counting, the value is the distance from cyccnt_base_, cut to 32 bits so that it wraps as
// the register does; while stopped it is the held value. With a base of 4900, cycle 5010 reads as
// 110.
uint32_t DebugComponents::cyccnt() const {
    if (!(dwt_ctrl_ & kCycCntEna)) return cyccnt_held_;
    return static_cast<uint32_t>(board_.cycles() - cyccnt_base_);
}

// Builds the value from the core's present state instead of the last write, so C_HALT also shows a
// halt that no debugger write asked for. S_REGRDY is constantly set because a DCRSR write finishes
// its transfer before it returns.
uint32_t DebugComponents::dhcsr() {
    uint32_t v = kSRegrdy;
    if (debug_.enabled()) v |= kCDebugen;
    if (debug_.halted()) v |= kSHalt | kCHalt;
    if (debug_.locked_up()) v |= kSLockup;
    if (maskints_) v |= kCMaskints;
    if (snapstall_) v |= kCSnapstall;
    if (debug_.take_retired()) v |= kSRetire;
    if (debug_.take_reset_seen()) v |= kSReset;
    return v;
}

// Number 20 packs four registers: CONTROL 2, BASEPRI 0x40 and PRIMASK 1 with FAULTMASK clear read
// as 0x02004001. A number that names no register reads as zero.
uint32_t DebugComponents::read_core_register(uint32_t regsel) const {
    const CortexM4& cpu = board_.cpu();
    if (regsel == 20) {  // CONTROL, FAULTMASK, BASEPRI, PRIMASK in one word
        return (cpu.debug_reg(CpuReg::Control) << 24) | ((cpu.debug_reg(CpuReg::Faultmask) & 1u) << 16) |
               ((cpu.debug_reg(CpuReg::Basepri) & 0xFFu) << 8) | (cpu.debug_reg(CpuReg::Primask) & 1u);
    }
    const auto r = core_register(regsel);
    return r ? cpu.debug_reg(*r) : 0;
}

// Unpacks number 20 with the same layout as read_core_register(); the two must be changed
// together. A number that names no register changes none.
void DebugComponents::write_core_register(uint32_t regsel, uint32_t value) {
    CortexM4& cpu = board_.cpu();
    if (regsel == 20) {
        cpu.set_debug_reg(CpuReg::Control, value >> 24);
        cpu.set_debug_reg(CpuReg::Faultmask, (value >> 16) & 1u);
        cpu.set_debug_reg(CpuReg::Basepri, (value >> 8) & 0xFFu);
        cpu.set_debug_reg(CpuReg::Primask, value & 1u);
        return;
    }
    if (const auto r = core_register(regsel)) cpu.set_debug_reg(*r, value);
    cpu.note_external_write();
}

// The enabled code comparators (FPB revision 1: the word address with
// REPLACE choosing the lower or upper halfword) and the DWT's PC matches.
void DebugComponents::apply_breakpoints() {
    // The list is built anew on each call, so every write that alters FP_CTRL, a comparator or
    // DEMCR has to call this method.
    std::vector<uint32_t> at;
    if (fpb_enabled_) {
        for (unsigned n = 0; n < kCodeComparators; ++n) {
            const uint32_t c = fp_comp_[n];
            if (!(c & 1u)) continue;
            // A breakpoint at 0x08001236 is written as 0x88001235: enable in bit 0, word
            // 0x08001234, REPLACE 2 for the upper halfword. REPLACE 3 adds both halfwords and 0
            // adds none.
            const uint32_t word = c & 0x1FFF'FFFCu, replace = c >> 30;
            if (replace & 1u) at.push_back(word);
            if (replace & 2u) at.push_back(word + 2);
        }
    }
    // Only the DWT matches depend on TRCENA; the FPB has its own enable.
    if (demcr_ & kTrcena)
        for (unsigned n = 0; n < kDwtComparators; ++n)
            if ((dwt_function_[n] & 0xFu) == 4) at.push_back(dwt_comp_[n]);
    debug_.set_breakpoints(std::move(at));
}

// FUNCTION 5, 6, 7: a data watchpoint on reads, writes or both of the
// 2^MASK bytes the comparator's address lies in.
void DebugComponents::apply_watch(unsigned n) {
    // Cleared first, so that a comparator switched off, or TRCENA cleared, leaves no old
    // watchpoint behind.
    debug_.clear_watch(n);
    const uint32_t function = dwt_function_[n] & 0xFu;
    if (!(demcr_ & kTrcena) || function < 5) return;
    // A comparator of 0x20000106 with MASK 3 gives length 8 and address 0x20000100, so bytes
    // 0x20000100 to 0x20000107 are watched.
    const uint32_t length = 1u << std::min<uint32_t>(dwt_mask_[n] & 0x1Fu, 31);
    const uint32_t address = dwt_comp_[n] & ~(length - 1);
    const WatchKind kind = function == 5 ? WatchKind::Read : function == 6 ? WatchKind::Write : WatchKind::Access;
    debug_.set_watch(n, address, length, kind);
}

// Expects a word address. Nullopt means that the address is not served here, and read() then tries
// its other ranges. The order matters: exact registers and identification words come before the
// rule that the rest of a block reads as zero, which would otherwise hide them.
std::optional<uint32_t> DebugComponents::read_debug_register(uint32_t address) {
    switch (address) {
        case kDhcsr: return dhcsr();
        case kDcrsr: return 0;  // write-only
        case kDcrdr: return dcrdr_;
        case kDemcr: return demcr_;
        case kMvfr0: return kMvfr0Value;
        case kMvfr1: return kMvfr1Value;
        case kFpb: return kFpCtrlIds | (fpb_enabled_ ? 1u : 0u);
        case kFpb + 4: return 0;  // FP_REMAP: no remapping
        case kDwt: return kDwtNumComp | dwt_ctrl_;
        case kDwt + 4: return cyccnt();
        case kDwt + 0x1C: return board_.cpu().reg(15) & ~1u;  // PCSR
        case kDwt + 0xFBC: return 0;                          // DEVARCH: none on this DWT revision
        case kDbgmcu: return (kRevisionId << 16) | kDeviceId;
        case kDbgmcu + 4: return dbgmcu_cr_;
        case kDbgmcu + 8: return dbgmcu_freeze_[0];
        case kDbgmcu + 0xC: return dbgmcu_freeze_[1];
        case kDbgmcu + 0x10: return dbgmcu_freeze_[2];
        default: break;
    }
    if (address >= kFpb + 8 && address < kFpb + 8 + 4 * std::size(fp_comp_)) return fp_comp_[(address - kFpb - 8) / 4];
    if (address >= kDwt + 0x20 && address < kDwt + 0x20 + 16 * kDwtComparators) {
        // Each comparator takes 16 bytes: 0xE0001038 is 0x18 past the first, so comparator 1,
        // offset 8, its FUNCTION.
        const unsigned n = (address - kDwt - 0x20) / 16;
        switch ((address - kDwt - 0x20) % 16) {
            case 0: return dwt_comp_[n];
            case 4: return dwt_mask_[n];
            case 8: {
                uint32_t f = dwt_function_[n];
                // Only one match is kept at a time, -1 for none; a newer one replaces it even if
                // unread.
                if (matched_pending_ == static_cast<int>(n)) {  // MATCHED clears when read
                    f |= kMatched;
                    matched_pending_ = -1;
                }
                return f;
            }
            default: return 0;
        }
    }
    if (in(address, kRomTable, 4 * std::size(kRomEntries))) return kRomEntries[(address - kRomTable) / 4];
    if (address == kRomTable + 0xFCC) return 1;  // MEMTYPE: the system memory is on this bus
    if (const auto id = id_register(address)) return id;
    if (in(address, kDwt, 0x1000) || in(address, kFpb, 0x1000) || in(address, kItm, 0x1000) ||
        in(address, kTpiu, 0x1000) || in(address, kEtm, 0x1000) || in(address, kRomTable, 0x1000) ||
        in(address, kDbgmcu, 0x400))
        return 0;  // the rest of these blocks reads as zero
    return std::nullopt;
}

// True means that the address is served, even where the value is ignored, so a missing key causes
// no bus error.
bool DebugComponents::write_debug_register(uint32_t address, uint32_t value) {
    switch (address) {
        case kDhcsr:
            if ((value >> 16) != kDbgKey) return true;  // ignored without the key
            // Stored before the run control below, because resume() is given the new value.
            maskints_ = value & kCMaskints;
            snapstall_ = value & kCSnapstall;
            debug_.set_enabled(value & kCDebugen);
            if (!(value & kCDebugen)) return true;
            // With debugging enabled, 0xA05F0003 halts, 0xA05F0001 lets a halted core run and
            // 0xA05F0005 steps it. A write without C_HALT to a running core does not call resume()
            // again.
            if (value & kCHalt) debug_.halt();
            else if (debug_.halted()) debug_.resume(value & kCStep, maskints_);
            return true;
        case kDcrsr:
            // The transfer happens at once: DCRDR must be filled before a register write is
            // requested, and read after a register read. For example, 0x0001000D copies DCRDR to
            // SP, and 0x0000000D copies SP to DCRDR.
            if (value & kRegWnR) write_core_register(value & 0x7Fu, dcrdr_);
            else dcrdr_ = read_core_register(value & 0x7Fu);
            return true;
        case kDcrdr: dcrdr_ = value; return true;
        case kDemcr:
            demcr_ = value & kDemcrWritable;
            debug_.set_vector_catch(demcr_);
            // TRCENA may have changed, and it gates the PC matches and the data watchpoints alike,
            // so both are rebuilt.
            apply_breakpoints();
            for (unsigned n = 0; n < kDwtComparators; ++n) apply_watch(n);
            return true;
        case kFpb:
            if (value & 2u) {  // KEY: the write takes effect only with it
                fpb_enabled_ = value & 1u;
                apply_breakpoints();
            }
            return true;
        case kDwt: {
            const bool was = dwt_ctrl_ & kCycCntEna;
            // Taken before dwt_ctrl_ changes, because cyccnt() uses the enable bit to choose
            // between the running and the held count.
            const uint32_t held = cyccnt();
            dwt_ctrl_ = value & 0x0FFF'FFFFu;
            const bool now = dwt_ctrl_ & kCycCntEna;
            if (was != now) {
                // Starting or stopping keeps the count continuous: stopped at 110 and started
                // again at cycle 9000, the base becomes 8890 and counting goes on from 110.
                cyccnt_held_ = held;
                cyccnt_base_ = board_.cycles() - held;
            }
            return true;
        }
        case kDwt + 4:
            // Both forms are set, so the written value holds whether the counter is running or
            // stopped.
            cyccnt_held_ = value;
            cyccnt_base_ = board_.cycles() - value;
            return true;
        case kDbgmcu + 4: dbgmcu_cr_ = value & kDbgmcuCrMask; return true;
        case kDbgmcu + 8: dbgmcu_freeze_[0] = value & kFreezeMasks[0]; return true;
        case kDbgmcu + 0xC: dbgmcu_freeze_[1] = value & kFreezeMasks[1]; return true;
        case kDbgmcu + 0x10: dbgmcu_freeze_[2] = value & kFreezeMasks[2]; return true;
        default: break;
    }
    if (address >= kFpb + 8 && address < kFpb + 8 + 4 * std::size(fp_comp_)) {
        // Bits 29 and 1 do not stick; the enable, the word address and REPLACE do.
        fp_comp_[(address - kFpb - 8) / 4] = value & 0xDFFF'FFFDu;
        apply_breakpoints();
        return true;
    }
    if (address >= kDwt + 0x20 && address < kDwt + 0x20 + 16 * kDwtComparators) {
        const unsigned n = (address - kDwt - 0x20) / 16;
        switch ((address - kDwt - 0x20) % 16) {
            case 0: dwt_comp_[n] = value; break;
            case 4: dwt_mask_[n] = value & 0x1Fu; break;
            case 8: dwt_function_[n] = value & 0x000F'FFAFu; break;
            default: return true;
        }
        // Both are refreshed because a new FUNCTION can turn a PC match into a data watchpoint:
        // going from 4 to 6 must drop the breakpoint and set the watch.
        apply_breakpoints();
        apply_watch(n);
        return true;
    }
    // Asking by a read has no side effect here: DHCSR and the FUNCTION words, whose reads call
    // take methods or clear MATCHED, have returned above.
    return read_debug_register(address).has_value();  // read-only registers take writes silently
}

bool DebugComponents::read(uint32_t address, unsigned size, uint32_t& out) {
    // Fetched before the address is decoded, so a read of FUNCTION already shows a match that has
    // just happened.
    if (const int m = debug_.take_watch_match(); m >= 0) matched_pending_ = m;
    const uint32_t word = address & ~3u;
    if (debug_block(address) || in(address, kMvfr0, 8) || in(address, kScs + 0xFD0, 0x30)) {
        if (const auto v = read_debug_register(word)) {
            // The wanted bytes are moved down to bit 0; DebugAccessPort puts them back in their
            // lane. A halfword at 0xE0042002 takes the word 0x20000469 and gives 0x2000. Size 4
            // has its own mask because shifting a 32-bit value by 32 is undefined.
            out = (*v >> (8 * (address & 3u))) & (size == 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1);
            return true;
        }
    }
    if (address == kFlashSizeWord && size <= 2) {
        out = Flash::kMemorySize / 1024;
        return true;
    }
    if (in(address, kFlashSizeWord, 4)) {
        out = 0;
        return true;
    }
    if (in(address, kOtp, kOtpSize)) {
        out = size == 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1;  // erased
        return true;
    }
    CortexM4& cpu = board_.cpu();
    if (in(address, kFlashBase, kFlashSize) || in(address, 0, kFlashSize) || in(address, kSramBase, kSramSize) ||
        in(address, kCcmBase, kCcmSize)) {
        // read_memory() is given only size bytes to fill, so the upper bytes must be zero
        // beforehand.
        out = 0;
        // The view at address 0 is redirected to the flash itself: 0x100 is read at kFlashBase +
        // 0x100.
        cpu.read_memory(address < kFlashSize ? address + kFlashBase : address, &out, size);
        return true;
    }
    // Also takes private bus addresses that read_debug_register() did not serve, such as those of
    // the SCB and SysTick.
    if (in(address, 0x40000000u, 0x20000000u) || in(address, 0xE0000000u, 0x100000u)) {
        out = board_.bus().read(address, size);
        return true;
    }
    return false;
}

bool DebugComponents::write(uint32_t address, unsigned size, uint32_t value) {
    // Only whole words reach the debug registers; a narrower write goes on to the board's bus
    // below.
    if (size == 4 && debug_block(address))
        return write_debug_register(address, value);
    CortexM4& cpu = board_.cpu();
    if (in(address, kFlashBase, kFlashSize)) {
        // Goes through the flash model instead of the core's memory, unlike a write to RAM.
        board_.flash().store(address, value, size);
        return true;
    }
    if (in(address, kSramBase, kSramSize) || in(address, kCcmBase, kCcmSize)) {
        cpu.write_memory(address, &value, size);
        cpu.note_external_write();
        return true;
    }
    if (in(address, 0x40000000u, 0x20000000u) || in(address, 0xE0000000u, 0x100000u)) {
        board_.bus().write(address, value, size);
        cpu.note_external_write();
        return true;
    }
    return in(address, kOtp, kOtpSize) || in(address, 0, kFlashSize);  // OTP and the alias: not modelled
}

}  // namespace vboard
