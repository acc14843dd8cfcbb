// The sweep on the real firmware: the outcome of known stages, a grid run
// whole and as shards on different numbers of threads (the shards' CSVs,
// concatenated, are the whole one), the map drawn from the merged CSV, and
// an interrupted sweep. Runs stay at or below 0.6 s of simulated time.
#include <cmath>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "cli/usage_error.h"
#include "support/case_name.h"
#include "sweep/stage_map.h"
#include "sweep/stage_run.h"
#include "sweep/sweep.h"
#include "support/scratch_dir.h"

namespace vboard {
namespace {

namespace fs = std::filesystem;

// ---- outcomes of known stages ------------------------------------------

struct StageCase {
    const char* name;
    const char* preset;
    std::vector<std::pair<const char*, const char*>> plant;
    double duration_s;
    Outcome outcome;
    const char* fault;
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

class KnownStage : public ::testing::TestWithParam<StageCase> {};

// What the board does with the firmware's closed-loop defaults on these
// stages (the table of stages in docs/stage-map.md comes from the same sweep).
TEST_P(KnownStage, StartsAsTheBoardShows) {
    const StageCase& c = GetParam();
    PlantParams params = *PlantParams::preset(c.preset);
    for (const auto& [name, value] : c.plant) {
        std::string error;
        ASSERT_TRUE(params.set(name, value, &error)) << error;
    }
    StageRunSettings settings;
    settings.elf = BRENLOW_ELF;
    settings.duration_s = c.duration_s;
    settings.sample_period_s = 3.3e-6;  // walks through the 5 us period's phases too, at half the cost
    const auto r = run_stage(params, settings);
    ASSERT_TRUE(r);
    EXPECT_EQ(outcome_text(r->outcome), outcome_text(c.outcome)) << r->detail;
    EXPECT_EQ(r->fault, c.fault);
    EXPECT_DOUBLE_EQ(r->target_v, 3.3);  // the firmware's default set point
    ASSERT_TRUE(r->start_s);
    // The firmware starts the stage at its first service after the boot report.
    EXPECT_GT(*r->start_s, 0.01);
    EXPECT_LT(*r->start_s, 0.05);
    // The input capacitor's inrush as the switch closes: amperes, not the
    // few hundred milliamperes of the operating point.
    EXPECT_GT(r->iin_peak_a, 5.0);
    switch (c.outcome) {
        case Outcome::Regulates:
            ASSERT_TRUE(r->settle_s);
            EXPECT_GT(*r->settle_s, *r->start_s);
            EXPECT_LE(*r->settle_s, c.duration_s - settings.hold_s);
            EXPECT_NEAR(r->vout_final_v, 3.3, 3.3 * settings.band);
            EXPECT_FALSE(r->trip_s);
            break;
        case Outcome::Trip:
            ASSERT_TRUE(r->trip_s);
            // Latched at a service of the 1 ms loop, within the first two.
            EXPECT_GE(*r->trip_s, *r->start_s);
            EXPECT_LT(*r->trip_s - *r->start_s, 2.5e-3);
            EXPECT_FALSE(r->settle_s);
            break;
        default:
            EXPECT_FALSE(r->trip_s);
            EXPECT_FALSE(r->settle_s);
            break;
    }
    if (std::string(c.fault) == "vout overvoltage") {  // the peak between samples is above the 3.8 V trip
        EXPECT_GT(r->vout_peak_v, 3.8);
    }
    if (std::string(c.fault) == "vin undervoltage") {  // the stage never switched
        EXPECT_LT(r->vout_peak_v, 0.1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, KnownStage,
    ::testing::Values(
        // Rings up to about 5.6 V between the 1 ms samples, which land after
        // it has decayed; the integrator then needs about 0.3 s.
        StageCase{"default_regulates", "default", {}, 0.4, Outcome::Regulates, "none"},
        // The 1 ohm ESR damps the filter: the first step's peak stays under the trip.
        StageCase{"damped_regulates", "damped", {}, 0.4, Outcome::Regulates, "none"},
        // Above the soft current limit the foldback alternates between two
        // duties; the ADC reads the input current's ripple at its sampling
        // instant, and a sample reaches the 450 mA hard limit.
        StageCase{"damped_7ohm_trips_input_overcurrent", "damped", {{"load_r", "7"}}, 0.4, Outcome::Trip,
                  "input overcurrent"},
        // The resonance is slower than the loop: the overshoot is there at the next sample.
        StageCase{"slow_trips_vout_overvoltage", "slow", {}, 0.1, Outcome::Trip, "vout overvoltage"},
        StageCase{"l_47u_cout_220u_trips_input_overcurrent", "default", {{"l", "47u"}, {"cout", "220u"}}, 0.1,
                  Outcome::Trip, "input overcurrent"},
        // Under the 4.5 V minimum the start itself trips.
        StageCase{"source_4v2_trips_vin_undervoltage", "default", {{"source_v", "4.2"}}, 0.1, Outcome::Trip,
                  "vin undervoltage"}),
    test_support::CaseName{});

// ---- the tool: shards, map, interruption --------------------------------

struct ToolRun {
    int status = -1;
    std::string out, err;
};

class SweepRun : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return scratch_.file(name); }

    static ToolRun sweep(const std::vector<std::string>& args, const std::atomic<bool>* stop = nullptr) {
        std::ostringstream out, err;
        ToolRun r;
        r.status = run_sweep_tool(args, SweepContext{.default_elf = BRENLOW_ELF, .out = out, .err = err, .stop = stop});
        r.out = out.str();
        r.err = err.str();
        return r;
    }
    static std::string read_file(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    firmware_test::ScratchDir scratch_;
};

// Short runs: 60 ms is the start and 28 ms after it, enough for the trips
// and for the others to be still out of the band, so both kinds of row show.
const std::vector<std::string> kGrid{"--vary", "l=10u:100u:3:log", "--vary", "cout=47u,470u", "--duration", "60ms",
                                     "--sample-period", "20us"};

TEST_F(SweepRun, ShardsConcatenateToTheUnsplitSweep) {
    auto args = kGrid;
    args.insert(args.end(), {"--csv", path("whole.csv"), "-j", "6", "--progress"});
    const ToolRun whole = sweep(args);
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_NE(whole.err.find("/6 runs"), std::string::npos) << whole.err;  // the progress line
    EXPECT_NE(whole.err.find("6 runs in "), std::string::npos) << whole.err;  // and the summary
    const std::string expected = read_file(path("whole.csv"));

    std::string merged;
    const char* jobs[] = {"1", "3", "2", "4"};
    for (int k = 1; k <= 4; ++k) {
        auto shard = kGrid;
        shard.insert(shard.end(), {"--shard", std::to_string(k) + "/4", "-j", jobs[k - 1]});
        const ToolRun part = sweep(shard);  // to standard output, as under GNU parallel
        ASSERT_EQ(part.status, 0) << part.err;
        EXPECT_EQ(part.out.starts_with("run,"), k == 1) << "only shard 1 writes the header";
        merged += part.out;
    }
    EXPECT_EQ(merged, expected);

    // 6 rows after the header, in grid order, some trips and some not.
    std::istringstream lines(expected);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "run,l,cout,outcome,fault,target_v,start_ms,trip_ms,settle_ms,vout_final_v,vout_peak_v,iin_peak_a,"
                    "il_peak_a");
    int rows = 0, trips = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(line.starts_with(std::to_string(rows) + ",")) << line;
        trips += line.find(",trip,") != std::string::npos;
        ++rows;
    }
    EXPECT_EQ(rows, 6);
    EXPECT_GT(trips, 0);
    EXPECT_LT(trips, 6);

    // The map of the merged shards, drawn from their CSV.
    std::ofstream(path("merged.csv")) << merged;
    const ToolRun map = sweep({"--from-csv", path("merged.csv"), "--map", path("map.png")});
    ASSERT_EQ(map.status, 0) << map.err;
    EXPECT_EQ(read_file(path("map.png")).substr(1, 3), "PNG");
    // The CSV does not say the stage; --stage puts it in the title.
    const ToolRun named = sweep({"--from-csv", path("merged.csv"), "--stage", "damped", "--map", path("map.svg")});
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_NE(read_file(path("map.svg")).find("stage 'damped' (merged.csv)"), std::string::npos);

    // And its table: a header, the rule and one row per run.
    const ToolRun table = sweep({"--from-csv", path("merged.csv"), "--markdown", "-"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_TRUE(table.out.starts_with("| l | cout | outcome |")) << table.out;
    EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 8) << table.out;
    EXPECT_NE(table.out.find("| 10 \xC2\xB5H | 47 \xC2\xB5" "F | "), std::string::npos) << table.out;
}

TEST_F(SweepRun, MapOfTheSweepItself) {
    auto args = kGrid;
    args.insert(args.end(), {"--csv", path("s.csv"), "--map", path("map.svg"), "--map-axes", "cout,l"});
    const ToolRun r = sweep(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = read_file(path("map.svg"));
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("trip: "), std::string::npos);  // the legend
    EXPECT_NE(svg.find("470 \xC2\xB5" "F"), std::string::npos);         // a tic in engineering units
}

TEST_F(SweepRun, MapScriptShowsTheWorstOfEachCell) {
    StageResult ok;
    ok.outcome = Outcome::Regulates;
    ok.vout_peak_v = 5.5;
    StageResult trip;
    trip.outcome = Outcome::Trip;
    trip.fault = "vout overvoltage";
    trip.start_s = 0.032;
    trip.trip_s = 0.033;
    trip.vout_peak_v = 3.9;
    // Two runs in the cell (1, 1): one regulates, one trips.
    const std::vector<MapCell> cells{map_cell(1, 1, ok), map_cell(1, 1, trip), map_cell(2, 1, ok)};
    const std::string script = stage_map_script(cells, "l", "cout", "t", path("m.png"), "png", scratch_.path().string());
    EXPECT_NE(script.find("title 'worst outcome per cell'"), std::string::npos);
    EXPECT_NE(script.find("title 'trip: vout overvoltage'"), std::string::npos);
    EXPECT_NE(script.find("title 'regulates'"), std::string::npos);
    EXPECT_NE(read_file(path("labels.dat")).find("0 0 \"3.90 V\" \"1/2 ok\""), std::string::npos)
        << read_file(path("labels.dat"));
}

// --map-compare: a cell is framed where its outcome differs from the other
// sweep's at the same place (the worst of its runs there); a place the other
// sweep lacks is not; an other sweep without the map's axes is refused.
TEST_F(SweepRun, MapFramesTheCellsWhoseOutcomeDiffersFromAnotherSweep) {
    const std::string header =
        "run,l,cout,outcome,fault,target_v,start_ms,trip_ms,settle_ms,vout_final_v,vout_peak_v,iin_peak_a,il_peak_a\n";
    std::ofstream(path("other.csv")) << header << "0,1e-05,0.0001,regulates,,3.300,32.2,,300,3.27,5.5,25,6\n"
                                     << "1,2.2e-05,0.0001,regulates,,3.300,32.2,,300,3.27,5.5,25,6\n"
                                     << "2,2.2e-05,0.0001,trip,vout overvoltage,3.300,32.2,0.9,,3.9,5.9,25,6\n";
    StageResult ok;
    ok.outcome = Outcome::Regulates;
    StageResult trip;
    trip.outcome = Outcome::Trip;
    trip.fault = "vout overvoltage";
    // Alike at 10 uH; at 22 uH the other's worst is the trip; 47 uH it lacks.
    std::vector<MapCell> cells{map_cell(10e-6, 1e-4, ok), map_cell(22e-6, 1e-4, ok), map_cell(47e-6, 1e-4, trip)};
    EXPECT_EQ(mark_differences(cells, path("other.csv"), "l", "cout"), 1u);
    EXPECT_FALSE(cells[0].differs);
    EXPECT_TRUE(cells[1].differs);
    EXPECT_FALSE(cells[2].differs);
    const std::string script =
        stage_map_script(cells, "l", "cout", "t", path("m.png"), "png", scratch_.path().string(), "other.csv");
    EXPECT_NE(script.find("title 'outcome differs from other.csv'"), std::string::npos) << script;
    EXPECT_EQ(read_file(path("differs.dat")), "1 0\n");

    EXPECT_THROW(mark_differences(cells, path("other.csv"), "l", "esr"), UsageError);
}

// The x axis' tick labels: every cell's on a small grid, and on a large one
// every few cells, so that they stay apart at any grid size.
TEST_F(SweepRun, MapTickLabelsStayApartAtAnyGridSize) {
    StageResult ok;
    ok.outcome = Outcome::Regulates;
    auto labelled_x_tics = [&](const std::vector<double>& ls) {
        std::vector<MapCell> cells;
        for (double l : ls)
            for (size_t j = 0; j < 2; ++j) cells.push_back(map_cell(l, 1e-4 * double(j + 1), ok));
        const std::string script = stage_map_script(cells, "l", "cout", "t", path("m.png"), "png", scratch_.path().string());
        const size_t from = script.find("set xtics ("), to = script.find(')', from);
        const std::string tics = script.substr(from, to - from);
        size_t labelled = 0, blank = 0;
        for (size_t at = tics.find('\''); at != std::string::npos; at = tics.find('\'', tics.find('\'', at + 1) + 1))
            (tics[at + 1] == '\'' ? blank : labelled) += 1;
        return std::pair{labelled, blank};
    };
    // The 11 E6 values of the stage map in docs/, and 40 spread over the same range.
    const std::vector<double> e6{4.7e-6, 6.8e-6, 10e-6, 15e-6, 22e-6, 33e-6, 47e-6, 68e-6, 100e-6, 150e-6, 220e-6};
    EXPECT_EQ(labelled_x_tics(e6), (std::pair<size_t, size_t>{11, 0}));
    std::vector<double> forty;
    for (int i = 0; i < 40; ++i) forty.push_back(4.7e-6 * std::pow(220 / 4.7, i / 39.0));
    const auto [labelled, blank] = labelled_x_tics(forty);
    EXPECT_EQ(labelled + blank, 40u);
    EXPECT_LE(labelled, 14u);  // at most one in three of the 40 ticks
    EXPECT_GE(labelled, 8u);
}

TEST_F(SweepRun, UnreadableCsvIsNamedWithItsLine) {
    std::ofstream(path("short.csv")) << "run,l,cout,outcome,fault,target_v,start_ms,trip_ms,settle_ms,vout_final_v,"
                                        "vout_peak_v,iin_peak_a,il_peak_a\n0,1e-05,4.7e-05,regulates\n";
    std::ofstream(path("other.csv")) << "time_s,vout_v\n0,1\n";
    const struct {
        const char* file;
        const char* says;
    } cases[] = {{"short.csv", "short.csv:2: 4 fields"}, {"other.csv", "no column 'outcome'"},
                 {"missing.csv", "cannot read"}};
    for (const auto& c : cases) {
        const ToolRun r = sweep({"--from-csv", path(c.file), "--map", path("m.png")});
        EXPECT_EQ(r.status, 2) << c.file;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.file << ": " << r.err;
    }
}

// Every output checked by identity before any run: none overwrites the
// image (by a hard link too), the CSV read back or another output.
TEST_F(SweepRun, OutputsAreCheckedByIdentityBeforeAnyRun) {
    fs::copy_file(BRENLOW_ELF, path("copy.elf"));
    fs::create_hard_link(path("copy.elf"), path("image-link.csv"));
    std::ofstream(path("results.csv")) << "run,l,outcome\n";
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    const struct {
        std::vector<std::string> args;
        const char* says;
        bool grid = true;
    } cases[] = {
        {{"--csv", path("image-link.csv"), path("copy.elf")}, "is the firmware image itself"},
        {{"--csv", path("same.svg"), "--map", path("same.svg")}, "the CSV and the map are both"},
        {{"--from-csv", path("results.csv"), "--markdown", path("results.csv")}, "is the CSV read back itself", false},
        {{"--csv", path("fifo")}, "is a FIFO (named pipe)"},
        {{"--from-csv", path("fifo"), "--markdown", path("t.md")}, "the CSV read back '", false},
    };
    for (const auto& c : cases) {
        auto args = c.grid ? kGrid : std::vector<std::string>{};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun r = sweep(args);
        EXPECT_EQ(r.status, 2) << c.says << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runs in"), std::string::npos) << "nothing ran: " << r.err;
    }
    EXPECT_EQ(read_file(path("copy.elf")), read_file(BRENLOW_ELF)) << "the image was not written";
    EXPECT_EQ(read_file(path("results.csv")), "run,l,outcome\n");
}

TEST_F(SweepRun, InterruptedSweepSaysWhatIsMissing) {
    std::atomic<bool> stop{true};
    auto args = kGrid;
    args.insert(args.end(), {"--csv", path("part.csv"), "-j", "2"});
    const ToolRun r = sweep(args, &stop);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("0 of 6 runs written; grid runs 0 to 5 are missing"), std::string::npos)
        << r.err;  // stopped before any run
    EXPECT_EQ(read_file(path("part.csv")), sweep_csv_header(Grid({parse_axis("l=10u:100u:3:log"),
                                                                  parse_axis("cout=47u,470u")})) + "\n");
}

}  // namespace
}  // namespace vboard
