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
// Timer C's waveform is not stepped: every change of its programme opens a
// new segment (the counter value and output states carried over) and the
// levels at any moment are worked out from the segment in closed form.
// next_event() therefore reports only the DLL; the board reads the PWM
// through output_level() and is told of programme changes beforehand by
// on_output_state_change.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/peripheral.h"

namespace vboard {

// What the plant needs of Timer C (outputs TC1 and TC2).
struct PwmChannelState {
    bool counter_running = false;
    bool out1_enabled = false;
    bool out2_enabled = false;
    uint32_t period_ticks = 0;
    uint32_t cmp1_ticks = 0;
    double tick_seconds = 0.0;       // one counter tick
    bool deadtime_enabled = false;
    double deadtime_rising_s = 0.0;
    double deadtime_falling_s = 0.0;
    uint64_t counter_start_cycle = 0;  // core cycle of the counter's last zero (approximate)
    uint64_t counter_zero_ps = 0;      // instant of the counter's last zero, to the picosecond
    // High-side on fraction for the standard programming (PER sets TC1,
    // CMP1 resets it), less the rising dead time; 0 when stopped or TC1 off.
    double duty() const;
};

// Timer C's programme as far as the waveform depends on it.
struct TimerCProgram {
    bool running = false;
    bool continuous = false;
    uint32_t ckpsc = 0;
    uint32_t period = 0xFFDF;
    uint32_t cmp[4] = {0, 0, 0, 0};
    uint32_t set_mask[2] = {0, 0};   // crossbar sources per output (PER bit 2, CMP1..4 bits 3..6)
    uint32_t rst_mask[2] = {0, 0};
    bool dt_enabled = false;
    uint32_t dtr = 0, dtf = 0, dtprsc = 0;
    bool pol[2] = {false, false};
    bool idles[2] = {false, false};
    bool out_enabled[2] = {false, false};
    uint32_t f_hrtim = 0;
    bool operator==(const TimerCProgram&) const = default;
};

// One stretch of time over which Timer C's programme is constant.
class TimerCSegment {
public:
    static constexpr int64_t kLongAgo = INT64_MIN / 4;

    TimerCProgram prog;
    uint64_t valid_from_ps = 0;
    uint64_t origin_ps = 0;       // instant of high-resolution unit 0
    uint64_t start_tick = 0;      // counter tick (from origin) at which the counter held c0
    uint32_t c0 = 0;
    bool s0[2] = {false, false};  // crossbar states at the start
    int64_t carried_rise_ps = kLongAgo;  // crossbar output 1 edges before the segment
    int64_t carried_fall_ps = kLongAgo;

    // High-resolution units (tHRTIM / 32) and counter ticks since origin.
    uint64_t hr_units_at(uint64_t ps) const;
    int64_t rel_tick_at(uint64_t ps) const;
    uint64_t ps_of_rel_tick(int64_t n) const;
    uint32_t counter_at(int64_t n) const;

    // Crossbar output y (0, 1) after all events up to relative tick n.
    bool crossbar(unsigned y, int64_t n) const;
    // Level of TC1/TC2 (y = 0, 1) at ps, after dead time and polarity.
    bool output(unsigned y, uint64_t ps) const;
    // Raw level (after dead time, before polarity and the enable).
    bool raw_output(unsigned y, uint64_t ps) const;
    // Event types (bit 0 PER, bits 1..4 CMP1..4) occurring in (a, b].
    uint32_t events_between(int64_t a, int64_t b) const;
    // Last edge of crossbar output 1 to `level` at or before ps, in ps.
    int64_t last_edge_ps(bool level, uint64_t ps, uint64_t window_hr) const;
    uint64_t deadtime_hr(uint32_t dt) const { return uint64_t{dt} << (prog.dtprsc + 2); }

private:
    bool runs() const { return prog.running && prog.f_hrtim != 0; }
    int64_t period_len() const { return prog.period == 0 ? 0x10000 : prog.period; }
    int64_t first_period_tick() const;
    int64_t prev_event(unsigned type, int64_t b) const;  // last tick <= b, -1 if none
    int64_t next_event(unsigned type, int64_t a) const;  // first tick > a, -1 if none
    int64_t last_affecting(uint32_t types, int64_t b) const;
    uint32_t events_at(int64_t m) const;
    bool level_after(unsigned y, int64_t m) const;
};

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
    void sync() override;
    void reset() override;

    PwmChannelState timer_c_state() const;
    bool output_level(unsigned output, uint64_t ps) const;  // output 1 or 2
    bool dll_ready() const;

private:
    void add_master();
    void add_timer(unsigned index);
    void add_common();
    uint32_t hrtim_hz() const;
    TimerCProgram program_from_registers() const;
    void retime();                       // open a new segment if the programme changed
    void open_segment(bool force, int64_t counter_override);
    const TimerCSegment& segment_at(uint64_t ps) const;
    const TimerCSegment& current() const { return segments_.back(); }
    uint32_t live_counter() const;
    void check_timer_c_programme();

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

    std::deque<TimerCSegment> segments_;
    int64_t flags_synced_tick_ = 0;      // relative tick of the current segment up to which flags are set
    bool dll_pending_ = false;
    uint64_t dll_ready_ps_ = 0;
    const FaultSwitch& fault_dll_never_ready_ = add_fault("dll_never_ready");
};

}  // namespace vboard
