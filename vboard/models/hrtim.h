// HRTIM1 of the STM32G474 as one block: master timer (0x000), timers A..F
// (0x080 + 0x80 n) and the common registers (0x380).
//
// Modelled: the DLL calibration and its ready flag, output enable/disable,
// and Timer C in full-enough detail to drive a half-bridge: its counter
// (continuous or single-shot, prescaler), period and compare events, the
// set/reset crossbar for PER and CMP1..CMP4 sources, dead-time insertion,
// polarity and idle levels, and its event flags. Writes take effect at once
// (preload is not modelled and is logged). The master timer and the other
// timers are register storage; starting their counters is logged.
//
// Timer C's waveform comes from its engine (models/timer_c_waveform.h):
// every change of the programme opens a segment there. next_event()
// therefore reports only the DLL; the board reads the PWM
// through output_level() and is told of programme changes beforehand by
// on_output_state_change.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/peripheral.h"
#include "models/timer_c_waveform.h"

namespace vboard {

class Hrtim : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x40016800;
    static constexpr uint32_t kSize = 0x400;
    static constexpr uint32_t kTimerC = 0x180;
    static constexpr uint32_t kCommon = 0x380;
    static constexpr uint64_t kDllCalibrationPs = 14'000'000;  // 14 us

    explicit Hrtim(Clock& clock);

    // Board wiring.
    std::function<uint32_t()> fhrtim_hz;             // APB2 clock; default: HCLK
    std::function<void()> on_output_state_change;    // called before a change

    bool read_is_volatile(uint32_t offset) const override;
    uint64_t next_event() const override;
    bool settled_writes_hold() const override;
    void sync() override;
    void reset() override;

    PwmChannelState timer_c_state() const;
    // timer_c_state().counter_zero_ps alone (asked at every plant sync).
    uint64_t counter_zero_ps() const;
    bool output_level(unsigned output, uint64_t ps) const;  // output 1 or 2
    unsigned output_levels(uint64_t ps) const { return waveform_.at(ps).outputs(ps); }  // bit 0 output 1, bit 1 output 2
    // The first instant after ps at which output 1 or 2 changes under the
    // programme in force at ps (UINT64_MAX: never), and a count that
    // changes whenever the programme does. `levels_then`, when given and
    // that programme is still in force then, receives output_levels() there.
    uint64_t next_output_change(uint64_t ps, unsigned* levels_then = nullptr) const;
    uint64_t waveform_version() const { return waveform_.version(); }
    bool dll_ready() const;

private:
    void add_master();
    void add_timer(unsigned index);
    void add_common();
    uint32_t hrtim_hz() const;
    TimerCProgram program_from_registers() const;
    void retime();                       // open a new segment if the programme changed
    void open_segment(bool force, int64_t counter_override);
    uint32_t live_counter() const;
    void check_timer_c_programme();
    void check_compare_minimum();

    // Timer C and common registers and fields the model works with,
    // resolved at construction.
    struct TimerC {
        Register* cr = nullptr;
        Register* isr = nullptr;
        Register* cnt = nullptr;
        Register* dt = nullptr;
        Register* out = nullptr;
        Register* setrst[4] = {};  // SETC1R, RSTC1R, SETC2R, RSTC2R
        FieldRef ckpsc, cont, preen, per, rep, cmp[4], dtr, dtf, dtprsc, dten, pol[2], idles[2];
        FieldRef out_enable[2];    // OENR TC1OEN, TC2OEN
        FieldRef cmp_flag[4], rep_flag, set_flag[2], rst_flag[2], copy[2], cnt_value;
        uint32_t unmodelled_modes = 0;    // TIMCCR modes the waveform does not follow
        uint32_t modelled_sources = 0;    // PER, CMP1..CMP4 in SETCxR / RSTCxR
        uint32_t negative_deadtime = 0;   // SDTRx, SDTFx
        uint32_t unmodelled_outputs = 0;  // OUTCR beyond polarity, idle level, dead time
    } tc_;
    FieldRef tccen_;       // master MCR
    Register* oenr_ = nullptr;
    Register* isr_ = nullptr;  // common ISR
    FieldRef dllrdy_;

    TimerCWaveform waveform_;
    int64_t flags_synced_tick_ = 0;      // relative tick of the current segment up to which flags are set
    bool dll_pending_ = false;
    uint64_t dll_ready_ps_ = 0;
    const FaultSwitch& fault_dll_never_ready_ = add_fault("dll_never_ready");
};

}  // namespace vboard
