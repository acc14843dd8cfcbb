/*
 * Checks the RCC model's clock tree: PLL lock and stop delays, the switch of the system clock, the
 * prescalers, enables and resets. Tests write registers through the bus and step the clock until a
 * flag follows. Selecting the PLL takes effect only once it is ready, and from then on the shared
 * clock itself runs at the new rate. The last tests inject faults that hold one readiness
 * condition back.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/bus.h"
#include "models/rcc.h"
#include "support/case_name.h"

namespace vboard {
namespace {

constexpr uint32_t kCr = 0x40021000, kCfgr = 0x40021008, kPllcfgr = 0x4002100C;
constexpr uint32_t kHsion = 1u << 8, kHsirdy = 1u << 10, kPllon = 1u << 24, kPllrdy = 1u << 25;
constexpr uint32_t kPlan = 0x01005532;  // HSI16 / 4 * 85 / 2, R output on
// At 16 MHz one cycle is 62.5 ns: 20 us lock = 320 cycles, 1 us stop = 16.
constexpr uint64_t kLockCycles = 320, kStopCycles = 16;

class RccTest : public ::testing::Test {
protected:
    RccTest() {
        rcc.report = [](const std::string&) {};
        bus.attach(rcc);
    }
    uint32_t cr() { return bus.read(kCr, 4); }
    uint32_t sws() { return (bus.read(kCfgr, 4) >> 2) & 3u; }
    // Writes the configuration before PLLON, so the PLL starts with its input and factors already
    // chosen. It does not wait for the lock.
    void pll_on() {
        bus.write(kPllcfgr, kPlan, 4);
        bus.write(kCr, cr() | kPllon, 4);
    }
    // Steps one cycle at a time until the mask reads set (or a limit passes).
    uint64_t cycles_until_set(uint32_t address, uint32_t mask, uint32_t value, uint64_t limit = 100'000) {
        // Returns the cycles spent waiting. On a timeout it returns the limit instead of failing,
        // so the caller has to check the result or the state afterwards.
        const uint64_t start = clock.cycles();
        while ((bus.read(address, 4) & mask) != value && clock.cycles() - start < limit) clock.step(1);
        return clock.cycles() - start;
    }

    Clock clock{16'000'000};
    Rcc rcc{clock};
    Bus bus;
};

TEST_F(RccTest, ResetStateIsHsi16Running) {
    EXPECT_EQ(cr(), kHsion | kHsirdy);
    EXPECT_EQ(bus.read(kCfgr, 4), 0x5u);
    EXPECT_EQ(bus.read(kPllcfgr, 4), 0x1000u);
    EXPECT_EQ(rcc.sysclk_hz(), 16'000'000u);
    EXPECT_EQ(rcc.next_event(), kNever);
}

TEST_F(RccTest, PllLocksTwentyMicrosecondsAfterPllon) {
    pll_on();
    EXPECT_EQ(rcc.next_event(), clock.cycles() + kLockCycles);
    // The flag must arrive on the very cycle that next_event() announced, not merely by then.
    EXPECT_EQ(cycles_until_set(kCr, kPllrdy, kPllrdy), kLockCycles);

    bus.write(kCr, cr() & ~kPllon, 4);
    EXPECT_TRUE(cr() & kPllrdy) << "PLLRDY lags PLLON";
    EXPECT_EQ(cycles_until_set(kCr, kPllrdy, 0), kStopCycles);
}

TEST_F(RccTest, PllWithoutAnInputNeverLocks) {
    for (uint32_t src : {0u, 1u, 3u}) {  // none, reserved, HSE (no crystal)
        // Stops the PLL first and waits well beyond the 16 stop cycles, so each source is written
        // while the PLL is off.
        bus.write(kCr, cr() & ~kPllon, 4);
        clock.step(1000);
        // Changes only the two source bits; with the HSI16 source in kPlan the same factors do
        // lock.
        bus.write(kPllcfgr, (kPlan & ~3u) | src, 4);
        bus.write(kCr, cr() | kPllon, 4);
        clock.step(1'000'000);
        EXPECT_FALSE(cr() & kPllrdy) << "PLLSRC " << src;
    }
}

TEST_F(RccTest, SwsFollowsSwOnlyOnceThePllIsReady) {
    bus.write(kPllcfgr, kPlan, 4);
    // SW can be written early: the request stays pending while SWS keeps reading 1, the HSI.
    bus.write(kCfgr, 3, 4);  // select the PLL while it is off
    clock.step(10'000);
    EXPECT_EQ(sws(), 1u);
    EXPECT_EQ(clock.hclk_hz(), 16'000'000u);

    bus.write(kCr, cr() | kPllon, 4);
    // No second write to SW is needed; the pending request completes by itself after the lock,
    // within kSwitchCycles.
    const uint64_t waited = cycles_until_set(kCfgr, 0xC, 0xC);
    EXPECT_GE(waited, kLockCycles);
    EXPECT_LE(waited, kLockCycles + Rcc::kSwitchCycles);
    EXPECT_EQ(rcc.sysclk_hz(), 170'000'000u);
    EXPECT_EQ(rcc.hclk_hz(), 170'000'000u);
    EXPECT_EQ(clock.hclk_hz(), 170'000'000u);
    EXPECT_EQ(rcc.pclk1_hz(), 170'000'000u);

    // While the PLL drives SYSCLK it cannot be switched off, nor retuned.
    bus.write(kCr, cr() & ~kPllon, 4);
    // This value asks for a multiplier of 84 instead of 85. Reading kPlan back shows the write was
    // ignored.
    bus.write(kPllcfgr, 0x01005432, 4);
    clock.step(10'000);
    EXPECT_TRUE(cr() & kPllrdy);
    EXPECT_EQ(bus.read(kPllcfgr, 4), kPlan);
}

TEST_F(RccTest, AhbPrescalerSetsTheBoardClockAtOnce) {
    pll_on();
    bus.write(kCfgr, 3, 4);
    cycles_until_set(kCfgr, 0xC, 0xC);
    // HPRE 8 divides by 2 and 15 divides by 512. 170 MHz / 512 is 332031.25 Hz, and the fraction
    // is dropped.
    const std::vector<std::pair<uint32_t, uint32_t>> cases = {
        {8, 85'000'000}, {15, 332'031}, {0, 170'000'000}};
    for (const auto& [hpre, hz] : cases) {
        // Keeps SW at 3, because the whole register is written and a 0 there would alter the clock
        // selection too.
        bus.write(kCfgr, 3 | (hpre << 4), 4);
        EXPECT_EQ(clock.hclk_hz(), hz) << "HPRE " << hpre;
    }
    bus.write(kCfgr, 3 | (4u << 8) | (5u << 11), 4);  // APB1 / 2, APB2 / 4
    EXPECT_EQ(rcc.pclk1_hz(), 85'000'000u);
    EXPECT_EQ(rcc.pclk2_hz(), 42'500'000u);
}

TEST_F(RccTest, SwitchBackToHsiFollowsAfterAFewCycles) {
    pll_on();
    bus.write(kCfgr, 3, 4);
    cycles_until_set(kCfgr, 0xC, 0xC);
    bus.write(kCfgr, 1, 4);
    // SWS still shows the PLL right after the write, so firmware has to poll for the change.
    EXPECT_EQ(sws(), 3u);
    EXPECT_LE(cycles_until_set(kCfgr, 0xC, 0x4), Rcc::kSwitchCycles);
    EXPECT_EQ(clock.hclk_hz(), 16'000'000u);
}

TEST_F(RccTest, ClockEnableQueriesAndResetCallback) {
    std::vector<std::pair<std::string, unsigned>> resets;
    // Captures the local vector by reference, so it must not be called after this test returns.
    rcc.on_peripheral_reset = [&](const char* bus_name, unsigned bit) { resets.emplace_back(bus_name, bit); };
    bus.write(0x4002104C, 0x7, 4);         // AHB2ENR: GPIOA..C
    bus.write(0x40021058, 1u << 18, 4);    // APB1ENR1: USART3
    bus.write(0x40021060, 1u << 26, 4);    // APB2ENR: HRTIM1
    EXPECT_TRUE(rcc.ahb2_enabled(2));
    EXPECT_FALSE(rcc.ahb2_enabled(3));
    EXPECT_TRUE(rcc.apb1_enabled(18));
    EXPECT_FALSE(rcc.apb1_enabled(10)) << "the write replaced the reset value";
    EXPECT_TRUE(rcc.apb2_enabled(26));

    bus.write(0x4002102C, 1u << 2, 4);     // AHB2RSTR: GPIOC
    bus.write(0x40021038, 1u << 18, 4);    // APB1RSTR1: USART3
    bus.write(0x4002102C, 0, 4);           // release: no callback
    // The callback fires when a reset bit is written as 1, in write order, with the bus name and
    // bit number.
    const std::vector<std::pair<std::string, unsigned>> expected = {{"AHB2", 2}, {"APB1", 18}};
    EXPECT_EQ(resets, expected);
}

// --- faults --------------------------------------------------------------

struct FaultCase {
    const char* fault;
    uint32_t address, mask, value;  // the condition that must never be seen
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.fault; }

class RccFault : public RccTest, public ::testing::WithParamInterface<FaultCase> {};

// One set of steps serves all the faults: the condition must be absent after a long wait with the
// fault on, then appear once it is switched off.
TEST_P(RccFault, ConditionIsNeverReached) {
    const auto& c = GetParam();
    ASSERT_TRUE(rcc.set_fault(c.fault, 1));
    bus.write(kCr, cr() | kHsion, 4);
    bus.write(kCr, cr() & ~kPllon, 4);
    // Starting the PLL would set PLLRDY rightly, and the flag could then not read 0 once this
    // fault is removed. With the PLL left off, only the fault keeps it set.
    if (std::string(c.fault) != "pllrdy_never_clears") {
        pll_on();
        bus.write(kCfgr, 3, 4);
    }
    clock.step(16'000'000);  // one second
    EXPECT_NE(bus.read(c.address, 4) & c.mask, c.value) << c.fault;
    EXPECT_TRUE(rcc.set_fault(c.fault, 0));
    // 16000 cycles are 1 ms at 16 MHz, ample for the 320-cycle lock and the switch that were held
    // back.
    clock.step(16'000);
    EXPECT_EQ(bus.read(c.address, 4) & c.mask, c.value) << c.fault << " switched off";
}

INSTANTIATE_TEST_SUITE_P(Faults, RccFault, ::testing::Values(
    FaultCase{"hsirdy_never_sets", kCr, kHsirdy, kHsirdy},
    FaultCase{"pllrdy_never_sets", kCr, kPllrdy, kPllrdy},
    FaultCase{"pllrdy_never_clears", kCr, kPllrdy, 0},
    FaultCase{"sws_never_follows", kCfgr, 0xC, 0xC}), test_support::CaseName{});

TEST_F(RccTest, PllrdyNeverSetsKeepsTheSystemOnHsi) {
    rcc.set_fault("pllrdy_never_sets", 1);
    pll_on();
    bus.write(kCfgr, 3, 4);
    // A request for a PLL that never becomes ready leaves the system running on HSI instead of
    // stopping it.
    clock.step(1'000'000);
    EXPECT_EQ(sws(), 1u);
    EXPECT_EQ(clock.hclk_hz(), 16'000'000u);
}

TEST_F(RccTest, UnknownFaultIsRejected) {
    EXPECT_FALSE(rcc.set_fault("no_such_fault", 1));
    EXPECT_EQ(rcc.fault_names().size(), 4u);
}

}  // namespace
}  // namespace vboard
