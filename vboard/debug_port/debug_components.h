// The core's debug components as the system bus shows them to a probe
// (and to the core): the debug control block (DHCSR, DCRSR, DCRDR, DEMCR),
// the FPB (6 code and 2 literal comparators), the DWT (4 comparators,
// CYCCNT), the ROM table and the components' identification registers,
// the floating-point feature registers, DBGMCU (IDCODE of the G47x, CR, the
// freeze registers) and the flash size word. Everything else of the system
// bus goes to the board: flash (programmed through the controller), RAM,
// peripheral and core registers.
#pragma once

#include <cstdint>
#include <optional>

#include "board/halting_debug.h"

namespace vboard {

class Board;

class DebugComponents {
public:
    DebugComponents(Board& board, HaltingDebug& debug);

    // One access of the system bus; false: a bus error (nothing there).
    // `size` is 1, 2 or 4 bytes; the value is the datum itself (not placed
    // in a byte lane).
    bool read(uint32_t address, unsigned size, uint32_t& out);
    bool write(uint32_t address, unsigned size, uint32_t value);

    // Power-on reset of the debug domain (the board's reset leaves it be).
    void reset();

    static constexpr unsigned kCodeComparators = 6, kLiteralComparators = 2, kDwtComparators = 4;

private:
    std::optional<uint32_t> read_debug_register(uint32_t address);
    bool write_debug_register(uint32_t address, uint32_t value);
    uint32_t dhcsr();
    uint32_t read_core_register(uint32_t regsel) const;
    void write_core_register(uint32_t regsel, uint32_t value);
    void apply_breakpoints();
    void apply_watch(unsigned n);
    uint32_t cyccnt() const;

    Board& board_;
    HaltingDebug& debug_;
    // Debug control block.
    bool maskints_ = false, snapstall_ = false;
    uint32_t dcrdr_ = 0, demcr_ = 0;
    // FPB.
    bool fpb_enabled_ = false;
    uint32_t fp_comp_[kCodeComparators + kLiteralComparators] = {};
    // DWT.
    uint32_t dwt_ctrl_ = 0;
    uint64_t cyccnt_base_ = 0;  // board cycle at which CYCCNT read 0
    uint32_t cyccnt_held_ = 0;  // CYCCNT while not counting
    uint32_t dwt_comp_[kDwtComparators] = {}, dwt_mask_[kDwtComparators] = {}, dwt_function_[kDwtComparators] = {};
    // DBGMCU.
    uint32_t dbgmcu_cr_ = 0, dbgmcu_freeze_[3] = {};
    int matched_pending_ = -1;  // the DWT comparator whose MATCHED reads 1
};

}  // namespace vboard
