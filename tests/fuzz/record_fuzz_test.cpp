// The record fuzzer in the suite: a short fixed-seed run on the plain image
// and on the image with undefined-behaviour traps, the replay of a seed, and
// the checks catching a board broken on purpose, and the soak command.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "board/virtual_board.h"
#include "fuzz/record_fuzzer.h"

namespace vboard {
namespace {

struct Image {
    const char* name;
    const char* path;
};
void PrintTo(const Image& i, std::ostream* os) { *os << i.name; }

class RecordFuzz : public ::testing::TestWithParam<Image> {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(GetParam().path)) GTEST_SKIP() << "image not built: " << GetParam().path;
    }
    FuzzOptions options(uint64_t seed, double seconds) const {
        FuzzOptions o;
        o.elf = GetParam().path;
        o.seed = seed;
        o.duration_s = seconds;
        return o;
    }
};

TEST_P(RecordFuzz, FixedSeedsKeepEveryInvariant) {
    uint64_t powered = 0, running = 0, edits = 0, steps = 0, trips = 0, foldbacks = 0;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        const FuzzResult r = fuzz_record(options(seed, 2.0));
        EXPECT_FALSE(r.violated) << r.report();
        EXPECT_NEAR(r.simulated_s, 2.0, 0.06);
        EXPECT_LE(r.stack_peak, 512u);
        powered += r.calls_in_state[2] + r.calls_in_state[3];
        running += r.calls_in_state[3];
        edits += r.edits;
        steps += r.steps_checked;
        trips += r.trips_checked;
        foldbacks += r.foldbacks_checked;
    }
    // The seeds do reach the states that matter, with edits among them,
    // and the protection and foldback invariants are held to real steps.
    EXPECT_GT(running, 500u);
    EXPECT_GT(powered, 1000u);
    EXPECT_GT(edits, 1000u);
    EXPECT_GT(steps, 500u);
    EXPECT_GT(trips, 5u);
    EXPECT_GT(foldbacks, 0u);
}

TEST_P(RecordFuzz, TheSameSeedReplaysExactly) {
    const FuzzResult a = fuzz_record(options(11, 1.0));
    const FuzzResult b = fuzz_record(options(11, 1.0));
    EXPECT_EQ(a.log, b.log);
    EXPECT_EQ(a.service_calls, b.service_calls);
    for (int s = 0; s < 5; ++s) EXPECT_EQ(a.calls_in_state[s], b.calls_in_state[s]);
    EXPECT_NE(a.log, fuzz_record(options(12, 1.0)).log) << "another seed, other edits";
}

// One board for seed after seed gives each seed the result of a board of
// its own (replays and shards depend on it): after a seed of three
// segments, after one that ends with an edit still scheduled, and with a
// hook at main, which takes a board of its own.
TEST_P(RecordFuzz, SeedsOnOneBoardGiveTheResultsOfBoardsOfTheirOwn) {
    SeedRunner runner(GetParam().path);
    for (const uint64_t seed : {11, 13, 12}) {
        SCOPED_TRACE(seed);
        const FuzzResult reused = runner.run(options(seed, 1.0));
        const FuzzResult fresh = fuzz_record(options(seed, 1.0));
        EXPECT_EQ(reused.log, fresh.log);
        EXPECT_EQ(reused.report(), fresh.report());
        EXPECT_EQ(reused.simulated_s, fresh.simulated_s);
        EXPECT_EQ(reused.service_calls, fresh.service_calls);
        for (int s = 0; s < 5; ++s) EXPECT_EQ(reused.calls_in_state[s], fresh.calls_in_state[s]);
        EXPECT_EQ(reused.steps_checked, fresh.steps_checked);
        EXPECT_EQ(reused.trips_checked, fresh.trips_checked);
        EXPECT_EQ(reused.foldbacks_checked, fresh.foldbacks_checked);
        EXPECT_EQ(reused.stack_peak, fresh.stack_peak);
    }
    FuzzOptions broken = options(5, 1.0);
    broken.at_main = [](Board& b) { b.at(0.3, [&b] { b.write("s_integrator_ticks", 5000); }); };
    EXPECT_TRUE(runner.run(broken).violated);
    EXPECT_FALSE(runner.run(options(5, 1.0)).violated) << "the hook's board is not the next seed's";
}

// Breaking the board where the firmware cannot: the checks must see it, and
// the report gives the seed, the time and the edits, and replays the same.
TEST_P(RecordFuzz, CatchesABrokenInvariantAndReportsSeedTimeAndEdits) {
    FuzzOptions o = options(5, 1.0);
    o.at_main = [](Board& b) {
        b.at(0.3, [&b] { b.write("s_integrator_ticks", 5000); });
    };
    const FuzzResult r = fuzz_record(o);
    ASSERT_TRUE(r.violated);
    EXPECT_NE(r.violation.find("integrator 5000 outside -3000..3000"), std::string::npos) << r.violation;
    EXPECT_GT(r.violation_at_s, 0.3);
    EXPECT_LT(r.violation_at_s, 0.3 + 0.012) << "caught at the next service call";
    const std::string report = r.report();
    EXPECT_NE(report.find("seed 5: VIOLATION at 0.30"), std::string::npos) << report;
    EXPECT_NE(report.find("edits that led there"), std::string::npos);
    EXPECT_NE(report.find("g_dcdc_config."), std::string::npos) << report;
    EXPECT_EQ(fuzz_record(o).report(), report) << "the seed replays the violation";
}

TEST_P(RecordFuzz, CatchesOutputsLeftOnOutsideThePoweredStates) {
    FuzzOptions o = options(2, 1.0);
    o.at_main = [](Board& b) {
        b.write("g_dcdc_config.mode", 0);  // monitor: the stage stays off
        b.at(0.2, [&b] { b.bus().write(b.bus().address_of("HRTIM1.HRTIM_Common.OENR"), 0x30, 4); });
    };
    const FuzzResult r = fuzz_record(o);
    ASSERT_TRUE(r.violated) << r.report();
    EXPECT_NE(r.violation.find("with outputs 0x30"), std::string::npos) << r.violation;
}

// Firmware with a bug planted on purpose (copies of the image the test
// build makes): the soak must fail each within a few seeds, naming the
// invariant the bug breaks, so it can never go quiet.
struct PlantedBug {
    const char* name;
    const char* violation;  // part of what the soak must report
};
void PrintTo(const PlantedBug& b, std::ostream* os) { *os << b.name; }

class SoakCatches : public ::testing::TestWithParam<PlantedBug> {};

TEST_P(SoakCatches, APlantedBugWithinAFewSeeds) {
    const std::string elf = std::string(BRENLOW_PLANTED_DIR) + "/Brenlow-planted-" + GetParam().name + ".elf";
    ASSERT_TRUE(std::filesystem::exists(elf)) << "image not built: " << elf;
    constexpr uint64_t kSeeds = 24;
    std::string seen;
    for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
        FuzzOptions o;
        o.elf = elf;
        o.seed = seed;
        o.duration_s = 2.0;
        const FuzzResult r = fuzz_record(o);
        if (!r.violated) continue;
        EXPECT_NE(r.violation.find(GetParam().violation), std::string::npos) << r.report();
        return;
    }
    ADD_FAILURE() << "the soak passed " << kSeeds << " seeds of a firmware with the bug " << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    PlantedBugs, SoakCatches,
    ::testing::Values(PlantedBug{"fault-clears-after-250-calls", "became none"},
                      PlantedBug{"no-overcurrent-trip", "latched fault 0 where fault 3 was due"},
                      PlantedBug{"foldback-raises-the-duty", "foldback: iin"}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& c : n)
            if (c == '-') c = '_';
        return n;
    });

INSTANTIATE_TEST_SUITE_P(Images, RecordFuzz,
                         ::testing::Values(Image{"plain", BRENLOW_ELF}, Image{"ubsan", BRENLOW_UBSAN_ELF}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboard

// The soak command: seeds in parallel, one summary line that adds up, the
// exit status of a usage error.
namespace vboard {
namespace {

std::string run_command(const std::string& command, int& status) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int raw = ::pclose(p);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

TEST(SoakCommand, RunsTheSeedsAndPrintsASummaryThatAddsUp) {
    if (!std::filesystem::exists(BRENLOW_ELF)) GTEST_SKIP() << "image not built";
    int status = -1;
    const std::string out = run_command(std::string(BRENLOW_SOAK_TOOL) + " --seeds 3:6 --duration 300ms --jobs 2 2>&1", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("summary seeds=4 simulated_ms=12"), std::string::npos) << out;
    EXPECT_NE(out.find(" violations=0 "), std::string::npos) << out;

    const std::string bad = run_command(std::string(BRENLOW_SOAK_TOOL) + " --seeds 9:3 2>&1", status);
    EXPECT_EQ(status, 2);
    EXPECT_NE(bad.find("the end is below the start"), std::string::npos) << bad;
    const std::string help = run_command(std::string(BRENLOW_SOAK_TOOL) + " --help", status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(help.find("--sshlogin"), std::string::npos);
}

}  // namespace
}  // namespace vboard
