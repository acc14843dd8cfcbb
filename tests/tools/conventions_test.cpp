// What every tool answers the same way: --version (the project's version
// and the default image's SHA-256, checked against sha256sum), an option's
// value after '=' or as the next argument, times with units, messages that
// name the real mistake, and the examples of each --help, run as printed.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "gdb/shell_command.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kTools = {"brenlow-vboard", "brenlow-sweep", "brenlow-soak", "brenlow-bench"};

std::string tool(const std::string& name) { return std::string(BRENLOW_TOOLS_DIR) + "/" + name; }

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

TEST(ToolConventions, VersionNamesTheProjectAndTheDefaultImage) {
    const Output sum = run_command("sha256sum " BRENLOW_ELF);
    ASSERT_EQ(sum.status, 0) << sum.text;
    const std::string hash = sum.text.substr(0, 64);
    for (const std::string& name : kTools) {
        SCOPED_TRACE(name);
        const Output out = run_command(tool(name) + " --version");
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(out.text, name + " " BRENLOW_VERSION "\nfirmware " BRENLOW_ELF " sha256 " + hash + "\n");
    }
    // The scripts answer in the same form for the build folder they use.
    const std::string build = fs::path(BRENLOW_ELF).parent_path().parent_path().string();
    for (const std::string name : {"run.sh", "setup.sh", "test.sh", "test-sanitized.sh", "pictures.sh", "campaign.sh"}) {
        SCOPED_TRACE(name);
        const Output out = run_command("BUILD=" + quoted(build) + " bash " BRENLOW_SOURCE_DIR "/scripts/" + name + " --version");
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(out.text, name + " " BRENLOW_VERSION "\nfirmware " BRENLOW_ELF " sha256 " + hash + "\n");
    }
}

// Each row: the arguments, the exit status and a part of the message. The
// same mistake written both ways must get the same answer.
struct Refusal {
    const char* tool;
    const char* args;
    int status;
    const char* says;
};

const Refusal kRefusals[] = {
    {"brenlow-vboard", "--web=abc", 2, "--web abc: a TCP port is a whole number from 0 to 65535"},
    {"brenlow-sweep", "--vary l=1u,2u --duration 2 s", 2, "'s' stands alone"},
    {"brenlow-soak", "--seeds 1 --duration 2 s", 2, "'s' stands alone"},
    {"brenlow-soak", "--seeds 1 --jobs 0", 2, "--jobs 0: give a whole number from 1 to 1024"},
    {"brenlow-soak", "--seeds 1 --jobs=0", 2, "--jobs 0: give a whole number from 1 to 1024"},
    {"brenlow-soak", "--seeds=1 --duration=0ms", 2, "--duration 0ms: give a time above 0"},
    {"brenlow-soak", "--seeds 1 --verbose=yes", 2, "--verbose takes no value"},
    {"brenlow-bench", "--calls 0", 2, "--calls 0: give a whole number from 1 to"},
    {"brenlow-bench", "--calls=0", 2, "--calls 0: give a whole number from 1 to"},
    {"brenlow-bench", "--pwm-duration=soon", 2, "soon"},
    {"brenlow-bench", "--json=1", 2, "--json takes no value"},
};

TEST(ToolConventions, MistakesAreNamedTheSameWhicheverWayTheValueIsWritten) {
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(std::string(r.tool) + " " + r.args);
        const Output out = run_command(tool(r.tool) + " " + r.args);
        EXPECT_EQ(out.status, r.status) << out.text;
        EXPECT_NE(out.text.find(r.says), std::string::npos) << out.text;
    }
}

// The commands under "Examples" in a help text, a continued line joined.
std::vector<std::string> examples_of(const std::string& help) {
    std::vector<std::string> commands;
    std::istringstream in(help);
    std::string line;
    bool inside = false, continued = false;
    while (std::getline(in, line)) {
        if (line.starts_with("Examples")) {
            inside = true;
            continue;
        }
        if (!inside) continue;
        if (line.empty()) break;
        if (continued) commands.back() += "\n" + line;
        else commands.push_back(line);
        continued = line.ends_with('\\');
    }
    return commands;
}

// From a folder holding a copy of the repository's examples, with the
// built tools first on PATH: as a user runs them after a build. The
// benchmark shows none (its shortest run takes a while).
class HelpExamples : public testing::TestWithParam<std::string> {};

TEST_P(HelpExamples, RunAsPrinted) {
    const std::string& name = GetParam();
    firmware_test::ScratchDir scratch;
    fs::copy(BRENLOW_SOURCE_DIR "/examples", scratch.path() / "examples", fs::copy_options::recursive);
    const Output help = run_command(tool(name) + " --help");
    ASSERT_EQ(help.status, 0);
    const std::vector<std::string> commands = examples_of(help.text);
    EXPECT_GE(commands.size(), 2u) << help.text;
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(command.starts_with("  " + name + " ")) << "an example starts with its tool";
        const Output out = run_command("cd " + quoted(scratch.path().string()) + " && PATH=" + quoted(BRENLOW_TOOLS_DIR) +
                                       ":\"$PATH\" bash -c " + quoted(command) + " </dev/null");
        EXPECT_EQ(out.status, 0) << out.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, HelpExamples, testing::Values("brenlow-vboard", "brenlow-sweep", "brenlow-soak"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param.substr(info.param.find('-') + 1);
                             return name;
                         });

// The soak's sharding recipe runs as printed, with GNU parallel stood in
// for by a function that answers each shard with a summary line as the
// tool prints it (tagged): the recipe's sums are those of the shards.
TEST(ToolConventions, SoakShardingRecipeAddsTheShardsUp) {
    const Output help = run_command(tool("brenlow-soak") + " --help");
    const auto start = help.text.find("  parallel --");
    ASSERT_NE(start, std::string::npos) << help.text;
    const std::string recipe = help.text.substr(start, help.text.find("\n\n", start) - start);
    const std::string stand_in =
        "parallel() { local shard; for shard in \"${@: -3}\"; do "
        "printf '%s\\tsummary seeds=10000 violations=1 wall_s=1.5\\n' \"$shard\"; done; }\n";
    const Output out = run_command("bash -c " + quoted(stand_in + recipe));
    EXPECT_EQ(out.status, 0) << recipe << "\n" << out.text;
    for (const char* sum : {"seeds=30000 ", "violations=3 ", "wall_s=4.5 "})
        EXPECT_NE(out.text.find(sum), std::string::npos) << sum << " in " << out.text;
}

}  // namespace
