// The scenarios in examples/ run as their comments say: each is run whole
// (they stay at or below 2.5 s of simulated time) and its console holds
// what its "Expect:" line promises. The sweep example runs as a script.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "run/cli.h"
#include "support/scratch_dir.h"

namespace vboard {
namespace {

namespace fs = std::filesystem;

struct Example {
    const char* file;
    std::vector<const char*> console;  // in this order
    const char* output;                // what its [outputs] writes, beside the scenario
};

void PrintTo(const Example& e, std::ostream* os) { *os << e.file; }

class ExampleRun : public ::testing::TestWithParam<Example> {};

TEST_P(ExampleRun, RunsAsItsCommentSays) {
    const Example& e = GetParam();
    firmware_test::ScratchDir scratch;
    // A copy, so that its outputs land in the scratch folder.
    const fs::path scenario = scratch.path() / e.file;
    fs::copy_file(fs::path(BRENLOW_SOURCE_DIR) / "examples" / e.file, scenario);
    std::ostringstream out, err;
    const int status = run_tool({"--scenario", scenario.string()},
                                ToolContext{.default_elf = BRENLOW_ELF, .out = out, .err = err});
    ASSERT_EQ(status, 0) << err.str();
    const std::string console = out.str();
    size_t at = 0;
    for (const char* text : e.console) {
        at = console.find(text, at);
        ASSERT_NE(at, std::string::npos) << "no '" << text << "' (in this order) in:\n" << console;
    }
    if (e.output) {
        EXPECT_TRUE(fs::exists(scratch.path() / e.output)) << err.str();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ExampleRun,
    ::testing::Values(
        Example{"closed-loop-damped.toml", {"state=running", "state=fault fault=vin undervoltage"},
                "closed-loop-damped.png"},
        Example{"load-step.toml", {"state=running fault=none", "state=running fault=none",
                                   "state=fault fault=input overcurrent"}, "load-step.png"},
        Example{"brown-out.toml", {"state=running fault=none hrtim=ready vin=45", "state=fault fault=vin undervoltage"},
                "brown-out.png"},
        Example{"fault-injection.toml", {"state=running fault=none hrtim=ready vin=49"}, "fault-injection.png"},
        Example{"low-input-start.toml", {"state=fault fault=vin undervoltage"}, nullptr}),
    [](const auto& info) {
        std::string name = info.param.file;
        name = name.substr(0, name.find('.'));
        for (char& c : name)
            if (c == '-') c = '_';
        return name;
    });

// The fault injection's point is that the reading is wrong: the console
// says 0 mV while the plant's output is far above the set point.
TEST(ExampleRunFaultInjection, TheConsoleReadsZeroWhileTheOutputStandsHigh) {
    firmware_test::ScratchDir scratch;
    const fs::path scenario = scratch.path() / "fault-injection.toml";
    fs::copy_file(fs::path(BRENLOW_SOURCE_DIR) / "examples/fault-injection.toml", scenario);
    const std::string csv = (scratch.path() / "run.csv").string();
    std::ostringstream out, err;
    ASSERT_EQ(run_tool({"--scenario", scenario.string(), "--csv", csv},
                       ToolContext{.default_elf = BRENLOW_ELF, .out = out, .err = err}),
              0)
        << err.str();
    EXPECT_NE(out.str().rfind("vout=0mV"), std::string::npos) << out.str();
    FILE* f = std::fopen(csv.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[512];
    std::string last;
    while (std::fgets(line, sizeof line, f)) last = line;
    std::fclose(f);
    // time_s,vin_v,iin_a,vout_v,...
    double t = 0, vin = 0, iin = 0, vout = 0;
    ASSERT_EQ(std::sscanf(last.c_str(), "%lf,%lf,%lf,%lf", &t, &vin, &iin, &vout), 4) << last;
    EXPECT_GT(vout, 3.6) << last;  // the set point is 3.3 V
}

TEST(ExampleSweep, PrintsOneRowPerStage) {
    const std::string command = "BUILD='" + std::string(BRENLOW_BUILD_DIR) + "' bash '" + BRENLOW_SOURCE_DIR +
                                "/examples/sweep-output-esr.sh' 2>&1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << text;
    size_t rows = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) rows += line.starts_with("| ");
    EXPECT_EQ(rows, 8u) << text;  // the header and seven stages
    EXPECT_NE(text.find("| 1 Ω | regulates |"), std::string::npos) << text;
}

}  // namespace
}  // namespace vboard
