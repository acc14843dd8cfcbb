// The power stage as the firmware drives it, through the timer model and the
// board: a fixed feed-forward duty (closed loop with every gain 0), the dead
// times as the firmware programmes them, and the averaged output that comes
// out, held against the stage's steady-state equations worked out here from
// the firmware's own duty, period and dead-time settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "support/firmware_board.h"

namespace {

using firmware_test::feed_forward_board;
using vboard::Board;
using vboard::PlantParams;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kHrtimHz = 170e6;     // fHRTIM after the firmware's clock set-up
constexpr double kTickHz = 32 * kHrtimHz;  // Timer C's high-resolution tick
constexpr int64_t kStateRunning = 3;


// What the firmware programmed: reference duty and the two dead times over
// the period.
struct Programme {
    double duty, rising, falling;
};

Programme programme(Board& board) {
    const double period_s = static_cast<double>(board.read("s_period_ticks")) / kTickHz;
    Programme p;
    p.duty = static_cast<double>(board.read("s_duty_ticks")) / static_cast<double>(board.read("s_period_ticks"));
    p.rising = static_cast<double>(board.read("g_dcdc_config.pwm.deadtime_rising_ticks")) / kHrtimHz / period_s;
    p.falling = static_cast<double>(board.read("g_dcdc_config.pwm.deadtime_falling_ticks")) / kHrtimHz / period_s;
    return p;
}

// Steady state of the synchronous stage in continuous conduction: the high
// side conducts for D - rising, the low side for 1 - D - falling, and the
// low-side diode (-Vf) for both dead times.
//   vout (1 + G (h Rh + l Rl + DCR)) = h vin - (rising + falling) Vf
//   vin (1/Rsrc + 1/Rdiv) = Vs/Rsrc - h G vout
double continuous_vout(const PlantParams& p, const Programme& g) {
    const double h = g.duty - g.rising, l = 1 - g.duty - g.falling;
    const double G = 1 / p.load_r + 1 / p.divider_r;
    const double rsrc = p.source_r + p.switch_r;
    const double a = 1 + G * (h * p.rds_on_high + l * p.rds_on_low + p.dcr);
    const double diode = (g.rising + g.falling) * p.diode_vf;
    const double vin_g = 1 / rsrc + 1 / p.divider_r;
    // vout a = h (Vs/Rsrc - h G vout) / vin_g - diode
    return (h * p.source_v / rsrc / vin_g - diode) / (a + h * h * G / vin_g);
}

struct FeedForwardCase {
    const char* name;
    double load_r;
    uint32_t target_mv;
};
void PrintTo(const FeedForwardCase& c, std::ostream* os) { *os << c.name; }

class FeedForwardThroughBoard : public testing::TestWithParam<FeedForwardCase> {};

// Each FET loses its own dead time once: a double count of the rising dead
// time (in the timer's duty and again in the plant's split) shows here as an
// output some 0.2 V low.
TEST_P(FeedForwardThroughBoard, SteadyOutputMatchesTheStageEquations) {
    PlantParams p;
    p.load_r = GetParam().load_r;
    auto board = feed_forward_board(p, GetParam().target_mv);
    ASSERT_TRUE(board->run_seconds(0.06));
    ASSERT_EQ(board->read("s_state"), kStateRunning);
    const Programme g = programme(*board);
    ASSERT_GT(g.rising, 0.03) << "the firmware's default dead time is 200 ns of 5 us";
    const double expected = continuous_vout(p, g);
    // The equations give the period's mean; the plant has the ripple.
    double mean = 0;
    constexpr int kSamples = 200;
    for (int i = 0; i < kSamples; ++i) {
        ASSERT_TRUE(board->run_seconds(5e-6 / kSamples));
        mean += board->plant_state().vout / kSamples;
    }
    // The averaged stage in continuous conduction is exact up to the
    // ripple's second-order effects (a few microvolts here); 3 mV leaves
    // room for the feed-forward's last duty tick changing with vin.
    EXPECT_NEAR(mean, expected, 3e-3) << "duty " << g.duty;
}

INSTANTIATE_TEST_SUITE_P(Loads, FeedForwardThroughBoard,
                         testing::Values(FeedForwardCase{"D0_30_at_5_ohm", 5.0, 1500},
                                         FeedForwardCase{"D0_50_at_5_ohm", 5.0, 2500},
                                         FeedForwardCase{"D0_67_at_11_ohm", 11.0, 3300},
                                         FeedForwardCase{"D0_67_at_8_ohm", 8.25, 3300}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no load the average current sits at zero while both FETs keep
// switching: the ripple's peak runs through the low-side diode, its valley
// through the high-side one, and the dead times cancel (vout = D vin). A
// duty step down from there drives the current negative through zero and
// back; nothing holds it at zero on the way.
TEST(ZeroCurrentThroughBoard, NoLoadOutputFollowsDutyAcrossAStepThroughZeroCurrent) {
    PlantParams p;
    p.load_r = kInf;
    auto board = feed_forward_board(p, 3000);
    ASSERT_TRUE(board->run_seconds(0.04));
    ASSERT_EQ(board->read("s_state"), kStateRunning);
    {
        const auto s = board->plant_state();
        EXPECT_NEAR(s.vout, programme(*board).duty * s.vin, 0.01);
    }

    board->write("g_dcdc_config.limits.target_vout_mv", 1500);
    double lowest_il = 0;
    int stuck_at_zero = 0;  // samples 1 us apart with the current at exactly 0
    board->every(1e-6, [&] {
        const auto s = board->plant_state();
        lowest_il = std::min(lowest_il, s.il);
        if (s.il == 0) ++stuck_at_zero;
    });
    ASSERT_TRUE(board->run_seconds(0.04));
    const auto s = board->plant_state();
    EXPECT_LT(lowest_il, -0.2) << "the low side pulls the output down";
    EXPECT_LE(stuck_at_zero, 2);
    EXPECT_NEAR(s.vout, programme(*board).duty * s.vin, 0.01);
}

}  // namespace
