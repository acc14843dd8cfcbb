#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/bus.h"
#include "models/hrtim.h"

using namespace vboard;

namespace {

constexpr uint32_t kHz = 170'000'000;
constexpr uint32_t kTccen = 1u << 19;
constexpr uint32_t kDllRdy = 1u << 16;
constexpr double kTickPs = 1e12 / (32.0 * kHz);  // about 183.8 ps
// One clock cycle is 32 ticks, so a period of 27200 ticks is 850 cycles, or 5 us.
constexpr uint32_t kPeriod = 27200;              // 200 kHz

// HRTIM1 on a bus at 170 MHz, programmed as the converter's half-bridge.
class HrtimTest : public ::testing::Test {
protected:
    Clock clock{kHz};
    Hrtim hrtim{clock};
    Bus bus;
    int state_changes = 0;

    void SetUp() override {
        bus.attach(hrtim);
        hrtim.fhrtim_hz = [] { return kHz; };
        hrtim.on_output_state_change = [this] { ++state_changes; };
        hrtim.report = [](const std::string&) {};
    }
    uint32_t rd(const std::string& r) { return bus.read(bus.address_of("HRTIM1." + r), 4); }
    void wr(const std::string& r, uint32_t v) { bus.write(bus.address_of("HRTIM1." + r), v, 4); }

    // TC1 is set by the period event and reset by CMP1, and TC2 has the two swapped, so the
    // outputs complement each other even without dead time. Dead times are given in clock cycles
    // of 32 ticks each: 34 stands for 1088 ticks.
    void program(uint32_t cmp1, uint32_t dtr, uint32_t dtf, bool dten) {
        wr("HRTIM_TIMC.TIMCCR", 0x8);
        wr("HRTIM_TIMC.PERCR", kPeriod);
        wr("HRTIM_TIMC.CMP1CR", cmp1);
        wr("HRTIM_TIMC.SETC1R", 0x4);
        wr("HRTIM_TIMC.RSTC1R", 0x8);
        wr("HRTIM_TIMC.SETC2R", 0x8);
        wr("HRTIM_TIMC.RSTC2R", 0x4);
        wr("HRTIM_TIMC.DTCR", dtr | (dtf << 16) | 0xC00);
        wr("HRTIM_TIMC.OUTCR", dten ? 0x100 : 0);
    }
    // Starts the counter; returns the instant the counter left zero.
    uint64_t start() {
        // The read-modify-write keeps the other MCR bits. Both writes happen at the same clock
        // instant, so the time returned below is also the counter's start.
        wr("HRTIM_Master.MCR", rd("HRTIM_Master.MCR") | kTccen);
        wr("HRTIM_Common.OENR", 0x30);
        return clock.picoseconds();
    }
    // Ticks are fractional because one tick is not a whole number of picoseconds; the product is
    // cut to whole picoseconds. Callers sample half a tick away from an edge so that this rounding
    // cannot move a sample across it.
    bool level(unsigned out, uint64_t t0, double ticks) const {
        return hrtim.output_level(out, t0 + static_cast<uint64_t>(ticks * kTickPs));
    }
    // High ticks of an output over one period starting at tick `from`.
    unsigned high_ticks(unsigned out, uint64_t t0, double from) const {
        unsigned n = 0;
        // Samples the middle of each tick; a high level adds 1, so the sum is the on-time in
        // ticks.
        for (unsigned i = 0; i < kPeriod; ++i) n += level(out, t0, from + i + 0.5);
        return n;
    }
};

TEST_F(HrtimTest, DllReadyAfterCalibrationTimeAndClearedByIcr) {
    wr("HRTIM_Common.ICR", kDllRdy);
    const uint64_t t0 = clock.cycles();
    wr("HRTIM_Common.DLLCR", 0xB);
    EXPECT_EQ(rd("HRTIM_Common.DLLCR"), 0xAu) << "CAL is a trigger, reads 0";
    const uint64_t ready = t0 + 2380;  // 14 us at 170 MHz
    EXPECT_EQ(hrtim.next_event(), ready);
    // Stops one cycle short to pin the boundary: the flag is still clear at cycle 2379 and set at
    // 2380.
    clock.advance_to(ready - 1);
    EXPECT_FALSE(rd("HRTIM_Common.ISR") & kDllRdy);
    clock.step(1);
    EXPECT_TRUE(rd("HRTIM_Common.ISR") & kDllRdy);
    EXPECT_EQ(hrtim.next_event(), kNever);
    wr("HRTIM_Common.ICR", 0x1);  // another flag's clear leaves DLLRDY
    EXPECT_TRUE(rd("HRTIM_Common.ISR") & kDllRdy);
    wr("HRTIM_Common.ICR", kDllRdy);
    EXPECT_FALSE(rd("HRTIM_Common.ISR") & kDllRdy);
}

TEST_F(HrtimTest, DllNeverReadyFault) {
    EXPECT_EQ(hrtim.fault_names(), std::vector<std::string>{"dll_never_ready"});
    EXPECT_FALSE(hrtim.set_fault("other", 1));
    ASSERT_TRUE(hrtim.set_fault("dll_never_ready", 1));
    wr("HRTIM_Common.DLLCR", 0xB);
    // With the fault on, calibration schedules no event, so a caller that skips ahead to the next
    // event has nothing to wait for here.
    EXPECT_EQ(hrtim.next_event(), kNever);
    clock.step(10'000'000);
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(rd("HRTIM_Common.ISR") & kDllRdy);
}

TEST_F(HrtimTest, OutputEnableDisableAndStatus) {
    wr("HRTIM_Common.OENR", 0x30);
    EXPECT_EQ(rd("HRTIM_Common.OENR"), 0x30u);
    // OENR writes only add enables and ODISR writes only remove them: 0x30 becomes 0x31, and ODISR
    // 0x10 then leaves 0x21. Bit 4 is output 1 and bit 5 is output 2.
    wr("HRTIM_Common.OENR", 0x01);  // zeros have no effect
    EXPECT_EQ(rd("HRTIM_Common.OENR"), 0x31u);
    wr("HRTIM_Common.ODISR", 0x10);
    EXPECT_EQ(rd("HRTIM_Common.OENR"), 0x21u);
    EXPECT_EQ(rd("HRTIM_Common.ODISR"), 0u);
    EXPECT_EQ(rd("HRTIM_Common.ODSR"), 0u) << "disabled outputs are idle, not faulted";
    EXPECT_TRUE(hrtim.timer_c_state().out2_enabled);
    EXPECT_FALSE(hrtim.timer_c_state().out1_enabled);
}

// Steady-state on-times of TC1 and TC2 over one period, with the outputs
// never on together when dead time is inserted.
TEST_F(HrtimTest, ComplementaryOutputsWithAndWithoutDeadTime) {
    struct Case { uint32_t cmp1, dtr, dtf; bool dten; unsigned high1, high2; };
    // Dead time delays the rising edges, so each output loses its own share: with 10/50, TC1 loses
    // 320 ticks and TC2 loses 1600. A pulse no longer than its delay vanishes, as with 500 ticks
    // against 1088, or the single tick left to TC2 when CMP1 is 27199.
    const Case cases[] = {
        {2720, 34, 34, false, 2720, kPeriod - 2720},
        {2720, 34, 34, true, 2720 - 34 * 32, kPeriod - 2720 - 34 * 32},
        {13600, 0, 0, true, 13600, 13600},
        {13600, 10, 50, true, 13600 - 320, 13600 - 1600},
        {0, 34, 34, true, 0, kPeriod},  // reset wins over the PER set: TC1 never rises
        {500, 34, 34, true, 0, kPeriod - 500 - 34 * 32},  // pulse shorter than the dead time
        {27199, 34, 34, true, 27199 - 34 * 32, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "cmp1=" << c.cmp1 << " dt=" << c.dtr << "/" << c.dtf << " en=" << c.dten);
        // Resets the registers but not the clock, so each case takes a new origin from start().
        hrtim.reset();
        program(c.cmp1, c.dtr, c.dtf, c.dten);
        const uint64_t t0 = start();
        // 1000 cycles are 32000 ticks, beyond the first wrap at 27200, while the window sampled
        // from tick 54400 still lies ahead of the clock.
        clock.step(1000);  // into the first period
        // Steady state from the second period on (counter wraps at kPeriod).
        EXPECT_EQ(high_ticks(1, t0, 2.0 * kPeriod), c.high1);
        EXPECT_EQ(high_ticks(2, t0, 2.0 * kPeriod), c.high2);
        if (c.dten) {
            for (unsigned i = 0; i < kPeriod; ++i)
                ASSERT_FALSE(level(1, t0, 3.0 * kPeriod + i + 0.5) && level(2, t0, 3.0 * kPeriod + i + 0.5));
        }
        // TC1 rises DTR dead-time ticks after the period event.
        const double rise = kPeriod + (c.dten ? c.dtr * 32.0 : 0.0);
        // An output without a pulse has no rising edge to check.
        if (c.high1 > 0) {
            EXPECT_FALSE(level(1, t0, rise - 0.5));
            EXPECT_TRUE(level(1, t0, rise + 0.5));
        }
        const PwmChannelState st = hrtim.timer_c_state();
        // The duty is the on-time after dead time: for 2720 ticks with 34 cycles it is 1632 /
        // 27200 = 0.06.
        EXPECT_NEAR(st.duty(), static_cast<double>(c.high1) / kPeriod, 1e-9);
        EXPECT_NEAR(st.tick_seconds, kTickPs * 1e-12, 1e-18);
        // The programmed dead time is reported even when insertion is off, as the first case
        // shows: 34 cycles are 200 ns.
        EXPECT_NEAR(st.deadtime_rising_s, c.dtr / double(kHz), 1e-15);
    }
}

TEST_F(HrtimTest, FirstPeriodWaitsForThePeriodEvent) {
    for (const bool dten : {false, true}) {
        SCOPED_TRACE(dten);
        hrtim.reset();
        program(2720, 34, 34, dten);
        const uint64_t t0 = start();
        EXPECT_FALSE(level(1, t0, 100)) << "no PER event yet: TC1 stays reset";
        EXPECT_FALSE(level(1, t0, kPeriod - 0.5));
        if (dten) {
            // TC2 is the complement of TC1, already settled before the start.
            EXPECT_TRUE(level(2, t0, 0.5));
        } else {
            // TC2 has its own crossbar: set at CMP1.
            EXPECT_FALSE(level(2, t0, 2720 - 0.5));
            EXPECT_TRUE(level(2, t0, 2720 + 0.5));
        }
        EXPECT_FALSE(level(2, t0, kPeriod + 0.5));
    }
}

TEST_F(HrtimTest, DisabledOutputsSitAtIdleLevel) {
    program(13600, 0, 0, false);
    const uint64_t t0 = start();
    wr("HRTIM_Common.ODISR", 0x30);
    clock.step(10);
    // With the outputs enabled, TC1 would be high at the first instant and TC2 at the second, so
    // both samples would expose an output that is still switching.
    for (double tick : {kPeriod + 10.0, kPeriod + 20000.0}) {
        EXPECT_FALSE(level(1, t0, tick));
        EXPECT_FALSE(level(2, t0, tick));
    }
    wr("HRTIM_TIMC.OUTCR", (1u << 1) | (1u << 17));  // inverted polarity: idle (inactive) is high
    EXPECT_TRUE(hrtim.output_level(1, clock.picoseconds() + 1000));
}

// A compare below the documented minimum (3 fHRTIM periods, 96 ticks here)
// is taken as written, whenever in the period it lands: a value the counter
// has passed waits for the next period, so a pulse in progress runs on to
// the period's end; from then on 0 coincides with the period event (reset
// wins: TC1 never rises) and 50 gives a 50-tick reference pulse, which the
// 1088-tick rising dead time swallows. The edges the engine reports (which
// the plant follows) are exactly where the levels change.
TEST_F(HrtimTest, CompareBelowTheMinimumAtEveryPhaseOfThePeriod) {
    constexpr uint32_t kOld = 17000, kDead = 34 * 32;
    std::vector<std::string> reports;
    hrtim.report = [&](const std::string& text) { reports.push_back(text); };
    for (const bool dten : {false, true})
        for (const uint32_t cmp : {0u, 50u})
            for (const uint32_t phase : {500u, 5000u, 20000u}) {  // before, during, after the old pulse's end
                SCOPED_TRACE(testing::Message() << "dten=" << dten << " cmp=" << cmp << " written at " << phase);
                hrtim.reset();
                program(kOld, 34, 34, dten);
                const uint64_t t0 = start();
                const double at = 2.0 * kPeriod + phase;
                clock.advance_to(clock.cycle_at_ps(t0 + static_cast<uint64_t>(at * kTickPs)));
                const uint64_t written = clock.picoseconds();
                wr("HRTIM_TIMC.CMP1CR", cmp);
                ASSERT_EQ(reports.size(), 1u) << "misuse, reported once";
                EXPECT_NE(reports[0].find("compare 1 below the documented minimum of 96"), std::string::npos) << reports[0];

                EXPECT_EQ(level(1, t0, 3.0 * kPeriod - 0.5), phase < kOld) << "the pulse in progress runs on";
                const unsigned high1 = cmp == 0 || dten ? 0 : cmp;
                const unsigned high2 = dten ? (cmp == 0 ? kPeriod : kPeriod - cmp - kDead) : (cmp == 0 ? 0 : kPeriod - cmp);
                EXPECT_EQ(high_ticks(1, t0, 4.0 * kPeriod), high1);
                EXPECT_EQ(high_ticks(2, t0, 4.0 * kPeriod), high2);

                // The engine's edges from the write over three periods.
                auto levels = [&](uint64_t ps) { return std::pair{hrtim.output_level(1, ps), hrtim.output_level(2, ps)}; };
                const uint64_t end = t0 + static_cast<uint64_t>(5.0 * kPeriod * kTickPs);
                uint64_t from = written;
                for (int edges = 0; from < end; ++edges) {
                    ASSERT_LT(edges, 20) << "more edges than the waveform has";
                    const uint64_t next = hrtim.next_output_change(from);
                    const uint64_t stop = std::min(next, end);
                    for (uint64_t t = from; t < stop; t += static_cast<uint64_t>(64 * kTickPs))
                        ASSERT_EQ(levels(t), levels(from)) << "a change between reported edges at " << t;
                    ASSERT_EQ(levels(stop - 1), levels(from));
                    if (next >= end) break;
                    ASSERT_NE(levels(next), levels(next - 1)) << "a reported edge without a change at " << next;
                    from = next;
                }
            }
}

// The edges the engine reports from `from` to `end` against the levels
// themselves: between two reported edges nothing changes (sampled every
// `step` ticks), at each the levels do. Returns the edges.
std::vector<uint64_t> checked_edges(const Hrtim& hrtim, uint64_t from, uint64_t end, double step, size_t most) {
    auto levels = [&](uint64_t ps) { return std::pair{hrtim.output_level(1, ps), hrtim.output_level(2, ps)}; };
    std::vector<uint64_t> edges;
    while (from < end) {
        if (edges.size() > most) {
            ADD_FAILURE() << "more edges than the waveform has";
            break;
        }
        const uint64_t next = hrtim.next_output_change(from);
        const uint64_t stop = std::min(next, end);
        for (uint64_t t = from; t < stop; t += static_cast<uint64_t>(step * kTickPs))
            if (levels(t) != levels(from)) {
                ADD_FAILURE() << "a change between reported edges at " << t;
                return edges;
            }
        EXPECT_EQ(levels(stop - 1), levels(from));
        if (next >= end) break;
        EXPECT_NE(levels(next), levels(next - 1)) << "a reported edge without a change at " << next;
        edges.push_back(next);
        from = next;
    }
    return edges;
}

// A level holds for good once it has held for two periods and the
// programme's own dead time after the counter's first period event: at
// 54.4 MHz (100 ticks) dead times longer than the pulses keep both outputs
// low for good, which the engine says at once; one short enough lets its
// output switch; and a level that holds until the counter wraps (a period
// written below the counter, which runs on to 0xFFFF first) ends there.
TEST_F(HrtimTest, HeldLevelsEndWhereTheyDoOrNever) {
    constexpr double kLongestDeadTicks = 511 << 9;
    struct Case {
        const char* what;
        uint32_t period, cmp1, dtr, dtf;
        uint32_t counter;    // when the period and compare are written
        double span_ticks;   // checked from the write on
        double first_edge;   // ticks after the write; 0: never, -1: soon
    };
    const Case cases[] = {
        {"54 MHz, both dead times above the pulses", 100, 50, 34, 34, 50, 2 * kLongestDeadTicks, 0},
        {"54 MHz, the longest dead times", 100, 50, 511, 511, 50, 2 * kLongestDeadTicks, 0},
        {"54 MHz, the falling dead time below the low pulse", 100, 50, 2, 1, 50, 3000, -1},
        {"54 MHz, short dead times", 100, 90, 1, 1, 50, 3000, -1},
        {"a period written below the counter", 1000, 500, 1, 1, 20000, 70000, 65536.0 - 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hrtim.reset();
        program(13600, c.dtr, c.dtf, true);
        const uint64_t t0 = start();
        clock.advance_to(clock.cycle_at_ps(t0 + static_cast<uint64_t>((2.0 * kPeriod + c.counter) * kTickPs)));
        const uint64_t written = clock.picoseconds();
        wr("HRTIM_TIMC.PERCR", c.period);
        wr("HRTIM_TIMC.CMP1CR", c.cmp1);
        const std::vector<uint64_t> edges =
            checked_edges(hrtim, written, written + static_cast<uint64_t>(c.span_ticks * kTickPs), 7, 200);
        if (c.first_edge == 0) {
            EXPECT_TRUE(edges.empty());
            EXPECT_EQ(hrtim.next_output_change(written), UINT64_MAX) << "never, said at once";
            continue;
        }
        ASSERT_FALSE(edges.empty());
        if (c.first_edge > 0) EXPECT_NEAR(static_cast<double>(edges[0] - written) / kTickPs, c.first_edge, 2.0);
        else EXPECT_LT(static_cast<double>(edges[0] - written) / kTickPs, 300.0);
    }
}

TEST_F(HrtimTest, CompareChangeKeepsThePhase) {
    program(2720, 0, 0, false);
    const uint64_t t0 = start();
    // At one and a half periods the counter is at 13600, past both the old compare value and the
    // new one. The rest of this period therefore stays low, and the next rise must still fall on
    // the period boundary.
    clock.advance_to(clock.cycle_at_ps(t0 + static_cast<uint64_t>(1.5 * kPeriod * kTickPs)));
    wr("HRTIM_TIMC.CMP1CR", 10000);
    EXPECT_FALSE(level(1, t0, 2.0 * kPeriod - 0.5));
    EXPECT_TRUE(level(1, t0, 2.0 * kPeriod + 0.5));
    EXPECT_EQ(high_ticks(1, t0, 2.0 * kPeriod), 10000u);
    EXPECT_EQ(hrtim.timer_c_state().cmp1_ticks, 10000u);
}

TEST_F(HrtimTest, CounterRunsOnlyWhileEnabled) {
    program(2720, 34, 34, true);
    // A running counter changes without any bus write, so its reads count as volatile only while
    // it is enabled.
    EXPECT_FALSE(hrtim.read_is_volatile(Hrtim::kTimerC + 0x10));
    start();
    EXPECT_TRUE(hrtim.timer_c_state().counter_running);
    EXPECT_TRUE(hrtim.read_is_volatile(Hrtim::kTimerC + 0x10));
    clock.step(100);  // 3200 ticks
    EXPECT_NEAR(rd("HRTIM_TIMC.CNTCR"), 3200.0, 1.0);
    // The total is now 950 cycles, or 30400 ticks, which reads back as 3200 after one wrap.
    clock.step(850);  // 30400 ticks: wrapped once
    EXPECT_NEAR(rd("HRTIM_TIMC.CNTCR"), 30400.0 - kPeriod, 1.0);

    wr("HRTIM_Master.MCR", rd("HRTIM_Master.MCR") & ~kTccen);
    const uint32_t held = rd("HRTIM_TIMC.CNTCR");
    clock.step(5000);
    EXPECT_EQ(rd("HRTIM_TIMC.CNTCR"), held);
    EXPECT_FALSE(hrtim.timer_c_state().counter_running);
    EXPECT_EQ(hrtim.timer_c_state().duty(), 0.0);
    // Held counter: the outputs stop switching.
    const uint64_t now = clock.picoseconds();
    const bool l1 = hrtim.output_level(1, now);
    // Steps of 1 us cover about 40 former periods, enough to catch an output that still toggles.
    for (int i = 1; i < 200; ++i) ASSERT_EQ(hrtim.output_level(1, now + i * 1'000'000ull), l1);
}

TEST_F(HrtimTest, StateChangeCallbackOnlyOnRealChanges) {
    program(2720, 34, 34, true);
    const int before = state_changes;
    wr("HRTIM_TIMC.PERCR", kPeriod);  // rewriting the same value
    wr("HRTIM_TIMC.DTCR", 34 | (34 << 16) | 0xC00);
    EXPECT_EQ(state_changes, before);
    start();
    EXPECT_EQ(state_changes, before + 2);  // counter enable, output enable
    wr("HRTIM_TIMC.CMP1CR", 3000);
    EXPECT_EQ(state_changes, before + 3);
    // The timer's clock is part of the programme, taken up at a write: one
    // that changes no register still takes up a clock that moved.
    uint32_t hz = kHz;
    hrtim.fhrtim_hz = [&hz] { return hz; };
    hz = kHz / 2;
    wr("HRTIM_TIMC.CMP1CR", 3000);
    EXPECT_EQ(state_changes, before + 4);
    EXPECT_EQ(hrtim.timer_c_state().tick_seconds, 2 * (1.0 / kHz / 32.0));
    wr("HRTIM_TIMC.CMP1CR", 3000);
    EXPECT_EQ(state_changes, before + 4);
}

TEST_F(HrtimTest, CompareAndPeriodFlags) {
    program(2720, 0, 0, false);
    start();
    clock.step(100);  // 3200 ticks: past CMP1 (2720), before the period
    EXPECT_EQ(rd("HRTIM_TIMC.TIMCISR") & 0x1Fu, 0x1u) << "CMP1 only";
    // 1100 cycles are 35200 ticks, past the period event at 27200 and the next compare at 29920.
    clock.step(1000);  // past the period
    const uint32_t isr = rd("HRTIM_TIMC.TIMCISR");
    EXPECT_TRUE(isr & (1u << 4)) << "REP";
    EXPECT_TRUE(isr & (1u << 9)) << "SETx1";
    EXPECT_TRUE(isr & (1u << 10)) << "RSTx1";
    wr("HRTIM_TIMC.TIMCICR", 0x1);
    EXPECT_FALSE(rd("HRTIM_TIMC.TIMCISR") & 0x1u);
    EXPECT_TRUE(rd("HRTIM_TIMC.TIMCISR") & (1u << 4));
}

TEST_F(HrtimTest, ResetStopsEverything) {
    program(2720, 34, 34, true);
    start();
    wr("HRTIM_Common.DLLCR", 0xB);
    // 5000 cycles exceed the 2380 needed for calibration, so DLLRDY is already set and the reset
    // has to clear it.
    clock.step(5000);
    hrtim.reset();
    EXPECT_EQ(rd("HRTIM_Master.MCR"), 0u);
    EXPECT_EQ(rd("HRTIM_TIMC.PERCR"), 0xFFDFu);
    EXPECT_EQ(rd("HRTIM_Common.OENR"), 0u);
    EXPECT_FALSE(rd("HRTIM_Common.ISR") & kDllRdy);
    EXPECT_EQ(hrtim.next_event(), kNever);
    const PwmChannelState st = hrtim.timer_c_state();
    EXPECT_FALSE(st.counter_running || st.out1_enabled || st.out2_enabled);
    EXPECT_FALSE(hrtim.output_level(1, clock.picoseconds()));
}

}  // namespace
