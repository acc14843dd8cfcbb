/*
 * Decides which exception a fault leads to, and words the reason. take_device_fault works out the
 * current execution priority, compares the fault's own priority with it, records the status in the
 * SCB and then picks among lockup, the fault itself and HardFault. Lower numbers are more urgent
 * throughout.
 */
#include "board/device_fault.h"

#include <cstdio>

namespace vboard {
namespace {

const char* exception_name(FaultException e) {
    switch (e) {
        case FaultException::HardFault: return "HardFault";
        case FaultException::MemManage: return "MemManage";
        case FaultException::BusFault: return "BusFault";
        case FaultException::UsageFault: return "UsageFault";
        case FaultException::SVCall: return "SVCall";
        case FaultException::DebugMonitor: return "DebugMonitor";
        case FaultException::None: break;
    }
    return "none";
}

// The execution priority (lower is more urgent; 256 in thread mode with no
// boost), and what sets it, for the dump.
struct Priority {
    // One above the largest 8-bit priority, so every configurable priority preempts thread mode.
    int level = 256;
    std::string source;
    // Only a strictly lower level replaces the source, so on a tie the one tried first is named.
    void lower_to(int l, std::string why) {
        if (l < level) {
            level = l;
            source = std::move(why);
        }
    }
};

Priority execution_priority(const ExecutionState& s, const Scb& scb, unsigned group_mask) {
    Priority p;
    char buf[48];
    if (s.ipsr == 2) p.lower_to(-2, "the active NMI");
    else if (s.ipsr == 3) p.lower_to(-1, "the active HardFault");
    else if (s.ipsr != 0) {
        std::snprintf(buf, sizeof buf, "0x%02X of the active exception %u", scb.priority(s.ipsr), s.ipsr);
        // The comparison uses the group bits, while the text shows the full priority.
        p.lower_to(scb.priority(s.ipsr) & group_mask, buf);
    }
    // A BASEPRI of zero masks nothing on ARMv7-M, so it must not count as priority 0.
    if (s.basepri) {
        std::snprintf(buf, sizeof buf, "0x%02X of BASEPRI", s.basepri);
        p.lower_to(s.basepri & group_mask, buf);
    }
    if (s.primask) p.lower_to(0, "0 of PRIMASK");
    if (s.faultmask) p.lower_to(-1, "-1 of FAULTMASK");
    return p;
}

}  // namespace

TakenFault take_device_fault(const CpuFault& fault, const ExecutionState& state, Scb& scb) {
    // Returns before the SCB is touched: no fault status is recorded for the board's own rule.
    if (fault.raised == FaultException::None) return {0, "none: the board's own rule (" + fault.cause + ")"};
    const auto number = static_cast<unsigned>(fault.raised);
    std::string label = exception_name(fault.raised);
    if (!fault.cause.empty()) label += " " + fault.cause;
    // Only the group priority preempts: the bits above PRIGROUP's.
    const unsigned group_mask = (0xFFu << (scb.prigroup() + 1)) & 0xFFu;
    // With PRIGROUP 3 the mask is 0xF0, so priorities 0x48 and 0x40 compare as equal.
    const Priority now = execution_priority(state, scb, group_mask);
    const int own = fault.raised == FaultException::HardFault ? -1 : static_cast<int>(scb.priority(number) & group_mask);

    std::string why_not;  // empty: taken as itself
    char buf[96];
    if (fault.raised == FaultException::DebugMonitor) {
        why_not = "the debug monitor is not enabled";
    } else if (!scb.fault_enabled(number)) {
        why_not = std::string(exception_name(fault.raised)) + " is disabled in SHCSR";
    } else if (own >= now.level && fault.raised != FaultException::HardFault) {
        // Equal priority does not preempt: a fault at 0x40 inside a handler at 0x40 escalates.
        // HardFault itself skips this test and is left to the lockup check below.
        std::snprintf(buf, sizeof buf, "its priority 0x%02X does not preempt the execution priority ", own);
        why_not = buf + now.source;
    }
    const bool escalates = !why_not.empty();
    const bool debug_event = fault.raised == FaultException::DebugMonitor;
    const bool hard = escalates || fault.raised == FaultException::HardFault;
    // Recorded ahead of the lockup check, so the status registers show the fault in that case too.
    // The forced and debug-event flags exclude each other.
    scb.record_fault(fault.cause, fault.address, escalates && !debug_event, debug_event);

    const char* const rule = "the device's rule; the board stops before the handler runs";
    // HardFault's fixed priority is -1, so it cannot preempt FAULTMASK, an active HardFault or an
    // active NMI (-2).
    if (hard && now.level <= -1) {
        return {0, "lockup: " + label + " cannot be taken, not even as HardFault, at the execution priority " +
                       now.source + " (" + rule + ")"};
    }
    if (!escalates) {
        std::string text = label;
        if (number >= 4 && number <= 6) text += " (enabled in SHCSR)";
        return {number, text + ", " + rule};
    }
    // A disabled BusFault with cause STKERR reads "HardFault (escalated BusFault STKERR: BusFault
    // is disabled in SHCSR; HFSR.FORCED)", followed by the rule.
    return {static_cast<unsigned>(FaultException::HardFault),
            "HardFault (escalated " + label + ": " + why_not + (debug_event ? "; HFSR.DEBUGEVT" : "; HFSR.FORCED") +
                "), " + rule};
}

}  // namespace vboard
