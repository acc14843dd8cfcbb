#include "models/timer_c_waveform.h"

#include <algorithm>

namespace vboard {
namespace {

using u128 = unsigned __int128;

constexpr size_t kHistory = 16;
constexpr uint64_t kMaxDeadtimeHr = 511ull << (7 + 2);

}  // namespace

// ---- PwmChannelState -------------------------------------------------------

double PwmChannelState::duty() const {
    if (!counter_running || !out1_enabled || period_ticks == 0) return 0.0;
    double on = std::min(cmp1_ticks, period_ticks);
    if (deadtime_enabled && tick_seconds > 0) on -= deadtime_rising_s / tick_seconds;
    return std::max(on, 0.0) / period_ticks;
}

// ---- TimerCSegment ---------------------------------------------------------

uint64_t TimerCSegment::hr_units_at(uint64_t ps) const {
    if (ps <= origin_ps || prog.f_hrtim == 0) return 0;
    return static_cast<uint64_t>(static_cast<u128>(ps - origin_ps) * 32u * prog.f_hrtim / kPicosPerSecond);
}

int64_t TimerCSegment::rel_tick_at(uint64_t ps) const {
    return static_cast<int64_t>(hr_units_at(ps) >> prog.ckpsc) - static_cast<int64_t>(start_tick);
}

uint64_t TimerCSegment::ps_of_rel_tick(int64_t n) const {
    if (prog.f_hrtim == 0) return origin_ps;
    const u128 hr = static_cast<u128>(start_tick + n) << prog.ckpsc;
    const u128 den = u128{32u} * prog.f_hrtim;
    return origin_ps + static_cast<uint64_t>((hr * kPicosPerSecond + den - 1) / den);
}

int64_t TimerCSegment::first_period_tick() const {
    const int64_t end = c0 < period_len() ? period_len() : 0x10000;
    return end - c0;
}

uint32_t TimerCSegment::counter_at(int64_t n) const {
    if (!runs() || n <= 0) return c0;
    const int64_t n1 = first_period_tick();
    if (n < n1) return static_cast<uint32_t>(c0 + n);
    if (!prog.continuous) return prog.period;  // single shot: stops at the period
    return static_cast<uint32_t>((n - n1) % period_len());
}

int64_t TimerCSegment::prev_event(unsigned type, int64_t b) const {
    if (!runs() || b < 1) return -1;
    const int64_t n1 = first_period_tick(), p = period_len();
    if (type == 0) {
        if (b < n1) return -1;
        return prog.continuous ? n1 + (b - n1) / p * p : n1;
    }
    const int64_t v = prog.cmp[type - 1];
    int64_t best = -1;
    if (c0 < v && v < n1 + c0 && v - c0 <= b) best = v - c0;
    if (prog.continuous && v < p && b >= n1 + v) best = n1 + v + (b - n1 - v) / p * p;
    return best;
}

int64_t TimerCSegment::next_event(unsigned type, int64_t a) const {
    if (!runs()) return -1;
    const int64_t n1 = first_period_tick(), p = period_len();
    if (type == 0) {
        if (a < n1) return n1;
        return prog.continuous ? n1 + ((a - n1) / p + 1) * p : -1;
    }
    const int64_t v = prog.cmp[type - 1];
    if (c0 < v && v < n1 + c0 && v - c0 > a) return v - c0;
    if (!prog.continuous || v >= p) return -1;
    const int64_t base = n1 + v;
    return a < base ? base : base + ((a - base) / p + 1) * p;
}

uint32_t TimerCSegment::events_between(int64_t a, int64_t b) const {
    uint32_t ev = 0;
    for (unsigned t = 0; t < 5; ++t) {
        const int64_t n = next_event(t, a);
        if (n >= 0 && n <= b) ev |= 1u << t;
    }
    return ev;
}

uint32_t TimerCSegment::events_at(int64_t m) const { return events_between(m - 1, m); }

int64_t TimerCSegment::last_affecting(uint32_t types, int64_t b) const {
    int64_t m = -1;
    for (unsigned t = 0; t < 5; ++t)
        if (types & (1u << t)) m = std::max(m, prev_event(t, b));
    return m;
}

bool TimerCSegment::level_after(unsigned y, int64_t m) const {
    // Simultaneous set and reset requests: the reset wins.
    const uint32_t ev = events_at(m);
    return !(ev & (prog.rst_mask[y] >> 2)) && (ev & (prog.set_mask[y] >> 2));
}

bool TimerCSegment::crossbar(unsigned y, int64_t n) const {
    const uint32_t types = ((prog.set_mask[y] | prog.rst_mask[y]) >> 2) & 0x1Fu;
    const int64_t m = last_affecting(types, n);
    return m < 1 ? s0[y] : level_after(y, m);
}

int64_t TimerCSegment::last_edge_ps(bool level, uint64_t ps, uint64_t window_hr) const {
    const int64_t carried = level ? carried_rise_ps : carried_fall_ps;
    const uint32_t types = ((prog.set_mask[0] | prog.rst_mask[0]) >> 2) & 0x1Fu;
    const uint64_t hr = hr_units_at(ps);
    const int64_t lo = static_cast<int64_t>((hr > window_hr ? hr - window_hr : 0) >> prog.ckpsc) -
                       static_cast<int64_t>(start_tick);
    int64_t cur = last_affecting(types, rel_tick_at(ps));
    if (cur < 1) return carried;
    for (;;) {
        if (cur < lo) return kLongAgo;  // the level has held for longer than the window
        const int64_t prev = last_affecting(types, cur - 1);
        if (prev < 1) return s0[0] == level ? carried : static_cast<int64_t>(ps_of_rel_tick(cur));
        if (level_after(0, prev) != level) return static_cast<int64_t>(ps_of_rel_tick(cur));
        cur = prev;
    }
}

bool TimerCSegment::raw_output(unsigned y, uint64_t ps) const {
    const int64_t n = rel_tick_at(ps);
    if (!prog.dt_enabled) return crossbar(y, n);
    // Output 2 is the complement of output 1; each rising edge is delayed.
    const bool ref = crossbar(0, n);
    if ((y == 0) != ref) return false;
    const uint64_t dt_hr = deadtime_hr(y == 0 ? prog.dtr : prog.dtf);
    if (dt_hr == 0) return true;
    const int64_t edge = last_edge_ps(ref, ps, dt_hr);
    if (edge == kLongAgo || edge < 0) return true;
    const u128 held = static_cast<u128>(static_cast<int64_t>(ps) - edge) * 32u * prog.f_hrtim;
    return held >= static_cast<u128>(dt_hr) * kPicosPerSecond;
}

bool TimerCSegment::output(unsigned y, uint64_t ps) const {
    if (!prog.out_enabled[y]) return prog.idles[y] != prog.pol[y];
    return raw_output(y, ps) != prog.pol[y];
}

// The crossbar can change only at an event of a source it uses; a dead
// time ends a fixed delay after the crossbar edge that started it.
uint64_t TimerCSegment::next_candidate(uint64_t ps) const {
    uint64_t next = UINT64_MAX;
    if (runs()) {
        const int64_t n = rel_tick_at(ps);
        const uint32_t types = ((prog.set_mask[0] | prog.rst_mask[0] | prog.set_mask[1] | prog.rst_mask[1]) >> 2) & 0x1Fu;
        for (unsigned t = 0; t < 5; ++t) {
            if (!(types & (1u << t))) continue;
            const int64_t e = next_event(t, n);
            if (e >= 0) next = std::min(next, ps_of_rel_tick(e));
        }
    }
    if (prog.dt_enabled && prog.f_hrtim != 0) {
        const bool ref = crossbar(0, rel_tick_at(ps));
        const uint64_t dt_hr = deadtime_hr(ref ? prog.dtr : prog.dtf);
        const int64_t edge = last_edge_ps(ref, ps, dt_hr);
        if (dt_hr != 0 && edge != kLongAgo && edge >= 0) {
            const u128 den = u128{32u} * prog.f_hrtim;
            const auto delay = static_cast<uint64_t>((u128{dt_hr} * kPicosPerSecond + den - 1) / den);
            const uint64_t end = static_cast<uint64_t>(edge) + delay;
            if (end > ps) next = std::min(next, end);
        }
    }
    return next;
}

uint64_t TimerCSegment::next_output_change(uint64_t ps) const {
    const bool now[2] = {output(0, ps), output(1, ps)};
    // Events that change nothing (a set of an output already set) are
    // passed over. From the segment's start and the counter's first period
    // event on, the crossbar repeats every period, and a level depends on
    // the crossbar over the last dead time only (the edges carried from
    // before the segment included): a level that holds from then over two
    // periods and this programme's longer dead time holds for good.
    const uint64_t dead_hr = prog.dt_enabled ? deadtime_hr(std::max(prog.dtr, prog.dtf)) : 0;
    uint64_t repeats_from = std::max(ps, valid_from_ps);
    if (runs()) repeats_from = std::max(repeats_from, ps_of_rel_tick(first_period_tick()));
    const uint64_t horizon = repeats_from + 2 * (ps_of_rel_tick(period_len()) - ps_of_rel_tick(0)) +
                             (dead_hr * kPicosPerSecond) / (32 * std::max<uint64_t>(prog.f_hrtim, 1)) + 1;
    for (uint64_t t = ps;;) {
        const uint64_t c = next_candidate(t);
        if (c == UINT64_MAX || c > horizon) return UINT64_MAX;
        if (output(0, c) != now[0] || output(1, c) != now[1]) return c;
        t = c;
    }
}

// ---- TimerCWaveform -------------------------------------------------------

TimerCWaveform::TimerCWaveform() { segments_.push_back(TimerCSegment{}); }

void TimerCWaveform::reset(const TimerCProgram& p, uint64_t now_ps) {
    ++version_;
    TimerCSegment s;
    s.prog = p;
    s.valid_from_ps = now_ps;
    s.origin_ps = now_ps;
    segments_.push_back(s);
    while (segments_.size() > kHistory) segments_.pop_front();
}

void TimerCWaveform::change(const TimerCProgram& p, uint64_t now, int64_t counter_override) {
    ++version_;
    const TimerCSegment& old = current();
    TimerCSegment s;
    s.prog = p;
    s.valid_from_ps = now;
    const int64_t n_old = std::max<int64_t>(old.rel_tick_at(now), 0);
    for (unsigned y = 0; y < 2; ++y) s.s0[y] = old.crossbar(y, n_old);
    // Dead time may span the change: carry the edge that led to the present level.
    if (s.s0[0]) s.carried_rise_ps = old.last_edge_ps(true, now, kMaxDeadtimeHr);
    else s.carried_fall_ps = old.last_edge_ps(false, now, kMaxDeadtimeHr);
    if (p.f_hrtim == old.prog.f_hrtim && p.ckpsc == old.prog.ckpsc && p.f_hrtim != 0) {
        s.origin_ps = old.origin_ps;
        s.start_tick = old.start_tick + static_cast<uint64_t>(n_old);
    } else {
        s.origin_ps = now;
        s.start_tick = 0;
    }
    s.c0 = counter_override >= 0 ? static_cast<uint32_t>(counter_override) : old.counter_at(n_old);
    segments_.push_back(s);
    while (segments_.size() > kHistory) segments_.pop_front();
}

const TimerCSegment& TimerCWaveform::at(uint64_t ps) const {
    for (auto it = segments_.rbegin(); it != segments_.rend(); ++it)
        if (it->valid_from_ps <= ps) return *it;
    return segments_.front();
}

uint32_t TimerCWaveform::counter_at(uint64_t ps) const {
    const TimerCSegment& s = current();
    return s.counter_at(std::max<int64_t>(s.rel_tick_at(ps), 0));
}

}  // namespace vboard
