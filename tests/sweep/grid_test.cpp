// The sweep's grid: axis syntax, run order, shards and the options' errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "cli/usage_error.h"
#include "sweep/grid.h"
#include "sweep/options.h"
#include "sweep/sweep.h"

namespace vboard {
namespace {

using ::testing::DoubleEq;
using ::testing::Pointwise;

TEST(SweepAxis, RangesListsAndSteps) {
    // Both ends count among the values, so four of them leave three steps of (100u - 10u) / 3 =
    // 30u: 10u, 40u, 70u, 100u.
    const Axis lin = parse_axis("l=10u:100u:4");
    ASSERT_EQ(lin.values.size(), 4u);
    EXPECT_DOUBLE_EQ(lin.values[0], 10e-6);
    EXPECT_DOUBLE_EQ(lin.values[1], 40e-6);
    EXPECT_DOUBLE_EQ(lin.values[3], 100e-6);
    EXPECT_FALSE(lin.log);

    // Log steps keep the ratio constant, which puts the middle one of three values at the
    // geometric mean of the ends, about 148.6u here, not at the 258.5u that linear steps would
    // give.
    const Axis log = parse_axis("cout=47u:470u:3:log");
    ASSERT_EQ(log.values.size(), 3u);
    EXPECT_NEAR(log.values[1], std::sqrt(47e-6 * 470e-6), 1e-12);
    EXPECT_TRUE(log.log);

    // A list takes each value as written, so it may hold a unit suffix and inf; a range with an
    // infinite end is refused in the next test.
    const Axis list = parse_axis("load_r=11,22ohm,inf");
    ASSERT_EQ(list.values.size(), 3u);
    EXPECT_EQ(list.values[1], 22.0);
    EXPECT_TRUE(std::isinf(list.values[2]));

    // A value read back through the plant's own parser is the same number.
    PlantParams p;
    // Compared exactly, not with DOUBLE_EQ: the text from format_si must lose no digits, even for
    // a computed value such as 40u.
    ASSERT_TRUE(p.set("l", format_si(lin.values[1]), nullptr));
    EXPECT_EQ(p.l, lin.values[1]);
}

TEST(SweepAxis, BadAxesSayWhatIsWrong) {
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        {"l", "NAME=FROM:TO:COUNT"},
        {"inductance=1u:2u:3", "unknown plant parameter"},
        {"l=10u:100u", "FROM:TO:COUNT"},
        {"l=10u:100u:0", "number of values"},
        {"l=10u:100u:x", "number of values"},
        {"l=10u:100u:3:cubic", "'log' or 'lin'"},
        {"l=-1u:100u:3", "above 0"},
        {"esr=0:1:3:log", "log steps need both ends above 0"},
        {"load_r=1:inf:3", "finite ends"},
        {"l=10u:100u:1", "count of 2"},
        {"l=10q", "bad value"},
    };
    // Only UsageError is caught, so another exception type ends the test as a failure. An accepted
    // axis is recorded and the loop goes on to the next text.
    for (const auto& c : cases) {
        try {
            parse_axis(c.text);
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.text << ": " << e.what();
        }
    }
}

// The run number counts with the last axis as its lowest digit: with two cout values, run 3 is 1 *
// 2 + 1, the second l (2u) with the second cout (20u). Parameters that are not swept keep the
// value of the base passed to params().
TEST(SweepGrid, LastAxisFastestAndShardsTileTheGrid) {
    const Grid grid({parse_axis("l=1u,2u,3u"), parse_axis("cout=10u,20u")});
    ASSERT_EQ(grid.size(), 6u);
    EXPECT_THAT(grid.point(0), Pointwise(DoubleEq(), {1e-6, 10e-6}));
    EXPECT_THAT(grid.point(1), Pointwise(DoubleEq(), {1e-6, 20e-6}));
    EXPECT_THAT(grid.point(5), Pointwise(DoubleEq(), {3e-6, 20e-6}));
    const PlantParams p = grid.params(PlantParams{}, 3);
    EXPECT_DOUBLE_EQ(p.l, 2e-6);
    EXPECT_DOUBLE_EQ(p.cout, 20e-6);
    EXPECT_EQ(p.esr, PlantParams{}.esr);

    // Seven shards for six runs covers the case of more shards than runs: the bound below is then
    // (6 + 6) / 7 = 1, so one shard has to be empty and must still fit in the chain.
    for (size_t n : {1u, 2u, 4u, 6u, 7u}) {
        size_t next = 0;
        for (size_t k = 1; k <= n; ++k) {
            // Shards count from 1 and their ranges are half-open. Each must begin where the one
            // before ended, and the last must end at the grid's size, so no run is lost or done
            // twice.
            const auto r = grid.shard_range({k, n});
            EXPECT_EQ(r.first, next) << "shard " << k << "/" << n;
            // The size bound is the quotient rounded up, which keeps the load even: for 4 shards
            // (6 + 3) / 4 = 2 runs at most.
            EXPECT_LE(r.size(), (grid.size() + n - 1) / n);
            next = r.last;
        }
        EXPECT_EQ(next, grid.size()) << n << " shards";
    }
    EXPECT_THROW(Grid({parse_axis("l=1u,2u"), parse_axis("l=3u")}), UsageError);
    EXPECT_THROW(parse_shard("0/3"), UsageError);
    EXPECT_THROW(parse_shard("4/3"), UsageError);
    EXPECT_THROW(parse_shard("2"), UsageError);
    EXPECT_EQ(parse_shard("2/3").index, 2u);
}

struct ToolRun {
    int status;
    std::string out, err;
};

// Runs the tool inside the test process, with string streams in place of its outputs; `args`
// starts at the first option, without a program name.
ToolRun sweep(std::vector<std::string> args) {
    std::ostringstream out, err;
    const int status = run_sweep_tool(args, SweepContext{.default_elf = BRENLOW_ELF, .out = out, .err = err});
    return {status, out.str(), err.str()};
}

TEST(SweepTool, HelpAndUsageErrors) {
    const ToolRun help = sweep({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--vary", "--shard", "-j N", "--csv", "--map", "--map-axes", "--from-csv", "--progress",
                               "--duration", "--sample-period", "--band", "--dry-run", "--stage", "--plant", "--set",
                               "--markdown", "--map-title", "--list-plant"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option << " missing from --help";

    // Each row should break just the rule it names. For example, the 20us sample period lies
    // within the allowed 100ns to 50us, so that only its clash with the 10us duration is left to
    // report.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{}, "nothing to sweep"},
        {{"--vary", "l=1u,2u", "--map", "m.png"}, "second --vary"},
        {{"--vary", "l=1u,2u", "--vary", "cout=1u,2u", "--map", "m.jpg"}, ".png or .svg"},
        {{"--vary", "l=1u,2u", "--vary", "cout=1u", "--map", "m.png", "--map-axes", "l,esr"}, "not a swept parameter"},
        {{"--vary", "l=1u,2u", "--map-axes", "l,cout"}, "give --map"},
        {{"--vary", "l=1u,2u", "--vary", "cout=1u", "--map", "m.png", "--shard", "1/2"}, "--from-csv"},
        {{"--vary", "l=1u,2u", "-j", "0"}, "from 1 to 4096"},
        {{"--vary", "l=1u,2u", "--band", "200"}, "percent"},
        {{"--vary", "l=1u,2u", "--duration", "10us", "--sample-period", "20us"}, "shorter than --duration"},
        {{"--vary", "l=1u,2u", "--sample-period", "1ms"}, "100ns to 50us"},
        {{"--vary", "l=1u,2u", "--stage", "huge"}, "unknown stage preset"},
        {{"--vary", "l=1u,2u", "--set", "g_dcdc_config.nothing=1"}, "nothing"},
        {{"--vary", "l=1u,2u", "--frobnicate"}, "unknown option"},
        {{"--from-csv", "x.csv"}, "--map"},
        {{"--vary", "l=1u,2u", "--markdown", "t.md", "--shard", "2/2"}, "--from-csv"},
        {{"--vary", "l=1u,2u", "--markdown", "-"}, "standard output"},
        {{"--vary", "l=1u,2u", "--vary", "cout=1u", "--map", "/nonexistent-folder/m.png"}, "does not exist"},
        {{"--vary", "l=1u,2u", "--markdown", "/nonexistent-folder/t.md"}, "does not exist"},
    };
    for (const auto& c : cases) {
        const ToolRun r = sweep(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        // Usage errors exit with 2, unlike an interrupted sweep, which exits with 1.
        EXPECT_EQ(r.status, 2) << shown << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << shown << ": " << r.err;
    }
}

// Six runs over four shards cannot split evenly, so the shards differ in size. For the plain
// concatenation to equal the whole list, the header may come only once, from the first shard, and
// the run numbers must be those of the full grid.
TEST(SweepTool, DryRunShardsConcatenateToTheWholeList) {
    const std::vector<std::string> grid{"--dry-run", "--vary", "l=10u:100u:3:log", "--vary", "esr=5m,1"};
    const ToolRun whole = sweep(grid);
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.out.substr(0, whole.out.find('\n')), "run,l,esr");
    std::string merged;
    for (const char* shard : {"1/4", "2/4", "3/4", "4/4"}) {
        auto args = grid;
        args.insert(args.end(), {"--shard", shard});
        const ToolRun part = sweep(args);
        ASSERT_EQ(part.status, 0) << part.err;
        merged += part.out;
    }
    EXPECT_EQ(merged, whole.out);
    // The last run pairs the last value of both axes, l = 100u (printed as 0.0001) and esr = 1.
    // The newlines on either side make the match a whole line.
    EXPECT_NE(whole.out.find("\n5,0.0001,1\n"), std::string::npos) << whole.out;
}

}  // namespace
}  // namespace vboard
