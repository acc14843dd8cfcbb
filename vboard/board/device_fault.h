// A fault the core stopped on, taken as the device takes it (ARMv7-M): a
// configurable fault (MemManage, BusFault, UsageFault) that SHCSR enables
// and whose group priority preempts the execution priority is taken as
// itself; otherwise it escalates to HardFault (HFSR.FORCED), and where even
// HardFault cannot preempt (FAULTMASK set) the core locks up. SVCall
// escalates by the same priority rule; a `bkpt` with no debugger is a
// debug event the monitor (never enabled on this board) does not take, so a
// HardFault with HFSR.DEBUGEVT. The fault status registers are set as the
// device sets them. The board then stops instead of running the handler.
#pragma once

#include <cstdint>
#include <string>

#include "cpu/cortex_m4.h"
#include "models/scb.h"

namespace vboard {

// What raises the execution priority at the fault (the boosts and the
// active exception, IPSR).
struct ExecutionState {
    uint32_t ipsr = 0;
    bool primask = false;
    bool faultmask = false;
    uint8_t basepri = 0;
};

struct TakenFault {
    // The exception number the device enters for it (3: HardFault, also
    // when escalated); 0 where it enters none: a lockup, or the board's own
    // rule.
    unsigned exception = 0;
    // Which and why, as the dump's "exception:" line gives it: the device's
    // rule, or the board's own (a fault no device raises).
    std::string text;
};

// Records the fault's status in the SCB and says which exception the device
// takes.
TakenFault take_device_fault(const CpuFault& fault, const ExecutionState& state, Scb& scb);

}  // namespace vboard
