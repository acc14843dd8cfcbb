// The firmware's register writes, in order and to the bit, and its reads of
// the live record in between, against a trace recorded once from a
// reference image: a boot (also with the clock, power, timer and converter
// faults that change its path) and the converter's service in every mode,
// with edits of the record and fixed sense readings that reach every branch
// of the regulator.
//
// The reference lives in data/register_writes.trace. To record it again
// (only when a change of the writes is intended), see data/README.md.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/firmware_board.h"
#include "write_tap.h"

namespace {

using firmware_test::WriteRecorder;
using vboard::Board;
using vboard::RunStatus;

constexpr uint64_t kBudget = 400'000'000;  // cycles: far more than any step here needs
enum : uint32_t { kMonitor = 0, kPwmTestMode = 1, kClosedLoop = 2 };
// ADC codes as in the converter's own tests: 1234 -> 5000 mV, 813 -> 3294 mV,
// 816 -> 3304 mV, 1110 -> 4497 mV, 937 -> 3797 mV; current 403 -> 449 mA.
constexpr uint16_t kV5000 = 1234, kV3294 = 813, kV3304 = 816, kV4497 = 1110, kVFull = 4095;
constexpr uint16_t kI0 = 0, kI449 = 403;

std::string image_path() {
    const char* elf = std::getenv("BRENLOW_TRACE_ELF");
    return elf && *elf ? elf : BRENLOW_ELF;
}

// Drives one board through a script and writes the trace as text: a "#"
// line per section, then one line per write: address, value, byte lanes,
// and after ";" the register as the board names it (not compared); a read
// of the record is a line "RECORD" and the field's offset.
class Script {
public:
    explicit Script(std::vector<std::string>& lines) : lines_(lines) { boot_board(); }

    void fresh_board(const std::string& fault = {}) {
        recorder_.reset();
        expected_.reset();
        board_.reset();
        boot_board(fault);
    }

    // Writes from here up to the next entry of the 1 ms service. A boot
    // through a wait that runs out reads the record as the plain boot does;
    // its reads are left out, since following them means emulating every
    // lap of a million-read wait one by one.
    void record_boot(const std::string& title, bool with_record_reads = true) {
        section(title);
        record_services(1, with_record_reads);
    }

    void section(const std::string& title) { lines_.push_back("# " + title); }

    // Records the writes of the next n passes of the main loop, from one
    // entry of the service to the one n entries later.
    void record_services(int n, bool with_record_reads = true) {
        recorder_->recording = true;
        recorder_->watch_record_reads(with_record_reads);
        skip_services(n);
        recorder_->watch_record_reads(false);
        recorder_->recording = false;
        for (const auto& w : recorder_->writes) {
            char buf[96];
            if (w.record_read) {
                std::snprintf(buf, sizeof buf, "RECORD   +%02u               ; ", w.address);
            } else {
                std::snprintf(buf, sizeof buf, "%08X %08X %08X ; ", w.address, w.value, w.lanes);
            }
            lines_.push_back(buf + w.where);
        }
        recorder_->writes.clear();
    }

    void skip_services(int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(board_->run_to("DCDC_Service1ms", kBudget).status, RunStatus::Reached)
                << "the service was not reached";
        }
    }

    void skip_to_ms(uint32_t ms) {
        // A service call a millisecond: twice as many calls and the tick has stopped.
        for (uint32_t calls = 0; board_->read("s_ms_ticks") < ms; ++calls) {
            ASSERT_LT(calls, 2 * ms) << "the tick did not reach " << ms << " ms";
            skip_services(1);
            if (testing::Test::HasFatalFailure()) return;
        }
    }

    void set(const std::string& field, int64_t value) { board_->write("g_dcdc_config." + field, value); }

    void codes(uint16_t vin, uint16_t iin, uint16_t vout) {
        constexpr double kLsb = 3.3 / 4095;
        board_->set_manual_analog(vin * kLsb / 0.198795, iin * kLsb / 0.721, vout * kLsb / 0.198795);
    }

    Board& board() { return *board_; }

private:
    void boot_board(const std::string& fault = {}) {
        board_ = std::make_unique<Board>(image_path());
        // The scripts drive the duty to 0 (stops, foldback) with the outputs
        // on: the compare below its documented minimum is reported, and only it.
        board_->set_report([](const std::string& text) {
            if (text.find("below the documented minimum") == std::string::npos)
                ADD_FAILURE() << "unexpected board report: " << text;
        });
        if (!fault.empty()) {
            EXPECT_TRUE(board_->set_fault(fault)) << "the board has no fault " << fault;
        }
        if (fault == "adc.calibration_never_ends") {
            expected_ = std::make_unique<firmware_test::ExpectedReports>(
                *board_, "conversions started on an ADC that never got ready", std::vector<std::string>{"ADSTART ignored"});
        }
        codes(kV5000, kI0, kV3294);
        recorder_ = std::make_unique<WriteRecorder>(*board_);
    }

    std::vector<std::string>& lines_;
    std::unique_ptr<Board> board_;
    std::unique_ptr<firmware_test::ExpectedReports> expected_;
    std::unique_ptr<WriteRecorder> recorder_;
};

void run_script(std::vector<std::string>& lines) {
    Script s(lines);
    s.record_boot("boot, PWM test by default");
    s.section("pwm test at the defaults");
    s.record_services(3);
    s.section("pwm test, duty 0 and 5000 per mille");
    s.set("pwm.test_duty_permille", 0);
    s.record_services(2);
    s.set("pwm.test_duty_permille", 5000);
    s.record_services(2);
    s.set("pwm.test_duty_permille", 100);
    s.record_services(1);

    s.skip_to_ms(499);
    s.section("the first status line (at 500 ms)");
    s.record_services(3);

    s.section("closed loop at 5000 mV in, 3294 mV out");
    s.set("mode", kClosedLoop);
    s.record_services(5);
    s.section("closed loop, output above the target");
    s.codes(kV5000, kI0, kV3304);
    s.record_services(3);
    s.section("closed loop, input current above the soft limit");
    s.codes(kV5000, kI449, kV3294);
    s.record_services(3);
    s.section("closed loop, gains at the ends of their range");
    s.codes(kV5000, kI449, kV3294);
    s.set("loop.kp_ticks_per_100mv", INT32_MAX);
    s.set("loop.ki_ticks_per_100mv", INT32_MIN);
    s.set("loop.current_limit_kp", INT32_MIN);
    s.record_services(2);
    s.set("loop.kp_ticks_per_100mv", INT32_MIN);
    s.set("loop.ki_ticks_per_100mv", INT32_MAX);
    s.set("loop.current_limit_kp", INT32_MAX);
    s.record_services(2);
    s.set("loop.kp_ticks_per_100mv", 90);
    s.set("loop.ki_ticks_per_100mv", 3);
    s.set("loop.current_limit_kp", 60);
    s.codes(kV5000, kI0, kV3294);
    s.section("closed loop, targets 0 mV and 2^32 - 1 mV (feed-forward saturated)");
    s.set("limits.target_vout_mv", 0);
    s.record_services(2);
    s.set("limits.target_vout_mv", UINT32_MAX);
    s.record_services(2);
    s.set("limits.target_vout_mv", 3300);
    s.section("closed loop, full-scale input");
    s.codes(kVFull, kI0, kV3294);
    s.record_services(2);
    s.codes(kV5000, kI0, kV3294);
    s.section("closed loop, 0 mV input with the undervoltage trip at 0");
    s.set("limits.min_vin_mv", 0);
    s.codes(0, kI0, kV3294);
    s.record_services(2);
    s.set("limits.min_vin_mv", 4500);
    s.codes(kV5000, kI0, kV3294);
    s.section("closed loop, frequency edits");
    for (const int64_t hz : {100000, 0, 1, 83010, 60000000, 200000}) {
        s.set("pwm.frequency_hz", hz);
        s.record_services(2);
    }
    s.section("closed loop, duty ceiling edits");
    for (const int64_t permille : {1000, 0, 7000, 900}) {
        s.set("pwm.max_duty_permille", permille);
        s.record_services(2);
    }
    s.section("closed loop, dead-time edits");
    s.set("pwm.deadtime_rising_ticks", 600);
    s.set("pwm.deadtime_falling_ticks", 0);
    s.record_services(1);
    s.set("pwm.deadtime_enable", 0);
    s.record_services(1);
    s.set("pwm.deadtime_enable", 1);
    s.set("pwm.deadtime_rising_ticks", 34);
    s.set("pwm.deadtime_falling_ticks", 34);
    s.record_services(1);
    s.section("closed loop with the input switch requested");
    s.set("mode", kMonitor);
    s.record_services(1);
    s.set("connect_usbpd_input", 1);
    s.set("mode", kClosedLoop);
    s.record_services(2);
    s.section("undervoltage trip, then every mode with the fault latched");
    s.codes(kV4497, kI0, kV3294);
    s.record_services(2);
    for (const int64_t mode : {int64_t{kMonitor}, int64_t{kPwmTestMode}, int64_t{kClosedLoop}, int64_t{7}}) {
        s.set("mode", mode);
        s.record_services(1);
    }

    s.fresh_board();
    s.skip_services(1);
    s.section("monitor mode from the start, then closed loop and an overvoltage trip");
    s.set("mode", kMonitor);
    s.record_services(2);
    s.set("mode", kClosedLoop);
    s.record_services(1);
    s.codes(kV5000, kI0, 937);
    s.record_services(2);

    s.fresh_board();
    s.skip_services(1);
    s.section("overcurrent trip");
    s.set("mode", kClosedLoop);
    s.record_services(1);
    s.codes(kV5000, 500, kV3294);
    s.record_services(2);

    for (const char* fault : {"rcc.pllrdy_never_sets", "pwr.vosf_never_clears", "hrtim.dll_never_ready",
                              "adc.calibration_never_ends"}) {
        s.fresh_board(fault);
        s.record_boot(std::string("boot with ") + fault, false);
        s.section(std::string("closed loop with ") + fault);
        s.set("mode", kClosedLoop);
        s.record_services(2);
    }
    s.fresh_board("adc.eoc_never_sets");
    s.skip_services(1);
    s.section("closed loop with adc.eoc_never_sets");
    s.set("mode", kClosedLoop);
    s.record_services(2);
}

std::string strip_comment(const std::string& line) {
    const auto semi = line.find(" ;");
    return semi == std::string::npos ? line : line.substr(0, semi);
}

TEST(RegisterWrites, SameWritesInTheSameOrderAsTheReferenceImage) {
    std::vector<std::string> got;
    run_script(got);
    ASSERT_FALSE(HasFatalFailure());

    const std::string reference = std::string(BRENLOW_SOURCE_DIR) + "/tests/firmware_regs/data/register_writes.trace";
    if (const char* out = std::getenv("BRENLOW_RECORD_WRITE_TRACE"); out && *out) {
        std::ofstream f(out);
        f << "# Register writes of the firmware on the virtual board: address, value, byte lanes ; register\n";
        const char* origin = std::getenv("BRENLOW_TRACE_ORIGIN");
        f << "# Recorded from " << (origin && *origin ? std::string(origin) : image_path())
          << " (see README.md beside this file)\n";
        for (const auto& l : got) f << l << "\n";
        ASSERT_TRUE(f.good()) << "cannot write " << out;
        std::printf("recorded %zu lines to %s\n", got.size(), out);
        return;
    }

    std::ifstream in(reference);
    ASSERT_TRUE(in) << "no reference trace at " << reference;
    std::vector<std::string> want;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("# Re", 0) == 0) continue;  // the file's own header
        want.push_back(line);
    }

    size_t writes = 0;
    std::string section;
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        if (want[i].rfind("# ", 0) == 0) section = want[i];
        else ++writes;
        if (strip_comment(got[i]) != strip_comment(want[i])) {
            std::ostringstream context;
            for (size_t k = i >= 3 ? i - 3 : 0; k < std::min(i + 4, got.size()); ++k)
                context << (k == i ? "  > " : "    ") << got[k] << "\n";
            FAIL() << "line " << writes << " differs, in section \"" << section.substr(2) << "\"\n"
                   << "  expected: " << want[i] << "\n  actual:   " << got[i] << "\n" << context.str();
        }
    }
    ASSERT_EQ(got.size(), want.size()) << "the trace has " << got.size() << " lines, the reference "
                                       << want.size() << " (the common part is identical)";
    EXPECT_GT(writes, 1000u) << "the trace is too short to prove anything";
}

}  // namespace
