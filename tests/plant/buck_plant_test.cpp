#include "plant/buck_plant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include "support/case_name.h"

namespace vboard {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

StageDrive synchronous(double duty, double dead_time_fraction = 0) {
    StageDrive d;
    d.switching = true;
    d.duty = duty;
    d.high_enabled = true;
    d.low_enabled = true;
    d.dead_rising_fraction = dead_time_fraction / 2;
    d.dead_falling_fraction = dead_time_fraction / 2;
    d.input_switch_closed = true;
    return d;
}

StageDrive off_with_switch_closed() {
    StageDrive d;
    d.input_switch_closed = true;
    return d;
}

// Runs for a span; calls observe(state) every sample_s.
template <typename Observe>
void run_sampled(BuckPlant& plant, double span_s, const StageDrive& drive, double sample_s, Observe observe) {
    const double end = plant.state().t + span_s;
    for (double t = plant.state().t + sample_s; t < end + sample_s / 2; t += sample_s) {
        plant.advance_to(std::min(t, end), drive);
        observe(plant.state());
    }
}

void run(BuckPlant& plant, double span_s, const StageDrive& drive) {
    plant.advance_to(plant.state().t + span_s, drive);
}

// ---- steady state of open-loop switching ---------------------------------

struct SteadyCase {
    double duty;
    double load_r;
};
void PrintTo(const SteadyCase& c, std::ostream* os) { *os << "duty " << c.duty << ", load " << c.load_r << " ohm"; }

class OpenLoopSteadyState : public testing::TestWithParam<SteadyCase> {};

// The textbook result of a synchronous buck without dead time:
// vout = D vin - iout (D Rds_high + (1 - D) Rds_low + DCR).
TEST_P(OpenLoopSteadyState, OutputIsDutyTimesInputLessConductionDrops) {
    PlantParams p;
    p.load_r = GetParam().load_r;
    BuckPlant plant(p);
    const double d = GetParam().duty;
    run(plant, 20e-3, synchronous(d));
    const PlantState s = plant.state();

    const double drops = s.iout * (d * p.rds_on_high + (1 - d) * p.rds_on_low + p.dcr);
    EXPECT_NEAR(s.vout, d * s.vin - drops, 1e-4);
    EXPECT_NEAR(s.il, s.iout, 1e-6) << "no net capacitor current in steady state";
    // Charge balance of Cin: what enters through the switch leaves through
    // the high side (and the vin divider).
    EXPECT_NEAR(s.iin, d * s.il + s.vin / p.divider_r, 1e-6);
    // The source sags by its series resistance.
    EXPECT_NEAR(s.vin, p.source_v - s.iin * (p.source_r + p.switch_r), 1e-6);
    EXPECT_LT(s.vin, p.source_v);
}

INSTANTIATE_TEST_SUITE_P(Duties, OpenLoopSteadyState,
                         testing::Values(SteadyCase{0.3, 11}, SteadyCase{0.5, 11}, SteadyCase{0.66, 11},
                                         SteadyCase{0.9, 11}, SteadyCase{0.66, 3.3}, SteadyCase{0.66, 1000}),
                         test_support::CaseName{});

TEST(OpenLoop, DeadTimeLowersOutputByDiodeConduction) {
    // During dead time the load current runs through the low-side body diode:
    // the switch node sits at -Vf instead of vin (high side's share) or 0.
    const double d = 0.66, dead = 0.08;
    BuckPlant with_dead(PlantParams{}), without(PlantParams{});
    run(with_dead, 20e-3, synchronous(d, dead));
    run(without, 20e-3, synchronous(d, 0));
    const PlantState a = with_dead.state(), b = without.state();
    const double expected_loss = dead * (b.vin / 2 + PlantParams{}.diode_vf);
    EXPECT_NEAR(b.vout - a.vout, expected_loss, 0.05 * expected_loss);
}

TEST(OpenLoop, PowerBalancesWithConductionAndDiodeLosses) {
    PlantParams p;
    const double d = 0.66, dead = 0.08;
    BuckPlant plant(p);
    run(plant, 20e-3, synchronous(d, dead));
    const PlantState s = plant.state();
    const double high = d - dead / 2, low = 1 - d - dead / 2;
    const double losses = s.il * s.il * (p.dcr + high * p.rds_on_high + low * p.rds_on_low) +
                          dead * p.diode_vf * s.il + s.vin * s.vin / p.divider_r;
    const double input_power = s.vin * s.iin;
    EXPECT_NEAR(input_power, s.vout * s.iout + losses, 1e-3 * input_power);
    const double efficiency = s.vout * s.iout / input_power;
    EXPECT_GT(efficiency, 0.8);
    EXPECT_LT(efficiency, 0.99);
}

// ---- nothing happens without a source ------------------------------------

TEST(NoSource, StageStaysDeadWithSwitchOpen) {
    for (const bool switching : {false, true}) {
        BuckPlant plant;
        StageDrive drive = synchronous(0.5, 0.08);
        drive.switching = switching;
        drive.input_switch_closed = false;
        run_sampled(plant, 5e-3, drive, 50e-6, [&](const PlantState& s) {
            ASSERT_EQ(s.vin, 0.0);
            ASSERT_EQ(s.il, 0.0);
            ASSERT_EQ(s.vout, 0.0);
            ASSERT_EQ(s.iin, 0.0);
        });
    }
}

TEST(NoSource, OpenSwitchCarriesNoCurrentAndCinDischargesIntoStage) {
    BuckPlant plant;
    run(plant, 20e-3, synchronous(0.66, 0.08));
    const double vin_before = plant.state().vin;
    StageDrive drive = synchronous(0.66, 0.08);
    drive.input_switch_closed = false;
    run(plant, 5e-3, drive);
    EXPECT_EQ(plant.state().iin, 0.0);
    // The synchronous stage keeps Cin and Cout tied together (Cin seen at the
    // output as Cin/D^2), so both run down through the load together.
    EXPECT_LT(plant.state().vin, 0.1 * vin_before);
    EXPECT_LT(plant.state().vout, 0.1 * 3.3);
}

// ---- diodes: discontinuous conduction when not switching ------------------

TEST(OutputsOff, InductorCurrentRunsDownToZeroAndStaysThere) {
    BuckPlant plant;
    run(plant, 20e-3, synchronous(0.66, 0.08));
    ASSERT_GT(plant.state().il, 0.2);

    double first_zero_t = -1;
    run_sampled(plant, 10e-3, off_with_switch_closed(), 1e-6, [&](const PlantState& s) {
        ASSERT_GE(s.il, 0.0) << "at t=" << s.t;
        if (s.il == 0 && first_zero_t < 0) first_zero_t = s.t;
        if (first_zero_t >= 0) {
            ASSERT_EQ(s.il, 0.0) << "current returned at t=" << s.t;
        }
    });
    ASSERT_GE(first_zero_t, 0);
    EXPECT_LT(first_zero_t - 20e-3, 10e-6) << "0.3 A into 4 V across 22 uH ends within a few microseconds";
    EXPECT_GT(plant.state().vout, 0.0) << "the output then decays through the load alone";
    EXPECT_LT(plant.state().vout, 1.0);
}

TEST(OutputsOff, ChargedOutputFeedsBackThroughHighSideDiode) {
    PlantParams p;
    p.load_r = kInf;
    p.divider_r = kInf;  // nothing but the stage moves charge
    BuckPlant plant(p);
    plant.set_state(0, 0, 3.3);
    StageDrive off;  // switch open, not switching
    double lowest_il = 0;
    run_sampled(plant, 2e-3, off, 1e-6, [&](const PlantState& s) {
        ASSERT_LE(s.il, 0.0) << "at t=" << s.t;
        lowest_il = std::min(lowest_il, s.il);
    });
    const PlantState s = plant.state();
    EXPECT_LT(lowest_il, -0.1);
    EXPECT_EQ(s.il, 0.0);
    // The inductor carries on after the voltages meet, so Cin rings up past
    // vout - Vf before the diode stops the current for good.
    EXPECT_GT(s.vin, s.vout - p.diode_vf);
    // Charge that left Cout arrived in Cin.
    EXPECT_NEAR(p.cin * s.vin, p.cout * (3.3 - s.vout), 1e-6 * p.cin * s.vin);
    // The diode and the resistances only ever take energy.
    EXPECT_LT(p.cin * s.vin * s.vin + p.cout * s.vout * s.vout, p.cout * 3.3 * 3.3);
}

TEST(Switching, SynchronousCurrentMayReverse) {
    PlantParams p;
    p.load_r = kInf;
    BuckPlant plant(p);
    run(plant, 20e-3, synchronous(0.66));
    double lowest_il = 0, lowest_iin = 0;
    run_sampled(plant, 1e-3, synchronous(0.3), 1e-6, [&](const PlantState& s) {
        lowest_il = std::min(lowest_il, s.il);
        lowest_iin = std::min(lowest_iin, s.iin);
    });
    EXPECT_LT(lowest_il, -0.5) << "the low side pulls the output down";
    EXPECT_LT(lowest_iin, 0.0) << "and energy returns to the source";
}

TEST(Switching, HighSideOnlyNeverReversesTheCurrent) {
    PlantParams p;
    p.load_r = 1000;
    BuckPlant plant(p);
    StageDrive drive = synchronous(0.5, 0.08);
    drive.low_enabled = false;
    bool conducted = false;
    run_sampled(plant, 20e-3, drive, 1e-6, [&](const PlantState& s) {
        ASSERT_GE(s.il, 0.0) << "at t=" << s.t;
        conducted |= s.il > 0;
    });
    EXPECT_TRUE(conducted);
    EXPECT_GT(plant.state().vout, 2.0);
    EXPECT_LT(plant.state().vout, plant.state().vin);
}

// ---- integrator ------------------------------------------------------------

struct StiffCase {
    const char* what;
    double cin, source_r, switch_r, step_s;
};
void PrintTo(const StiffCase& c, std::ostream* os) { *os << c.what; }

class StiffParameters : public testing::TestWithParam<StiffCase> {};

TEST_P(StiffParameters, StaysBoundedAndReachesTheSameSteadyState) {
    PlantParams p;
    p.cin = GetParam().cin;
    p.source_r = GetParam().source_r;
    p.switch_r = GetParam().switch_r;
    p.step_s = GetParam().step_s;
    BuckPlant plant(p);
    const double d = 0.66;
    run_sampled(plant, 30e-3, synchronous(d), std::max(p.step_s, 10e-6), [&](const PlantState& s) {
        ASSERT_TRUE(std::isfinite(s.vin) && std::isfinite(s.il) && std::isfinite(s.vout));
        ASSERT_GE(s.vin, -1e-9);
        // Above the source only by what the LC ringing returns through the
        // synchronous stage.
        ASSERT_LE(s.vin, 1.5 * p.source_v);
        ASSERT_LT(std::abs(s.il), 10.0);
        ASSERT_LT(s.vout, 2 * p.source_v);
    });
    const PlantState s = plant.state();
    const double drops = s.iout * (d * p.rds_on_high + (1 - d) * p.rds_on_low + p.dcr);
    EXPECT_NEAR(s.vout, d * s.vin - drops, 1e-4);
    EXPECT_NEAR(s.vin, p.source_v - s.iin * (p.source_r + p.switch_r), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, StiffParameters,
    testing::Values(StiffCase{"input RC of 1 us at a 1 us step", 10e-6, 0.05, 0.05, 1e-6},
                    StiffCase{"input RC of 2 ps", 1e-9, 1e-3, 1e-3, 1e-6},
                    StiffCase{"step of 40 us, longer than the LC quarter period", 10e-6, 0.08, 0.05, 40e-6}),
    test_support::CaseName{});

TEST(Integrator, ResultDoesNotDependOnHowTimeIsSliced) {
    // Linear pieces are solved exactly, so odd call intervals (partial steps)
    // must land where whole steps do.
    BuckPlant whole, sliced;
    const StageDrive drive = synchronous(0.66);
    run(whole, 3e-3, drive);
    for (double t = 0.37e-6; t < 3e-3; t += 0.37e-6) sliced.advance_to(t, drive);
    sliced.advance_to(3e-3, drive);
    EXPECT_DOUBLE_EQ(sliced.state().t, 3e-3);
    EXPECT_NEAR(sliced.state().vout, whole.state().vout, 1e-6);
    EXPECT_NEAR(sliced.state().il, whole.state().il, 1e-6);
    EXPECT_NEAR(sliced.state().vin, whole.state().vin, 1e-6);
}

TEST(Integrator, UnderdampedStartupOvershootsLikeAnLcFilter) {
    // A duty step into the discharged LC filter rings at 1/(2 pi sqrt(LC))
    // (about 3.4 kHz here); the first peak comes after half a period.
    PlantParams p;
    p.load_r = kInf;
    BuckPlant plant(p);
    plant.set_state(5.0, 0, 0);
    double peak = 0, peak_t = 0;
    run_sampled(plant, 400e-6, synchronous(0.5), 0.5e-6, [&](const PlantState& s) {
        if (s.vout > peak) { peak = s.vout; peak_t = s.t; }
    });
    const double half_period = M_PI * std::sqrt(p.l * p.cout);
    EXPECT_NEAR(peak_t, half_period, 0.05 * half_period);
    EXPECT_GT(peak, 1.6 * 2.5) << "lightly damped: the peak approaches twice the final value";
    EXPECT_LT(peak, 2.0 * 2.5);
}

// ---- events ----------------------------------------------------------------

TEST(Events, SourceDropLowersInputAndOutput) {
    const double d = 0.66;
    BuckPlant plant;
    run(plant, 20e-3, synchronous(d));
    const PlantState before = plant.state();
    plant.set_source_voltage(4.5);
    run(plant, 20e-3, synchronous(d));
    const PlantState after = plant.state();
    EXPECT_NEAR(before.vin - after.vin, 0.5, 0.02);
    EXPECT_NEAR(before.vout - after.vout, d * 0.5, 0.05 * d * 0.5);
}

TEST(Events, DisconnectedSourceDeliversNothing) {
    BuckPlant plant;
    run(plant, 20e-3, synchronous(0.66));
    plant.disconnect_source(true);
    run(plant, 5e-3, synchronous(0.66));
    EXPECT_EQ(plant.state().iin, 0.0);
    EXPECT_LT(plant.state().vin, 1.0);
    plant.disconnect_source(false);
    run(plant, 20e-3, synchronous(0.66));
    EXPECT_GT(plant.state().vout, 3.0);
}

TEST(Events, OutputShortRaisesInputCurrentAndCollapsesOutput) {
    BuckPlant plant;
    run(plant, 20e-3, synchronous(0.66));
    const PlantState before = plant.state();
    plant.short_output(true);
    run(plant, 2e-3, synchronous(0.66));
    const PlantState shorted = plant.state();
    EXPECT_GT(shorted.iin, 5 * before.iin);
    EXPECT_GT(shorted.iout, 10 * before.iout);
    EXPECT_LT(shorted.vout, 0.5);
    plant.short_output(false);
    run(plant, 20e-3, synchronous(0.66));
    EXPECT_NEAR(plant.state().vout, before.vout, 1e-4);
}

TEST(Events, LoadChangeMovesTheOperatingPoint) {
    BuckPlant plant;
    run(plant, 20e-3, synchronous(0.66));
    const double iout_11 = plant.state().iout;
    plant.set_load_ohms(5.5);
    run(plant, 20e-3, synchronous(0.66));
    EXPECT_NEAR(plant.state().iout, 2 * iout_11, 0.05 * iout_11);
    EXPECT_THROW(plant.set_load_ohms(0), std::invalid_argument);
}

TEST(Events, LoadSwitchesAddTheirLoadOnlyWhenFitted) {
    PlantParams fitted;
    fitted.load1_r = 33;
    for (const bool is_fitted : {false, true}) {
        BuckPlant plant(is_fitted ? fitted : PlantParams{});
        StageDrive drive = synchronous(0.66);
        run(plant, 20e-3, drive);
        const PlantState off = plant.state();
        drive.load1_on = true;
        run(plant, 20e-3, drive);
        const PlantState on = plant.state();
        if (is_fitted) {
            EXPECT_NEAR(on.iout - off.iout, on.vout / 33, 0.01);
        } else {
            EXPECT_DOUBLE_EQ(on.iout, off.iout);
        }
    }
}

}  // namespace
}  // namespace vboard

namespace vboard {
namespace {

// ---- the switched stage against the averaged one ---------------------------

StageDrive switching_at_200khz(double duty) {
    StageDrive d = synchronous(duty, 0.08);
    d.period_s = 5e-6;
    return d;
}

// Mean of the switched plant's state over one period, sampled 500 times.
PlantState period_mean(BuckPlant& plant, const StageDrive& drive) {
    PlantState sum{};
    const double from = plant.state().t;
    constexpr int kSamples = 500;
    for (int i = 1; i <= kSamples; ++i) {
        plant.advance_to(from + 5e-6 * i / kSamples, drive);
        const PlantState s = plant.state();
        sum.vin += s.vin / kSamples;
        sum.il += s.il / kSamples;
        sum.vout += s.vout / kSamples;
    }
    return sum;
}

// In continuous conduction the averaged stage is the switched one's period
// mean up to the ripple's second-order terms; through a load step they
// part by no more than the averaged stage's lag within a period.
TEST(SwitchedAgainstAveraged, PeriodMeansAgreeInSteadyStateAndThroughALoadStep) {
    PlantParams switched_p, averaged_p;
    switched_p.ripple = 1;
    averaged_p.ripple = 0;
    BuckPlant switched(switched_p), averaged(averaged_p);
    const StageDrive drive = switching_at_200khz(0.66);
    switched.advance_to(20e-3, drive);
    averaged.advance_to(20e-3, drive);
    EXPECT_TRUE(switched.switched());
    EXPECT_FALSE(averaged.switched());
    const PlantState m = period_mean(switched, drive);
    averaged.advance_to(20e-3 + 2.5e-6, drive);  // the mean's middle
    EXPECT_NEAR(m.vout, averaged.state().vout, 2e-3);
    EXPECT_NEAR(m.il, averaged.state().il, 2e-3);
    EXPECT_NEAR(m.vin, averaged.state().vin, 2e-3);

    switched.set_load_ohms(5.5);
    averaged.set_load_ohms(5.5);
    double worst = 0;
    for (int k = 0; k < 200; ++k) {
        const PlantState sm = period_mean(switched, drive);
        averaged.advance_to(switched.state().t - 2.5e-6, drive);
        worst = std::max(worst, std::abs(sm.vout - averaged.state().vout));
        averaged.advance_to(switched.state().t, drive);
    }
    EXPECT_LT(worst, 10e-3);
}

// At the light-load boundary, where the current rests at zero for part of
// a dead interval, the averaged stage's output is the switched stage's
// period mean within 2 mV, and its current is flat (held over whole steps,
// the diodes' shares made it chatter by some 5 mA). From near the
// operating point, 5 ms to settle (ten of the filter's decay times).
TEST(SwitchedAgainstAveraged, AgreeAcrossTheLightLoadBoundary) {
    struct Boundary {
        double ohms, duty;
    };
    for (const Boundary b : {Boundary{10, 0.22}, Boundary{11, 0.22}, Boundary{13, 0.215}, Boundary{15, 0.21},
                             Boundary{22, 0.66}, Boundary{26, 0.66}}) {
        SCOPED_TRACE(b.ohms);
        PlantParams switched_p, averaged_p;
        switched_p.load_r = averaged_p.load_r = b.ohms;
        averaged_p.ripple = 0;
        BuckPlant switched(switched_p), averaged(averaged_p);
        const double vo = 5 * b.duty - 0.2;
        switched.set_state(5, vo / b.ohms, vo);
        averaged.set_state(5, vo / b.ohms, vo);
        const StageDrive drive = switching_at_200khz(b.duty);
        switched.advance_to(5e-3, drive);
        averaged.advance_to(5e-3, drive);
        const PlantState m = period_mean(switched, drive);
        double low = 1e9, high = -1e9, mean_vout = 0;
        for (int i = 1; i <= 100; ++i) {
            averaged.advance_to(5e-3 + 5e-6 * i / 100, drive);
            low = std::min(low, averaged.state().il);
            high = std::max(high, averaged.state().il);
            mean_vout += averaged.state().vout / 100;
        }
        EXPECT_NEAR(mean_vout, m.vout, 2e-3);
        EXPECT_LT(high - low, 0.1e-3) << "the averaged current is flat";
    }
}

// The ripple itself: the inductor current swings by (vin - vout) t_on / L
// within each period, and its mean is the load current.
TEST(SwitchedStage, InductorRippleMatchesTheVoltSecondsOfThePeriod) {
    BuckPlant plant;
    const StageDrive drive = switching_at_200khz(0.66);
    plant.advance_to(20e-3, drive);
    double low = 1e9, high = -1e9;
    const double from = plant.state().t;
    for (int i = 1; i <= 1000; ++i) {
        plant.advance_to(from + 5e-6 * i / 1000, drive);
        low = std::min(low, plant.state().il);
        high = std::max(high, plant.state().il);
    }
    const PlantState s = plant.state();
    const double t_on = (0.66 - 0.04) * 5e-6;
    const double expected = (s.vin - s.vout) * t_on / PlantParams{}.l;
    EXPECT_NEAR(high - low, expected, 0.05 * expected);
}

}  // namespace
}  // namespace vboard

namespace vboard {
namespace {

// Whole periods go by one map each, a sliced run piece by piece: both land
// on the same state.
TEST(SwitchedStage, ResultDoesNotDependOnHowTimeIsSliced) {
    for (const double load : {11.0, 1000.0}) {
        SCOPED_TRACE(load);
        PlantParams p;
        p.load_r = load;
        BuckPlant whole(p), sliced(p);
        StageDrive drive = switching_at_200khz(0.66);
        whole.advance_to(3e-3, drive);
        for (double t = 0.37e-6; t < 3e-3; t += 0.37e-6) sliced.advance_to(t, drive);
        sliced.advance_to(3e-3, drive);
        EXPECT_NEAR(sliced.state().vout, whole.state().vout, 1e-9);
        EXPECT_NEAR(sliced.state().il, whole.state().il, 1e-9);
        EXPECT_NEAR(sliced.state().vin, whole.state().vin, 1e-9);
    }
}

// ---- the surroundings: the input switch's rise, the source's limit ---------

namespace surroundings {

// Cin charged through the source and a switch whose conductance ramps
// linearly to 1 / switch_r over rise_s from the closing on, by RK4 in 1 ns
// steps: the smooth ramp the plant approximates with its steps.
class SmoothRamp {
public:
    explicit SmoothRamp(const PlantParams& p) : p_(p) {}
    // vin at `since_s` after the closing (calls in increasing time).
    double vin(double since_s) {
        constexpr double h = 1e-9;
        for (; t_ < since_s - h / 2; t_ += h) {
            const double k1 = dvdt(t_, v_), k2 = dvdt(t_ + h / 2, v_ + h / 2 * k1),
                         k3 = dvdt(t_ + h / 2, v_ + h / 2 * k2), k4 = dvdt(t_ + h, v_ + h * k3);
            v_ += h / 6 * (k1 + 2 * k2 + 2 * k3 + k4);
        }
        return v_;
    }

private:
    double dvdt(double t, double v) const {
        const double f = p_.switch_rise_s > 0 ? std::min(1.0, t / p_.switch_rise_s) : 1.0;
        const double g = f > 0 ? 1 / (p_.source_r + p_.switch_r / f) : 0;
        return (g * (p_.source_v - v) - v / p_.divider_r) / p_.cin;
    }
    PlantParams p_;
    double t_ = 0, v_ = 0;
};

struct RiseCase {
    const char* name;
    double rise_s;
    double ripple;  // the switched stage or the averaged one
};
void PrintTo(const RiseCase& c, std::ostream* os) { *os << c.name; }

class InputSwitchRise : public testing::TestWithParam<RiseCase> {};

// The switch closes at 3 us (nothing moves before); through the ramp and
// after it vin follows the smooth ramp to within what the steps leave.
TEST_P(InputSwitchRise, CinChargesAsThroughASmoothConductanceRamp) {
    PlantParams p;
    p.switch_rise_s = GetParam().rise_s;
    p.ripple = GetParam().ripple;
    BuckPlant plant(p);
    run(plant, 3e-6, StageDrive{});
    EXPECT_EQ(plant.state().vin, 0.0);
    double worst = 0, worst_at = 0;
    SmoothRamp smooth(p);
    const double close = 3e-6;
    // Sampled densely where Cin charges, then up to the ramp's end.
    for (double since = 50e-9; since < std::max(p.switch_rise_s, 10e-6) * 1.01; since *= 1.1) {
        plant.advance_to(close + since, off_with_switch_closed());
        const double d = std::abs(plant.state().vin - smooth.vin(since));
        if (d > worst) worst = d, worst_at = since;
    }
    // The exponent of the charge held to 0.1 % within a step: 0.1 % of Vs.
    EXPECT_LE(worst, 0.001 * p.source_v) << "at " << worst_at * 1e6 << " us after the closing";
}

INSTANTIATE_TEST_SUITE_P(Rises, InputSwitchRise,
                         testing::Values(RiseCase{"instant_switched", 0, 1}, RiseCase{"rise_1us_switched", 1e-6, 1},
                                         RiseCase{"rise_20us_switched", 20e-6, 1},
                                         RiseCase{"rise_20us_averaged", 20e-6, 0},
                                         RiseCase{"rise_500us_switched", 500e-6, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A ramp already under way ends where it would have: an opening in the
// ramp starts it again from open at the next closing.
TEST(InputSwitchRise, ReopeningRestartsTheRamp) {
    PlantParams p;
    p.switch_rise_s = 20e-6;
    BuckPlant plant(p);
    run(plant, 5e-6, off_with_switch_closed());
    run(plant, 5e-6, StageDrive{});  // opened mid-ramp; Cin holds its charge
    const double held = plant.state().vin;
    EXPECT_GT(held, 0.1);
    EXPECT_EQ(plant.state().iin, 0.0);
    // Closed again: the first step's conductance (at most 1/32 of the
    // switch's), not the one reached before.
    plant.advance_to(plant.state().t + 1e-9, off_with_switch_closed());
    const double full = (p.source_v - held) / (p.source_r + p.switch_r);
    EXPECT_GT(plant.state().iin, 0.0);
    EXPECT_LT(plant.state().iin, full / 20);
}

struct LimitCase {
    const char* name;
    double ripple;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class SourceCurrentLimit : public testing::TestWithParam<LimitCase> {};

// Cin charged from a source limited to 0.5 A: a ramp at the limit up to the
// knee (Vs - I R), the RC charge after it. Sampled every 5 ns around the
// knee: the plant leaves the limit no later than 10 ns after vin reaches
// the knee, and never delivers more than the limit.
TEST_P(SourceCurrentLimit, ChargesAtTheLimitUpToTheKneeThenThroughTheResistances) {
    PlantParams p;
    p.switch_rise_s = 0;
    p.source_i_limit = 0.5;
    p.ripple = GetParam().ripple;
    BuckPlant plant(p);
    const double limit = p.source_i_limit, r = p.source_r + p.switch_r, rc = p.divider_r * p.cin;
    const double knee = p.source_v - limit * r;
    // At the limit: vin = I Rdiv (1 - exp(-t / (Rdiv Cin))), just under I t / Cin.
    const double knee_s = -rc * std::log(1 - knee / (limit * p.divider_r));
    run(plant, 50e-6, off_with_switch_closed());
    EXPECT_NEAR(plant.state().vin, limit * p.divider_r * (1 - std::exp(-50e-6 / rc)), 1e-6);
    EXPECT_DOUBLE_EQ(plant.state().iin, limit);
    double left_limit_s = 0;
    run_sampled(plant, knee_s + 1e-6 - plant.state().t, off_with_switch_closed(), 5e-9, [&](const PlantState& s) {
        EXPECT_LE(s.iin, limit * (1 + 1e-12)) << "at " << s.t;
        if (left_limit_s == 0 && s.iin < limit) left_limit_s = s.t;
    });
    ASSERT_GT(left_limit_s, 0) << "the source left its limit";
    EXPECT_GE(left_limit_s, knee_s - 5e-9);
    EXPECT_LE(left_limit_s, knee_s + 15e-9) << "late by " << (left_limit_s - knee_s) * 1e9 << " ns";
    // After the knee: the RC charge towards the divider's share of Vs.
    const double g = 1 / r + 1 / p.divider_r;
    const double final_v = p.source_v / r / g;
    const double tau = p.cin / g;
    const double t = plant.state().t;
    run(plant, 3e-6, off_with_switch_closed());
    EXPECT_NEAR(plant.state().vin, final_v + (knee - final_v) * std::exp(-(t + 3e-6 - knee_s) / tau), 2e-4);
}

INSTANTIATE_TEST_SUITE_P(Stages, SourceCurrentLimit,
                         testing::Values(LimitCase{"switched", 1}, LimitCase{"averaged", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stage that draws more than the source's limit pulls vin down to where
// the firmware would trip; without a limit the same stage holds it up.
TEST(SourceCurrentLimit, AStageDrawingMoreThanTheLimitCollapsesTheInput) {
    PlantParams p;
    p.load_r = 2;  // ~1.6 A out at D 0.66, ~1 A in
    StageDrive d = synchronous(0.66, 0.08);
    d.period_s = 5e-6;
    BuckPlant unlimited(p);
    p.source_i_limit = 0.5;
    BuckPlant limited(p);
    double most = 0;
    run(unlimited, 2e-3, d);
    run_sampled(limited, 2e-3, d, 1e-6, [&](const PlantState& s) { most = std::max(most, s.iin); });
    EXPECT_GT(unlimited.state().vin, 4.5);
    EXPECT_LT(limited.state().vin, 3.0);
    EXPECT_LE(most, 0.5 * (1 + 1e-12));
}

// ---- the cable's inductance ---------------------------------------------------

class CableInductance : public testing::TestWithParam<LimitCase> {};

// Closing the switch (at once) on an idle stage behind 1 uH: Cin charges as
// a series RLC circuit, ringing up to ~7.6 V and back, and the source's
// current is the cable's: vin = Vs (1 - e^-at (cos wt + a/w sin wt)),
// is = Vs / (L w) e^-at sin wt, a = R / 2L, w^2 = 1 / LC - a^2.
TEST_P(CableInductance, CinRingsWithTheCableAsASeriesRlcCircuit) {
    PlantParams p;
    p.switch_rise_s = 0;
    p.source_l = 1e-6;
    p.divider_r = kInf;
    p.ripple = GetParam().ripple;
    BuckPlant plant(p);
    const double r = p.source_r + p.switch_r, a = r / (2 * p.source_l);
    const double w = std::sqrt(1 / (p.source_l * p.cin) - a * a);
    double peak = 0, worst_v = 0, worst_i = 0;
    run_sampled(plant, 60e-6, off_with_switch_closed(), 0.1e-6, [&](const PlantState& s) {
        const double v = p.source_v * (1 - std::exp(-a * s.t) * (std::cos(w * s.t) + a / w * std::sin(w * s.t)));
        const double i = p.source_v / (p.source_l * w) * std::exp(-a * s.t) * std::sin(w * s.t);
        worst_v = std::max(worst_v, std::abs(s.vin - v));
        worst_i = std::max(worst_i, std::abs(s.iin - i));
        peak = std::max(peak, s.vin);
    });
    EXPECT_GT(peak, 7.4) << "it rings";
    // The switched stage is exact on its picosecond grid; the averaged one
    // ends a call within half a sub-step of step_s / 1024 (vin moves by up
    // to 12 A / Cin, the current by Vs / L).
    const double late = p.ripple != 0 ? 1e-12 : p.step_s / 2048;
    EXPECT_LT(worst_v, 1e-6 + late * 12 / p.cin);
    EXPECT_LT(worst_i, 1e-6 + late * p.source_v / p.source_l);
    // Opened, the switch stops the cable's current at once; Cin holds.
    const double held = plant.state().vin;
    run(plant, 5e-6, StageDrive{});
    EXPECT_EQ(plant.state().iin, 0.0);
    EXPECT_DOUBLE_EQ(plant.state().vin, held);
}

// The cable's current rises into a 2 A limit, is held there while vin ramps
// up to the knee (Vs - I R), and leaves it there within 10 ns (vin within
// the limit's 10 ns of charge of the knee). It enters the limit as exactly:
// the current overshoots it by at most what the stage's resolution adds at
// Vs / L.
TEST_P(CableInductance, TheLimitHoldsTheCablesCurrentUpToTheKnee) {
    PlantParams p;
    p.switch_rise_s = 0;
    p.source_l = 1e-6;
    p.source_i_limit = 2;
    p.ripple = GetParam().ripple;
    BuckPlant plant(p);
    const double limit = p.source_i_limit, knee = p.source_v - limit * (p.source_r + p.switch_r);
    double reached_s = 0, left_s = 0, vin_at_leaving = 0, most = 0;
    run_sampled(plant, 40e-6, off_with_switch_closed(), 5e-9, [&](const PlantState& s) {
        most = std::max(most, s.iin);
        if (reached_s == 0 && s.iin == limit) reached_s = s.t;
        if (reached_s > 0 && left_s == 0 && s.iin < limit) left_s = s.t, vin_at_leaving = s.vin;
    });
    // The switched stage finds the knee to the picosecond, the averaged one
    // to its sub-step (step_s / 1024).
    EXPECT_LE(most, limit + (p.ripple != 0 ? 1e-12 : p.step_s / 1024) * p.source_v / p.source_l);
    // In about L I / Vs: 0.4 us.
    EXPECT_GT(reached_s, 0.3e-6);
    EXPECT_LT(reached_s, 0.6e-6);
    ASSERT_GT(left_s, 0) << "the source left its limit";
    EXPECT_NEAR(vin_at_leaving, knee, limit / p.cin * 15e-9);
}

INSTANTIATE_TEST_SUITE_P(Stages, CableInductance, testing::Values(LimitCase{"switched", 1}, LimitCase{"averaged", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Out of reach, a limit changes nothing: the averaged stage, which now
// watches the knee step by step instead of splitting its steps towards it,
// goes through exactly the states it goes through without a limit.
TEST(SourceCurrentLimit, OutOfReachTheAveragedStageStepsAsWithoutOne) {
    PlantParams p;
    p.ripple = 0;
    StageDrive d = synchronous(0.66, 0.08);
    BuckPlant unlimited(p);
    p.source_i_limit = 3;
    BuckPlant limited(p);
    // Charged: a cold start's inrush would reach the limit.
    unlimited.set_state(5.0, 0.3, 3.3);
    limited.set_state(5.0, 0.3, 3.3);
    double most = 0;
    for (double t = 7.3e-6; t < 2e-3; t += 7.3e-6) {
        unlimited.advance_to(t, d);
        limited.advance_to(t, d);
        const PlantState a = unlimited.state(), b = limited.state();
        ASSERT_EQ(a.vin, b.vin) << "at " << t;
        ASSERT_EQ(a.il, b.il) << "at " << t;
        ASSERT_EQ(a.vout, b.vout) << "at " << t;
        most = std::max(most, b.iin);
    }
    EXPECT_GT(most, 0.1) << "the stage draws from the source";
    EXPECT_LT(most, 3.0);
}

}  // namespace surroundings

}  // namespace
}  // namespace vboard

namespace vboard {
namespace {

// ---- many periods in one jump ------------------------------------------------

struct JumpCase {
    const char* name;
    double load_before, load_after;  // ohms; the step comes halfway
    bool precharged;                 // start from the operating point (else cold)
    double source_l = 0;             // the cable's inductance: the source's current a state
    double source_i_limit = kInf;
    bool limit_reached = false;      // with a limit: whether the run reaches it
};
void PrintTo(const JumpCase& c, std::ostream* os) { *os << c.name; }

class PeriodJumps : public testing::TestWithParam<JumpCase> {};

// A run that jumps over whole periods and its twin that checks every period
// on its own go through the same states to rounding, start-up and load steps
// included, and from either side of the light-load boundary, where the diode
// in the valley's dead interval changes. Samples every 23.7 us leave runs of
// four whole periods between calls, as the board's calls do.
TEST_P(PeriodJumps, EqualPeriodByPeriodToRounding) {
    const JumpCase& c = GetParam();
    PlantParams p;
    p.load_r = c.load_before;
    p.source_l = c.source_l;
    p.source_i_limit = c.source_i_limit;
    BuckPlant jumping(p), stepping(p);
    stepping.set_period_jumps(false);
    const StageDrive drive = switching_at_200khz(0.66);
    if (c.precharged) {
        jumping.set_state(5.0, 0.3, 3.3);
        stepping.set_state(5.0, 0.3, 3.3);
    }
    constexpr double kSample = 23.7e-6, kSpan = 6e-3;
    double worst = 0, most_iin = 0;
    for (double t = kSample; t < kSpan; t += kSample) {
        if (t >= kSpan / 2 && t < kSpan / 2 + kSample) {
            jumping.set_load_ohms(c.load_after);
            stepping.set_load_ohms(c.load_after);
        }
        jumping.advance_to(t, drive);
        stepping.advance_to(t, drive);
        const PlantState a = jumping.state(), b = stepping.state();
        worst = std::max({worst, std::abs(a.vin - b.vin), std::abs(a.il - b.il), std::abs(a.vout - b.vout),
                          std::abs(a.iin - b.iin)});
        most_iin = std::max(most_iin, a.iin);
    }
    EXPECT_LT(worst, 1e-9);
    if (std::isfinite(c.source_i_limit))
        EXPECT_EQ(most_iin >= c.source_i_limit * (1 - 1e-12), c.limit_reached) << "largest iin " << most_iin;
    EXPECT_GT(jumping.period_counts().jumped, 100u) << "the fixture exercises jumps";
    EXPECT_EQ(stepping.period_counts().jumped, 0u);
    if (std::isfinite(c.source_i_limit) && !c.limit_reached) {
        // Out of reach, the limit costs no jump: the same periods go by in
        // jumps as from an unlimited source.
        p.source_i_limit = kInf;
        BuckPlant unlimited(p);
        unlimited.set_state(5.0, 0.3, 3.3);
        for (double t = kSample; t < kSpan; t += kSample) {
            if (t >= kSpan / 2 && t < kSpan / 2 + kSample) unlimited.set_load_ohms(c.load_after);
            unlimited.advance_to(t, drive);
            unlimited.state();  // a look at every sample, as its twins have
        }
        EXPECT_EQ(jumping.period_counts().jumped, unlimited.period_counts().jumped);
        EXPECT_EQ(jumping.period_counts().jumps, unlimited.period_counts().jumps);
    }
    EXPECT_GT(stepping.period_counts().mapped, 100u);
}

INSTANTIATE_TEST_SUITE_P(Runs, PeriodJumps,
                         testing::Values(JumpCase{"cold_start_then_heavier_load", 11, 5.5, false},
                                         JumpCase{"continuous_into_light_load", 11, 1000, true},
                                         JumpCase{"light_into_continuous", 1000, 11, true},
                                         JumpCase{"no_load_cold_start", kInf, kInf, false},
                                         JumpCase{"cable_cold_start_then_heavier_load", 11, 5.5, false, 1e-6},
                                         // A source limit out of reach jumps as freely as none; one
                                         // that a heavier load reaches ends the jumps at its knee.
                                         JumpCase{"limit_out_of_reach", 11, 5.5, true, 0, 3},
                                         JumpCase{"limit_reached_by_a_heavier_load", 11, 2, true, 0, 0.8, true},
                                         JumpCase{"cable_limit_out_of_reach", 11, 5.5, true, 1e-6, 3},
                                         JumpCase{"cable_limit_reached_by_a_heavier_load", 11, 2, true, 1e-6, 0.8,
                                                  true}),
                         test_support::CaseName{});

// A source limit that the input current's ripple reaches inside every
// period (mean ~0.45 A, peaks above 0.6 A): whole periods and jumps must
// not map over the knees. A run in one call (periods mapped whole where
// they can be) ends where a run in 50 ns calls (never a whole period) does.
TEST(PeriodJumps, KneesInsideThePeriodAreNotMappedOver) {
    PlantParams p;
    p.load_r = 5;
    p.source_i_limit = 0.6;
    const StageDrive drive = switching_at_200khz(0.66);
    BuckPlant whole(p), sliced(p);
    whole.set_state(5.0, 0.66, 3.3);
    sliced.set_state(5.0, 0.66, 3.3);
    constexpr double kSpan = 2e-3;
    int in_limit = 0;
    for (double t = 50e-9; t < kSpan; t += 50e-9) {
        sliced.advance_to(t, drive);
        in_limit += sliced.state().iin == p.source_i_limit ? 1 : 0;
    }
    whole.advance_to(sliced.state().t, drive);
    const PlantState a = whole.state(), b = sliced.state();
    EXPECT_GT(in_limit, 1000) << "the ripple's peaks reach the limit";
    EXPECT_GT(whole.period_counts().mapped + whole.period_counts().jumped, 100u) << "whole periods were taken";
    EXPECT_NEAR(a.vin, b.vin, 1e-6);
    EXPECT_NEAR(a.il, b.il, 1e-6);
    EXPECT_NEAR(a.vout, b.vout, 1e-6);
}

// Lowest and highest inductor current over one period, sampled finely.
std::pair<double, double> current_span(BuckPlant& plant, const StageDrive& drive) {
    const double from = plant.state().t;
    double low = 1e9, high = -1e9;
    for (int i = 1; i <= 200; ++i) {
        plant.advance_to(from + 5e-6 * i / 200, drive);
        low = std::min(low, plant.state().il);
        high = std::max(high, plant.state().il);
    }
    return {low, high};
}

// Near the light-load boundary the valley's current sits just above zero.
// A lighter load moves the stage to an operating point where it is negative
// (the high-side diode takes the valley's dead interval): the paths the
// stage runs on lead out of themselves, and a jump along them would be
// wrong. Each call here offers 40 whole periods; the jumps stop where the
// paths no longer hold, the periods are checked one by one across the
// change (and through the band where the current stops at zero inside the
// dead interval), and jumps resume on the new paths.
TEST(PeriodJumps, RefusedWherePeriodsInsideWouldLeaveTheirPaths) {
    PlantParams p;
    p.load_r = 20;
    const StageDrive drive = switching_at_200khz(0.66);
    BuckPlant jumping(p), stepping(p);
    stepping.set_period_jumps(false);
    jumping.advance_to(20e-3, drive);
    stepping.advance_to(20e-3, drive);
    const double valley_before = current_span(jumping, drive).first;
    EXPECT_GT(valley_before, 0.01);
    EXPECT_LT(valley_before, 0.05) << "near the boundary";
    stepping.advance_to(jumping.state().t, drive);

    const auto before = jumping.period_counts();
    jumping.set_load_ohms(60);
    stepping.set_load_ohms(60);
    uint64_t mapped_after_step = 0;
    double worst = 0;
    for (int call = 1; call <= 100; ++call) {
        const double t = jumping.state().t + 200e-6;
        jumping.advance_to(t, drive);
        stepping.advance_to(t, drive);
        const PlantState a = jumping.state(), b = stepping.state();
        worst = std::max({worst, std::abs(a.vin - b.vin), std::abs(a.il - b.il), std::abs(a.vout - b.vout)});
        if (call == 100) mapped_after_step = jumping.period_counts().mapped - before.mapped;
    }
    EXPECT_LT(worst, 1e-9);
    EXPECT_LT(current_span(jumping, drive).first, -0.05) << "the valley's diode changed";
    EXPECT_GT(mapped_after_step, 0u) << "periods checked one by one across the change";
    EXPECT_GT(jumping.period_counts().jumped - before.jumped, 1000u) << "and jumps on either side";
}

// Dead times that cover the whole period leave neither FET on: the stage
// runs as with its outputs off (the current runs down through the low-side
// diode, then both capacitors only decay), and no period is walked.
TEST(PeriodJumps, AProgrammeWithoutAFetOnRunsAsWithTheOutputsOff) {
    StageDrive all_dead = synchronous(0.5, 1.0);
    all_dead.period_s = 18.4e-9;  // the timer's shortest period
    BuckPlant programme, outputs_off;
    programme.set_state(5.0, 0.3, 3.3);
    outputs_off.set_state(5.0, 0.3, 3.3);
    double worst = 0;
    for (double t = 1e-6; t < 200e-6; t += 1e-6) {
        programme.advance_to(t, all_dead);
        outputs_off.advance_to(t, off_with_switch_closed());
        const PlantState a = programme.state(), b = outputs_off.state();
        worst = std::max({worst, std::abs(a.vin - b.vin), std::abs(a.il - b.il), std::abs(a.vout - b.vout)});
    }
    EXPECT_LT(worst, 1e-9);
    EXPECT_EQ(programme.state().il, 0.0) << "the diode let go";
    const auto counts = programme.period_counts();
    EXPECT_EQ(counts.mapped + counts.jumped, 0u) << "periods were walked";
}

}  // namespace
}  // namespace vboard

namespace vboard {
namespace {

// ---- the saturating inductor -------------------------------------------------

PlantParams saturating(double span_a = PlantParams{}.l_sat_span) {
    PlantParams p;
    p.saturation = 1;
    p.l_sat_span = span_a;
    return p;
}

// The curve: l up to the knee, the floor past the fall, 70 % of l reached
// where the rating says (by flux: the staircase keeps the linear fall's
// integral at each step's edges), the same for either sign.
TEST(InductorCurve, FallsFromLToItsFloorThroughTheRating) {
    const PlantParams soft = saturating();
    const InductorCurve curve(soft);
    ASSERT_EQ(curve.segments(), size_t{InductorCurve::kFallSteps} + 2);
    const double knee = soft.l_isat - soft.l_sat_span * 0.3 / 0.9;
    EXPECT_NEAR(curve.edges().front(), knee, 1e-12);
    EXPECT_EQ(curve.at(0.99 * knee), soft.l);
    EXPECT_EQ(curve.at(-0.99 * knee), soft.l);
    EXPECT_NEAR(curve.at(knee + soft.l_sat_span + 1e-9), soft.l * soft.l_sat_floor, 1e-15);
    // Flux of the linear fall from l at the knee to the floor at its end.
    const double fallen = soft.l * knee + soft.l * (1 + soft.l_sat_floor) / 2 * soft.l_sat_span;
    EXPECT_NEAR(curve.flux(knee + soft.l_sat_span), fallen, 1e-12 * fallen);
    EXPECT_NEAR(curve.at(soft.l_isat), 0.7 * soft.l, 0.05 * soft.l) << "70 % at the rating, to a step";
    EXPECT_DOUBLE_EQ(curve.flux(-3), -curve.flux(3));
    EXPECT_NEAR(curve.flux(3) - curve.flux(2.5), 0.5 * soft.l * soft.l_sat_floor, 1e-15);

    const InductorCurve hard(saturating(0));
    ASSERT_EQ(hard.segments(), 2u);
    EXPECT_EQ(hard.edges().front(), soft.l_isat);
    EXPECT_EQ(InductorCurve(PlantParams{}).segments(), 1u) << "off by default";
}

// The stage driven without dead time by an independent integration: RK4 in
// 0.1 ns steps of the same three states with di/dt = v / L(i).
struct Reference {
    PlantParams p;
    double vin, il, vc;
    void run(double from_s, double to_s, double duty, double period_s) {
        const InductorCurve curve(p);
        const double g_in = 1 / (p.source_r + p.switch_r);
        const double g_out = 1 / p.load_r + 1 / p.divider_r;
        const double k = 1 + p.esr * g_out;
        constexpr double h = 0.1e-9;
        for (double t = from_s; t < to_s - h / 2; t += h) {
            const double phase = std::fmod(t + h / 2, period_s) / period_s;
            const double high = phase < duty ? 1 : 0;
            auto f = [&](const std::array<double, 3>& x) {
                const double vo = (x[2] + p.esr * x[1]) / k;
                const double r = p.dcr + (high ? p.rds_on_high : p.rds_on_low);
                return std::array<double, 3>{
                    (g_in * (p.source_v - x[0]) - x[0] / p.divider_r - high * x[1]) / p.cin,
                    (high * x[0] - r * x[1] - vo) / curve.at(x[1]), (x[1] - g_out * x[2]) / (k * p.cout)};
            };
            const std::array<double, 3> x{vin, il, vc};
            auto plus = [&](const std::array<double, 3>& d, double s) {
                return std::array<double, 3>{x[0] + s * d[0], x[1] + s * d[1], x[2] + s * d[2]};
            };
            const auto k1 = f(x), k2 = f(plus(k1, h / 2)), k3 = f(plus(k2, h / 2)), k4 = f(plus(k3, h));
            vin += h / 6 * (k1[0] + 2 * k2[0] + 2 * k3[0] + k4[0]);
            il += h / 6 * (k1[1] + 2 * k2[1] + 2 * k3[1] + k4[1]);
            vc += h / 6 * (k1[2] + 2 * k2[2] + 2 * k3[2] + k4[2]);
        }
    }
};

StageDrive without_dead_time_at_200khz(double duty) {
    StageDrive d = synchronous(duty, 0);
    d.period_s = 5e-6;
    return d;
}

// A start from a charged input at 66 % drives the current up to ~12 A, deep
// into saturation (5.8 A without), and back through the knee: the switched
// stage follows the reference through it on the soft and the hard knee,
// and the averaged stage its period means.
TEST(SaturatingInductor, StartThroughTheKneeFollowsAnIndependentIntegration) {
    for (const double span : {PlantParams{}.l_sat_span, 0.0}) {
        SCOPED_TRACE(span);
        PlantParams p = saturating(span);
        p.switch_rise_s = 0;
        const StageDrive drive = without_dead_time_at_200khz(0.66);
        BuckPlant plant(p);
        plant.set_state(5, 0, 0);
        Reference ref{p, 5, 0, 0};
        PlantParams averaged_p = p;
        averaged_p.ripple = 0;
        BuckPlant averaged(averaged_p);
        averaged.set_state(5, 0, 0);
        double worst_il = 0, worst_vout = 0, worst_mean = 0, peak = 0;
        for (int k = 1; k <= 24; ++k) {  // 120 us: past the first peak
            const double t = k * 5e-6;
            double mean_il = 0;
            for (int i = 1; i <= 20; ++i) {
                const double at = t - 5e-6 + 0.25e-6 * i;
                ref.run(at - 0.25e-6, at, 0.66, 5e-6);
                plant.advance_to(at, drive);
                const PlantState s = plant.state();
                worst_il = std::max(worst_il, std::abs(s.il - ref.il));
                worst_vout = std::max(worst_vout, std::abs(s.vout - (ref.vc + p.esr * ref.il) /
                                                                    (1 + p.esr * (1 / p.load_r + 1 / p.divider_r))));
                peak = std::max(peak, s.il);
                mean_il += s.il / 20;
            }
            averaged.advance_to(t - 2.5e-6, drive);
            worst_mean = std::max(worst_mean, std::abs(averaged.state().il - mean_il));
            averaged.advance_to(t, drive);
        }
        EXPECT_LT(worst_il, 2e-3);
        EXPECT_LT(worst_vout, 1e-3);
        // The averaged stage takes the inductance at the mean current, while
        // in saturation the ripple spans amperes of the curve (2 % of the
        // peak without saturation).
        EXPECT_LT(worst_mean, 0.1 * peak);

        PlantParams linear = p;
        linear.saturation = 0;
        BuckPlant unsaturated(linear);
        unsaturated.set_state(5, 0, 0);
        double linear_peak = 0;
        run_sampled(unsaturated, 120e-6, drive, 0.5e-6, [&](const PlantState& s) { linear_peak = std::max(linear_peak, s.il); });
        EXPECT_GT(peak, 1.5 * linear_peak) << "the saturated start peaks higher";
    }
}

// Below the knee the saturating stage is the linear one: the same states,
// and whole periods still jump. A step from 11 to 3.3 ohm rings the
// current past the knee (1.3 A) around an operating point below it (peaks
// of 1.25 A): jumps there would go by the linear map, so they wait until
// the ringing stays below the knee, and the result is the period-by-period
// one's.
TEST(SaturatingInductor, BelowTheKneeAsTheLinearStageAndJumpsStaySafe) {
    const StageDrive drive = switching_at_200khz(0.66);
    PlantParams linear;
    BuckPlant saturating_plant(saturating()), linear_plant(linear);
    saturating_plant.set_state(5.0, 0.3, 3.3);
    linear_plant.set_state(5.0, 0.3, 3.3);
    saturating_plant.advance_to(3e-3, drive);
    linear_plant.advance_to(3e-3, drive);
    EXPECT_NEAR(saturating_plant.state().il, linear_plant.state().il, 1e-9);
    EXPECT_NEAR(saturating_plant.state().vout, linear_plant.state().vout, 1e-9);
    EXPECT_GT(saturating_plant.period_counts().jumped, 400u);

    BuckPlant jumping(saturating()), stepping(saturating());
    stepping.set_period_jumps(false);
    for (BuckPlant* plant : {&jumping, &stepping}) {
        plant->set_state(5.0, 0.3, 3.3);
        plant->advance_to(1e-3, drive);
        plant->set_load_ohms(3.0);
    }
    const auto before = jumping.period_counts();
    double worst = 0, peak = 0;
    for (double t = 1e-3 + 23.7e-6; t < 4e-3; t += 23.7e-6) {
        jumping.advance_to(t, drive);
        stepping.advance_to(t, drive);
        const PlantState a = jumping.state(), b = stepping.state();
        worst = std::max({worst, std::abs(a.vin - b.vin), std::abs(a.il - b.il), std::abs(a.vout - b.vout)});
        peak = std::max(peak, a.il);
    }
    EXPECT_GT(peak, InductorCurve(saturating()).edges().front()) << "the ringing crosses the knee";
    EXPECT_LT(worst, 1e-9);
    EXPECT_GT(jumping.period_counts().jumped - before.jumped, 100u);
}

}  // namespace
}  // namespace vboard
