#include "models/timer_c_waveform.h"

#include <algorithm>
#include <numeric>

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

void TimerCSegment::prepare() {
    n1_ = first_period_tick();
    p_ = period_len();
    units_num_ = 0;
    units_den_ = 1;
    narrow_ = false;
    deadtime_ps_[0] = deadtime_ps_[1] = UINT64_MAX;  // without a clock a dead time never ends
    if (prog.f_hrtim != 0) {
        const uint64_t units_per_s = 32ull * prog.f_hrtim;
        const uint64_t g = std::gcd(units_per_s, kPicosPerSecond);
        units_num_ = units_per_s / g;
        units_den_ = kPicosPerSecond / g;
        uint64_t product = 0;
        narrow_ = !__builtin_mul_overflow(units_num_, units_den_ + 1, &product);
        const u128 den = u128{units_per_s};
        const uint32_t dt[2] = {prog.dtr, prog.dtf};
        for (unsigned i = 0; i < 2; ++i)
            deadtime_ps_[i] = static_cast<uint64_t>((u128{deadtime_hr(dt[i])} * kPicosPerSecond + den - 1) / den);
    }
    // From the segment's start and the counter's first period event on,
    // the crossbar repeats every period, and a level depends on the
    // crossbar over the last dead time only (the edges carried from before
    // the segment included): a level that holds from then over two periods
    // and this programme's longer dead time holds for good.
    const uint64_t dead_hr = prog.dt_enabled ? deadtime_hr(std::max(prog.dtr, prog.dtf)) : 0;
    repeats_from_ = runs() ? std::max(valid_from_ps, ps_of_rel_tick(n1_)) : valid_from_ps;
    holds_ps_ = 2 * (ps_of_rel_tick(p_) - ps_of_rel_tick(0)) +
                (dead_hr * kPicosPerSecond) / (32 * std::max<uint64_t>(prog.f_hrtim, 1)) + 1;
    looked_ps_ = UINT64_MAX;
    for (CrossbarEvents& e : events_) e = CrossbarEvents{};
    if (!runs()) return;
    // The ticks with events and their sources (bit 0 PER, bits 1..4
    // CMP1..4): before the first period event the compares the counter
    // still meets on its way there and, single shot, that event itself;
    // continuous, one period's from it on (PER at offset 0, a compare at
    // its value when the counter reaches it).
    struct Tick {
        int64_t tick;
        uint32_t sources;
    };
    Tick lead[5], cycle[5];
    int lead_ticks = 0, cycle_ticks = 0;
    auto add = [](Tick* ticks, int& count, int64_t tick, uint32_t source) {
        for (int i = 0; i < count; ++i)
            if (ticks[i].tick == tick) {
                ticks[i].sources |= source;
                return;
            }
        ticks[count++] = Tick{tick, source};
    };
    for (unsigned t = 1; t < 5; ++t) {
        const int64_t v = prog.cmp[t - 1];
        if (c0 < v && v - c0 < n1_) add(lead, lead_ticks, v - c0, 1u << t);
    }
    if (!prog.continuous) add(lead, lead_ticks, n1_, 1u);
    if (prog.continuous) {
        add(cycle, cycle_ticks, 0, 1u);
        for (unsigned t = 1; t < 5; ++t)
            if (prog.cmp[t - 1] < static_cast<uint64_t>(p_)) add(cycle, cycle_ticks, prog.cmp[t - 1], 1u << t);
    }
    auto by_tick = [](const Tick& a, const Tick& b) { return a.tick < b.tick; };
    std::sort(lead, lead + lead_ticks, by_tick);
    std::sort(cycle, cycle + cycle_ticks, by_tick);
    // Each output's list keeps the ticks of the sources it follows and the
    // level they leave (simultaneous set and reset requests: the reset
    // wins); either output's list only tells where a change may come.
    const uint32_t follows[2] = {((prog.set_mask[0] | prog.rst_mask[0]) >> 2) & 0x1Fu,
                                 ((prog.set_mask[1] | prog.rst_mask[1]) >> 2) & 0x1Fu};
    for (unsigned y = 0; y < 3; ++y) {
        CrossbarEvents& e = events_[y];
        const uint32_t followed = y < 2 ? follows[y] : follows[0] | follows[1];
        auto keep = [&](const Tick& t, CrossbarEvent* list, int& count) {
            if (!(t.sources & followed)) return;
            const bool level = y < 2 && !(t.sources & (prog.rst_mask[y] >> 2)) && (t.sources & (prog.set_mask[y] >> 2));
            list[count++] = CrossbarEvent{t.tick, level};
        };
        for (int i = 0; i < lead_ticks; ++i) keep(lead[i], e.lead, e.lead_count);
        for (int i = 0; i < cycle_ticks; ++i) keep(cycle[i], e.cycle, e.cycle_count);
    }
}

uint64_t TimerCSegment::hr_units_at(uint64_t ps) const {
    if (ps <= origin_ps || prog.f_hrtim == 0) return 0;
    const uint64_t d = ps - origin_ps;
    if (narrow_) return d / units_den_ * units_num_ + d % units_den_ * units_num_ / units_den_;
    return static_cast<uint64_t>(static_cast<u128>(d) * 32u * prog.f_hrtim / kPicosPerSecond);
}

int64_t TimerCSegment::rel_tick_at(uint64_t ps) const {
    return static_cast<int64_t>(hr_units_at(ps) >> prog.ckpsc) - static_cast<int64_t>(start_tick);
}

uint64_t TimerCSegment::ps_of_rel_tick(int64_t n) const {
    if (prog.f_hrtim == 0) return origin_ps;
    const u128 hr = static_cast<u128>(start_tick + n) << prog.ckpsc;
    if (narrow_ && hr <= UINT64_MAX) {
        const auto x = static_cast<uint64_t>(hr);
        return origin_ps + x / units_num_ * units_den_ + (x % units_num_ * units_den_ + units_num_ - 1) / units_num_;
    }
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

TimerCSegment::EventAt TimerCSegment::last_event(const CrossbarEvents& e, int64_t n) const {
    if (e.cycle_count && n >= n1_) {
        const int64_t k = (n - n1_) / p_, offset = n - n1_ - k * p_;
        for (int i = e.cycle_count - 1; i >= 0; --i)
            if (e.cycle[i].tick <= offset) return EventAt{k, i};
        if (k > 0) return EventAt{k - 1, e.cycle_count - 1};
    }
    for (int i = e.lead_count - 1; i >= 0; --i)
        if (e.lead[i].tick <= n) return EventAt{-1, i};
    return EventAt{};
}

TimerCSegment::EventAt TimerCSegment::event_before(const CrossbarEvents& e, EventAt at) const {
    if (at.k < 0) return EventAt{-1, at.i - 1};
    if (at.i > 0) return EventAt{at.k, at.i - 1};
    if (at.k > 0) return EventAt{at.k - 1, e.cycle_count - 1};
    return EventAt{-1, e.lead_count - 1};
}

TimerCSegment::EventAt TimerCSegment::event_after(const CrossbarEvents& e, EventAt at) const {
    if (at.k < 0 && at.i + 1 < e.lead_count) return EventAt{-1, at.i + 1};
    if (at.k < 0) return e.cycle_count ? EventAt{0, 0} : EventAt{};
    if (at.i + 1 < e.cycle_count) return EventAt{at.k, at.i + 1};
    return EventAt{at.k + 1, 0};
}

bool TimerCSegment::crossbar(unsigned y, int64_t n) const {
    const EventAt at = last_event(events_[y], n);
    return at.i < 0 ? s0[y] : level_of(events_[y], at);
}

int64_t TimerCSegment::last_edge_ps(bool level, uint64_t ps, uint64_t window_hr) const {
    const int64_t carried = level ? carried_rise_ps : carried_fall_ps;
    const CrossbarEvents& e = events_[0];
    const uint64_t hr = hr_units_at(ps);
    const int64_t lo = static_cast<int64_t>((hr > window_hr ? hr - window_hr : 0) >> prog.ckpsc) -
                       static_cast<int64_t>(start_tick);
    EventAt cur = last_event(e, static_cast<int64_t>(hr >> prog.ckpsc) - static_cast<int64_t>(start_tick));
    if (cur.i < 0) return carried;
    for (;;) {
        const int64_t tick = tick_of(e, cur);
        if (tick < lo) return kLongAgo;  // the level has held for longer than the window
        const EventAt prev = event_before(e, cur);
        if (prev.i < 0) return s0[0] == level ? carried : static_cast<int64_t>(ps_of_rel_tick(tick));
        if (level_of(e, prev) != level) return static_cast<int64_t>(ps_of_rel_tick(tick));
        cur = prev;
    }
}

// The crossbar can change only at an event of a source it uses; a dead
// time ends a fixed delay after the crossbar edge that started it.
TimerCSegment::Look TimerCSegment::look(uint64_t ps) const {
    Look l;
    const int64_t n = rel_tick_at(ps);
    const CrossbarEvents& either = events_[kEither];
    if (const EventAt e = event_after(either, last_event(either, n)); e.i >= 0) l.next = ps_of_rel_tick(tick_of(either, e));
    if (!prog.dt_enabled) {
        l.raw[0] = crossbar(0, n);
        l.raw[1] = crossbar(1, n);
        return l;
    }
    // Output 2 is the complement of output 1; each rising edge is delayed.
    const bool ref = crossbar(0, n);
    const unsigned on = ref ? 0 : 1;  // the output this level of the crossbar turns on
    l.raw[on] = true;
    const uint64_t dt_hr = deadtime_hr(ref ? prog.dtr : prog.dtf);
    if (dt_hr == 0) return l;
    const int64_t edge = last_edge_ps(ref, ps, dt_hr);
    if (edge == kLongAgo || edge < 0) return l;
    const int64_t held = static_cast<int64_t>(ps) - edge;
    l.raw[on] = held >= 0 ? static_cast<uint64_t>(held) >= deadtime_ps_[on]
                          : static_cast<u128>(held) * 32u * prog.f_hrtim >= static_cast<u128>(dt_hr) * kPicosPerSecond;
    if (prog.f_hrtim != 0) {
        const uint64_t end = static_cast<uint64_t>(edge) + deadtime_ps_[on];
        if (end > ps) l.next = std::min(l.next, end);
    }
    return l;
}

unsigned TimerCSegment::levels_of(const Look& l) const {
    unsigned levels = 0;
    for (unsigned y = 0; y < 2; ++y)
        if ((prog.out_enabled[y] ? l.raw[y] : prog.idles[y]) != prog.pol[y]) levels |= 1u << y;
    return levels;
}

// Events that change nothing (a set of an output already set) are passed
// over, up to the instant from which the levels hold for good.
uint64_t TimerCSegment::next_output_change(uint64_t ps, unsigned* outputs_then) const {
    Look l = ps == looked_ps_ ? looked_ : look(ps);
    const unsigned now = levels_of(l);
    const uint64_t horizon = std::max(ps, repeats_from_) + holds_ps_;
    for (;;) {
        const uint64_t c = l.next;
        if (c == UINT64_MAX || c > horizon) return UINT64_MAX;
        l = look(c);
        if (const unsigned then = levels_of(l); then != now) {
            looked_ps_ = c;
            looked_ = l;
            if (outputs_then) *outputs_then = then;
            return c;
        }
    }
}

// ---- TimerCWaveform -------------------------------------------------------

TimerCWaveform::TimerCWaveform() {
    TimerCSegment s;
    s.prepare();
    segments_.push_back(s);
}

void TimerCWaveform::reset(const TimerCProgram& p, uint64_t now_ps) {
    ++version_;
    TimerCSegment s;
    s.prog = p;
    s.valid_from_ps = now_ps;
    s.origin_ps = now_ps;
    s.prepare();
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
    s.prepare();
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
