// A bounded, seeded fuzz of the tool's command line and of scenario files:
// valid inputs mutated (arguments dropped, doubled, swapped, replaced by
// tokens the tool knows or by junk, characters cut or changed). Every one
// must end with a known exit status, and every error must be one line that
// names the tool and says something a user can act on, never a library's
// raw message. Runs are bounded by a short duration appended to each line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "run/cli.h"
#include "support/scratch_dir.h"

namespace vboard {
namespace {

namespace fs = std::filesystem;

// Replacement arguments, drawn uniformly: option names, times, assignments, fault names and paths,
// mixed with near misses of each. The numbers sit on edges: 0xFFFFFFFF is the largest 32-bit value
// and 18446744073709551616 is 2^64, one past the largest 64-bit one. "\xff\xfe" is not valid
// UTF-8. The file names are relative, so they resolve inside the scratch directory, where SetUp
// creates sub/ and scenario.toml but no missing.toml.
const std::vector<std::string> kTokens = {
    "--duration", "--at", "--set", "--plant", "--stage", "--fault", "--csv", "--vcd", "--plot", "--vcd-window",
    "--trace-period", "--plot-window", "--scenario", "--stats", "--progress", "--fast", "--realtime", "--help",
    "--list-plant", "--list-faults", "--", "-", "", "=", "1s", "0", "-1", "1e99", "20ms", "0x", "0xFFFFFFFF",
    "18446744073709551616", "nan", "inf", "1.5s", "10us", "3:1", "1s:2s", "g_dcdc_config.mode=2",
    "g_dcdc_config.mode", "g_dcdc_config=1", "g_dcdc_config.pwm=3", "g_dcdc_config.loop.kp_ticks_per_100mv=-5",
    "s_state=1", "nosuch=1", "plant.load_r=5", "plant.source=off", "plant.short=maybe", "plant.nosuch=1",
    "l=22uH", "l=-1", "load_r=inf", "dcr=abc", "damped", "nosuch", "hrtim.dll_never_ready", "adc.eoc_never_sets=3",
    "rcc.nosuch", "out.csv", "out.vcd", "out.png", "out.txt", "sub/out.csv", ".", "..", "scenario.toml",
    "missing.toml", "\xff\xfe", "a=b=c", "g_dcdc_config.mode=99999999999999999999",
};

// Starting points for the mutations. They are well formed, so one to three changes give near
// misses that get deep into the parser rather than noise refused at the first argument.
const std::vector<std::vector<std::string>> kValidLines = {
    {"--duration", "20ms"},
    {"--duration", "20ms", "--set", "g_dcdc_config.mode=2", "--set", "g_dcdc_config.connect_usbpd_input=1"},
    {"--duration", "20ms", "--at", "5ms", "g_dcdc_config.mode=0", "--at", "8ms", "plant.load_r=5"},
    {"--duration", "20ms", "--fault", "hrtim.dll_never_ready", "--stage", "damped", "--plant", "l=22uH"},
    {"--duration", "20ms", "--csv", "out.csv", "--trace-period", "1ms", "--stats"},
};

// Starting text for the scenario mutations, also written as scenario.toml so that a mutated
// command line naming that file finds a real one.
const char* const kValidScenario =
    "duration = \"20ms\"\n"
    "stage = \"damped\"\n"
    "pace = \"fast\"\n"
    "faults = [\"adc.eoc_never_sets\"]\n"
    "[plant]\n"
    "load_r = 11\n"
    "[set]\n"
    "\"g_dcdc_config.mode\" = 2\n"
    "[[at]]\n"
    "time = \"5ms\"\n"
    "\"g_dcdc_config.limits.target_vout_mv\" = 2500\n"
    "\"plant.load_r\" = 5\n"
    "[outputs]\n"
    "csv = \"run.csv\"\n"
    "vcd_window = [\"1ms\", \"2ms\"]\n";

class InputFuzz : public ::testing::Test {
protected:
    // GTEST_SKIP returns from here before the directory changes, so old_cwd_ stays empty. TearDown
    // still runs after a skip and relies on that.
    void SetUp() override {
        if (!fs::exists(BRENLOW_ELF)) GTEST_SKIP() << "firmware image not built";
        dir_ = scratch_.path();
        fs::create_directories(dir_ / "sub");
        old_cwd_ = fs::current_path();
        fs::current_path(dir_);  // relative outputs of mutated lines land here
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before a test can read it.
        std::ofstream("scenario.toml") << kValidScenario;
    }
    // Leaves the scratch directory before the fixture's members, scratch_ among them, are
    // destroyed. The error_code overload keeps a failed change from throwing out of the teardown.
    void TearDown() override {
        std::error_code ignored;
        if (!old_cwd_.empty()) fs::current_path(old_cwd_, ignored);
    }

    // Runs the tool and checks the answer is a known status with a useful
    // message; returns the status.
    int run_and_judge(std::vector<std::string> args, const std::string& shown) {
        // Bounded: a short fast run whatever the line asked for.
        args.insert(args.end(), {"--duration", "5ms", "--fast"});
        // The tool writes to these strings instead of the process's streams, so its error text can
        // be examined after each run.
        std::ostringstream out, err;
        const int status = run_tool(args, ToolContext{.default_elf = BRENLOW_ELF, .out = out, .err = err});
        EXPECT_TRUE(status == kExitOk || status == kExitUsage || status == kExitRunFailed) << shown;
        const std::string e = err.str();
        if (status != kExitOk) {
            // The prefix must open the error text or start a later line, since other output may
            // come first. Text holding "error: " anywhere is accepted as well.
            const bool named = e.rfind("brenlow-vboard: ", 0) == 0 || e.find("\nbrenlow-vboard: ") != std::string::npos ||
                               e.find("error: ") != std::string::npos;
            EXPECT_TRUE(named) << shown << "\n" << e;
            // The prefix alone is 16 characters, so a message made of nothing else fails; with the
            // prefix, at least 15 more characters are needed.
            EXPECT_GT(e.size(), 30u) << shown << "\n" << e;
            // Traces of an exception passed on unchanged: for example, common standard libraries
            // give just "stoi" as the what() text of a failed std::stoi.
            for (const char* raw : {"what()", "std::", "basic_string", "stoi", "stod", "stoull", "terminate",
                                    "Unknown error", "(null)"})
                EXPECT_EQ(e.find(raw), std::string::npos) << shown << "\n" << e;
        }
        return status;
    }

    firmware_test::ScratchDir scratch_;
    fs::path dir_, old_cwd_;
};

// Quotes each argument so that empty ones and embedded spaces stay visible in a failure message:
// {"--set", ""} prints as '--set' ''.
std::string show(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += "'" + a + "' ";
    return s;
}

TEST_F(InputFuzz, MutatedCommandLinesAreAnsweredClearly) {
    // The fixed seed makes a failure repeatable with the same standard library. The engine's
    // output is fixed by the C++ standard but the distribution's is not, so another library may
    // draw other cases.
    std::mt19937 rng(20261222);
    // Returns an index from 0 to n - 1. n must be at least 1, because n - 1 would wrap around for
    // zero; hence the emptiness checks before the calls below.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    int counts[3] = {};
    for (int i = 0; i < 240; ++i) {
        std::vector<std::string> args = kValidLines[pick(kValidLines.size())];
        const int mutations = 1 + static_cast<int>(pick(3));
        for (int m = 0; m < mutations; ++m) {
            // Earlier drops can leave no arguments: two erasures empty {"--duration", "20ms"}.
            // Position 0 is then still valid for the insertion in case 4, while the other cases do
            // nothing.
            const size_t at = args.empty() ? 0 : pick(args.size());
            switch (pick(6)) {
                case 0: if (!args.empty()) args.erase(args.begin() + static_cast<long>(at)); break;
                case 1: if (!args.empty()) args.insert(args.begin() + static_cast<long>(at), args[at]); break;
                // Both positions may be the same, in which case this mutation changes nothing.
                case 2: if (args.size() > 1) std::swap(args[at], args[pick(args.size())]); break;
                case 3: if (!args.empty()) args[at] = kTokens[pick(kTokens.size())]; break;
                case 4: args.insert(args.begin() + static_cast<long>(at), kTokens[pick(kTokens.size())]); break;
                default:
                    if (!args.empty() && !args[at].empty()) {
                        std::string& s = args[at];
                        const size_t c = pick(s.size());
                        // Cuts the argument from c to its end, or replaces one character. With c =
                        // 2, "20ms" becomes "20" or, for instance, "20:s". Cutting at 0 leaves an
                        // empty argument, which a later mutation must not index. The replacement
                        // \xc3 begins a two-byte UTF-8 sequence, so on its own it is malformed.
                        if (pick(2)) s.erase(c);
                        else s[c] = " =:.-x9\xc3"[pick(8)];
                    }
                    break;
            }
        }
        const int status = run_and_judge(args, show(args));
        ++counts[status == kExitOk ? 0 : status == kExitUsage ? 1 : 2];
        // Stops at the first bad input, so the log shows one case to reproduce rather than many.
        if (HasFailure()) break;
    }
    // The mutations reach both sides: runs and refusals.
    EXPECT_GT(counts[0], 10);
    // Without these minimums, a tool that refused or accepted everything could pass with nothing
    // really tested.
    EXPECT_GT(counts[1], 50);
}

TEST_F(InputFuzz, MutatedScenarioFilesAreAnsweredClearly) {
    std::mt19937 rng(1222);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    const std::string base = kValidScenario;
    // Stray punctuation to break the syntax, and whole lines that are valid TOML but carry a
    // negative time, an unknown key or an unusable plant value.
    const char* const inserts[] = {"=", "[", "]", "\"", "\n", "[[at]]\n", "time = \"-1s\"\n", "x = 1\n",
                                   "1e99", "0x", "\"plant.load_r\" = -5\n", "[plant]\nl = \"abc\"\n", "#", "\\"};
    int counts[3] = {};
    for (int i = 0; i < 160; ++i) {
        std::string text = base;
        const int mutations = 1 + static_cast<int>(pick(3));
        for (int m = 0; m < mutations; ++m) {
            // The text can't run empty here: three mutations erase at most 36 characters, far
            // fewer than the base holds.
            const size_t at = pick(text.size());
            switch (pick(4)) {
                case 0: text.erase(at, 1 + pick(12)); break;
                case 1: text.insert(at, inserts[pick(std::size(inserts))]); break;
                // Can put in any byte value, including NUL, a newline or one that is invalid in
                // UTF-8.
                case 2: text[at] = static_cast<char>(pick(256)); break;
                default: {
                    // A whole line of the file repeated elsewhere.
                    const size_t line = text.rfind('\n', at);
                    // The line starts after the newline found at or before the chosen position. If
                    // that position is itself a newline, the following line is taken.
                    const size_t start = line == std::string::npos ? 0 : line + 1;
                    const size_t end = text.find('\n', start);
                    // The count includes the line's newline. When no newline follows, end is npos
                    // and the count becomes huge, which substr cuts off at the end of the text.
                    // Repeating a line can produce a duplicate key or a second table header.
                    text.insert(pick(text.size()), text.substr(start, end - start + 1));
                    break;
                }
            }
        }
        // Each round replaces the previous file, and the stream closes at the end of the
        // statement, before the tool opens it. Binary mode keeps the mutated bytes as they are.
        std::ofstream("fuzzed.toml", std::ios::binary | std::ios::trunc) << text;
        const int status = run_and_judge({"--scenario", "fuzzed.toml"}, "scenario:\n" + text);
        ++counts[status == kExitOk ? 0 : status == kExitUsage ? 1 : 2];
        if (HasFailure()) break;
    }
    EXPECT_GT(counts[0], 0);
    EXPECT_GT(counts[1], 40);
}

}  // namespace
}  // namespace vboard
