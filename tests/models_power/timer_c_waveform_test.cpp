// Timer C's waveform engine against a reference that steps the counter tick
// by tick: the levels of TC1/TC2 at every picosecond of a few periods, and
// the next change from every one of them, for a table of programmes and a
// seeded set of random ones. Short periods keep the spans small.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "models/timer_c_waveform.h"

using namespace vboard;

namespace {

using u128 = unsigned __int128;

constexpr uint32_t kPer = 1u << 2;  // crossbar sources: PER bit 2, CMP1..4 bits 3..6
constexpr uint32_t cmp_source(unsigned i) { return 1u << (2 + i); }

// The segment's outputs worked out by stepping its counter from c0.
class SteppedSegment {
public:
    SteppedSegment(const TimerCSegment& s, int64_t ticks) : s_(s) {
        const TimerCProgram& p = s.prog;
        const int64_t period = p.period == 0 ? 0x10000 : p.period;
        bool lev[2] = {s.s0[0], s.s0[1]};
        level_.push_back({lev[0], lev[1]});
        last_change_.push_back(0);
        const bool runs = p.running && p.f_hrtim != 0;
        int64_t cnt = s.c0, end = s.c0 < period ? period : 0x10000;
        bool stopped = false;
        for (int64_t n = 1; n <= ticks; ++n) {
            uint32_t ev = 0;
            if (runs && !stopped) {
                if (++cnt == end) {
                    cnt = 0;
                    end = period;
                    ev |= 1u;
                    if (!p.continuous) stopped = true;
                }
                if (!(ev && !p.continuous))
                    for (unsigned i = 0; i < 4; ++i)
                        if (cnt == p.cmp[i]) ev |= 2u << i;
            }
            bool touched0 = false;
            for (unsigned y = 0; y < 2; ++y) {
                const uint32_t set = p.set_mask[y] >> 2, rst = p.rst_mask[y] >> 2;
                if (ev & rst) lev[y] = false;
                else if (ev & set) lev[y] = true;
                if (y == 0) touched0 = ev & (set | rst);
            }
            level_.push_back({lev[0], lev[1]});
            if (touched0 && first_event_ < 0) first_event_ = n;
            last_change_.push_back(level_[n][0] != level_[n - 1][0] ? n : last_change_.back());
        }
    }

    int64_t tick_at(uint64_t ps) const {
        const TimerCProgram& p = s_.prog;
        const uint64_t hr = ps <= s_.origin_ps || p.f_hrtim == 0
                                ? 0
                                : static_cast<uint64_t>(u128{ps - s_.origin_ps} * 32u * p.f_hrtim / kPicosPerSecond);
        return static_cast<int64_t>(hr >> p.ckpsc) - static_cast<int64_t>(s_.start_tick);
    }
    uint64_t ps_of_tick(int64_t n) const {
        const u128 hr = u128{s_.start_tick + n} << s_.prog.ckpsc, den = u128{32u} * s_.prog.f_hrtim;
        return s_.origin_ps + static_cast<uint64_t>((hr * kPicosPerSecond + den - 1) / den);
    }
    bool crossbar(unsigned y, int64_t n) const { return level_[std::clamp<int64_t>(n, 0, last())][y]; }

    bool output(unsigned y, uint64_t ps) const {
        const TimerCProgram& p = s_.prog;
        if (!p.out_enabled[y]) return p.idles[y] != p.pol[y];
        return raw(y, ps) != p.pol[y];
    }

private:
    int64_t last() const { return static_cast<int64_t>(level_.size()) - 1; }

    // With dead time both outputs follow output 1's crossbar: one is off,
    // the other on once the crossbar has held its level for the dead time
    // (since the tick it changed, or the edge carried from before the
    // segment; a level held over the longest window counts as long held).
    bool raw(unsigned y, uint64_t ps) const {
        const TimerCProgram& p = s_.prog;
        const int64_t n = tick_at(ps);
        if (!p.dt_enabled) return crossbar(y, n);
        const bool ref = crossbar(0, n);
        if ((y == 0) != ref) return false;
        const uint64_t dt_hr = s_.deadtime_hr(y == 0 ? p.dtr : p.dtf);
        if (dt_hr == 0) return true;
        const uint64_t hr = ps <= s_.origin_ps ? 0 : static_cast<uint64_t>(u128{ps - s_.origin_ps} * 32u * p.f_hrtim / kPicosPerSecond);
        const int64_t lo = static_cast<int64_t>((hr > dt_hr ? hr - dt_hr : 0) >> p.ckpsc) - static_cast<int64_t>(s_.start_tick);
        int64_t edge = ref ? s_.carried_rise_ps : s_.carried_fall_ps;
        const int64_t m = n < 1 ? 0 : last_change_[std::min(n, last())];
        if (m >= 1) edge = m < lo ? TimerCSegment::kLongAgo : static_cast<int64_t>(ps_of_tick(m));
        else if (first_event_ >= 1 && first_event_ <= n && first_event_ < lo) edge = TimerCSegment::kLongAgo;
        if (edge == TimerCSegment::kLongAgo || edge < 0) return true;
        return u128(ps - static_cast<uint64_t>(edge)) * 32u * p.f_hrtim >= u128{dt_hr} * kPicosPerSecond;
    }

    const TimerCSegment& s_;
    std::vector<std::array<bool, 2>> level_;  // crossbar levels after each tick
    std::vector<int64_t> last_change_;        // the last tick at or before each that changed output 1's
    int64_t first_event_ = -1;                // the first event of a source output 1 follows
};

struct Programme {
    std::string name;
    TimerCProgram prog;
    int64_t counter = -1;  // loaded at the change; -1: carried
};

TimerCProgram half_bridge(uint32_t period, uint32_t cmp1, uint32_t dtr, uint32_t dtf) {
    TimerCProgram p;
    p.running = p.continuous = true;
    p.period = period;
    p.cmp[0] = cmp1;
    p.set_mask[0] = kPer;
    p.rst_mask[0] = cmp_source(1);
    p.set_mask[1] = cmp_source(1);
    p.rst_mask[1] = kPer;
    p.dt_enabled = dtr || dtf;
    p.dtr = dtr;
    p.dtf = dtf;
    p.out_enabled[0] = p.out_enabled[1] = true;
    p.f_hrtim = 170'000'000;
    return p;
}

std::vector<Programme> table() {
    std::vector<Programme> t;
    auto add = [&](std::string name, TimerCProgram p, int64_t counter = -1) { t.push_back({std::move(name), p, counter}); };
    add("half-bridge", half_bridge(40, 17, 0, 0));
    add("half-bridge with dead times", half_bridge(40, 17, 2, 3));
    add("dead time longer than the pulse", half_bridge(40, 3, 2, 1));
    add("dead time longer than the gap", half_bridge(40, 37, 1, 2));
    add("compare 0: the reset wins", half_bridge(40, 0, 1, 1));
    add("compare past the period", half_bridge(40, 45, 1, 1));
    add("counter loaded above the period", half_bridge(40, 17, 1, 1), 0xFFF0);
    add("counter loaded past the compare", half_bridge(40, 17, 1, 1), 30);
    TimerCProgram p = half_bridge(40, 17, 0, 0);
    p.cmp[1] = 9;
    p.cmp[2] = 29;
    p.set_mask[1] = cmp_source(2);
    p.rst_mask[1] = cmp_source(3) | kPer;
    add("independent outputs", p);
    p.cmp[2] = 9;
    add("equal compares set and reset together", p);
    p = half_bridge(40, 17, 2, 2);
    p.continuous = false;
    add("single shot", p);
    p = half_bridge(40, 17, 2, 2);
    p.ckpsc = 2;
    p.dtprsc = 1;
    add("prescaled", p);
    p = half_bridge(40, 17, 1, 2);
    p.pol[0] = true;
    p.out_enabled[1] = false;
    p.idles[1] = true;
    add("inverted output 1, output 2 idle", p);
    p = half_bridge(40, 17, 1, 2);
    p.f_hrtim = 1'000'000'007;  // its units take the 128-bit conversions
    add("an odd clock", p);
    p = half_bridge(40, 17, 1, 2);
    p.running = false;
    add("stopped", p);
    return t;
}

std::vector<Programme> random_programmes(unsigned count) {
    std::mt19937 rng(19);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    std::vector<Programme> t;
    for (unsigned i = 0; i < count; ++i) {
        TimerCProgram p;
        p.running = pick(0, 7) != 0;
        p.continuous = pick(0, 5) != 0;
        p.period = pick(18, 40);  // above the counter the case before leaves
        for (uint32_t& c : p.cmp) c = pick(0, p.period + 3);
        for (unsigned y = 0; y < 2; ++y) {
            p.set_mask[y] = pick(0, 31) << 2;
            p.rst_mask[y] = pick(0, 31) << 2;
            p.pol[y] = pick(0, 3) == 0;
            p.idles[y] = pick(0, 1);
            p.out_enabled[y] = pick(0, 5) != 0;
        }
        p.dt_enabled = pick(0, 2) != 0;
        p.dtr = pick(0, 3);
        p.dtf = pick(0, 3);
        p.dtprsc = pick(0, 1);
        p.ckpsc = pick(0, 1);
        p.f_hrtim = 170'000'000;
        // The counter carried, or loaded below the period or just below its wrap.
        const int64_t counter = pick(0, 3) != 0 ? int64_t{-1} : int64_t{pick(0, 1) ? pick(0, p.period - 1) : pick(0xFFE0, 0xFFFF)};
        t.push_back({"random " + std::to_string(i), p, counter});
    }
    return t;
}

// Every picosecond over a few periods of the segment valid from `from`:
// the engine's levels and its next change against the stepped reference.
void expect_matches(const TimerCWaveform& w, uint64_t from, uint64_t span_ps) {
    const TimerCSegment& s = w.at(from);
    const uint64_t to = from + span_ps;
    SteppedSegment ref(s, std::max<int64_t>(SteppedSegment(s, 0).tick_at(to + span_ps), 1));
    std::vector<unsigned> levels(2 * span_ps + 1);
    for (uint64_t ps = from; ps <= from + 2 * span_ps; ++ps)
        levels[ps - from] = (ref.output(0, ps) ? 1u : 0u) | (ref.output(1, ps) ? 2u : 0u);
    uint64_t next_change = UINT64_MAX;
    for (uint64_t ps = from + 2 * span_ps; ps + 1 > from; --ps) {
        const unsigned engine = (s.output(0, ps) ? 1u : 0u) | (s.output(1, ps) ? 2u : 0u);
        if (ps <= to) {
            ASSERT_EQ(engine, levels[ps - from]) << "levels at " << ps - from << " ps";
            // The next change from every picosecond close to one, and from
            // a sample of the others.
            if (next_change - ps <= 3 || ps % 23 == 0 || ps == from) {
                const uint64_t said = s.next_output_change(ps);
                if (next_change == UINT64_MAX) {
                    ASSERT_EQ(said, UINT64_MAX) << "from " << ps - from << " ps: a change is said where the levels hold";
                } else {
                    ASSERT_NE(said, UINT64_MAX) << "from " << ps - from << " ps: said never, the levels change at "
                                                << next_change - from;
                    ASSERT_EQ(said, next_change) << "next change from " << ps - from << " ps";
                }
            }
        }
        if (ps > from && levels[ps - from] != levels[ps - 1 - from]) next_change = ps;
    }
}

TEST(TimerCWaveform, LevelsAndChangesMatchASteppedCounter) {
    std::vector<Programme> cases = table();
    for (Programme& p : random_programmes(24)) cases.push_back(p);
    // Before each case the half-bridge runs a while, so the case's segment
    // starts mid-period with the crossbar set and an edge carried.
    const TimerCProgram before = half_bridge(40, 17, 2, 3);
    for (const Programme& c : cases) {
        SCOPED_TRACE(c.name);
        TimerCWaveform w;
        w.reset(before, 1'000'000);
        const uint64_t change_ps = 1'000'000 + 137 * 184;
        w.change(c.prog, change_ps, c.counter);
        const uint64_t tick_ps = (uint64_t{1} << c.prog.ckpsc) * kPicosPerSecond / (32ull * std::max(c.prog.f_hrtim, 1u)) + 1;
        const uint32_t c0 = w.at(change_ps).c0;
        const uint64_t first = c0 >= c.prog.period ? 0x10000 - c0 : 0;
        const uint64_t span = (first + 3 * uint64_t{std::max(c.prog.period, 1u)} + 32) * tick_ps;
        expect_matches(w, 1'000'000, change_ps - 1'000'000);
        expect_matches(w, change_ps, span);
    }
}

}  // namespace
