// Whole runs of the image against the averaged buck stage: closed-loop
// start-up and load steps, the typical stage's start-up overshoot between
// the 1 ms samples, and the protection trips with what the status line shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "models/adc.h"
#include "support/firmware_board.h"

namespace {

using firmware_test::make_board;
using firmware_test::run_to_main;
using vboard::Board;
using vboard::BoardOptions;
using vboard::BuckPlant;
using vboard::PlantParams;
using vboard::RunStatus;

constexpr uint64_t kCyclesPerSecond = 170'000'000;
constexpr double kTarget = 3.3;
constexpr double kBand = 0.02 * kTarget;  // ±2 %
constexpr int64_t kStateRunning = 3;
constexpr int64_t kStateFault = 4;
constexpr int64_t kFaultUndervoltage = 1;
constexpr int64_t kFaultOvervoltage = 2;
constexpr int64_t kFaultOvercurrent = 3;

PlantParams stage(const char* preset) {
    const auto p = PlantParams::preset(preset);
    EXPECT_TRUE(p.has_value()) << preset;
    return p.value_or(PlantParams{});
}

// The damped stage with a lossier inductor (200 mΩ winding resistance, as
// small 22 µH parts have), on which the runs that need a regulating stage
// were established (the damped preset itself regulates too, see
// DampedStage.FirstStepOnTheSettledInputStaysBelowTheTrip).
//
// These runs pin the loop's arithmetic and the trips' latching, so they use
// the period-averaged stage: with the ripple resolved, the 1 Ω ESR puts a
// 0.3 V ripple on the output and the ADC reads it at one phase of the period
// (DampedStage.FirmwareReadsTheRippleAtItsSamplingPhase shows what that does).
PlantParams regulating_damped_stage() {
    PlantParams p = stage("damped");
    p.dcr = 0.2;
    p.ripple = 0;
    return p;
}

// Closed loop with the input switch closed from the first service call.
std::unique_ptr<Board> closed_loop_board(const PlantParams& plant) {
    BoardOptions options;
    options.plant = plant;
    auto board = make_board(options);
    run_to_main(*board);
    board->write("g_dcdc_config.mode", 2);
    board->write("g_dcdc_config.connect_usbpd_input", 1);
    return board;
}

std::vector<std::string> status_lines(const Board& board) {
    std::vector<std::string> lines;
    const std::string text = board.console();
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        if (text.compare(start, 5, "mode=") == 0) lines.push_back(text.substr(start, end - start));
    return lines;
}

// The number after `key` in a status line ("vout=" gives millivolts).
long field(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << key << " in " << line;
        return -1;
    }
    return std::stol(line.substr(at + 1 + key.size()));
}

// Extremes of a plant quantity over a window of time, sampled every 10 µs
// (the stage's fastest resonance here is ~3.4 kHz).
struct Window {
    double from, to;
    double min = 1e9, max = -1e9;
};

void watch_vout(Board& board, std::vector<Window>& windows) {
    board.every(10e-6, [&board, &windows] {
        const auto s = board.plant_state();
        for (auto& w : windows)
            if (s.t >= w.from && s.t < w.to) {
                w.min = std::min(w.min, s.vout);
                w.max = std::max(w.max, s.vout);
            }
    });
}

void expect_power_stage_off(Board& board) {
    const auto drive = board.stage_drive();
    EXPECT_FALSE(drive.switching);
    EXPECT_FALSE(drive.input_switch_closed);
    EXPECT_EQ(board.read("s_duty_ticks"), 0);
}

// ---- regulation ------------------------------------------------------------

// The damped stage (1 Ω ESR electrolytic) regulates: from the defaults the
// integrator (3 ticks per 100 mV per ms) needs ~0.5 s to make up the stage's
// losses, then the output sits in the band. The load steps stay below the
// soft current limit (300 mA input current; 8.25 Ω draws ~270 mA at 5 V),
// so the foldback never acts. Each step is answered by the stage's LC
// response until the 1 ms loop has caught up.
TEST(DampedStage, RegulatesFromStartUpAndHoldsThroughLoadSteps) {
    auto board = closed_loop_board(regulating_damped_stage());
    struct Step {
        double at, ohms;
    };
    const Step steps[] = {{0.60, 22.0}, {0.85, 11.0}, {1.10, 8.25}};
    constexpr double kEnd = 1.35;
    constexpr double kRecovery = 0.05;
    for (const Step& s : steps) board->at(s.at, [&board, s] { board->plant().set_load_ohms(s.ohms); });

    std::vector<Window> settled{{0.55, steps[0].at}};
    std::vector<Window> transients;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const double next = i + 1 < std::size(steps) ? steps[i + 1].at : kEnd;
        transients.push_back({steps[i].at, steps[i].at + kRecovery});
        settled.push_back({steps[i].at + kRecovery, next});
    }
    std::vector<Window> all = settled;
    all.insert(all.end(), transients.begin(), transients.end());
    watch_vout(*board, all);

    ASSERT_TRUE(board->run_seconds(kEnd));
    EXPECT_EQ(board->read("s_state"), kStateRunning);
    EXPECT_EQ(board->read("s_fault"), 0);

    for (size_t i = 0; i < settled.size(); ++i) {
        const Window& w = all[i];
        SCOPED_TRACE("settled " + std::to_string(w.from) + " s to " + std::to_string(w.to) + " s");
        EXPECT_GE(w.min, kTarget - kBand);
        EXPECT_LE(w.max, kTarget + kBand);
    }
    for (size_t i = settled.size(); i < all.size(); ++i) {
        const Window& w = all[i];
        SCOPED_TRACE("step at " + std::to_string(w.from) + " s");
        EXPECT_GE(w.min, kTarget * 0.94);
        EXPECT_LE(w.max, kTarget * 1.06);
    }

    // The firmware's own view: every line after the settling time.
    const auto lines = status_lines(*board);
    ASSERT_EQ(lines.size(), 2u);  // at 500 ms and 1000 ms of the tick
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_NE(line.find("mode=closed-loop state=running fault=none"), std::string::npos);
        EXPECT_GE(field(line, "vout="), 3300 - 66);
        EXPECT_LE(field(line, "vout="), 3300 + 66);
    }
}

// Above the soft current limit the foldback (60 ticks per mA) is so steep
// that one sample over the limit takes ~3000 ticks off and the next, under
// it, puts them back: the duty alternates every millisecond and the output
// swings by ~0.6 V instead of settling. No protection trips. This pins the
// behaviour of the default gains at a 7 Ω load (~350 mA input current).
TEST(DampedStage, FoldbackAboveTheSoftLimitAlternatesTheDutyEveryMillisecond) {
    auto board = closed_loop_board(regulating_damped_stage());
    board->at(0.3, [&board] { board->plant().set_load_ohms(7.0); });
    ASSERT_TRUE(board->run_seconds(0.9));

    std::vector<int64_t> duties;
    double vmin = 1e9, vmax = -1e9;
    board->every(10e-6, [&] {
        const auto s = board->plant_state();
        vmin = std::min(vmin, s.vout);
        vmax = std::max(vmax, s.vout);
    });
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(board->run_to("DCDC_Service1ms", kCyclesPerSecond / 100).status, RunStatus::Reached);
        duties.push_back(board->read("s_duty_ticks"));
    }
    EXPECT_EQ(board->read("s_state"), kStateRunning);
    EXPECT_EQ(board->read("s_fault"), 0);
    for (size_t i = 2; i < duties.size(); ++i) EXPECT_EQ(duties[i], duties[i - 2]) << "period-2 cycle";
    EXPECT_GT(std::abs(duties[1] - duties[0]), 2000);
    EXPECT_GT(vmax - vmin, 0.4);
}

// With the ripple resolved, the regulating damped stage's output averages
// within the ±2 % band, but the firmware reads it at its ADC's sampling
// phase somewhere in the 0.3 V ESR ripple (where depends on the code's
// timing and on the loop's state), and reports that sample: its status
// line can be off the mean by up to half the ripple.
TEST(DampedStage, FirmwareReadsTheRippleAtItsSamplingPhase) {
    PlantParams p = regulating_damped_stage();
    p.ripple = 1;
    auto board = closed_loop_board(p);
    ASSERT_TRUE(board->run_seconds(0.55));
    double sum = 0, low = 1e9, high = -1e9;
    int n = 0;
    board->every(0.25e-6, [&] {
        const double v = board->plant_state().vout;
        sum += v;
        low = std::min(low, v);
        high = std::max(high, v);
        ++n;
    });
    ASSERT_TRUE(board->run_seconds(0.001));  // 200 whole periods
    EXPECT_EQ(board->read("s_state"), kStateRunning);
    const double mean = sum / n;
    EXPECT_NEAR(mean, kTarget, kBand) << "regulates on average";
    EXPECT_GT(high - low, 0.1) << "the ESR ripple";
    const auto lines = status_lines(*board);
    ASSERT_EQ(lines.size(), 1u);  // at 500 ms
    const double sampled = field(lines[0], "vout=") / 1000.0;
    EXPECT_GE(sampled, low - 0.03) << "within the ripple (the sample is 50 ms older, 4 mV a code)";
    EXPECT_LE(sampled, high + 0.03);
}

// The typical fast stage (22 µH, 100 µF ceramic): the first step sees 0 V
// out and commands ~80 % duty, the lightly damped LC rings up to ~5.6 V
// within 0.2 ms, and by the next 1 ms sample the ringing has died down below
// the 3.8 V trip level. So the firmware never sees the overshoot: no trip,
// and the output settles a little under the set point (the integrator stops
// moving for errors of 33 mV or less). Pinned on period averages; with the
// ripple resolved the stage sweep's tests and its table in docs/stage-map.md show
// the outcome.
TEST(FastStage, OvershootsBetweenSamplesWithoutTrippingThenSettles) {
    PlantParams averaged = stage("default");
    averaged.ripple = 0;
    auto board = closed_loop_board(averaged);
    ASSERT_EQ(board->run_to("DCDC_Start", kCyclesPerSecond).status, RunStatus::Reached);
    const double start = board->seconds();

    double peak_vout = 0, peak_il = 0;
    board->every(2e-6, [&] {
        const auto s = board->plant_state();
        if (s.t > start + 1e-3) return;
        peak_vout = std::max(peak_vout, s.vout);
        peak_il = std::max(peak_il, s.il);
    });
    ASSERT_TRUE(board->run_seconds(1.0));

    EXPECT_GT(peak_vout, 3.8 + 1.0) << "overshoot in the first millisecond";
    EXPECT_GT(peak_il, 3.0) << "inductor current in the first millisecond";
    EXPECT_EQ(board->read("s_state"), kStateRunning);
    EXPECT_EQ(board->read("s_fault"), 0) << "the overshoot falls between two samples";
    const double vout = board->plant_state().vout;
    EXPECT_GE(vout, 3.25);
    EXPECT_LE(vout, 3.28);
    const auto lines = status_lines(*board);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("state=running fault=none"), std::string::npos) << lines.back();
}

// The slow stage (100 µH, 470 µF) rings at ~730 Hz: its start-up overshoot
// is still above 3.8 V at a 1 ms sample, and the firmware trips.
TEST(SlowStage, StartUpOvershootTripsVoutOvervoltage) {
    auto board = closed_loop_board(stage("slow"));
    ASSERT_EQ(board->run_to("DCDC_Start", kCyclesPerSecond).status, RunStatus::Reached);
    const double start = board->seconds();
    double tripped_at = -1;
    board->every(10e-6, [&] {
        if (tripped_at < 0 && board->read("s_state") == kStateFault) tripped_at = board->seconds();
    });
    ASSERT_TRUE(board->run_seconds(0.6));

    EXPECT_EQ(board->read("s_fault"), kFaultOvervoltage);
    ASSERT_GT(tripped_at, start);
    EXPECT_LT(tripped_at - start, 5e-3) << "within the first few samples";
    expect_power_stage_off(*board);
    const auto lines = status_lines(*board);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("mode=closed-loop state=fault fault=vout overvoltage hrtim=ready"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(" duty=0/27200 "), std::string::npos) << lines[0];
}

// The damped preset (1 Ω ESR, 50 mΩ inductor). A start that closes the
// input switch lets the input settle before the first step samples it, so
// the first feed-forward comes from the source's full 5 V: the step commands
// ~77 % duty (feed-forward plus the proportional kick of a 3.3 V error), the
// output peaks at ~3.67 V, under the 3.8 V trip, and the stage regulates.
// (Sampled while the input capacitance still charged, at ~4.6 V, the same
// step asked for ~83 % and the output reached ~3.9 V and tripped.)
// Pins a design decision (docs/design-decisions.md, "the closed-loop start
// lets the input settle"): the start waits after closing the input switch,
// so the first step samples the charged input, not the inrush.
TEST(DampedStage, FirstStepOnTheSettledInputStaysBelowTheTrip) {
    auto board = closed_loop_board(stage("damped"));
    ASSERT_EQ(board->run_to("DCDC_Start", kCyclesPerSecond).status, RunStatus::Reached);
    double peak_vout = 0;
    board->every(10e-6, [&] { peak_vout = std::max(peak_vout, board->plant_state().vout); });
    ASSERT_EQ(board->run_to("DCDC_ControlStep", kCyclesPerSecond).status, RunStatus::Reached);
    const uint64_t conversions = board->adc1().conversions();
    ASSERT_TRUE(board->run_until([&] { return board->adc1().conversions() > conversions; }, kCyclesPerSecond / 1000, 10));
    EXPECT_EQ(board->adc1().last_channel(), 2u) << "the input voltage is the step's first conversion";
    const double settled = board->front_end().pin_volts(2, board->plant_state());
    EXPECT_NEAR(board->adc1().last_sample_volts(), settled, 0.005 * settled) << "sampled on the settled input";

    ASSERT_TRUE(board->run_seconds(0.01));
    EXPECT_EQ(board->read("s_state"), kStateRunning);
    EXPECT_EQ(board->read("s_fault"), 0);
    EXPECT_GT(peak_vout, 3.5);
    EXPECT_LT(peak_vout, 3.8);
}

// ---- protection trips while regulating --------------------------------------

struct TripCase {
    const char* name;
    double source_r;       // source and cable resistance
    double after_sample;   // the event this long after a regulator sample
    std::function<void(BuckPlant&)> event;
    std::function<void(BuckPlant&)> undo;
    int64_t fault;
    const char* text;
};

void PrintTo(const TripCase& c, std::ostream* os) { *os << c.name; }

class Trip : public ::testing::TestWithParam<TripCase> {};

// Running on the damped stage, an event at a known phase of the 1 ms
// samples trips at the next sample, switches the stage off and stays latched
// after the event has gone.
TEST_P(Trip, LatchesAtTheNextSampleAndStaysAfterTheEventGoes) {
    const TripCase& c = GetParam();
    PlantParams plant = regulating_damped_stage();
    plant.source_r = c.source_r;
    auto board = closed_loop_board(plant);
    ASSERT_TRUE(board->run_seconds(0.3));
    ASSERT_EQ(board->read("s_state"), kStateRunning);

    ASSERT_EQ(board->run_to("DCDC_ControlStep", kCyclesPerSecond / 100).status, RunStatus::Reached);
    const double event_at = board->seconds() + c.after_sample;
    board->at(event_at, [&board, &c] { c.event(board->plant()); });
    double tripped_at = -1;
    board->every(5e-6, [&] {
        if (tripped_at < 0 && board->read("s_state") == kStateFault) tripped_at = board->seconds();
    });
    ASSERT_TRUE(board->run_seconds(0.005));

    EXPECT_EQ(board->read("s_state"), kStateFault);
    EXPECT_EQ(board->read("s_fault"), c.fault);
    ASSERT_GT(tripped_at, event_at);
    EXPECT_LT(tripped_at - event_at, 1e-3 - c.after_sample + 50e-6) << "at the next sample";
    expect_power_stage_off(*board);

    c.undo(board->plant());
    ASSERT_TRUE(board->run_seconds(0.25));  // past the status line at 500 ms
    EXPECT_EQ(board->read("s_fault"), c.fault);
    const auto lines = status_lines(*board);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(std::string("mode=closed-loop state=fault fault=") + c.text + " hrtim=ready"),
              std::string::npos)
        << lines.back();
    EXPECT_NE(lines.back().find(" duty=0/27200 "), std::string::npos) << lines.back();
}

constexpr double kSoonBefore = 0.93e-3;  // ~70 µs before the next sample
constexpr double kJustAfter = 10e-6;     // ~1 ms before the next sample
constexpr double kBoardSource = 0.08;    // the stage's USB-PD source
constexpr double kStiffSource = 0.001;   // a bench supply

auto short_out = [](double ohms) { return [ohms](BuckPlant& p) { p.short_output(true, ohms); }; };
auto no_short = [](BuckPlant& p) { p.short_output(false); };

// A hard short draws tens of amperes within the millisecond: with the
// board's source the input sags below 4.5 V first, and undervoltage is
// tested first. With a stiff source only a sample soon after the short sees
// the current before the sag: overcurrent; through the 200 mΩ inductor the
// short's current stays low enough that the drop over the input switch
// does not reach the undervoltage level a millisecond later either.
INSTANTIATE_TEST_SUITE_P(
    Cases, Trip,
    ::testing::Values(
        TripCase{"short_board_source_soon", kBoardSource, kSoonBefore, short_out(0.01), no_short,
                 kFaultUndervoltage, "vin undervoltage"},
        TripCase{"short_board_source_late", kBoardSource, kJustAfter, short_out(0.01), no_short,
                 kFaultUndervoltage, "vin undervoltage"},
        TripCase{"short_stiff_source_soon", kStiffSource, kSoonBefore, short_out(0.01), no_short,
                 kFaultOvercurrent, "input overcurrent"},
        TripCase{"short_stiff_source_late", kStiffSource, kJustAfter, short_out(0.01), no_short,
                 kFaultOvercurrent, "input overcurrent"},
        // A 0.5 Ω overload: ~7 A out, the input holds up, the current trips.
        TripCase{"overload_board_source", kBoardSource, kJustAfter, short_out(0.5), no_short,
                 kFaultOvercurrent, "input overcurrent"},
        TripCase{"source_drops_to_4v", kBoardSource, kJustAfter,
                 [](BuckPlant& p) { p.set_source_voltage(4.0); },
                 [](BuckPlant& p) { p.set_source_voltage(5.0); }, kFaultUndervoltage, "vin undervoltage"},
        TripCase{"source_disconnected", kBoardSource, kSoonBefore,
                 [](BuckPlant& p) { p.disconnect_source(true); },
                 [](BuckPlant& p) { p.disconnect_source(false); }, kFaultUndervoltage, "vin undervoltage"}),
    [](const auto& info) { return std::string(info.param.name); });

// Closed loop requested with the input switch left open: the start and the
// regulator step run in the same service call, which sees no input voltage
// and trips at once.
TEST(ClosedLoopWithoutInput, TripsUndervoltageInTheFirstServiceCall) {
    BoardOptions options;
    options.plant = stage("damped");
    auto board = make_board(options);
    run_to_main(*board);
    ASSERT_TRUE(board->run_seconds(0.1));  // the PWM test, input switch open
    ASSERT_EQ(board->run_to("DCDC_Service1ms", kCyclesPerSecond / 100).status, RunStatus::Reached);
    ASSERT_EQ(board->read("s_state"), 2);

    board->write("g_dcdc_config.mode", 2);  // connect_usbpd_input stays 0
    const auto step = board->symbol("DCDC_ControlStep");
    ASSERT_EQ(board->run_to(step, kCyclesPerSecond / 100).status, RunStatus::Reached);
    EXPECT_EQ(board->read("s_state"), kStateRunning) << "the start precedes the step";
    ASSERT_EQ(board->run_to("DCDC_Service1ms", kCyclesPerSecond / 100).status, RunStatus::Reached);
    EXPECT_EQ(board->read("s_state"), kStateFault) << "tripped within the one call";
    EXPECT_EQ(board->read("s_fault"), kFaultUndervoltage);
    expect_power_stage_off(*board);

    ASSERT_TRUE(board->run_seconds(0.45));
    const auto lines = status_lines(*board);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "mode=closed-loop state=fault fault=vin undervoltage hrtim=ready vin=0mV iin=0mA vout=0mV "
              "duty=0/27200 dt=34/34");
}

}  // namespace
