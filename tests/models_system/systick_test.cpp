/*
 * Checks the SysTick model's timing to the cycle by moving a simulated clock and reading the
 * registers over the bus. A test programs the timer with start(), moves the clock to just before
 * or onto a wrap, then looks at VAL, COUNTFLAG, the pending exception and next_event(). Reading
 * CTRL has a side effect on COUNTFLAG, so the order of the checks matters.
 */
#include <gtest/gtest.h>

#include "core/bus.h"
#include "models/systick.h"
#include "support/case_name.h"

namespace vboard {
namespace {

constexpr uint32_t kCtrl = 0xE000E010, kLoad = 0xE000E014, kVal = 0xE000E018;
constexpr uint32_t kCountflag = 1u << 16;

class SysTickTest : public ::testing::Test {
protected:
    SysTickTest() { bus.attach(systick); }

    // As the start-up of the tick does it: reload, clear, then enable.
    void start(uint32_t load, uint32_t ctrl) {
        bus.write(kLoad, load, 4);
        // Zeroes the count, so the first tick after the enable loads LOAD and does not carry on
        // from an old value.
        bus.write(kVal, 0, 4);
        bus.write(kCtrl, ctrl, 4);
    }
    // The read clears the flag, so a second call gives false until the next wrap.
    bool countflag() { return bus.read(kCtrl, 4) & kCountflag; }

    Clock clock{16'000'000};
    SysTick systick{clock};
    Bus bus;
};

struct PeriodCase {
    uint32_t ctrl;
    uint64_t cycles_per_tick;
};

void PrintTo(const PeriodCase& c, std::ostream* os) { *os << (c.cycles_per_tick == 1 ? "processor clock" : "hclk by 8"); }

class SysTickPeriod : public SysTickTest, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(SysTickPeriod, WrapsEveryLoadPlusOneTicksFromTheEnable) {
    const auto [ctrl, per_tick] = GetParam();
    // Starts away from cycle 0, and at a cycle that is no multiple of 8, so periods must be
    // counted from the enable: the first wrap is at 16100, or at 128100 with the divided clock.
    clock.step(100);
    start(15999, ctrl);
    const uint64_t period = 16000 * per_tick;

    for (uint64_t k = 1; k <= 3; ++k) {
        const uint64_t wrap = 100 + k * period;
        EXPECT_EQ(systick.next_event(), wrap);
        clock.advance_to(wrap - 1);
        EXPECT_FALSE(countflag()) << "wrap " << k << " came early";
        EXPECT_FALSE(systick.exception_pending());
        clock.advance_to(wrap);
        EXPECT_TRUE(systick.exception_pending());
        EXPECT_TRUE(countflag());
        EXPECT_FALSE(countflag()) << "COUNTFLAG clears when read";
        // Pending stays set until cleared; without this the next round's check before the wrap
        // would fail.
        systick.clear_pending();
    }
}

INSTANTIATE_TEST_SUITE_P(ClockSources, SysTickPeriod,
                         ::testing::Values(PeriodCase{7, 1},    // processor clock
                                           PeriodCase{3, 8}),   // HCLK / 8
                         test_support::CaseName{});

TEST_F(SysTickTest, ValCountsDownFromLoadAfterTheFirstTick) {
    start(99, 7);
    EXPECT_EQ(bus.read(kVal, 4), 0u);
    clock.step(1);
    // The load costs a tick, so LOAD 99 gives a period of 100: tick 1 shows 99, tick 50 shows 50,
    // tick 100 shows 0 and tick 101 shows 99 again.
    EXPECT_EQ(bus.read(kVal, 4), 99u) << "first tick loads LOAD";
    clock.step(49);
    EXPECT_EQ(bus.read(kVal, 4), 50u);
    clock.step(50);
    EXPECT_EQ(bus.read(kVal, 4), 0u);
    clock.step(1);
    EXPECT_EQ(bus.read(kVal, 4), 99u);
    EXPECT_TRUE(systick.read_is_volatile(0x8));
}

TEST_F(SysTickTest, ValWriteRestartsTheCountAndClearsCountflag) {
    start(999, 7);
    clock.advance_to(1000);  // first wrap: COUNTFLAG set
    clock.step(400);
    bus.write(kVal, 12345, 4);  // any value clears
    EXPECT_EQ(bus.read(kVal, 4), 0u);
    EXPECT_FALSE(countflag());
    // The restart at 1400 moves the wrap from 2000 to 2400.
    EXPECT_EQ(systick.next_event(), 1400u + 1000u);
}

TEST_F(SysTickTest, WithoutTickintOnlyCountflagSets) {
    start(9, 5);
    clock.advance_to(10);
    EXPECT_FALSE(systick.exception_pending());
    EXPECT_TRUE(countflag());
}

TEST_F(SysTickTest, DisablingFreezesTheCounter) {
    start(99, 7);
    clock.step(31);
    bus.write(kCtrl, 6, 4);
    clock.step(1000);
    // The first of the 31 ticks loads 99 and the other 30 count down to 69.
    EXPECT_EQ(bus.read(kVal, 4), 69u);
    EXPECT_EQ(systick.next_event(), kNever);
    EXPECT_FALSE(systick.exception_pending());
    // Resumes from the frozen value: wrap 69 ticks after re-enabling.
    bus.write(kCtrl, 7, 4);
    EXPECT_EQ(systick.next_event(), clock.cycles() + 69);
}

TEST_F(SysTickTest, NewLoadAppliesFromTheNextReload) {
    start(99, 7);
    clock.step(50);  // VAL = 50
    bus.write(kLoad, 9, 4);
    // The count under way keeps its end: 50 ticks remain at cycle 50. After the reload the period
    // is 9 + 1 ticks, hence 110.
    EXPECT_EQ(systick.next_event(), 100u);
    clock.advance_to(100);
    systick.sync();
    EXPECT_EQ(systick.next_event(), 110u);
}

TEST_F(SysTickTest, ZeroLoadNeverWraps) {
    start(0, 7);
    clock.step(1000);
    EXPECT_EQ(systick.next_event(), kNever);
    EXPECT_FALSE(countflag());
}

}  // namespace
}  // namespace vboard
