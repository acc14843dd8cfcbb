// The device's JTAG scan chain: TDI -> boundary-scan TAP -> Cortex-M4 TAP
// (its JTAG-DP) -> TDO, both following the IEEE 1149.1 TAP state machine.
// The boundary-scan TAP has IDCODE, BYPASS and a 5-bit IR capturing
// 0b00001; the JTAG-DP has a 4-bit IR capturing 0b0001 with ABORT, DPACC,
// APACC, IDCODE and BYPASS, every other instruction selecting BYPASS.
#pragma once

#include <cstdint>

#include "debug_port/debug_access_port.h"

namespace vboard {

enum class TapState : uint8_t {
    TestLogicReset, RunTestIdle,
    SelectDr, CaptureDr, ShiftDr, Exit1Dr, PauseDr, Exit2Dr, UpdateDr,
    SelectIr, CaptureIr, ShiftIr, Exit1Ir, PauseIr, Exit2Ir, UpdateIr,
};

// The state after a rising TCK edge with the given TMS.
TapState next_tap_state(TapState state, bool tms);

class JtagChain {
public:
    // The Cortex-M4 JTAG-DP's IDCODE (ARM, r0p1 under JTAG).
    static constexpr uint32_t kDpIdcode = 0x4BA00477;
    // The boundary-scan TAP's: ST's manufacturer code with the device's id;
    // the device's documentation on this machine does not give it, and the
    // target configuration does not check it.
    static constexpr uint32_t kBoundaryScanIdcode = 0x06469041;

    explicit JtagChain(DebugAccessPort& dap) : dap_(dap) { reset(); }

    // TCK rising edge with TMS and TDI as they are; TDO is what tdo()
    // showed before it.
    void clock(bool tms, bool tdi);
    bool tdo() const;
    // TRST: both TAPs to Test-Logic-Reset.
    void reset();
    TapState state() const { return state_; }

private:
    struct Tap {
        unsigned ir_length;
        uint32_t ir_capture;
        uint32_t idcode_instruction;
        uint32_t ir = 0;
        uint64_t shift = 0;     // the register being shifted, LSB first out
        unsigned length = 1;    // its length in bits
    };
    void capture_dr(Tap& tap, bool is_dp);
    void update_dr(Tap& tap, bool is_dp);
    static void shift_in(Tap& tap, bool bit);

    DebugAccessPort& dap_;
    TapState state_ = TapState::TestLogicReset;
    Tap bs_{5, 0b00001, 0b11110};
    Tap dp_{4, 0b0001, 0b1110};
};

}  // namespace vboard
