// The regulator: one control step worked through, its limits and trips,
// the power-down order, and the integrator's and the ceiling's edges.
#include <gtest/gtest.h>

#include <optional>

#include "firmware_dcdc/converter.h"

using namespace dcdc_test;

namespace {

// One regulator step from a known reading and integrator. The gains and the
// soft current limit are the record's defaults unless a row says otherwise.
struct StepCase {
    // The row's name, which PrintTo and the suite's name generator both use; gtest accepts only
    // letters, digits and underscores in it, and no duplicates within a suite.
    const char* name;
    // Raw ADC codes, not millivolts or milliamps; the k constants are named after the reading each
    // code converts to.
    uint16_t vin, iin, vout;
    int32_t integrator_before;
    int32_t integrator_after;
    // Expected compare value in HRTIM ticks, after the clamp to between 0 and the duty ceiling.
    uint32_t duty;
    // Defaulted members come last so that a row can leave them out. A row that changes the current
    // limit has to spell out the three gains before it.
    int32_t kp = 90, ki = 3, current_kp = 60;
    uint32_t current_limit_ma = 300;
};

// gtest finds this by argument-dependent lookup and prints the row's name in a failure; without it
// the struct would show as raw bytes.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class DcdcRegulatorStep : public ::testing::TestWithParam<StepCase> {};

// Starts the loop first and then overwrites gains, limit, codes and integrator, so that the one
// step under test works from the row's values and not from what the start left behind.
TEST_P(DcdcRegulatorStep, OneStep) {
    const StepCase& k = GetParam();
    Converter c;
    c.start_closed_loop();
    // A duty below 3 fHRTIM periods is a compare the device documents as too small.
    std::optional<firmware_test::ExpectedReports> below_minimum;
    // The compare counts 32 ticks to one fHRTIM period, so three periods are 96 ticks. The
    // expectation is built just for such rows, which leaves the same report unexpected in the
    // others. Being declared after the converter, it is also destroyed before the board it refers
    // to.
    if (k.duty < 96)
        below_minimum.emplace(*c.board, "a duty below the compare's documented minimum",
                              std::vector<std::string>{"below the documented minimum"});
    c.set("loop.kp_ticks_per_100mv", k.kp);
    c.set("loop.ki_ticks_per_100mv", k.ki);
    c.set("loop.current_limit_kp", k.current_kp);
    c.set("limits.current_limit_ma", k.current_limit_ma);
    c.set_codes(k.vin, k.iin, k.vout);
    c.board->write("s_integrator_ticks", k.integrator_before);
    c.step();
    EXPECT_EQ(c.state(), kRunning);
    // The step integrates before it sums: the first row's 99 shows up in the integrator and also
    // in that row's duty.
    EXPECT_EQ(c.integrator(), k.integrator_after);
    // The compare register and the firmware's own duty variable are checked separately, since
    // either could be updated without the other.
    EXPECT_EQ(c.cmp1(), k.duty);
    EXPECT_EQ(c.duty(), k.duty);
}

// With a 3300 mV target and a 27200-tick period, the first row gives feed-forward 3300 * 27200 /
// 5000 = 17952, proportional 3300 * 90 / 100 = 2970 and integral 3300 * 3 / 100 = 99, in all
// 21021. At 350 mA the foldback takes (350 - 300) * 60 = 3000 off 17997. Divisions truncate toward
// zero: an error of -4 mV gives -3.6, hence -3 and 17949.
INSTANTIATE_TEST_SUITE_P(
    Worked, DcdcRegulatorStep,
    ::testing::Values(StepCase{"first_step_after_start", kV5000, kI0, kV0, 0, 99, 21021},
                      StepCase{"near_the_set_point", kV5000, kI137, kV3294, 40, 40, 17997},
                      StepCase{"current_above_the_limit", kV5000, kI350, kV3294, 40, 40, 14997},
                      // The soft limit is strict: equal to it, no foldback.
                      StepCase{"current_at_the_soft_limit", kV5000, kI350, kV3294, 40, 40, 17997, 90, 3, 60, 350},
                      StepCase{"current_one_above_the_soft_limit", kV5000, kI350, kV3294, 40, 40, 17997 - 60, 90, 3,
                               60, 349},
                      StepCase{"ceiling_reached", kV4502, kI0, kV0, 3000, 3000, 24480},
                      StepCase{"floor_reached", kVFull, kI449, kV3797, -2990, -3000, 0},
                      StepCase{"one_mv_low", kV5000, kI0, kV3299, 0, 0, 17952},
                      StepCase{"four_mv_high", kV5000, kI0, kV3304, 0, 0, 17949}),
    [](const auto& info) { return std::string(info.param.name); });

// Gains at the ends of int32 for the rows below. A kp of 1'000'000 is enough to overflow: 3300 *
// 1'000'000 passes 2^31, yet the duty must be the 24480 ceiling (900 per mille of 27200) and not
// 0. A huge ki is held by the integrator's clamp instead, so the duty stops at 17952 + 3000 =
// 20952.
constexpr int32_t kMax = INT32_MAX, kMin = INT32_MIN;

// Gains large enough to overflow 32 bits: no wrap that flips the sign (a
// design decision, docs/design-decisions.md: the exact sum, clamped once).
INSTANTIATE_TEST_SUITE_P(
    HugeGains, DcdcRegulatorStep,
    ::testing::Values(
        // Error +3300 mV (output at 0).
        StepCase{"kp_max_positive_error", kV5000, kI0, kV0, 0, 99, 24480, kMax, 3, 60},
        StepCase{"kp_min_positive_error", kV5000, kI0, kV0, 0, 99, 0, kMin, 3, 60},
        StepCase{"kp_wraps_in_32_bits", kV5000, kI0, kV0, 0, 0, 24480, 1'000'000, 0, 60},
        StepCase{"ki_max", kV5000, kI0, kV0, 0, 3000, 20952, 0, kMax, 60},
        StepCase{"ki_min", kV5000, kI0, kV0, 0, -3000, 14952, 0, kMin, 60},
        StepCase{"ki_max_from_the_floor", kV5000, kI0, kV0, -3000, 3000, 20952, 0, kMax, 60},
        // Error -4 mV (output 3304).
        StepCase{"kp_max_negative_error", kV5000, kI0, kV3304, 0, 0, 0, kMax, 0, 60},
        StepCase{"kp_min_negative_error", kV5000, kI0, kV3304, 0, 0, 24480, kMin, 0, 60},
        StepCase{"ki_min_negative_error", kV5000, kI0, kV3304, 0, 3000, 20952, 0, kMin, 60},
        // Foldback, 50 mA over the soft limit (error +6 mV).
        StepCase{"foldback_max", kV5000, kI350, kV3294, 40, 40, 0, 90, 3, kMax},
        StepCase{"foldback_min", kV5000, kI350, kV3294, 40, 40, 24480, 90, 3, kMin},
        StepCase{"foldback_wraps_in_32_bits", kV5000, kI350, kV3294, 40, 40, 0, 90, 3, 50'000'000},
        // Large but representable: the plain results.
        StepCase{"kp_large_exact", kV5000, kI0, kV3294, 0, 0, 20952, 50'000, 0, 60},
        StepCase{"kp_negative_exact", kV5000, kI0, kV3294, 0, 0, 17947, -90, 0, 60},
        StepCase{"foldback_large_exact", kV5000, kI350, kV3294, 0, 0, 2952, 0, 0, 300},
        StepCase{"foldback_negative_exact", kV5000, kI350, kV3294, 0, 0, 20952, 0, 0, -60}),
    [](const auto& info) { return std::string(info.param.name); });

// Outside the running state a step still takes its three readings but must not act on them: no
// trip, no integration, no compare write.
TEST(DcdcRegulator, StepOutsideRunningOnlySamples) {
    Converter c;
    c.set("mode", kMonitor);
    c.service();
    c.board->write("s_integrator_ticks", 77);
    c.set_codes(kV0, kI449, kVFull);  // would trip every limit
    // Both counts are taken after the service call, so the differences below belong to the step
    // alone.
    const uint64_t adc_starts = c.writes("ADC1.CR");
    const uint64_t cmp1_writes = c.writes("HRTIM1.HRTIM_TIMC.CMP1CR");
    c.step();
    EXPECT_EQ(c.writes("ADC1.CR"), adc_starts + 3);  // three conversions started
    // Counting writes also catches a rewrite of the same value, which comparing the register's
    // content would miss.
    EXPECT_EQ(c.writes("HRTIM1.HRTIM_TIMC.CMP1CR"), cmp1_writes);
    EXPECT_EQ(c.state(), kReady);
    EXPECT_EQ(c.fault(), kNone);
    // An arbitrary non-zero value, so that a reset to 0 would show as well as an increment.
    EXPECT_EQ(c.integrator(), 77);
    EXPECT_EQ(c.duty(), 400u);
}

struct TripCase {
    const char* name;
    // Limits in mV and mA, compared with the converted readings of the codes below.
    uint32_t min_vin, max_vout, hard_ma;
    uint16_t vin, iin, vout;
    uint32_t fault;
};

void PrintTo(const TripCase& c, std::ostream* os) { *os << c.name; }

class DcdcProtection : public ::testing::TestWithParam<TripCase> {};

// The limits are set after the start, so the converter is already running when the row's limits
// first apply and the trip comes from the step under test.
TEST_P(DcdcProtection, LimitsOrderAndStrictness) {
    const TripCase& k = GetParam();
    Converter c;
    c.start_closed_loop();
    c.set("limits.min_vin_mv", k.min_vin);
    c.set("limits.max_vout_mv", k.max_vout);
    c.set("limits.hard_current_ma", k.hard_ma);
    c.set("limits.current_limit_ma", 1000);  // keep the foldback out of the way
    c.set_codes(k.vin, k.iin, k.vout);
    // A marker: a trip has to leave the step before the integrator is touched, so 1234 must
    // survive it.
    c.board->write("s_integrator_ticks", 1234);
    c.step();
    EXPECT_EQ(c.fault(), k.fault);
    if (k.fault == kNone) {
        EXPECT_EQ(c.state(), kRunning);
        EXPECT_TRUE(c.outputs_on());
        EXPECT_GT(c.duty(), 0u);
    } else {
        // Latched with the stage off; no duty computed, integrator untouched.
        EXPECT_EQ(c.state(), kFault);
        EXPECT_TRUE(c.outputs_off());
        EXPECT_FALSE(c.counter_on());
        EXPECT_EQ(c.cmp1(), 0u);
        EXPECT_EQ(c.duty(), 0u);
        EXPECT_EQ(c.integrator(), 1234);
    }
}

// Readings equal to their limits do not trip; one unit past any of them does. When several are
// violated at once the first check wins, in the order input voltage, output voltage, current, so
// the row breaking all three reports undervoltage.
INSTANTIATE_TEST_SUITE_P(
    Cases, DcdcProtection,
    ::testing::Values(
        TripCase{"all_equal_to_their_limits", 5000, 3294, 350, kV5000, kI350, kV3294, kNone},
        TripCase{"vin_one_below", 5001, 3294, 350, kV5000, kI350, kV3294, kUnderVoltage},
        TripCase{"vout_one_above", 5000, 3293, 350, kV5000, kI350, kV3294, kOverVoltage},
        TripCase{"current_one_above", 5000, 3294, 349, kV5000, kI350, kV3294, kOverCurrent},
        TripCase{"default_input_too_low", 4500, 3800, 450, kV4497, kI0, kV3294, kUnderVoltage},
        TripCase{"low_input_and_high_output", 4500, 3800, 450, kV4497, kI0, kVFull, kUnderVoltage},
        TripCase{"low_input_and_high_current", 4500, 3800, 300, kV4497, kI449, kV3294, kUnderVoltage},
        TripCase{"high_output_and_high_current", 4500, 3800, 300, kV5000, kI449, kVFull, kOverVoltage},
        TripCase{"all_three", 6000, 3000, 100, kV5000, kI449, kV3797, kUnderVoltage}),
    [](const auto& info) { return std::string(info.param.name); });

// One service call both starts the stage and trips it, as 4497 mV is below the 4500 mV minimum.
// The integrator staying at 0 shows that the trip came before integration: an error of 3300 mV
// would have added 99.
TEST(DcdcRegulator, TripDuringTheStartingServiceCall) {
    Converter c;
    c.set_codes(kV4497, kI0, kV0);
    c.set("mode", kClosedLoop);
    c.set("connect_usbpd_input", 1);
    std::vector<StageSnap> log = c.trace([&] { c.service(); });
    EXPECT_EQ(c.state(), kFault);
    EXPECT_EQ(c.fault(), kUnderVoltage);
    EXPECT_EQ(c.fault_text(), "vin undervoltage");
    EXPECT_EQ(c.integrator(), 0);
    // On only between the start and the trip.
    bool was_on = false;
    // The end state alone cannot tell a start followed by a trip from a start that never happened,
    // so the trace is searched for a moment with outputs and counter both on.
    for (const auto& s : log) was_on |= s.outputs_on && s.counter_on;
    EXPECT_TRUE(was_on);
    // Has to be an ASSERT: back() on an empty vector is undefined.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), (StageSnap{false, 0, false, false}));
}

// Outputs off, then duty 0, then the counter, then the input switch.
TEST(DcdcRegulator, PowerDownOrder) {
    struct Case {
        const char* name;
        // Only prepares the cause, before tracing begins; the service call that follows does the
        // powering down.
        std::function<void(Converter&)> stop;
        uint32_t state;
    };
    const Case cases[] = {
        {"stop", [](Converter& c) { c.set("mode", kMonitor); }, kStopped},
        {"trip", [](Converter& c) { c.set_codes(kV5000, kI0, kVFull); }, kFault},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh converter for each case, because a latched fault would carry over into the next.
        Converter c;
        c.set("connect_usbpd_input", 1);
        c.start_closed_loop();
        // Kept because the first expected snapshot must still hold this duty: the outputs go off
        // before the compare is cleared.
        const uint32_t duty = c.cmp1();
        ASSERT_GT(duty, 0u);
        // Were the switch open already, the last transition in the list below could not occur.
        ASSERT_TRUE(c.input_switch());
        k.stop(c);
        const std::vector<StageSnap> log = c.trace([&] { c.service(); });
        // Fields are outputs, duty, counter and input switch. Neighbouring entries differ in one
        // field, and the comparison is exact, so a merged, missing or additional transition fails.
        const std::vector<StageSnap> expected{
            {false, duty, true, true},
            {false, 0, true, true},
            {false, 0, false, true},
            {false, 0, false, false},
        };
        EXPECT_EQ(log, expected);
        EXPECT_EQ(c.state(), k.state);
    }
}

// Once tripped, neither a healthy reading, a mode change nor a direct start call may bring the
// stage back, while the period goes on following the configured frequency.
TEST(DcdcRegulator, FaultLatchesForGood) {
    Converter c;
    c.start_closed_loop();
    c.set_codes(kV5000, kI449, kV3294);
    c.set("limits.hard_current_ma", 400);
    c.service();
    ASSERT_EQ(c.fault(), kOverCurrent);
    EXPECT_EQ(c.fault_text(), "input overcurrent");
    c.set_codes(kV5000, kI0, kV3294);  // the cause has gone
    const uint32_t freqs[] = {100000, 150000, 0};
    // Indexed together with freqs: 32 * 170 MHz / f, rounded to nearest, so 150000 Hz gives
    // 36266.67 and hence 36267. A frequency of 0 gives 27200, the period of 200 kHz.
    const uint32_t periods[] = {54400, 36267, 27200};
    int i = 0;
    for (const uint32_t mode : {kClosedLoop, kPwmTestMode, kMonitor}) {
        SCOPED_TRACE(mode);
        c.set("mode", mode);
        c.set("pwm.frequency_hz", freqs[i]);
        // Several calls, so that a restart delayed by a call or two would also be caught.
        for (int n = 0; n < 3; ++n) c.service();
        EXPECT_EQ(c.state(), kFault);
        EXPECT_EQ(c.fault(), kOverCurrent);
        EXPECT_TRUE(c.outputs_off());
        EXPECT_FALSE(c.counter_on());
        EXPECT_EQ(c.cmp1(), 0u);
        EXPECT_EQ(c.timc("PERCR"), periods[i]);
        EXPECT_EQ(c.call("DCDC_GetPeriodTicks"), periods[i]);
        ++i;
    }
    // The start operations themselves refuse.
    c.call("DCDC_Start");
    c.call("DCDC_StartPwmTest");
    EXPECT_EQ(c.state(), kFault);
    EXPECT_TRUE(c.outputs_off());
}

// With ki 3 the increment is error * 3 / 100, truncated toward zero: 33 gives 0.99 and so 0, 34
// gives 1.02 and so 1. The negative rows mirror this; rounding down would turn -33 into -1.
TEST(DcdcRegulator, IntegratorIncrementThresholds) {
    struct Case {
        // The target is moved instead of the reading because one ADC code is about 4 mV, too
        // coarse to hit these thresholds.
        uint32_t target;  // against a 3294 mV reading
        int32_t after;
    };
    const Case cases[] = {{3294 + 33, 0}, {3294 + 34, 1}, {3294 - 33, 0}, {3294 - 34, -1},
                          {3294 + 66, 1}, {3294 + 67, 2}, {3294 - 67, -2}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        Converter c;
        c.start_closed_loop();
        c.set("limits.target_vout_mv", k.target);
        // From 0, the integrator after the step is the increment itself.
        c.board->write("s_integrator_ticks", 0);
        c.step();
        EXPECT_EQ(c.integrator(), k.after);
    }
}

// Feed-forward and proportional term are truncated separately before they are added. For 3296 mV,
// 3296 * 27200 / 5000 = 17930.24 gives 17930 and 2 * 90 / 100 = 1.8 gives 1.
TEST(DcdcRegulator, ProportionalThresholds) {
    struct Case {
        uint32_t target;  // against 3294 mV out, 5000 mV in, ki 0
        uint32_t duty;    // target * 27200 / 5000 + proportional term
    };
    const Case cases[] = {{3295, 17924}, {3296, 17930 + 1}, {3293, 17913}, {3292, 17908 - 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        Converter c;
        c.start_closed_loop();
        c.set("loop.ki_ticks_per_100mv", 0);
        c.set("limits.target_vout_mv", k.target);
        c.board->write("s_integrator_ticks", 0);
        c.step();
        EXPECT_EQ(c.integrator(), 0);
        EXPECT_EQ(c.cmp1(), k.duty);
    }
}

TEST(DcdcRegulator, IntegratorClamp) {
    struct Case {
        int32_t before;
        int32_t error;  // with ki 100 the increment equals the error
        int32_t after;
    };
    // Whatever passes 3000 either way is dropped and not remembered: 3000 + 500 stays at 3000.
    // Steps back inside the range take full effect, as in 2990 - 6 = 2984.
    const Case cases[] = {{2999, 2, 3000}, {3000, 1, 3000}, {3000, 500, 3000}, {-2999, -2, -3000},
                          {-3000, -1, -3000}, {2998, 2, 3000}, {-2990, 5, -2985}, {2990, -6, 2984}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.before) + " + " + std::to_string(k.error));
        Converter c;
        c.start_closed_loop();
        c.set("loop.ki_ticks_per_100mv", 100);
        c.set("limits.target_vout_mv", 3294 + k.error);
        c.board->write("s_integrator_ticks", k.before);
        c.step();
        EXPECT_EQ(c.integrator(), k.after);
    }
}

TEST(DcdcRegulator, SumAtOrAboveTheCeiling) {
    struct Case {
        uint32_t max_permille;  // ceiling: 27200 * permille / 1000
        int32_t integrator;     // sum: 17952 + 5 + integrator (3294 mV out, ki 0)
        uint32_t duty;
    };
    // At 734 per mille the ceiling is 19964.8, truncated to 19964. An integrator of 2007 makes the
    // sum exactly that, and 2008 goes one over and is cut back; 733 lowers the ceiling to 19937.
    const Case cases[] = {{1000, 2999, 20956}, {734, 2007, 19964}, {734, 2008, 19964}, {733, 2007, 19937}};
    // One converter serves all rows; that works because each row rewrites the ceiling and the
    // integrator, and ki 0 keeps the step from moving the latter.
    Converter c;
    c.start_closed_loop();
    c.set("loop.ki_ticks_per_100mv", 0);
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.max_permille) + " / " + std::to_string(k.integrator));
        c.set("pwm.max_duty_permille", k.max_permille);
        c.board->write("s_integrator_ticks", k.integrator);
        c.step();
        EXPECT_EQ(c.cmp1(), k.duty);
        EXPECT_EQ(c.duty(), k.duty);
    }
}

// Halving the frequency doubles the period to 54400, so feed-forward becomes 3300 * 54400 / 5000 =
// 35904 and the ceiling 900 per mille of it, 48960.
TEST(DcdcRegulator, FrequencyChangeWhileRunningScalesFeedForwardAndCeiling) {
    Converter c;
    c.start_closed_loop();
    c.set("pwm.frequency_hz", 100000);
    c.set_codes(kV5000, kI137, kV3294);
    c.board->write("s_integrator_ticks", 0);
    c.service();
    EXPECT_EQ(c.call("DCDC_GetPeriodTicks"), 54400u);
    EXPECT_EQ(c.cmp1(), 35909u);  // 35904 feed-forward + 5
    // The ceiling doubled too: 48960 caps a full-error step.
    c.set("loop.kp_ticks_per_100mv", 1000);
    // The raised kp is what makes the sum reach the ceiling: 35904 + 33000 is well over 48960,
    // while the default 90 would add just 2970 and stay below.
    c.set_codes(kV5000, kI0, kV0);
    c.service();
    EXPECT_EQ(c.cmp1(), 48960u);
}

}  // namespace
