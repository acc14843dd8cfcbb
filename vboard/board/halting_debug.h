// Halting debug of the board's core, as the core's debug block gives it to
// a probe: halt on request, single step (interrupts masked or not), run
// with breakpoints (the FPB's code comparators, a DWT PC match) and data
// watchpoints (the DWT's comparators), halt on a `bkpt`, vector catch on
// reset and on each class of fault taken, and the debug status that DHCSR and DFSR show. The
// core's stop addresses and watchpoints do the matching; this class decides
// what a match means for a halted core. A debug port drives it between the
// socket's requests.
#pragma once

#include <cstdint>
#include <vector>

#include "cpu/cortex_m4.h"

namespace vboard {

class Board;
enum class RunStatus : uint8_t;

class HaltingDebug {
public:
    // DFSR's bits: why the core halted last.
    static constexpr uint32_t kHalted = 1u << 0, kBkpt = 1u << 1, kDwtTrap = 1u << 2, kVcatch = 1u << 3;

    // Takes over the board's core: code in RAM may run (loaders) and
    // SYSRESETREQ resets the board, keeping the debug state.
    explicit HaltingDebug(Board& board);
    ~HaltingDebug();
    HaltingDebug(const HaltingDebug&) = delete;
    HaltingDebug& operator=(const HaltingDebug&) = delete;

    // ---- state (DHCSR's status bits) --------------------------------------
    bool enabled() const { return enabled_; }        // C_DEBUGEN
    bool halted() const { return halted_; }          // S_HALT
    bool locked_up() const { return locked_up_; }    // S_LOCKUP: stopped on a fault, nothing caught it
    bool running() const { return !halted_ && !locked_up_ && !in_reset_; }
    // S_RESET_ST and S_RETIRE_ST: sticky, cleared by reading them.
    bool take_reset_seen();
    bool take_retired();

    // ---- control (DHCSR's control bits, DEMCR's vector catch) --------------
    void set_enabled(bool on);
    void halt();
    // Leaves the halted state: one instruction then halt again when `step`;
    // no exception is taken during the step when `mask_interrupts`.
    void resume(bool step, bool mask_interrupts);
    // DEMCR's vector catch bits, each a class of exception taken: the core
    // halts at the entry of the handler, the frame pushed (DFSR.VCATCH).
    static constexpr uint32_t kVcCoreReset = 1u << 0,  // the reset handler's first instruction
        kVcMmErr = 1u << 4,                            // MemManage
        kVcNoCpErr = 1u << 5,                          // UsageFault NOCP
        kVcChkErr = 1u << 6,                           // UsageFault UNALIGNED, DIVBYZERO
        kVcStatErr = 1u << 7,                          // UsageFault UNDEFINSTR, INVSTATE, INVPC
        kVcBusErr = 1u << 8,                           // BusFault
        kVcIntErr = 1u << 9,                           // a fault stacking or unstacking a frame
        kVcHardErr = 1u << 10;                         // HardFault, escalated ones too
    static constexpr uint32_t kVectorCatchBits = 0x7F1;
    void set_vector_catch(uint32_t demcr) { vector_catch_ = demcr & kVectorCatchBits; }

    // Breakpoints: the addresses the enabled comparators match.
    void set_breakpoints(std::vector<uint32_t> addresses);
    // Data watchpoints, by comparator; false when the range is not watchable.
    bool set_watch(unsigned comparator, uint32_t address, uint32_t length, WatchKind kind);
    void clear_watch(unsigned comparator);
    // The comparator that matched last, -1: none since asked.
    int take_watch_match();

    // ---- reset -------------------------------------------------------------
    // The reset line held (the core does nothing) and released.
    void hold_reset(bool held);
    // A system reset (SYSRESETREQ, or the line released): core and
    // peripherals to reset, the debug state kept; with the reset vector
    // caught the core halts at the reset handler's first instruction.
    void system_reset();

    // ---- running -----------------------------------------------------------
    // Runs the core for up to `cycles` while it runs; returns at once when it
    // is halted, locked up or held in reset. A breakpoint, a watchpoint, a
    // `bkpt` or a caught fault halts it.
    void run(uint64_t cycles);

private:
    void enter_halt(uint32_t reason);
    void after_run(RunStatus status);
    void add_reason(uint32_t reason);
    bool catch_fault(const CpuFault& fault, unsigned exception);

    Board& board_;
    bool enabled_ = false;
    bool halted_ = false;
    bool locked_up_ = false;
    bool in_reset_ = false;
    bool reset_seen_ = false;
    bool reset_requested_ = false;
    uint64_t retired_at_ = 0;  // instructions when S_RETIRE_ST was last read
    uint32_t vector_catch_ = 0;  // DEMCR's VC_ bits
    std::vector<uint32_t> breakpoints_;
    struct Watch {
        bool set = false;
        uint32_t address = 0, length = 0;
        WatchKind kind = WatchKind::Write;
    };
    Watch watches_[4];
    int matched_ = -1;
};

}  // namespace vboard
