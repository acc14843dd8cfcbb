// The pieces that turn a run into text and pictures: the terminal view of
// the console, VCD output, edge search and gnuplot quoting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include <unistd.h>

#include "trace/console_stream.h"
#include "trace/csv_trace.h"
#include "trace/plot.h"
#include "trace/plot_samples.h"
#include "trace/pwm_edges.h"
#include "cli/usage_error.h"
#include "trace/vcd_writer.h"
#include "support/scratch_dir.h"

namespace vboard {
namespace {

std::string through_console(const std::string& bytes) {
    std::ostringstream out;
    ConsoleStream console(out);
    for (char c : bytes) console.put(static_cast<uint8_t>(c));
    console.finish();
    return out.str();
}

TEST(ConsoleStream, CrLfBecomesLfAndLoneCrStays) {
    EXPECT_EQ(through_console("a\r\nb\r\n"), "a\nb\n");
    EXPECT_EQ(through_console("50%\r75%\r\n"), "50%\r75%\n");
    EXPECT_EQ(through_console("\r\r\n"), "\r\n");
    // A run that ends mid-line, or between CR and LF, closes the line.
    EXPECT_EQ(through_console("end\r"), "end\n");
    EXPECT_EQ(through_console("\n\r"), "\n\n");
    EXPECT_EQ(through_console("partial"), "partial\n");
    EXPECT_EQ(through_console(""), "");
}

TEST(VcdWriter, HeaderInitialValuesAndOrderedChanges) {
    std::ostringstream out;
    VcdWriter vcd(out);
    const auto a = vcd.add_signal("A");
    const auto b = vcd.add_signal("B");
    vcd.change(0, a, '1');
    vcd.change(300, b, '1');
    vcd.change(100, a, '0');
    vcd.change(200, a, '0');  // a repeat: dropped
    vcd.finish(500);
    const std::string text = out.str();
    EXPECT_NE(text.find("$timescale 1ps $end"), std::string::npos);
    EXPECT_NE(text.find("$scope module board $end"), std::string::npos);
    EXPECT_NE(text.find("$var wire 1 ! A $end"), std::string::npos);
    EXPECT_NE(text.find("$var wire 1 \" B $end"), std::string::npos);
    EXPECT_NE(text.find("$dumpvars\n1!\nx\"\n$end\n#100\n0!\n#300\n1\"\n#500\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("#200"), std::string::npos);
}

// Streamed: what is flushed is written at once and let go, in time order
// across flushes, and only the changes after the flush point are held.
TEST(VcdWriter, FlushedChangesAreWrittenAndLetGo) {
    std::ostringstream out;
    VcdWriter vcd(out);
    const auto a = vcd.add_signal("A");
    vcd.change(0, a, '0');
    vcd.change(250, a, '0');
    vcd.change(150, a, '1');
    vcd.change(400, a, '1');
    vcd.flush_before(300);
    EXPECT_EQ(vcd.held(), 1u);
    EXPECT_NE(out.str().find("$end\n#150\n1!\n#250\n0!\n"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("#400"), std::string::npos) << "held past the flush point";
    vcd.change(100, a, '1');  // too late: written at the flush point, never before it
    vcd.finish(500);
    const std::string text = out.str();
    EXPECT_NE(text.find("#250\n0!\n#300\n1!\n#500\n"), std::string::npos) << text;
}

TEST(FindEdges, ExactToThePicosecondAndMissesNothingWiderThanTheGrid) {
    // A 5 us PWM with a 300 ns pulse starting 194669 ps into each period.
    auto level = [](uint64_t ps) {
        const uint64_t phase = ps % 5'000'000;
        return phase >= 194'669 && phase < 494'669;
    };
    const auto edges = find_edges(level, 0, 20'000'000, 4'000);
    ASSERT_EQ(edges.size(), 8u);
    for (size_t i = 0; i < edges.size(); ++i) {
        EXPECT_EQ(edges[i].level, i % 2 == 0);
        EXPECT_EQ(edges[i].ps, (i / 2) * 5'000'000 + (i % 2 == 0 ? 194'669 : 494'669));
    }
    EXPECT_TRUE(find_edges([](uint64_t) { return true; }, 0, 1'000'000, 4'000).empty());
}

// Signals of the kind a timer makes, searched chunk by chunk as a trace
// does; the search that follows the period must give exactly the grid's
// edges (narrow pulses it misses included) while sampling far less where
// the signal repeats cleanly.
struct PeriodicCase {
    const char* name;
    double period_ps;                            // what the search is told
    std::function<bool(uint64_t)> level;
    std::vector<uint64_t> breaks;
    double most_samples;                         // of the grid's
};

// High from `on` to `off` (fractions of the period) of a period that is
// not a whole number of picoseconds, each edge on the next picosecond as a
// timer's ticks fall; `until`: the last period that runs.
std::function<bool(uint64_t)> pwm(double period, double on, double off, double until = 1e300) {
    return [=](uint64_t ps) {
        const double t = static_cast<double>(ps);
        const double n = std::floor(t / period);
        if (n * period > until) return false;
        const double rise = std::ceil(n * period + on * period), fall = std::ceil(n * period + off * period);
        return t >= rise && t < fall;
    };
}

TEST(FindPeriodicEdges, SameEdgesAsTheGridWithFarFewerSamples) {
    const double p = 5'000'000.37;  // 5 us at a timer tick that does not divide into picoseconds
    const std::vector<PeriodicCase> cases = {
        {"clean_pwm", p, pwm(p, 0.1, 0.45), {}, 0.05},
        {"two_pulses_per_period", p, [=](uint64_t ps) { return pwm(p, 0.1, 0.2)(ps) || pwm(p, 0.6, 0.9)(ps); }, {}, 0.06},
        {"pulse_narrower_than_the_grid", p, pwm(p, 0.3, 0.3003), {}, 1.0},
        {"pulse_just_wider_than_two_grid_steps", p, pwm(p, 0.3, 0.3018), {}, 0.05},
        {"duty_changes_at_a_break", p,
         [=](uint64_t ps) { return ps < 210'000'000 ? pwm(p, 0.1, 0.45)(ps) : pwm(p, 0.1, 0.8)(ps); }, {210'000'000},
         0.1},
        {"pulse_added_at_a_break", p,
         [=](uint64_t ps) { return pwm(p, 0.1, 0.45)(ps) || (ps >= 210'000'000 && pwm(p, 0.6, 0.7)(ps)); },
         {210'000'000}, 0.1},
        // Not told: the period-guided search must notice by itself.
        {"stops_without_a_break", p, pwm(p, 0.1, 0.45, 300e6), {}, 0.3},
        {"told_the_wrong_period", p * 1.5, pwm(p, 0.1, 0.45), {}, 1.0},
    };
    constexpr uint64_t kGrid = 4'000, kChunk = 20'000'000, kEnd = 400'000'000;
    for (const PeriodicCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Edge> by_grid, by_period;
        size_t grid_samples = 0, period_samples = 0;
        auto counted = [&](size_t& n) { return [&, &level = c.level](uint64_t ps) { ++n; return level(ps); }; };
        for (uint64_t from = 0; from < kEnd; from += kChunk) {
            const auto part = find_edges(counted(grid_samples), from, from + kChunk, kGrid);
            by_grid.insert(by_grid.end(), part.begin(), part.end());
            find_periodic_edges(PeriodicSignal{counted(period_samples), c.period_ps, c.breaks, 0}, from, from + kChunk,
                                kGrid, by_period);
        }
        ASSERT_EQ(by_period.size(), by_grid.size());
        for (size_t i = 0; i < by_grid.size(); ++i) {
            EXPECT_EQ(by_period[i].ps, by_grid[i].ps) << "edge " << i;
            EXPECT_EQ(by_period[i].level, by_grid[i].level) << "edge " << i;
        }
        EXPECT_LE(static_cast<double>(period_samples), c.most_samples * static_cast<double>(grid_samples))
            << period_samples << " samples against the grid's " << grid_samples;
    }
}

TEST(Gnuplot, FileNamesAreQuotedSafely) {
    EXPECT_EQ(gnuplot_quoted("run.png"), "'run.png'");
    EXPECT_EQ(gnuplot_quoted("it's.png"), "'it''s.png'");
    EXPECT_EQ(gnuplot_quoted("a\"b`c$d.png"), "'a\"b`c$d.png'");
    EXPECT_THROW(gnuplot_quoted("a\nsystem 'rm -rf x'"), UsageError);
    const std::string script = plot_script({}, PlotInfo{}, "/tmp/d'ata", "/out/it's.png", "png");
    EXPECT_NE(script.find("set output '/out/it''s.png'"), std::string::npos);
    EXPECT_NE(script.find("plot '/tmp/d''ata'"), std::string::npos);
}

TEST(Gnuplot, FormatFollowsTheExtension) {
    EXPECT_EQ(plot_format_for("a.png"), PlotFormat::Png);
    EXPECT_EQ(plot_format_for("a.SVG"), PlotFormat::Svg);
    EXPECT_THROW(plot_format_for("a.jpg"), UsageError);
    EXPECT_THROW(plot_format_for("png"), UsageError);
}

TEST(Gnuplot, StateChangesAndEventsAreMarkedAndTheTitleSaysWhatTheRunChanged) {
    PlotSamples samples;
    const char* states[] = {"ready", "ready", "running", "fault", "fault"};
    for (size_t i = 0; i < std::size(states); ++i) {
        TraceSample s;
        s.time_s = 0.001 * static_cast<double>(i);
        s.state = states[i];
        s.fault = i >= 3 ? "vin undervoltage" : "none";
        samples.add(s);
    }
    PlotInfo info;
    info.title = "damped stage; dcr=200m";
    info.events = {{0.0025, "source 4.2 V"}, {0.5, "after the window"}};
    const std::string script = plot_script(samples, info, "d", "o.png", "png");
    EXPECT_NE(script.find("title 'damped stage; dcr=200m'"), std::string::npos);
    EXPECT_NE(script.find("'ready' at 0,"), std::string::npos);
    EXPECT_NE(script.find("'running' at 2,"), std::string::npos);  // a 4 ms window is drawn in ms
    EXPECT_NE(script.find("'fault (vin undervoltage)' at 3,"), std::string::npos);
    EXPECT_NE(script.find("'source 4.2 V' at 2.5,"), std::string::npos);
    EXPECT_EQ(script.find("after the window"), std::string::npos);
    EXPECT_EQ(script.find("set arrow 5"), std::string::npos);  // three changes and one event
    EXPECT_NE(script.find("ylabel 'vin [V]'"), std::string::npos);
    EXPECT_NE(script.find("xlabel 'time [ms]'"), std::string::npos);
}

TEST(Gnuplot, TheTimeAxisTakesTheWindowsUnit) {
    struct Case {
        double span_s;
        const char* unit;
    };
    for (const Case c : {Case{9e-3, "ms"}, Case{1.2, "s"}, Case{20.0, "s"}, Case{1e-3, "ms"}, Case{50e-6, "µs"}})
        EXPECT_STREQ(time_unit_for(c.span_s).name, c.unit) << c.span_s;
}

TEST(Gnuplot, LabelsCloseTogetherTakeRowsAndNeverOverlap) {
    // Four labels 1 wide at 0, 0.5, 1.2 and 0.1: the second and fourth meet
    // the first; the third fits after the first in the top row. With two
    // rows the fourth finds none free and is left out.
    EXPECT_EQ(label_rows({0, 0.5, 1.2, 0.1}, {1, 1, 1, 1}, 3), (std::vector<int>{0, 1, 0, 2}));
    EXPECT_EQ(label_rows({0, 0.5, 1.2, 0.1}, {1, 1, 1, 1}, 2), (std::vector<int>{0, 1, 0, -1}));
}

TraceSample plot_sample(double t, double vout, bool outputs = true, const char* state = "running") {
    TraceSample s;
    s.time_s = t;
    s.vout_v = vout;
    s.vin_v = 5.0 - vout / 10;
    s.iin_a = vout / 20;
    s.duty_ticks = 100;
    s.period_ticks = 400;
    s.outputs_enabled = outputs;
    s.state = state;
    s.fault = "none";
    return s;
}

// While the samples are few, the plot draws every one as it was taken (the
// duty shown at 0 while the outputs are off).
TEST(PlotSamples, FewSamplesAreDrawnAsTaken) {
    PlotSamples plot;
    for (int i = 0; i < 100; ++i) plot.add(plot_sample(1e-3 * i, 3.0 + 1e-3 * i, i % 2 == 0));
    const std::vector<PlotPoint> rows = plot.rows();
    ASSERT_EQ(rows.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(rows[i].time_s, 1e-3 * i);
        EXPECT_EQ(rows[i].value[0], 3.0 + 1e-3 * i);
        EXPECT_EQ(rows[i].value[3], i % 2 == 0 ? 25.0 : 0.0);
    }
}

// However long the run, the plot holds a bounded number of columns, and
// each column still shows its extremes: a spike of one sample up and a dip
// of one sample down stay in the drawing, at their own time, with the other
// curves' values of that very sample; the first and the last sample stay.
TEST(PlotSamples, MemoryStaysBoundedAndOneSampleSpikesStayVisible) {
    PlotSamples plot;
    constexpr int kSamples = 300000;  // 5 minutes at 1 ms
    constexpr int kSpike = 123457, kDip = 250001;
    size_t most_columns = 0;
    for (int i = 0; i < kSamples; ++i) {
        const double v = i == kSpike ? 9.0 : i == kDip ? 0.5 : 3.3 + 0.01 * std::sin(i * 0.01);
        plot.add(plot_sample(1e-3 * i, v));
        most_columns = std::max(most_columns, plot.columns());
    }
    EXPECT_LE(most_columns, PlotSamples::kMaxColumns);
    EXPECT_GE(plot.columns(), PlotSamples::kMaxColumns / 2) << "columns enough for every pixel";
    const std::vector<PlotPoint> rows = plot.rows();
    EXPECT_LE(rows.size(), 10 * PlotSamples::kMaxColumns);
    EXPECT_EQ(rows.front().time_s, 0.0);
    EXPECT_EQ(rows.back().time_s, 1e-3 * (kSamples - 1));
    bool spike = false, dip = false;
    for (size_t r = 0; r < rows.size(); ++r) {
        if (r > 0) {
            ASSERT_LT(rows[r - 1].time_s, rows[r].time_s) << "rows in time order, each once";
        }
        EXPECT_EQ(rows[r].value[1], 5.0 - rows[r].value[0] / 10) << "a row is one sample";
        spike |= rows[r].value[0] == 9.0 && rows[r].time_s == 1e-3 * kSpike;
        dip |= rows[r].value[0] == 0.5 && rows[r].time_s == 1e-3 * kDip;
    }
    EXPECT_TRUE(spike);
    EXPECT_TRUE(dip);
    const auto [lowest, highest] = std::minmax_element(rows.begin(), rows.end(), [](const PlotPoint& a, const PlotPoint& b) {
        return a.value[2] < b.value[2];
    });
    EXPECT_EQ(highest->value[2], 9.0 / 20) << "the current's extremes are the spike's and the dip's too";
    EXPECT_EQ(lowest->value[2], 0.5 / 20);
}

// State changes are marked where they happen; a state that flips every
// sample for a long run keeps a bounded number of marks, the first and the
// last change among them.
TEST(PlotSamples, StateChangesAreMarkedAndStayBounded) {
    PlotSamples plot;
    plot.add(plot_sample(0, 0, false, "ready"));
    TraceSample fault = plot_sample(1e-3, 0, false, "fault");
    fault.fault = "vin undervoltage";
    plot.add(fault);
    ASSERT_EQ(plot.state_changes().size(), 2u);
    EXPECT_EQ(plot.state_changes()[1].label, "fault (vin undervoltage)");
    EXPECT_EQ(plot.state_changes()[1].time_s, 1e-3);

    PlotSamples flipping;
    constexpr int kSamples = 100000;
    for (int i = 0; i < kSamples; ++i) flipping.add(plot_sample(1e-3 * i, 3.3, true, i % 2 ? "running" : "pwm-test"));
    const auto& changes = flipping.state_changes();
    EXPECT_LE(changes.size(), 2 * PlotSamples::kMaxColumns);
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes.front().time_s, 0.0);
    EXPECT_EQ(changes.back().time_s, 1e-3 * (kSamples - 1));
    EXPECT_EQ(changes.back().label, "running");
    for (size_t i = 1; i < changes.size(); ++i) ASSERT_LT(changes[i - 1].time_s, changes[i].time_s);
}

}  // namespace
}  // namespace vboard

namespace {

// Rows a trace period apart keep apart in time_s, however short the period;
// at 1 ms and longer the stamps stay at milliseconds.
TEST(CsvTraceTime, DecimalsFollowTheTracePeriod) {
    struct Case {
        double period_s;
        const char* second_row;
    };
    for (const Case c : {Case{1e-3, "0.001,"}, Case{5e-6, "0.000005,"}, Case{0.2e-6, "0.0000002,"},
                         Case{10e-3, "0.010,"}}) {
        SCOPED_TRACE(c.period_s);
        const firmware_test::ScratchDir scratch;
        const std::string path = scratch.file("time.csv");
        {
            vboard::CsvTrace csv(path, c.period_s);
            vboard::TraceSample s{};
            s.state = "running";
            s.fault = "none";
            csv.write(s);
            s.time_s = c.period_s;
            csv.write(s);
            csv.close();
        }
        std::ifstream in(path);
        std::string header, first, second;
        std::getline(in, header);
        std::getline(in, first);
        std::getline(in, second);
        EXPECT_EQ(second.substr(0, std::string(c.second_row).size()), c.second_row) << second;
        EXPECT_NE(first.substr(0, first.find(',')), second.substr(0, second.find(','))) << "rows apart in time";
    }
}

}  // namespace

namespace {

// A row's numbers are what printf's "%.*f" gives for the very same value,
// digit for digit, where rounding is hardest: exact binary halves (rounded
// to even), values just either side of a decimal half, negatives that
// round to zero (printf keeps the sign), the smallest and the largest
// magnitudes, and what is not a number at all. Scripts read these rows.
TEST(CsvTraceRow, NumbersAreWhatPrintfWrites) {
    // 1/64, 3/64 (halves at five decimals), 1/16, 3/16 (at three), 1/128
    // (at six), 2^-13 (at twelve).
    const double kValues[] = {0.015625,  0.046875,    -0.015625,  0.0625,     0.1875,     0.0078125, 0.0001220703125,
                              0.0,       -0.0,        0.000005,   0.000015,   0.000025,   -0.000025, 2.5e-6,
                              -4e-6,     0.1,         1.0 / 3,    12.345675,  -12.345685, 0.5 - 1e-17,
                              4.9999999999999996e-06, 5.0000000000000004e-06, 9999999.999995, -9999999.999995,
                              1e7,       123456789.0, 1e300,      -1e300,     4.9e-324,   -4.9e-324,
                              std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()};
    struct Period {
        double s;
        int decimals;
    };
    for (const Period period : {Period{1e-3, 3}, Period{5e-6, 6}, Period{1e-12, 12}}) {
        SCOPED_TRACE(period.s);
        const firmware_test::ScratchDir scratch;
        const std::string path = scratch.file("digits.csv");
        std::string expected = std::string(vboard::CsvTrace::kHeader) + '\n';
        {
            vboard::CsvTrace csv(path, period.s);
            for (const double v : kValues) {
                vboard::TraceSample s{};
                s.time_s = v;
                s.vin_v = s.iin_a = s.vout_v = s.il_a = v;
                s.duty_ticks = 4294967295u;
                s.period_ticks = 0;
                s.outputs_enabled = true;
                s.state = "running";
                s.fault = "vin undervoltage";
                csv.write(s);
                char row[2048];
                std::snprintf(row, sizeof row, "%.*f,%.5f,%.5f,%.5f,%.5f,%u,%u,1,0,running,vin undervoltage\n",
                              period.decimals, v, v, v, v, v, 4294967295u, 0u);
                expected += row;
            }
            csv.close();
        }
        std::ifstream in(path);
        std::stringstream written;
        written << in.rdbuf();
        EXPECT_EQ(written.str(), expected);
    }
}

// A failed write says what failed, from the system's own reason: a full
// disk only when it is one.
TEST(CsvTraceWriteFailure, SaysTheRealReason) {
    const auto failure = [](const std::string& path) -> std::string {
        try {
            vboard::CsvTrace csv(path);
            vboard::TraceSample s{};
            s.state = "running";
            s.fault = "none";
            for (int i = 0; i < 100000; ++i) csv.write(s);
            csv.close();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    const std::string full = failure("/dev/full");
    EXPECT_NE(full.find("'/dev/full'"), std::string::npos) << full;
    EXPECT_NE(full.find("no space left on the disk"), std::string::npos) << full;
    // Not storage: refused to open, or its write fails, never for want of space.
    const std::string kernel = failure("/proc/version");
    EXPECT_NE(kernel.find("'/proc/version'"), std::string::npos) << kernel;
    EXPECT_EQ(kernel.find("disk"), std::string::npos) << kernel;
}

}  // namespace
