// The application on the real image: the boot report, the status line and
// the rules of the main loop (one service call per new counter value, a
// status line every 500 ms re-anchored at each print, right across the wrap).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "models/systick.h"
#include "support/firmware_board.h"

namespace {

using firmware_test::make_board;
using firmware_test::run_to_main;
using vboard::Board;
using vboard::RunStatus;

constexpr uint64_t kCyclesPerSecond = 170'000'000;
constexpr size_t kBootReportNewlines = 9;  // eight prints, the first starts with a blank line

size_t newlines(const Board& board) {
    const auto& bytes = board.console_bytes();
    return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), uint8_t{'\n'}));
}

// Runs until the console holds `count` line feeds in all.
void run_until_newlines(Board& board, size_t count, double max_seconds) {
    const auto r = board.run_until([&] { return newlines(board) >= count; },
                                   static_cast<uint64_t>(max_seconds * kCyclesPerSecond), 1'700);
    ASSERT_EQ(r.status, RunStatus::Reached) << "console so far:\n" << board.console();
}

// The complete lines of the console, each without its CR LF.
std::vector<std::string> console_lines(const Board& board) {
    std::vector<std::string> lines;
    const std::string text = board.console();
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::string boot_report(const std::string& clock_hz, const std::string& period, const std::string& dll,
                        const std::string& mode, const std::string& pwm_line) {
    return "\r\nBrenlow starter project\r\n"
           "USART3 retarget printf: 115200 baud\r\n"
           "SystemCoreClock: " + clock_hz + " Hz\r\n"
           "PWM: 200000 Hz, period=" + period + " HRTIM ticks\r\n"
           "HRTIM DLL: " + dll + "\r\n"
           "Runtime mode: " + mode + "; edit g_dcdc_config in Keil Watch.\r\n"
           "Runtime PWM: " + pwm_line + "\r\n"
           "Runtime service active. mode=0 monitor, 1 pwm-test, 2 closed-loop.\r\n";
}

const std::string kDefaultPwmLine = "freq=200000Hz duty=100/1000 deadtime=1 rise=34 fall=34 ticks";

// A scenario: model faults set before the core runs, record edits made at
// the first instruction of main (as a debugger does after a reset).
struct Setup {
    std::vector<std::string> board_faults;
    std::vector<std::pair<std::string, int64_t>> record;
};

std::unique_ptr<Board> boot(const Setup& setup) {
    auto board = make_board();
    for (const auto& f : setup.board_faults) EXPECT_TRUE(board->set_fault(f)) << f;
    run_to_main(*board);
    for (const auto& [path, value] : setup.record) board->write(path, value);
    return board;
}

const Setup kDllFails{{"hrtim.dll_never_ready"}, {}};
const Setup kPllNeverLocks{{"rcc.pllrdy_never_sets"}, {}};

// ---- boot report -----------------------------------------------------------

struct BootCase {
    const char* name;
    Setup setup;
    std::string expected;
};

void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class BootReport : public ::testing::TestWithParam<BootCase> {};

TEST_P(BootReport, ExactBytesBeforeTheFirstStatusLine) {
    const BootCase& c = GetParam();
    auto board = boot(c.setup);
    run_until_newlines(*board, kBootReportNewlines, 0.2);
    EXPECT_EQ(board->console(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootReport,
    ::testing::Values(
        BootCase{"defaults", {}, boot_report("170000000", "27200", "ready", "pwm-test", kDefaultPwmLine)},
        // Line 4 keeps the built-in frequency but shows the period in force.
        BootCase{"record_frequency_100khz",
                 {{}, {{"g_dcdc_config.pwm.frequency_hz", 100000}}},
                 boot_report("170000000", "54400", "ready", "pwm-test",
                             "freq=100000Hz duty=100/1000 deadtime=1 rise=34 fall=34 ticks")},
        BootCase{"record_frequency_0_means_200khz",
                 {{}, {{"g_dcdc_config.pwm.frequency_hz", 0}}},
                 boot_report("170000000", "27200", "ready", "pwm-test",
                             "freq=0Hz duty=100/1000 deadtime=1 rise=34 fall=34 ticks")},
        // Line 7 shows the record as stored, not as clamped for the timer.
        BootCase{"pwm_fields_as_stored",
                 {{},
                  {{"g_dcdc_config.pwm.test_duty_permille", 1500},
                   {"g_dcdc_config.pwm.deadtime_enable", 7},
                   {"g_dcdc_config.pwm.deadtime_rising_ticks", 600},
                   {"g_dcdc_config.pwm.deadtime_falling_ticks", 4294967295}}},
                 boot_report("170000000", "27200", "ready", "pwm-test",
                             "freq=200000Hz duty=1500/1000 deadtime=7 rise=600 fall=4294967295 ticks")},
        BootCase{"mode_closed_loop",
                 {{}, {{"g_dcdc_config.mode", 2}}},
                 boot_report("170000000", "27200", "ready", "closed-loop", kDefaultPwmLine)},
        BootCase{"mode_out_of_range_is_monitor",
                 {{}, {{"g_dcdc_config.mode", 257}}},
                 boot_report("170000000", "27200", "ready", "monitor", kDefaultPwmLine)},
        BootCase{"dll_never_ready", kDllFails,
                 boot_report("170000000", "27200", "not ready", "pwm-test", kDefaultPwmLine)},
        BootCase{"pll_never_locks_runs_on_hsi16", kPllNeverLocks,
                 boot_report("16000000", "2560", "ready", "pwm-test", kDefaultPwmLine)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- status line -----------------------------------------------------------

struct StatusCase {
    const char* name;
    Setup setup;
    std::string expected;  // the first status line, without CR LF
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusLine : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusLine, FirstLineAfterTheBootReport) {
    const StatusCase& c = GetParam();
    auto board = boot(c.setup);
    run_until_newlines(*board, kBootReportNewlines + 1, 0.8);
    const auto lines = console_lines(*board);
    ASSERT_EQ(lines.size(), kBootReportNewlines + 1);
    EXPECT_EQ(lines.back(), c.expected);
    // Exact framing: the line ends in CR LF and nothing follows it yet.
    EXPECT_EQ(board->console().substr(board->console().size() - c.expected.size() - 2), c.expected + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusLine,
    ::testing::Values(
        // PWM test with the input switch open: nothing at the inputs.
        StatusCase{"defaults", {},
                   "mode=pwm-test state=pwm-test fault=none hrtim=ready vin=0mV iin=0mA vout=0mV "
                   "duty=2720/27200 dt=34/34"},
        // The timer gets 511 at most; the line shows the record.
        StatusCase{"dead_time_above_the_limit",
                   {{}, {{"g_dcdc_config.pwm.deadtime_rising_ticks", 600}}},
                   "mode=pwm-test state=pwm-test fault=none hrtim=ready vin=0mV iin=0mA vout=0mV "
                   "duty=2720/27200 dt=600/34"},
        StatusCase{"frequency_100khz",
                   {{}, {{"g_dcdc_config.pwm.frequency_hz", 100000}}},
                   "mode=pwm-test state=pwm-test fault=none hrtim=ready vin=0mV iin=0mA vout=0mV "
                   "duty=5440/54400 dt=34/34"},
        // Nothing started, no duty written yet: the reset value 400 shows.
        StatusCase{"monitor_from_boot",
                   {{}, {{"g_dcdc_config.mode", 0}}},
                   "mode=monitor state=ready fault=none hrtim=ready vin=0mV iin=0mA vout=0mV "
                   "duty=400/27200 dt=34/34"},
        // A start with an uncalibrated timer latches the timer fault.
        StatusCase{"dll_never_ready_pwm_test", kDllFails,
                   "mode=pwm-test state=fault fault=hrtim dll timeout hrtim=not-ready vin=0mV iin=0mA vout=0mV "
                   "duty=0/27200 dt=34/34"},
        // No start requested: no fault, for ever ready.
        StatusCase{"dll_never_ready_monitor",
                   {{"hrtim.dll_never_ready"}, {{"g_dcdc_config.mode", 0}}},
                   "mode=monitor state=ready fault=none hrtim=not-ready vin=0mV iin=0mA vout=0mV "
                   "duty=400/27200 dt=34/34"},
        StatusCase{"pll_never_locks", kPllNeverLocks,
                   "mode=pwm-test state=pwm-test fault=none hrtim=ready vin=0mV iin=0mA vout=0mV "
                   "duty=256/2560 dt=34/34"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- main loop ---------------------------------------------------------------

uint32_t ms_counter(const Board& board) { return static_cast<uint32_t>(board.read_unsigned("s_ms_ticks")); }

struct ServiceEntry {
    uint32_t counter;     // s_ms_ticks as the call begins
    size_t console_size;  // bytes sent so far
};

// Runs `seconds` of simulated time and records every entry of the service.
std::vector<ServiceEntry> watch_service(Board& board, double seconds) {
    std::vector<ServiceEntry> entries;
    const uint32_t service = board.symbol("DCDC_Service1ms");
    const uint64_t end = board.cycles() + static_cast<uint64_t>(seconds * kCyclesPerSecond);
    while (board.cycles() < end) {
        const auto r = board.run_to(service, end - board.cycles());
        if (r.status != RunStatus::Reached) {
            EXPECT_EQ(r.status, RunStatus::Timeout);
            break;
        }
        entries.push_back({ms_counter(board), board.console_bytes().size()});
    }
    return entries;
}

// The loop once it has printed the boot report.
std::unique_ptr<Board> board_in_loop() {
    auto board = boot({});
    run_until_newlines(*board, kBootReportNewlines, 0.2);
    return board;
}

// With the tick running, calls follow the counter one by one, except across
// a status line: the ~9 ms it holds the loop give one late call, not a
// burst of calls making up for the missed milliseconds.
TEST(MainLoop, OneServiceCallPerNewCounterValueAndNoneMadeUp) {
    auto board = board_in_loop();
    const auto entries = watch_service(*board, 1.1);
    ASSERT_GT(entries.size(), 1000u);

    const size_t line_bytes = console_lines(*board).back().size() + 2;
    int lines = 0;
    for (size_t i = 1; i < entries.size(); ++i) {
        const uint32_t gap = entries[i].counter - entries[i - 1].counter;
        // The last two bytes of a line are still in the transmitter when
        // the print returns, so they show up one call later.
        const bool printed = entries[i].console_size - entries[i - 1].console_size > 2;
        ASSERT_GE(gap, 1u) << "two calls for the counter value " << entries[i].counter;
        if (!printed) {
            ASSERT_EQ(gap, 1u) << "a millisecond without a call at " << entries[i - 1].counter;
            continue;
        }
        ++lines;
        // 10 bits a character at 115200 baud.
        const double print_ms = static_cast<double>(line_bytes) * 10.0 / 115.2;
        EXPECT_GE(gap, static_cast<uint32_t>(print_ms) - 1) << "at " << entries[i - 1].counter;
        EXPECT_LE(gap, static_cast<uint32_t>(print_ms) + 2) << "at " << entries[i - 1].counter;
    }
    EXPECT_EQ(lines, 2);  // at the counter values 500 and 1000
}

// The first line comes at 500 ms after the tick started, boot report
// included, and each later one exactly 500 ms after the previous one:
// printing takes time, but the schedule is anchored on the count read
// before printing.
TEST(MainLoop, StatusLinesAtMultiplesOf500WhileTheLoopKeepsUp) {
    auto board = boot({});
    std::vector<uint32_t> at;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(board->run_to("DCDC_ReadMeasurements", kCyclesPerSecond).status, RunStatus::Reached);
        at.push_back(ms_counter(*board));
        board->run_ms(1);  // past the entry
    }
    EXPECT_EQ(at, (std::vector<uint32_t>{500, 1000, 1500}));
}

// With the tick interrupt switched off the counter moves only when the
// test writes it, which makes the loop's two tests exact.
void stop_tick_interrupt(Board& board) {
    const uint32_t ctrl = board.bus().peek(vboard::SysTick::kBase);
    board.bus().write(vboard::SysTick::kBase, ctrl & ~2u, 4);  // TICKINT off, counter keeps counting
}

struct CounterStep {
    uint32_t counter;  // written into s_ms_ticks
    int calls;         // service calls that follow
    int lines;         // status lines that follow
    const char* why;
};

TEST(MainLoop, ServiceAndStatusScheduleFollowTheCounter) {
    auto board = board_in_loop();
    board->run_ms(2);
    stop_tick_interrupt(*board);

    const CounterStep steps[] = {
        {100000, 1, 1, "far from the last print: a line, anchored here"},
        {100000, 0, 0, "counter unchanged: nothing"},
        {100010, 1, 0, "ten milliseconds at once: one call"},
        {100499, 1, 0, "499 ms since the line"},
        {100500, 1, 1, "500 ms since the line"},
        {101200, 1, 1, "a late pass: the schedule re-anchors at 101200"},
        {101699, 1, 0, "499 ms after the re-anchored line (a fixed grid would print here)"},
        {101700, 1, 1, "500 ms after it"},
        {4294967000u, 1, 1, "just before the wrap"},
        {4294967295u, 1, 0, "295 ms since the line"},
        {203, 1, 0, "499 ms since the line, across the wrap"},
        {204, 1, 1, "500 ms since the line, across the wrap"},
        {204, 0, 0, "counter unchanged after the wrap"},
        {205, 1, 0, "one millisecond on"},
    };
    for (const CounterStep& s : steps) {
        SCOPED_TRACE(std::to_string(s.counter) + ": " + s.why);
        board->write("s_ms_ticks", s.counter);
        const size_t lines_before = newlines(*board);
        const auto entries = watch_service(*board, 0.015);  // a line takes ~9 ms
        EXPECT_EQ(static_cast<int>(entries.size()), s.calls);
        EXPECT_EQ(static_cast<int>(newlines(*board) - lines_before), s.lines);
        EXPECT_EQ(ms_counter(*board), s.counter) << "the tick is stopped";
    }
    // Every status line printed along the way is complete.
    const auto lines = console_lines(*board);
    ASSERT_EQ(lines.size(), kBootReportNewlines + 6);
    for (size_t i = kBootReportNewlines; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind("mode=pwm-test state=pwm-test fault=none hrtim=ready ", 0), 0u) << lines[i];
}

// Edits of the record reach the status line at its next print: the dead
// times as entered, the duty and period as the timer got them.
TEST(MainLoop, StatusLineFollowsLiveEdits) {
    auto board = boot({});
    run_until_newlines(*board, kBootReportNewlines + 1, 0.8);
    board->write("g_dcdc_config.pwm.deadtime_falling_ticks", 1000);
    board->write("g_dcdc_config.pwm.frequency_hz", 100000);
    board->write("g_dcdc_config.pwm.test_duty_permille", 250);
    run_until_newlines(*board, kBootReportNewlines + 2, 0.6);
    board->write("g_dcdc_config.mode", 0);
    run_until_newlines(*board, kBootReportNewlines + 3, 0.6);
    const auto lines = console_lines(*board);
    EXPECT_EQ(lines[kBootReportNewlines + 1],
              "mode=pwm-test state=pwm-test fault=none hrtim=ready vin=0mV iin=0mA vout=0mV "
              "duty=13600/54400 dt=34/1000");
    EXPECT_EQ(lines[kBootReportNewlines + 2],
              "mode=monitor state=stopped fault=none hrtim=ready vin=0mV iin=0mA vout=0mV "
              "duty=0/54400 dt=34/1000");
}

}  // namespace
