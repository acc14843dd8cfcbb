/*
 * Plays the two chained TAPs one TCK edge at a time and passes finished data scans to the debug
 * access port. clock() first does the work of the state the chain is in, then moves on. Both TAPs
 * share that one state and so stay in step, each with its own instruction and shift register. The
 * instruction picks what the next data scan captures, and update_dr() turns the scanned bits into
 * an access.
 */
#include "debug_port/jtag_chain.h"

namespace vboard {
namespace {

constexpr uint32_t kAbort = 0b1000, kDpacc = 0b1010, kApacc = 0b1011;
constexpr unsigned kAccessLength = 35;  // DATAIN[34:3], A[3:2] in [2:1], RnW in [0]

}  // namespace

// Five edges with TMS high reach TestLogicReset from any state, from PauseDr through Exit2Dr,
// UpdateDr, SelectDr and SelectIr.
TapState next_tap_state(TapState s, bool tms) {
    using S = TapState;
    switch (s) {
        case S::TestLogicReset: return tms ? S::TestLogicReset : S::RunTestIdle;
        case S::RunTestIdle: return tms ? S::SelectDr : S::RunTestIdle;
        case S::SelectDr: return tms ? S::SelectIr : S::CaptureDr;
        case S::CaptureDr: return tms ? S::Exit1Dr : S::ShiftDr;
        case S::ShiftDr: return tms ? S::Exit1Dr : S::ShiftDr;
        case S::Exit1Dr: return tms ? S::UpdateDr : S::PauseDr;
        case S::PauseDr: return tms ? S::Exit2Dr : S::PauseDr;
        case S::Exit2Dr: return tms ? S::UpdateDr : S::ShiftDr;
        case S::UpdateDr: return tms ? S::SelectDr : S::RunTestIdle;
        case S::SelectIr: return tms ? S::TestLogicReset : S::CaptureIr;
        case S::CaptureIr: return tms ? S::Exit1Ir : S::ShiftIr;
        case S::ShiftIr: return tms ? S::Exit1Ir : S::ShiftIr;
        case S::Exit1Ir: return tms ? S::UpdateIr : S::PauseIr;
        case S::PauseIr: return tms ? S::Exit2Ir : S::PauseIr;
        case S::Exit2Ir: return tms ? S::UpdateIr : S::ShiftIr;
        case S::UpdateIr: return tms ? S::SelectDr : S::RunTestIdle;
    }
    return S::TestLogicReset;
}

void JtagChain::reset() {
    state_ = TapState::TestLogicReset;
    bs_.ir = bs_.idcode_instruction;
    dp_.ir = dp_.idcode_instruction;
}

bool JtagChain::tdo() const {
    if (state_ != TapState::ShiftDr && state_ != TapState::ShiftIr) return false;
    return dp_.shift & 1u;
}

void JtagChain::shift_in(Tap& tap, bool bit) {
    // The new bit enters at the top of the register: with length 4 it lands in bit 3 and reaches
    // bit 0 three shifts later.
    tap.shift = (tap.shift >> 1) | (uint64_t{bit} << (tap.length - 1));
}

void JtagChain::capture_dr(Tap& tap, bool is_dp) {
    if (tap.ir == tap.idcode_instruction) {
        tap.shift = is_dp ? kDpIdcode : kBoundaryScanIdcode;
        tap.length = 32;
        return;
    }
    if (is_dp && (tap.ir == kAbort || tap.ir == kDpacc || tap.ir == kApacc)) {
        tap.shift = tap.ir == kAbort ? 0 : dap_.capture();
        tap.length = kAccessLength;
        return;
    }
    tap.shift = 0;  // BYPASS
    tap.length = 1;
}

void JtagChain::update_dr(Tap& tap, bool is_dp) {
    // The length is what the last capture set, so 32-bit IDCODE and 1-bit BYPASS scans end here
    // without an access.
    if (!is_dp || tap.length != kAccessLength) return;
    const bool read = tap.shift & 1u;
    // Low bits 0b101 are a read with A[3:2] = 0b10, hence address 0x8.
    const unsigned address = static_cast<unsigned>((tap.shift >> 1) & 3u) << 2;
    const auto data = static_cast<uint32_t>(tap.shift >> 3);
    if (tap.ir == kAbort) dap_.abort(data);
    else if (tap.ir == kDpacc) dap_.dp_access(address, read, data);
    else if (tap.ir == kApacc) dap_.ap_access(address, read, data);
}

void JtagChain::clock(bool tms, bool tdi) {
    switch (state_) {
        case TapState::TestLogicReset:
            // Leaving this state takes an edge too, so both instructions are back to IDCODE before
            // a scan can begin, even when TMS alone led here.
            bs_.ir = bs_.idcode_instruction;
            dp_.ir = dp_.idcode_instruction;
            break;
        case TapState::CaptureDr:
            capture_dr(bs_, false);
            capture_dr(dp_, true);
            break;
        case TapState::CaptureIr:
            bs_.shift = bs_.ir_capture;
            bs_.length = bs_.ir_length;
            dp_.shift = dp_.ir_capture;
            dp_.length = dp_.ir_length;
            break;
        case TapState::ShiftDr:
        case TapState::ShiftIr: {
            // Taken before bs_ shifts and loses it: both registers move on the same edge.
            const bool from_bs = bs_.shift & 1u;
            shift_in(bs_, tdi);
            shift_in(dp_, from_bs);
            break;
        }
        case TapState::UpdateDr:
            update_dr(bs_, false);
            update_dr(dp_, true);
            break;
        case TapState::UpdateIr:
            bs_.ir = static_cast<uint32_t>(bs_.shift) & ((1u << bs_.ir_length) - 1);
            dp_.ir = static_cast<uint32_t>(dp_.shift) & ((1u << dp_.ir_length) - 1);
            break;
        default:
            break;
    }
    state_ = next_tap_state(state_, tms);
}

}  // namespace vboard
