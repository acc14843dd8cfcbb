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

#include "models/hrtim.h"
#include "plant_spice/spice_stage.h"
#include "support/firmware_board.h"
#include "trace/pwm_edges.h"

namespace {

using firmware_test::make_board;
using firmware_test::run_to_main;
using spice::Waveforms;
using vboard::Board;
using vboard::BoardOptions;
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

// Closed loop with every gain at 0: the duty is the feed-forward alone
// (target over measured vin), the trips moved out of the way.
std::unique_ptr<Board> feed_forward_board(const PlantParams& plant, uint32_t target_mv) {
    BoardOptions options;
    options.plant = plant;
    auto board = make_board(options);
    run_to_main(*board);
    board->write("g_dcdc_config.mode", 2);
    board->write("g_dcdc_config.connect_usbpd_input", 1);
    board->write("g_dcdc_config.loop.kp_ticks_per_100mv", 0);
    board->write("g_dcdc_config.loop.ki_ticks_per_100mv", 0);
    board->write("g_dcdc_config.loop.current_limit_kp", 0);
    board->write("g_dcdc_config.limits.max_vout_mv", 20000);
    board->write("g_dcdc_config.limits.hard_current_ma", 20000);
    board->write("g_dcdc_config.limits.target_vout_mv", target_mv);
    return board;
}

enum class Compare {
    SteadyState,  // the means over the window's last period
    PerPeriod,    // the means over every period of the window: largest and RMS difference
    Instant,      // instantaneous values at the board's samples over the first `instant_s`
};

struct Tolerance {
    double vout, il, vin;  // V, A, V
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
    double instant_s = 0;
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
    const std::string dir = testing::TempDir() + "/brenlow_spice_" + c.name;
    ASSERT_TRUE(spice::simulate(circuit, dir, &sim, &error)) << error;
    const Waveforms& b = window.board_waves();

    Diff vout, il, vin;
    switch (c.compare) {
        case Compare::SteadyState: {
            const double to = circuit.duration_s, from = to - kPeriod;
            vout.add(Waveforms::mean(b.t, b.vout, from, to) - Waveforms::mean(sim.t, sim.vout, from, to));
            il.add(Waveforms::mean(b.t, b.il, from, to) - Waveforms::mean(sim.t, sim.il, from, to));
            vin.add(Waveforms::mean(b.t, b.vin, from, to) - Waveforms::mean(sim.t, sim.vin, from, to));
            break;
        }
        case Compare::PerPeriod: {
            // Side by side, for a look at what differs: dir/periods.csv.
            std::ofstream table(dir + "/periods.csv");
            table << "t_s,board_vout,circuit_vout,board_il,circuit_il,board_vin,circuit_vin\n";
            for (double from = 0; from + kPeriod <= circuit.duration_s; from += kPeriod) {
                const double to = from + kPeriod;
                table << from << ',' << Waveforms::mean(b.t, b.vout, from, to) << ','
                      << Waveforms::mean(sim.t, sim.vout, from, to) << ',' << Waveforms::mean(b.t, b.il, from, to)
                      << ',' << Waveforms::mean(sim.t, sim.il, from, to) << ','
                      << Waveforms::mean(b.t, b.vin, from, to) << ',' << Waveforms::mean(sim.t, sim.vin, from, to)
                      << '\n';
                vout.add(Waveforms::mean(b.t, b.vout, from, to) - Waveforms::mean(sim.t, sim.vout, from, to));
                il.add(Waveforms::mean(b.t, b.il, from, to) - Waveforms::mean(sim.t, sim.il, from, to));
                vin.add(Waveforms::mean(b.t, b.vin, from, to) - Waveforms::mean(sim.t, sim.vin, from, to));
            }
            break;
        }
        case Compare::Instant: {
            std::ofstream table(dir + "/instants.csv");
            table << "t_s,board_vout,circuit_vout,board_il,circuit_il,board_vin,circuit_vin\n";
            for (size_t i = 0; i < b.t.size() && b.t[i] <= c.instant_s; ++i) {
                table << b.t[i] << ',' << b.vout[i] << ',' << Waveforms::at(sim.t, sim.vout, b.t[i]) << ',' << b.il[i]
                      << ',' << Waveforms::at(sim.t, sim.il, b.t[i]) << ',' << b.vin[i] << ','
                      << Waveforms::at(sim.t, sim.vin, b.t[i]) << '\n';
                vout.add(b.vout[i] - Waveforms::at(sim.t, sim.vout, b.t[i]));
                il.add(b.il[i] - Waveforms::at(sim.t, sim.il, b.t[i]));
                vin.add(b.vin[i] - Waveforms::at(sim.t, sim.vin, b.t[i]));
            }
            break;
        }
    }
    SCOPED_TRACE(c.why);
    RecordProperty("vout_max_mV", std::to_string(vout.max * 1e3));
    std::printf("%-28s vout max %6.2f mV rms %6.2f mV | il max %6.2f mA rms %6.2f mA | vin max %6.2f mV\n", c.name,
                vout.max * 1e3, vout.rms() * 1e3, il.max * 1e3, il.rms() * 1e3, vin.max * 1e3);
    EXPECT_LE(vout.max, c.max.vout);
    EXPECT_LE(il.max, c.max.il);
    EXPECT_LE(vin.max, c.max.vin);
    if (c.compare == Compare::PerPeriod) {
        EXPECT_LE(vout.rms(), c.rms.vout);
        EXPECT_LE(il.rms(), c.rms.il);
    }
}

PlantParams with_load(double ohms) {
    PlantParams p;
    p.load_r = ohms;
    return p;
}

// Steady states start the window 70 ms after reset (the PWM starts at 33 ms; (the filter's oscillation
// decays with about 0.5 ms, set by the series resistances) and last 2 ms:
// if the plant's steady state were wrong, the circuit started from it would
// move four time constants towards its own within the window.
//
// Tolerances. In steady continuous conduction the averaged stage is exact
// up to the body diode: the circuit's diode is exponential (its drop is
// 0.7 V at 0.3 A, ~60 mV per decade), the plant's a constant 0.7 V, over
// 8 % of the period: 5 mV either way; the ripple's second-order effects
// (RMS against mean current in the on-resistances) are below 1 mV.
const SpiceCase kCases[] = {
    {"steady_ccm_d030_5ohm", [] { return feed_forward_board(with_load(5), 1500); }, 0.07, 5, 1.5e-3, nullptr,
     Compare::SteadyState, {8e-3, 3e-3, 5e-3}, {}, 0,
     "continuous conduction: exact but for the diode's exponential drop"},
    {"steady_ccm_d066_11ohm", [] { return feed_forward_board(with_load(11), 3300); }, 0.07, 11, 1.5e-3, nullptr,
     Compare::SteadyState, {8e-3, 3e-3, 5e-3}, {}, 0,
     "continuous conduction: exact but for the diode's exponential drop"},
    // Light load: the ripple's valley is below zero, so the dead time after
    // the low side is conducted by the high-side diode. The plant takes the
    // diode from the estimated valley current; near that threshold the real
    // current crosses zero inside the dead time and the switch node swings
    // part of the way only, which the averaged plant cannot follow: 20 mV.
    {"steady_light_d030_22ohm", [] { return feed_forward_board(with_load(22), 1500); }, 0.07, 22, 1.5e-3, nullptr,
     Compare::SteadyState, {20e-3, 3e-3, 5e-3}, {}, 0,
     "light load: high-side diode in the valley's dead time"},
    {"steady_no_load_d030", [] { return feed_forward_board(with_load(kInf), 1500); }, 0.07, kInf, 1.5e-3, nullptr,
     Compare::SteadyState, {20e-3, 3e-3, 5e-3}, {}, 0,
     "no load: the dead times cancel, vout = D vin"},
    // Transients are compared period by period; the averaged plant lags the
    // circuit by up to half a period in each duty change and has no ripple
    // inside the period, so the LC response differs by tens of millivolts
    // at its steepest.
    {"load_step_11_to_5_5ohm", [] { return feed_forward_board(with_load(11), 3300); }, 0.07, 11, 1.5e-3,
     [](Board& board, Window& w) {
         board.at(board.seconds() + 0.2e-3, [&w] { w.load_step(5.5); });
     },
     // How far the inductor currents part also depends on the instant in
     // the period at which the firmware writes the compare (the averaged
     // plant has no ripple inside a period): from ~20 mA to ~95 mA peak as
     // the firmware's timing moves that instant.
     Compare::PerPeriod, {40e-3, 100e-3, 20e-3}, {15e-3, 25e-3, 0}, 0,
     "load step: the LC response, averaged against switched"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CircuitOracle, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
