// The fault matrix: the firmware on the board with the plant, one row per
// way the hardware or the operator can fail it, on the plain image and on
// the image with undefined-behaviour traps. Each row says what the firmware
// must do (console text, state, fault, outputs, input switch, and for the
// bounded waits their poll counts) and every row checks that it keeps
// running afterwards: service calls and status lines keep coming, no CPU
// fault, and the stack stays within half of its 1 KiB.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/virtual_board.h"
#include "models/gpio.h"
#include "support/firmware_board.h"

namespace {

using vboard::Board;
using vboard::RunStatus;

enum : int64_t { kStopped = 0, kReady = 1, kPwmTest = 2, kRunning = 3, kFault = 4 };
enum : int64_t { kNone = 0, kUnderVoltage = 1, kOverVoltage = 2, kOverCurrent = 3, kHrtimFault = 4 };

constexpr uint32_t kClockBound = 1'000'000;  // polls of the clock and DLL waits
constexpr uint32_t kAdcBound = 100'000;      // polls of each ADC wait
constexpr uint32_t kStackBound = 512;
constexpr double kRunMs = 1600;  // the slowest boot (three stuck HSI waits at 16 MHz) takes ~1 s

// Something done to the board at a simulated time (0: when main is reached).
struct Action {
    double at_ms;
    std::function<void(Board&)> apply;
};

Action edit(double at_ms, const std::string& field, int64_t value) {
    return {at_ms, [field, value](Board& b) { b.write("g_dcdc_config." + field, value); }};
}
Action closed_loop(double at_ms = 0) {
    return {at_ms, [](Board& b) {
                b.write("g_dcdc_config.connect_usbpd_input", 1);
                b.write("g_dcdc_config.mode", 2);
            }};
}
Action plant(double at_ms, std::function<void(vboard::BuckPlant&)> fn) {
    return {at_ms, [fn](Board& b) { fn(b.plant()); }};
}

struct Expect {
    int64_t state;
    int64_t fault;
    bool outputs_on;
    bool switch_closed;
    std::vector<std::string> console;         // texts the console must hold
    std::function<void(Board&)> more = {};    // checks of the row's own
};

struct Row {
    const char* name;
    std::vector<std::string> faults;  // injected before the boot
    std::vector<Action> actions;
    Expect expect;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

uint64_t reads(Board& b, const char* reg) { return b.access_count(reg).reads; }

const char* const kSlowClock = "SystemCoreClock: 16000000 Hz";
const char* const kSlowPwm = "PWM: 200000 Hz, period=2560 HRTIM ticks";
const char* const kFullScale = "vin=16600mV iin=4576mA vout=16600mV";

// What every clock wait that never ends leaves: the 16 MHz fallback, and
// the converter running its default PWM test from it.
Expect slow_clock() {
    return {kPwmTest, kNone, true, false, {kSlowClock, kSlowPwm, "HRTIM DLL: ready", "state=pwm-test fault=none"}};
}

std::vector<Row> rows() {
    std::vector<Row> r = {
        // ---- clock bring-up: each bounded wait stuck ----
        {"clock_vosf_never_clears", {"pwr.vosf_never_clears"}, {}, slow_clock()},
        {"clock_flash_latency_never_reads_back", {"flash.latency_never_reads_back"}, {}, slow_clock()},
        {"clock_hsirdy_never_sets", {"rcc.hsirdy_never_sets"}, {}, slow_clock()},
        {"clock_pllrdy_never_clears", {"rcc.pllrdy_never_clears"}, {}, slow_clock()},
        {"clock_pllrdy_never_sets", {"rcc.pllrdy_never_sets"}, {}, slow_clock()},
        {"clock_sws_never_follows", {"rcc.sws_never_follows"}, {}, slow_clock()},
        // ---- timer calibration ----
        {"dll_never_ready_pwm_test", {"hrtim.dll_never_ready"}, {},
         {kFault, kHrtimFault, false, false, {"HRTIM DLL: not ready", "state=fault fault=hrtim dll timeout hrtim=not-ready"},
          [](Board& b) { EXPECT_GE(reads(b, "HRTIM1.HRTIM_Common.ISR"), kClockBound + 1u); }}},
        {"dll_never_ready_monitor", {"hrtim.dll_never_ready"}, {edit(0, "mode", 0)},
         {kReady, kNone, false, false, {"HRTIM DLL: not ready", "mode=monitor state=ready fault=none hrtim=not-ready"}}},
        {"dll_never_ready_closed_loop", {"hrtim.dll_never_ready"}, {closed_loop()},
         {kFault, kHrtimFault, false, false, {"state=fault fault=hrtim dll timeout"}}},
        // ---- ADC waits: bounded, and a dead converter reads full scale ----
        {"adc_calibration_never_ends", {"adc.calibration_never_ends"}, {},
         {kPwmTest, kNone, true, false, {kFullScale},
          [](Board& b) {
              EXPECT_GE(reads(b, "ADC1.CR"), kAdcBound + 1u);
              EXPECT_LT(reads(b, "ADC1.CR"), kAdcBound + 20u) << "calibration polled once, then given up";
          }}},
        {"adc_adrdy_never_sets", {"adc.adrdy_never_sets"}, {},
         {kPwmTest, kNone, true, false, {"state=pwm-test fault=none", kFullScale},
          [](Board& b) { EXPECT_GE(reads(b, "ADC1.ISR"), kAdcBound + 1u); }}},
        {"adc_eoc_never_sets", {"adc.eoc_never_sets"}, {},
         {kPwmTest, kNone, true, false, {kFullScale},
          [](Board& b) { EXPECT_GE(reads(b, "ADC1.ISR"), 3u * (kAdcBound + 1u)) << "three reads per status line"; }}},
        // Regulating on a dead converter: full scale is an overvoltage.
        {"adc_eoc_never_sets_closed_loop", {"adc.eoc_never_sets"}, {closed_loop()},
         {kFault, kOverVoltage, false, false, {"state=fault fault=vout overvoltage", kFullScale}}},
        {"adc_calibration_never_ends_closed_loop", {"adc.calibration_never_ends"}, {closed_loop()},
         {kFault, kOverVoltage, false, false, {"state=fault fault=vout overvoltage"}}},
        // ---- each sense input stuck, while regulating ----
        {"vin_stuck_at_0", {"afe.vin_stuck_low"}, {closed_loop()},
         {kFault, kUnderVoltage, false, false, {"state=fault fault=vin undervoltage", "vin=0mV"}}},
        {"vin_stuck_at_full_scale", {"afe.vin_stuck_high"}, {closed_loop()},
         {kRunning, kNone, true, true, {"state=running fault=none", "vin=16600mV"},
          [](Board& b) { EXPECT_LT(b.plant_state().vout, 3.3) << "feed-forward from a too-high vin"; }}},
        {"iin_stuck_at_0", {"afe.iin_stuck_low"}, {closed_loop()},
         {kRunning, kNone, true, true, {"state=running fault=none", "iin=0mA"},
          // The band plus the 1 Ω ESR's ripple at this instant (±0.15 V).
          [](Board& b) { EXPECT_NEAR(b.plant_state().vout, 3.3, 0.25); }}},
        {"iin_stuck_at_full_scale", {"afe.iin_stuck_high"}, {closed_loop()},
         {kFault, kOverCurrent, false, false, {"state=fault fault=input overcurrent"}}},
        // Nothing tells the firmware the reading is wrong: the duty runs up
        // until the soft current limit holds it, below the ceiling, and the
        // real output sits far above the set point with no trip.
        {"vout_stuck_at_0", {"afe.vout_stuck_low"}, {closed_loop()},
         {kRunning, kNone, true, true, {"state=running fault=none", "vout=0mV"},
          [](Board& b) {
              EXPECT_GT(b.read("s_duty_ticks"), 20000);
              EXPECT_LE(b.read("s_duty_ticks"), 24480);
              EXPECT_GT(b.plant_state().vout, 3.6) << "at this instant of the ±0.15 V ripple";
          }}},
        {"vout_stuck_at_full_scale", {"afe.vout_stuck_high"}, {closed_loop()},
         {kFault, kOverVoltage, false, false, {"state=fault fault=vout overvoltage"}}},
        // ---- the source and the output while regulating ----
        {"source_drops_to_3v", {}, {closed_loop(), plant(600, [](auto& p) { p.set_source_voltage(3.0); })},
         {kFault, kUnderVoltage, false, false, {"state=running", "state=fault fault=vin undervoltage"}}},
        {"source_disconnected", {}, {closed_loop(), plant(600, [](auto& p) { p.disconnect_source(true); })},
         {kFault, kUnderVoltage, false, false, {"state=running", "state=fault fault=vin undervoltage"}}},
        // The ADC reads the input current at its sampling instant: the short's
        // rush is over the hard limit before the input has sagged.
        {"output_shorted", {}, {closed_loop(), plant(600, [](auto& p) { p.short_output(true, 0.01); })},
         {kFault, kOverCurrent, false, false, {"state=running", "state=fault fault=input overcurrent"}}},
        {"output_opened", {}, {closed_loop(), plant(600, [](auto& p) { p.set_load_ohms(INFINITY); })},
         {kRunning, kNone, true, true, {"state=running fault=none"},
          // Within the band plus the 1 Ω ESR's ripple (±0.15 V at no load).
          [](Board& b) { EXPECT_NEAR(b.plant_state().vout, 3.3, 0.25); }}},
    };

    // ---- the mode switched from every state to every mode ----
    struct From {
        const char* name;
        int64_t state;
        std::vector<Action> reach;  // within the first 300 ms
    };
    const std::vector<From> froms = {
        {"ready", kReady, {edit(0, "mode", 0)}},
        {"stopped", kStopped, {edit(100, "mode", 0)}},
        {"pwm_test", kPwmTest, {}},
        {"running", kRunning, {closed_loop(100)}},
        {"fault", kFault, {edit(0, "connect_usbpd_input", 0), edit(0, "mode", 2)}},  // no input: undervoltage
    };
    struct To {
        const char* name;
        int64_t mode;
    };
    const To tos[] = {{"monitor", 0}, {"pwm_test", 1}, {"closed_loop", 2}, {"invalid_7", 7}};
    static std::vector<std::string> names;
    names.reserve(64);
    for (const From& f : froms) {
        for (const To& t : tos) {
            Expect e{};
            const bool monitor = t.mode != 1 && t.mode != 2;
            if (f.state == kFault) {
                e = {kFault, kUnderVoltage, false, false, {"state=fault fault=vin undervoltage"}};
            } else if (monitor) {
                const int64_t s = (f.state == kPwmTest || f.state == kRunning) ? kStopped : f.state;
                e = {s, kNone, false, false, {std::string("mode=monitor state=") + (s == kStopped ? "stopped" : "ready")}};
            } else if (t.mode == 1) {
                e = {kPwmTest, kNone, true, false, {"mode=pwm-test state=pwm-test fault=none"}};
            } else {
                e = {kRunning, kNone, true, true, {"mode=closed-loop state=running fault=none"}};
            }
            std::vector<Action> actions = f.reach;
            actions.push_back(t.mode == 2 ? closed_loop(300) : edit(300, "mode", t.mode));
            names.push_back(std::string("mode_from_") + f.name + "_to_" + t.name);
            r.push_back(Row{names.back().c_str(), {}, actions, e});
        }
    }
    return r;
}

// The board's reports a fault provokes on purpose. An ADC that never gets
// ready still has its conversions started; the device ignores them.
std::vector<std::string> reports_provoked_by(const std::vector<std::string>& faults) {
    std::vector<std::string> out;
    for (const std::string& f : faults)
        if (f == "adc.calibration_never_ends" || f == "adc.adrdy_never_sets") out.push_back("ADSTART ignored");
    return out;
}

struct Image {
    const char* name;
    const char* path;
};
void PrintTo(const Image& i, std::ostream* os) { *os << i.name; }

const Image kImages[] = {{"plain", BRENLOW_ELF}, {"ubsan", BRENLOW_UBSAN_ELF}};

class FaultMatrix : public ::testing::TestWithParam<std::tuple<Image, Row>> {};

// Lines of the console that are status lines.
size_t status_lines(const std::string& console) {
    size_t n = 0;
    for (size_t at = console.find("mode="); at != std::string::npos; at = console.find("mode=", at + 1))
        if (at == 0 || console[at - 1] == '\n') ++n;
    return n;
}

TEST_P(FaultMatrix, FirmwareDoesWhatTheRowSaysAndKeepsRunning) {
    const auto& [image, row] = GetParam();
    ASSERT_TRUE(std::filesystem::exists(image.path)) << "image not built: " << image.path;
    // The damped stage with a lossy inductor regulates without a start-up
    // trip, so every row starts from steady regulation.
    vboard::BoardOptions options;
    options.plant = *vboard::PlantParams::preset("damped");
    options.plant.dcr = 0.2;
    auto board = std::make_unique<Board>(image.path, options);
    firmware_test::fail_on_report(*board);
    std::unique_ptr<firmware_test::ExpectedReports> expected;
    if (const auto provoked = reports_provoked_by(row.faults); !provoked.empty())
        expected = std::make_unique<firmware_test::ExpectedReports>(*board, "a dead ADC's faults", provoked);
    for (const std::string& f : row.faults) ASSERT_TRUE(board->set_fault(f)) << f;
    ASSERT_EQ(board->run_to_main().status, RunStatus::Reached);
    for (const Action& a : row.actions) {
        if (a.at_ms == 0) a.apply(*board);
        else board->at(a.at_ms / 1000, [&board, &a] { a.apply(*board); });
    }
    const auto run = board->run_ms(kRunMs - board->seconds() * 1000);
    ASSERT_EQ(run.status, RunStatus::Done) << board->fault_report();

    const Expect& e = row.expect;
    const std::string console = board->console();
    EXPECT_EQ(board->read("s_state"), e.state) << console;
    EXPECT_EQ(board->read("s_fault"), e.fault) << console;
    const bool oen = (board->peek("HRTIM1.HRTIM_Common.OENR") & 0x30u) == 0x30u;
    const bool oen_any = (board->peek("HRTIM1.HRTIM_Common.OENR") & 0x30u) != 0;
    EXPECT_EQ(oen, e.outputs_on);
    if (!e.outputs_on) {
        EXPECT_FALSE(oen_any);
    }
    const bool counter = (board->peek("HRTIM1.HRTIM_Master.MCR") & (1u << 19)) != 0;
    EXPECT_EQ(counter, e.outputs_on) << "the counter runs exactly while the outputs are on";
    EXPECT_EQ(board->gpio('C').output_level(3), e.switch_closed);
    EXPECT_FALSE(board->gpio('C').output_level(14) || board->gpio('C').output_level(15)) << "loads stay off";
    if (e.state == kStopped || (e.state == kFault && board->read("s_hrtim_ready"))) {
        EXPECT_EQ(board->peek("HRTIM1.HRTIM_TIMC.CMP1CR"), 0u) << "duty 0 after a stop or a fault";
    }
    for (const std::string& text : e.console) EXPECT_NE(console.find(text), std::string::npos) << text << "\n" << console;
    if (e.more) e.more(*board);

    // It keeps running: three service calls in a row, each within 15 ms
    // (a status line holds the loop ~10 ms), and the next status line.
    for (int i = 0; i < 3; ++i) {
        const auto r = board->run_to("DCDC_Service1ms", 170'000 * 15);
        ASSERT_EQ(r.status, RunStatus::Reached) << "service call " << i << " did not come";
    }
    const size_t lines = status_lines(board->console());
    ASSERT_EQ(board->run_ms(520).status, RunStatus::Done) << board->fault_report();
    EXPECT_GT(status_lines(board->console()), lines) << "no status line came";
    EXPECT_GE(lines, 1u);
    EXPECT_LE(board->stack_peak_bytes(), kStackBound);
    EXPECT_EQ(board->read("s_state"), e.state) << "the state holds";
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::Combine(::testing::ValuesIn(kImages), ::testing::ValuesIn(rows())),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
