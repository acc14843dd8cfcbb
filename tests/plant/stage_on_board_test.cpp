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
#include <cstdio>
#include <string>

#include "models/adc.h"
#include "models/hrtim.h"
#include "support/firmware_board.h"
#include "trace/converter_probe.h"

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

// ---- the input switch's rise, seen by the firmware's start sample ----------

struct StartCase {
    const char* name;
    double rise_s, cin;
    bool trips_undervoltage;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

struct StartSample {
    double after_close_s = -1;  // when the firmware's first vin conversion ended
    double read_v = -1;         // the input voltage it read (pin volts over the divider ratio)
    int64_t fault = -1;         // what the start latched within 5 ms
};

// A closed-loop start from the firmware's defaults: the input voltage at
// its first conversion after the input switch closes, and the outcome.
StartSample start_sample(const StartCase& c) {
    PlantParams p;
    p.switch_rise_s = c.rise_s;
    p.cin = c.cin;
    vboard::BoardOptions options;
    options.plant = p;
    auto board = firmware_test::make_board(options);
    firmware_test::run_to_main(*board);
    board->write("g_dcdc_config.mode", 2);
    board->write("g_dcdc_config.connect_usbpd_input", 1);
    double closed_at = -1;
    board->on_pin_change([&](char port, unsigned pin, bool level, uint64_t) {
        if (port == 'C' && pin == 3 && level && closed_at < 0) closed_at = board->seconds();
    });
    StartSample out;
    if (board->run_to("DCDC_Start", 170'000'000).status != vboard::RunStatus::Reached) return out;
    for (int i = 0; i < 2000 && closed_at < 0; ++i)
        if (!board->run_seconds(10e-9)) return out;
    if (closed_at < 0) return out;
    const uint64_t before = board->adc1().conversions();
    for (int i = 0; i < 4000; ++i) {
        if (!board->run_seconds(10e-9)) return out;
        if (board->adc1().conversions() > before && board->adc1().last_channel() == vboard::AnalogFrontEnd::kVinChannel) {
            out.after_close_s = board->seconds() - closed_at;
            out.read_v = board->adc1().last_sample_volts() / vboard::AfeParams{}.voltage_ratio;
            break;
        }
    }
    if (!board->run_seconds(5e-3)) return out;
    out.fault = board->read("s_fault");
    return out;
}

class StartThroughTheInputSwitch : public testing::TestWithParam<StartCase> {};

// The firmware's first input reading after it closes the switch ends
// about 23 us later, while the half-bridge already switches at the start
// duty. Cin has charged by then through a switch turned on hard (1 us) up
// to some 50 uF, and through a 0.1 ms ramp; behind a slower load switch (a
// linear conductance ramp over 0.3 ms or more), or with 100 uF, the reading is below the
// 4.5 V undervoltage level and every start trips.
TEST_P(StartThroughTheInputSwitch, FirstInputReadingFollowsTheSwitchsRise) {
    const StartCase& c = GetParam();
    const StartSample s = start_sample(c);
    ASSERT_GE(s.after_close_s, 0) << "no vin conversion within 40 us of the closing";
    constexpr int64_t kUndervoltage = 1;
    std::printf("%-24s rise %8.2g s cin %5.3g F: vin read %6.3f V at %5.2f us after the closing, fault: %s\n",
                c.name, c.rise_s, c.cin, s.read_v, s.after_close_s * 1e6, vboard::converter_fault_text(s.fault).c_str());
    if (c.trips_undervoltage) {
        EXPECT_LT(s.read_v, 4.5);
        EXPECT_EQ(s.fault, kUndervoltage);
    } else {
        EXPECT_GT(s.read_v, 4.5);
        EXPECT_NE(s.fault, kUndervoltage);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rises, StartThroughTheInputSwitch,
    testing::Values(StartCase{"instant_10uF", 0, 10e-6, false}, StartCase{"rise_1us_10uF", 1e-6, 10e-6, false},
                    StartCase{"rise_1us_47uF", 1e-6, 47e-6, false}, StartCase{"rise_1us_100uF", 1e-6, 100e-6, true},
                    StartCase{"load_switch_100us_10uF", 100e-6, 10e-6, false},
                    StartCase{"load_switch_300us_10uF", 300e-6, 10e-6, true},
                    StartCase{"load_switch_1ms_10uF", 1e-3, 10e-6, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Each start reads less the slower the switch.
TEST(StartThroughTheInputSwitch, ReadingFallsAsTheRiseLengthens) {
    double previous = 1e9;
    for (const double rise : {0.0, 1e-6, 5e-6, 20e-6}) {
        const StartSample s = start_sample({"rise", rise, 47e-6, false});
        EXPECT_LT(s.read_v, previous) << "rise " << rise;
        previous = s.read_v;
    }
}

}  // namespace

// One switch pattern: whatever the compare writes (0, below the documented
// minimum, beyond the period, at any phase), the plant's high side conducts
// exactly while PB12 is high. The plant maps whole periods on the
// picosecond grid of one of them, so each period may differ by a picosecond
// or two from the pins' rounding of their own edges.
TEST(SwitchPatternThroughBoard, HighSideConductsExactlyWhilePb12IsHigh) {
    auto board = feed_forward_board(PlantParams{}, 3300);
    firmware_test::ExpectedReports below_minimum(*board, "compares below the documented minimum written on purpose",
                                                 {"below the documented minimum"});
    ASSERT_TRUE(board->run_until([&] { return board->read("s_state") == kStateRunning; }, 170'000'000));
    board->run_ms(2);
    vboard::Hrtim& hrtim = board->hrtim();
    const uint32_t cmp1 = board->bus().address_of("HRTIM1.HRTIM_TIMC.CMP1CR");
    // Pseudo-random writes between the firmware's control steps.
    const uint32_t values[] = {0, 1, 50, 95, 96, 1000, 13600, 17000, 24480, 27199, 27200, 30000};
    uint64_t seed = 12345;
    auto next = [&seed] { return (seed = seed * 6364136223846793005ull + 1442695040888963407ull) >> 33; };
    const uint64_t from = board->clock().picoseconds();
    const uint64_t plant_from = board->plant().high_side_ps();
    // PB12's high time, walked edge by edge up to now (the timer keeps a
    // short history of its programmes, so the walk keeps up with the writes).
    uint64_t pins_high = 0, walked = from;
    auto walk = [&] {
        const uint64_t now = board->clock().picoseconds();
        for (uint64_t t = walked; t < now;) {
            const uint64_t edge = std::min(hrtim.next_output_change(t), now);
            if (hrtim.output_level(1, t)) pins_high += edge - t;
            t = edge;
        }
        walked = now;
    };
    board->on_pwm_change(walk);  // before each change of programme, the firmware's too
    for (int i = 0; i < 120; ++i) {
        board->run_cycles(100 + next() % 3000);  // up to 18 us: any phase of the 5 us period
        board->bus().write(cmp1, values[next() % std::size(values)], 4);
    }
    board->run_cycles(20'000);
    walk();
    const uint64_t to = board->clock().picoseconds();
    const uint64_t plant_high = board->plant().high_side_ps() - plant_from;
    uint64_t periods = 0;
    periods = (to - from) / 5'000'000 + 1;
    EXPECT_GT(pins_high, 0u);
    EXPECT_NEAR(static_cast<double>(plant_high), static_cast<double>(pins_high), 2.0 * static_cast<double>(periods))
        << "over " << periods << " periods";
}
