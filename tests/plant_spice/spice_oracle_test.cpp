// The plant on the board against a switched circuit simulation of the same
// stage. Each case runs the firmware on the board, records over a window
// what the half-bridge was told (the timer model's TC1/TC2 edges, the input
// switch, the load) and the stored energy at the window's start, replays
// exactly that in ngspice, and compares the plant with the circuit: means
// over each switching period where the plant's figure is a period average,
// instantaneous values where the quantity has no ripple to speak of.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "models/hrtim.h"
#include "plant_spice/spice_stage.h"
#include "support/firmware_board.h"
#include "trace/pwm_edges.h"
#include "support/scratch_dir.h"

namespace {

using firmware_test::feed_forward_board;
using firmware_test::make_board;
using firmware_test::run_to_main;
using spice::Waveforms;
using vboard::Board;
using vboard::PlantParams;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPeriod = 5e-6;  // the firmware's 200 kHz
constexpr double kSample = 0.25e-6;
constexpr double kMaxStep = 100e-9;  // T / 50 for the circuit simulator
constexpr double kEdgeScan = 20e-6;
// Grid on which the timer's outputs are searched for edges (each then found
// to the picosecond); shorter than any pulse of these runs (the shortest,
// the start duty's, is ~70 ns).
constexpr uint64_t kEdgeGridPs = 20'000;
constexpr uint64_t kCyclesPerSecond = 170'000'000;

// What the board did over a window, and its plant's trajectory.
class Window {
public:
    Window(Board& board, double load_ohms) : board_(board) {
        t0_ = board.seconds();
        last_ps_ = board.clock().picoseconds();
        const auto s = board.plant_state();
        const PlantParams& p = board.plant().params();
        c_.p = p;
        c_.vin0 = s.vin;
        c_.il0 = s.il;
        // The capacitor sits behind its ESR, which carries il - iout.
        c_.vcout0 = s.vout - p.esr * (s.il - s.iout);
        c_.high0 = board.hrtim().output_level(1, last_ps_);
        c_.low0 = board.hrtim().output_level(2, last_ps_);
        c_.switch0 = board.stage_drive().input_switch_closed;
        c_.load_g0 = conductance(load_ohms);
        pin_ = board.on_pin_change([this](char port, unsigned pin, bool level, uint64_t) {
            if (port == 'C' && pin == 3) c_.switch_edges.push_back({board_.seconds() - t0_, level ? 1.0 : 0.0});
        });
        board.every(kSample, [this] { sample(); });
        board.every(kEdgeScan, [this] { scan_edges(); });
    }
    ~Window() { board_.remove_observer(pin_); }

    void load_step(double ohms) {
        board_.plant().set_load_ohms(ohms);
        c_.load_steps.push_back({board_.seconds() - t0_, conductance(ohms)});
    }

    // Ends the window: the circuit to simulate, with the board's samples.
    const spice::StageCircuit& finish() {
        sample();
        scan_edges();
        c_.duration_s = board_.seconds() - t0_;
        return c_;
    }

    double t0() const { return t0_; }
    const Waveforms& board_waves() const { return w_; }

private:
    static double conductance(double ohms) { return std::isinf(ohms) ? 0.0 : 1.0 / ohms; }

    // The timer keeps a short history of its programme: scan often enough.
    void scan_edges() {
        const uint64_t now = board_.clock().picoseconds();
        auto edges = [&](unsigned out, std::vector<spice::Step>& into) {
            const auto level = [&](uint64_t ps) { return board_.hrtim().output_level(out, ps); };
            for (const vboard::Edge& e : vboard::find_edges(level, last_ps_, now, kEdgeGridPs))
                into.push_back({static_cast<double>(e.ps) * 1e-12 - t0_, e.level ? 1.0 : 0.0});
        };
        edges(1, c_.high_edges);
        edges(2, c_.low_edges);
        last_ps_ = now;
    }

    void sample() {
        const auto s = board_.plant_state();
        w_.t.push_back(board_.seconds() - t0_);
        w_.vin.push_back(s.vin);
        w_.iin.push_back(s.iin);
        w_.il.push_back(s.il);
        w_.vout.push_back(s.vout);
    }

    Board& board_;
    double t0_ = 0;
    uint64_t last_ps_ = 0;
    spice::StageCircuit c_;
    Waveforms w_;
    Board::ObserverId pin_ = 0;
};


enum class Compare {
    SteadyState,  // the means over the window's last period
    PerPeriod,    // the means over every period of the window: largest and RMS difference
    Instant,      // instantaneous values at the board's samples over the first `instant_s`
};

struct Tolerance {
    double vout, il, vin, iin;  // V, A, V, A
};

struct SpiceCase {
    const char* name;
    std::function<std::unique_ptr<Board>()> make;
    double settle_s;  // run before the window opens
    double load_ohms;
    double window_s;
    std::function<void(Board&, Window&)> during;  // events in the window (at its start)
    Compare compare;
    Tolerance max;       // largest difference allowed
    Tolerance rms{};     // PerPeriod: RMS difference allowed
    // Instant: the stretch compared, from the window's start (a negative
    // start counts back from its end).
    double instant_from_s = 0, instant_to_s = 0;
    const char* why;     // why the tolerance is what it is
};
void PrintTo(const SpiceCase& c, std::ostream* os) { *os << c.name; }

struct Diff {
    double max = 0, sum2 = 0;
    int n = 0;
    void add(double d) {
        max = std::max(max, std::abs(d));
        sum2 += d * d;
        ++n;
    }
    double rms() const { return n ? std::sqrt(sum2 / n) : 0; }
};

class CircuitOracle : public testing::TestWithParam<SpiceCase> {};

TEST_P(CircuitOracle, PlantOnTheBoardAgreesWithTheSwitchedCircuit) {
    const SpiceCase& c = GetParam();
    auto board = c.make();
    ASSERT_TRUE(board->run_seconds(c.settle_s));
    Window window(*board, c.load_ohms);
    if (c.during) c.during(*board, window);
    ASSERT_TRUE(board->run_seconds(c.window_s));
    const spice::StageCircuit& circuit = window.finish();
    ASSERT_GT(circuit.high_edges.size(), 10u) << "the stage switched in the window";

    Waveforms sim;
    std::string error;
    const_cast<spice::StageCircuit&>(circuit).max_step_s = kMaxStep;
    const firmware_test::ScratchDir scratch;
    const std::string dir = scratch.path().string();
    ASSERT_TRUE(spice::simulate(circuit, dir, &sim, &error)) << error;
    const Waveforms& b = window.board_waves();

    Diff vout, il, vin, iin;
    // Side by side, for a look at what differs: compared.csv in the work folder.
    std::ofstream table(dir + "/compared.csv");
    table << "t_s,board_vout,circuit_vout,board_il,circuit_il,board_vin,circuit_vin,board_iin,circuit_iin\n";
    auto compare = [&](double t, double bv, double sv, double bl, double sl, double bi, double si, double bc,
                       double sc) {
        table << t << ',' << bv << ',' << sv << ',' << bl << ',' << sl << ',' << bi << ',' << si << ',' << bc << ','
              << sc << '\n';
        vout.add(bv - sv);
        il.add(bl - sl);
        vin.add(bi - si);
        iin.add(bc - sc);
    };
    auto period_means = [&](double from, double to) {
        compare(from, Waveforms::mean(b.t, b.vout, from, to), Waveforms::mean(sim.t, sim.vout, from, to),
                Waveforms::mean(b.t, b.il, from, to), Waveforms::mean(sim.t, sim.il, from, to),
                Waveforms::mean(b.t, b.vin, from, to), Waveforms::mean(sim.t, sim.vin, from, to),
                Waveforms::mean(b.t, b.iin, from, to), Waveforms::mean(sim.t, sim.iin, from, to));
    };
    switch (c.compare) {
        case Compare::SteadyState:
            period_means(circuit.duration_s - kPeriod, circuit.duration_s);
            break;
        case Compare::PerPeriod:
            for (double from = 0; from + kPeriod <= circuit.duration_s; from += kPeriod) period_means(from, from + kPeriod);
            break;
        case Compare::Instant: {
            const double from = c.instant_from_s < 0 ? circuit.duration_s + c.instant_from_s : c.instant_from_s;
            const double to = c.instant_from_s < 0 ? circuit.duration_s : c.instant_to_s;
            for (size_t i = 0; i < b.t.size(); ++i) {
                const double t = b.t[i];
                if (t < from || t > to) continue;
                compare(t, b.vout[i], Waveforms::at(sim.t, sim.vout, t), b.il[i], Waveforms::at(sim.t, sim.il, t),
                        b.vin[i], Waveforms::at(sim.t, sim.vin, t), b.iin[i], Waveforms::at(sim.t, sim.iin, t));
            }
            break;
        }
    }
    SCOPED_TRACE(c.why);
    RecordProperty("vout_max_mV", std::to_string(vout.max * 1e3));
    std::printf("%-32s vout max %6.2f mV rms %6.2f | il max %6.2f mA rms %6.2f | vin max %6.2f mV | iin max %6.2f mA\n",
                c.name, vout.max * 1e3, vout.rms() * 1e3, il.max * 1e3, il.rms() * 1e3, vin.max * 1e3, iin.max * 1e3);
    EXPECT_LE(vout.max, c.max.vout);
    EXPECT_LE(il.max, c.max.il);
    EXPECT_LE(vin.max, c.max.vin);
    EXPECT_LE(iin.max, c.max.iin);
    if (c.compare == Compare::PerPeriod) {
        EXPECT_LE(vout.rms(), c.rms.vout);
        EXPECT_LE(il.rms(), c.rms.il);
    }
}

PlantParams saturating() {
    PlantParams p;
    p.saturation = 1;
    return p;
}

PlantParams with_load(double ohms) {
    PlantParams p;
    p.load_r = ohms;
    return p;
}

// A start at the feed-forward duty with the trips out of the way (the
// undervoltage one too), stopped where the input switch is about to close.
std::unique_ptr<Board> start_at_feed_forward(const PlantParams& p) {
    auto board = feed_forward_board(p, 3300);
    board->write("g_dcdc_config.limits.min_vin_mv", 0);
    EXPECT_EQ(board->run_to("DCDC_Start", kCyclesPerSecond).status, vboard::RunStatus::Reached);
    return board;
}

// Steady states open the window 70 ms after reset (the PWM starts at
// 33 ms) and last 1.5 ms: the filter's oscillation decays with about 0.5 ms
// (set by the series resistances), so if the plant's steady state were
// wrong, the circuit started from it would move three time constants
// towards its own within the window.
//
// What the two leave apart, and so the tolerances: the circuit's body diode
// is exponential (0.7 V at 0.3 A, ~60 mV per decade), the plant's a constant
// 0.7 V; over the dead times (8 % of the period) that is a few millivolts
// of output at currents from 30 mA to 3 A, and a few milliamperes where the
// current stops in a diode. The switches turn in 1 ns in the circuit and at
// once in the plant; both have no junction capacitance or reverse recovery.
// The light-load boundary, where the ripple's valley nears zero: the
// current crosses zero inside a dead interval. Steady state, both stages.
SpiceCase boundary(const char* name, double ohms, uint32_t target_mv, bool averaged) {
    return {name,
            [=] {
                PlantParams p = with_load(ohms);
                if (averaged) p.ripple = 0;
                return feed_forward_board(p, target_mv);
            },
            0.07, ohms, 1.5e-3, nullptr, Compare::SteadyState,
            averaged ? Tolerance{5e-3, 1e-3, 2e-3, 5e-3} : Tolerance{8e-3, 3e-3, 5e-3, 3e-3}, {}, 0, 0,
            averaged ? "averaged stage at the boundary: each dead interval's diode conducts as long as it does in "
                       "the period's waveform whose mean is the average current (up to 3.9 mV, 3.5 of them the "
                       "switched stage's own difference at 22 ohm); the input current is the average's share"
                     : "light load: a diode per edge, by its current's sign"};
}

const SpiceCase kCases[] = {
    boundary("boundary_1000mV_10ohm", 10, 1000, false),
    boundary("boundary_1000mV_13ohm", 13, 1000, false),
    boundary("boundary_1000mV_15ohm", 15, 1000, false),
    boundary("boundary_3300mV_22ohm", 22, 3300, false),
    boundary("boundary_3300mV_26ohm", 26, 3300, false),
    boundary("boundary_averaged_1000mV_10ohm", 10, 1000, true),
    boundary("boundary_averaged_1000mV_11ohm", 11, 1000, true),
    boundary("boundary_averaged_1000mV_13ohm", 13, 1000, true),
    boundary("boundary_averaged_1000mV_15ohm", 15, 1000, true),
    boundary("boundary_averaged_3300mV_22ohm", 22, 3300, true),
    boundary("boundary_averaged_3300mV_26ohm", 26, 3300, true),
    // Continuous conduction, heavy and moderate load: the dead times are
    // each taken once (a double count showed as ~0.2 V here).
    {"steady_ccm_d030_5ohm", [] { return feed_forward_board(with_load(5), 1500); }, 0.07, 5, 1.5e-3, nullptr,
     Compare::SteadyState, {8e-3, 3e-3, 5e-3, 3e-3}, {}, 0, 0, "continuous conduction: the diode's drop only"},
    {"steady_ccm_d066_11ohm", [] { return feed_forward_board(with_load(11), 3300); }, 0.07, 11, 1.5e-3, nullptr,
     Compare::SteadyState, {8e-3, 3e-3, 5e-3, 3e-3}, {}, 0, 0, "continuous conduction: the diode's drop only"},
    // Light load: the ripple's valley is below zero, so the dead time after
    // the low side is conducted by the high-side diode, and the current runs
    // through zero inside it (~0.25 V more output than continuous conduction
    // would give at this duty).
    {"steady_light_d030_22ohm", [] { return feed_forward_board(with_load(22), 1500); }, 0.07, 22, 1.5e-3, nullptr,
     Compare::SteadyState, {8e-3, 3e-3, 5e-3, 3e-3}, {}, 0, 0, "light load: a diode per edge, by its current's sign"},
    // No load: the peak runs through the low-side diode, the valley through
    // the high-side one, and the dead times cancel (vout = D vin).
    {"steady_no_load_d030", [] { return feed_forward_board(with_load(kInf), 1500); }, 0.07, kInf, 1.5e-3, nullptr,
     Compare::SteadyState, {8e-3, 3e-3, 5e-3, 3e-3}, {}, 0, 0, "no load: the dead times cancel"},
    // The ripple at every instant of two periods, so at wherever the ADC
    // samples: inductor current 0.3 A and input current ~0.25 A peak to peak.
    // The plant solves each sub-interval exactly; what is left is the
    // diode's drop over the dead times.
    {"ripple_at_any_instant_d066_11ohm", [] { return feed_forward_board(with_load(11), 3300); }, 0.07, 11, 1.5e-3,
     nullptr, Compare::Instant, {5e-3, 10e-3, 5e-3, 10e-3}, {}, -10e-6, 0,
     "instantaneous values within the period: the diode's drop only"},
    // Transients, period by period.
    {"load_step_11_to_5_5ohm", [] { return feed_forward_board(with_load(11), 3300); }, 0.07, 11, 1.5e-3,
     [](Board& board, Window& w) { board.at(board.seconds() + 0.2e-3, [&w] { w.load_step(5.5); }); },
     Compare::PerPeriod, {10e-3, 15e-3, 5e-3, 15e-3}, {6e-3, 8e-3, 0, 0}, 0, 0,
     "load step: the LC response; the diode's drop only"},
    // No load, duty 0.6 to 0.3: the current runs negative and through zero
    // in the dead times of many periods; the circuit's diode lets go softly,
    // the plant's at once: a few milliamperes each time.
    {"duty_step_through_zero_current", [] { return feed_forward_board(with_load(kInf), 3000); }, 0.07, kInf, 1.5e-3,
     [](Board& board, Window&) { board.write("g_dcdc_config.limits.target_vout_mv", 1500); },
     Compare::PerPeriod, {20e-3, 40e-3, 5e-3, 40e-3}, {10e-3, 20e-3, 0, 0}, 0, 0,
     "currents through zero in the dead times"},
    // Cold start on the default stage, instant by instant, up to the first
    // trip: the input switch closes (its conductance ramps over 1 us, Cin
    // charges through the source and switch resistances with 1.3 us and
    // up to 25 A), the first step's ~83 % duty rings the LC up to 5.8 V and
    // 6 A, and at the next sample the firmware trips. At 6 A the diode's
    // drop is ~60 mV above 0.7 V: 25 mV, 50 mA on the peaks. The plant's
    // ramp is a staircase, the circuit's smooth: within a step the inrush
    // differs by up to 1 % of its 25 A.
    {"cold_start_input_switch_closing",
     [] {
         auto board = make_board();
         run_to_main(*board);
         board->write("g_dcdc_config.mode", 2);
         board->write("g_dcdc_config.connect_usbpd_input", 1);
         EXPECT_EQ(board->run_to("DCDC_Start", kCyclesPerSecond).status, vboard::RunStatus::Reached);
         return board;
     },
     0, 11, 1.2e-3, nullptr, Compare::Instant, {25e-3, 50e-3, 10e-3, 250e-3}, {}, 0, 1.2e-3,
     "start-up ringing at 6 A: the diode's drop; the inrush through the ramp's steps"},
    // A slew-controlled load switch (0.3 ms ramp) on a start at the
    // feed-forward duty: Cin charges through the ramp while the stage draws
    // from it. The plant's steps hold the exponent of the charge to 0.1 %
    // (5 mV of vin); its current through the switch is a staircase, off by
    // up to half a step's conductance (1/274 of 20 S) times 5 V: 0.18 A
    // early in the ramp.
    {"cold_start_load_switch_300us",
     [] {
         PlantParams p;
         p.switch_rise_s = 300e-6;
         return start_at_feed_forward(p);
     },
     0, 11, 1.2e-3, nullptr, Compare::Instant, {25e-3, 50e-3, 10e-3, 200e-3}, {}, 0, 1.2e-3,
     "the ramp's steps: 0.1 % of the charge's exponent, half a step of current; the diode's drop"},
    // Behind a metre of cable (1 uH) on a start at the feed-forward duty:
    // closing the switch rings Cin with the cable near 50 kHz (7.6 V up,
    // 3.7 V down, 12 A through the cable), and the stage starts switching
    // into the ringing (6 A in the inductor). The cable slows the inrush, so
    // the ramp's staircase matters less than without it; what is left is
    // the diode's drop at those currents.
    {"cold_start_cable_1uH",
     [] {
         PlantParams p;
         p.source_l = 1e-6;
         return start_at_feed_forward(p);
     },
     0, 11, 1.2e-3, nullptr, Compare::Instant, {25e-3, 50e-3, 10e-3, 100e-3}, {}, 0, 1.2e-3,
     "the inrush's ringing through the cable: the diode's drop at 6 A"},
    // The same cable from a lab supply limited to 2 A: the cable's current
    // rises into the limit and is held there while Cin charges, and the
    // start's ringing takes it in and out of the limit.
    {"cold_start_cable_1uH_source_limit_2A",
     [] {
         PlantParams p;
         p.source_l = 1e-6;
         p.source_i_limit = 2;
         return start_at_feed_forward(p);
     },
     0, 11, 1.2e-3, nullptr, Compare::Instant, {25e-3, 50e-3, 40e-3, 100e-3}, {}, 0, 1.2e-3,
     "the knees of the cable's current; in the limit Cin integrates the diode's il difference"},
    // A lab supply limited to 2 A: Cin charges at the limit (for 24 us), the
    // start's ringing pulls the input into the limit and out of it three
    // times more, vin down to 0.4 V; each knee is found within 10 ns, where
    // both currents agree. In the limit nothing restores vin: Cin integrates
    // the diode's few milliamperes of il difference (12 mA over 20 us is
    // 24 mV).
    {"cold_start_source_limit_2A",
     [] {
         PlantParams p;
         p.source_i_limit = 2;
         return start_at_feed_forward(p);
     },
     0, 11, 1.2e-3, nullptr, Compare::Instant, {25e-3, 50e-3, 40e-3, 100e-3}, {}, 0, 1.2e-3,
     "the knee within 10 ns; in the limit Cin integrates the diode's il difference"},
    // The default part's saturation curve (saturation=1: l from 1.3 A
    // falling to a tenth by 1.9 A), as a behavioural inductor in the
    // circuit: the same staircase, its flux integrating the voltage. The
    // cold start rings the current up to 13 A (6 A with a linear
    // inductor), deep into saturation and back through the knee, four times
    // in its first millisecond; the trip comes at the same sample.
    {"saturating_cold_start",
     [] {
         vboard::BoardOptions options;
         options.plant = saturating();
         auto board = make_board(options);
         run_to_main(*board);
         board->write("g_dcdc_config.mode", 2);
         board->write("g_dcdc_config.connect_usbpd_input", 1);
         EXPECT_EQ(board->run_to("DCDC_Start", kCyclesPerSecond).status, vboard::RunStatus::Reached);
         return board;
     },
     0, 11, 1.2e-3, nullptr, Compare::Instant, {25e-3, 100e-3, 10e-3, 250e-3}, {}, 0, 1.2e-3,
     "the start saturating to 13 A: the diode's drop at those currents; the inrush through the ramp's steps"},
    // A short (50 mohm) at the feed-forward duty: the current ramps through
    // the knee within 15 us (to 2 mA of the circuit) and on in saturation
    // to 16.5 A, where the circuit's diode drops ~1 V (60 mV a decade and
    // its 10 mohm), the plant's 0.7 V: over the dead times 24 mV less across
    // the short's 0.15 ohm loop, 0.13 A more current (0.8 %).
    {"saturating_short", [] { return feed_forward_board(saturating(), 3300); }, 0.07, 11, 0.3e-3,
     [](Board& board, Window& w) {
         board.at(board.seconds() + 20e-6, [&w] { w.load_step(0.05); });
         board.at(board.seconds() + 0.29e-3,
                  [&board] { EXPECT_GT(board.plant_state().il, 10.0) << "the short drives the inductor into saturation"; });
     },
     Compare::Instant, {10e-3, 170e-3, 20e-3, 150e-3}, {}, 0, 0.3e-3,
     "saturation through a short: the diode's drop at 16 A"},
    // Closed loop with the hard current limit out of the way: at a step to
    // 5 ohm the soft limit's foldback drives the duty to 0, which the timer
    // takes as a compare coinciding with the period event (TC1 stays low,
    // TC2 on), so the low side holds the output and it collapses, rings and
    // comes back as the loop lets the duty up again. The plant follows the
    // same edges the circuit is driven by.
    {"closed_loop_foldback_to_duty_0_5ohm",
     [] {
         auto board = make_board();
         run_to_main(*board);
         board->write("g_dcdc_config.mode", 2);
         board->write("g_dcdc_config.connect_usbpd_input", 1);
         board->write("g_dcdc_config.limits.hard_current_ma", 100000);
         // The duty of 0 with the outputs on is the compare's documented
         // misuse: reported, and nothing else may be.
         board->set_report([](const std::string& text) {
             if (text.find("below the documented minimum") == std::string::npos)
                 ADD_FAILURE() << "unexpected board report: " << text;
         });
         return board;
     },
     0.4, PlantParams{}.load_r, 5e-3,
     [](Board& board, Window& w) {
         board.at(board.seconds() + 0.1e-3, [&w] { w.load_step(5); });
         // The case shows what it is about only if the duty reaches 0.
         auto lowest = std::make_shared<uint32_t>(UINT32_MAX);
         board.observe_every(5e-6, [&board, lowest] {
             *lowest = std::min(*lowest, board.hrtim().timer_c_state().cmp1_ticks);
         });
         board.at(board.seconds() + 4.9e-3, [lowest] { EXPECT_EQ(*lowest, 0u) << "the foldback reached duty 0"; });
     },
     Compare::PerPeriod, {30e-3, 60e-3, 10e-3, 50e-3}, {10e-3, 20e-3, 0, 0}, 0, 0,
     "foldback to duty 0 and back: the output rings below ground through 4 A, the diode's drop at those currents"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CircuitOracle, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
