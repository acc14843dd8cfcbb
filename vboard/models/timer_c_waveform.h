// Timer C's waveform engine: what its outputs do over time for a given
// programme, apart from the registers that set the programme up.
//
// The waveform is not stepped: every change of the programme opens a new
// segment (the counter value and output states carried over) and the
// levels at any moment are worked out from the segment in closed form. The
// engine keeps the latest segments, so levels can be asked for a little
// into the past (the plant catches up after a register write).
#pragma once

#include <cstdint>
#include <deque>

#include "core/clock.h"

namespace vboard {

// What the plant needs of Timer C (outputs TC1 and TC2).
struct PwmChannelState {
    bool counter_running = false;
    bool continuous = false;         // the counter restarts at every period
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
    // Level of TC1/TC2 (y = 0, 1) at ps, after dead time and polarity;
    // both at once (bit 0 TC1, bit 1 TC2).
    bool output(unsigned y, uint64_t ps) const { return outputs(ps) >> y & 1u; }
    unsigned outputs(uint64_t ps) const { return levels_of(look(ps)); }
    // Raw level (after dead time, before polarity and the enable).
    bool raw_output(unsigned y, uint64_t ps) const { return look(ps).raw[y]; }
    // Event types (bit 0 PER, bits 1..4 CMP1..4) occurring in (a, b].
    uint32_t events_between(int64_t a, int64_t b) const;
    // Last edge of crossbar output 1 to `level` at or before ps, in ps.
    int64_t last_edge_ps(bool level, uint64_t ps, uint64_t window_hr) const;
    uint64_t deadtime_hr(uint32_t dt) const { return uint64_t{dt} << (prog.dtprsc + 2); }
    // The first instant after ps at which TC1 or TC2 changes level within
    // this segment's programme; UINT64_MAX: never. `outputs_then`, when
    // given, receives outputs() at that instant.
    uint64_t next_output_change(uint64_t ps, unsigned* outputs_then = nullptr) const;

    // Works out, once the fields above are set, what every later question
    // about this programme shares: the crossbar's events, the conversion
    // between picoseconds and units, the dead times in picoseconds.
    void prepare();

private:
    // The ticks at which a source of a crossbar output's set or reset
    // occurs, each with the level it leaves: those before the counter's
    // first period event (`lead`, relative ticks), then one period's
    // (`cycle`, offsets from that event's tick, repeated every period).
    struct CrossbarEvent {
        int64_t tick = 0;
        bool level = false;
    };
    struct CrossbarEvents {
        CrossbarEvent lead[5], cycle[5];
        int lead_count = 0, cycle_count = 0;
    };
    // One event of a list: k < 0 the lead's event i, otherwise period k's
    // event i; i < 0: none.
    struct EventAt {
        int64_t k = -1;
        int i = -1;
    };
    static constexpr unsigned kEither = 2;  // the events list of either output

    bool runs() const { return prog.running && prog.f_hrtim != 0; }
    int64_t period_len() const { return prog.period == 0 ? 0x10000 : prog.period; }
    int64_t first_period_tick() const;
    int64_t next_event(unsigned type, int64_t a) const;  // first tick > a, -1 if none
    // The raw levels at ps and the next instant they may change.
    struct Look {
        bool raw[2] = {false, false};
        uint64_t next = UINT64_MAX;
    };
    Look look(uint64_t ps) const;
    unsigned levels_of(const Look& l) const;
    EventAt last_event(const CrossbarEvents& e, int64_t n) const;  // at or before tick n
    EventAt event_before(const CrossbarEvents& e, EventAt at) const;
    EventAt event_after(const CrossbarEvents& e, EventAt at) const;
    int64_t tick_of(const CrossbarEvents& e, EventAt at) const {
        return at.k < 0 ? e.lead[at.i].tick : n1_ + at.k * p_ + e.cycle[at.i].tick;
    }
    static bool level_of(const CrossbarEvents& e, EventAt at) {
        return at.k < 0 ? e.lead[at.i].level : e.cycle[at.i].level;
    }

    CrossbarEvents events_[3];  // output 1, output 2, either
    int64_t n1_ = 0, p_ = 1;     // first_period_tick(), period_len()
    // Units (tHRTIM / 32) per picosecond as a reduced fraction; `narrow`:
    // the conversions fit in 64 bits (their products stay below num * den).
    uint64_t units_num_ = 0, units_den_ = 1;
    bool narrow_ = false;
    uint64_t deadtime_ps_[2] = {UINT64_MAX, UINT64_MAX};  // rising and falling dead time, rounded up
    // From the later of repeats_from_ and the instant asked, a level that
    // holds for holds_ps_ holds for good (next_output_change).
    uint64_t repeats_from_ = 0, holds_ps_ = 0;
    // The look at the last change found: the next question starts there.
    mutable uint64_t looked_ps_ = UINT64_MAX;
    mutable Look looked_;
};

// The segments of Timer C's waveform: the present one and a short history.
class TimerCWaveform {
public:
    TimerCWaveform();
    // A segment from now_ps on, the counter at 0 and the outputs low (the
    // history before stays: levels may still be asked for there).
    void reset(const TimerCProgram& p, uint64_t now_ps);
    // A new programme from now_ps on, carrying the counter (or loading
    // counter_override when >= 0), the crossbar states and the dead time.
    void change(const TimerCProgram& p, uint64_t now_ps, int64_t counter_override);
    const TimerCSegment& current() const { return segments_.back(); }
    const TimerCSegment& at(uint64_t ps) const;  // the segment valid at ps
    uint32_t counter_at(uint64_t ps) const;      // the present segment's counter
    // Counts the segments opened: it changes whenever the waveform from now on may.
    uint64_t version() const { return version_; }

private:
    std::deque<TimerCSegment> segments_;
    uint64_t version_ = 0;
};

}  // namespace vboard
