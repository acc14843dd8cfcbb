/*
 * Draws a run as four stacked gnuplot panels sharing one time axis. render_plot() writes the
 * samples to a data file in a temporary folder, has plot_script() build the commands, and runs
 * gnuplot with one terminal after another until one succeeds. Within the script, place() turns
 * state changes and events into vertical lines and labels, asking label_rows() for rows where the
 * texts do not collide. The column order in write_data() and the column numbers in plot_script()
 * must change together.
 */
#include "trace/plot.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cli/usage_error.h"
#include "trace/gnuplot.h"

namespace vboard {
namespace {

// Only A to Z are folded, independent of the locale, so "RUN.PNG" is accepted as .png.
std::string lower_extension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

void write_data(const PlotSamples& samples, const std::string& path) {
    std::ofstream out(path);
    char line[160];
    samples.for_each_row([&](const PlotPoint& p) {
        // gnuplot counts columns from 1 with the time first, so value[0] is column 2 and value[3]
        // is column 5.
        std::snprintf(line, sizeof line, "%.9f %.6f %.6f %.6f %.4f\n", p.time_s, p.value[0], p.value[1], p.value[2],
                      p.value[3]);
        out << line;
    });
    if (!out) throw std::runtime_error("cannot write the plot data to " + path);
}

// The picture's geometry, for placing labels: the plot area's width in
// pixels and the width of one character of the label font.
constexpr double kPlotWidthPx = 1090;
// An estimate of the drawn width. Together with kPlotWidthPx it must follow the picture size,
// margins and label font set elsewhere here, or labels may overlap.
constexpr double kCharWidthPx = 7.5;
constexpr double kLabelPadPx = 10;

// Markers and their labels in rows: a vertical line in every panel at each
// time, the label in the given panel, in the first row where it fits.
struct Marker {
    double time_s;
    std::string label;
};

struct PlacedLabels {
    std::string arrows;  // for every panel
    std::string labels;  // for the panel that shows them
};

// Marker times, t0 and t1 are in seconds; only the emitted x is scaled by per_second to the unit
// of the axis. Each marker gets its line even when no row is left for its label.
PlacedLabels place(const std::vector<Marker>& markers, double t0, double t1, double per_second, int first_tag,
                   const char* line_style, double top_row, int rows) {
    // A window of no length would make all label widths zero, and labels at the same time would
    // then not count as overlapping.
    const double span = t1 > t0 ? t1 - t0 : 1e-9;
    std::vector<double> lefts, widths;
    std::vector<bool> right_aligned;
    for (const Marker& m : markers) {
        // "running" takes 7 * 7.5 + 10 = 62.5 of 1090 pixels, which in a window of 0.1 s is about
        // 0.0057 s.
        const double w = (kCharWidthPx * static_cast<double>(m.label.size()) + kLabelPadPx) / kPlotWidthPx * span;
        // A label that would run past the right edge goes to the left of its line, provided it
        // does not then start before t0. In a window from 0 to 0.1 s, "running" at 0.098 s starts
        // near 0.0923 s instead.
        const bool right = m.time_s + w > t1 && m.time_s - w >= t0;
        right_aligned.push_back(right);
        lefts.push_back(right ? m.time_s - w : m.time_s);
        widths.push_back(w);
    }
    const std::vector<int> row = label_rows(lefts, widths, rows);
    PlacedLabels out;
    std::ostringstream arrows, labels;
    for (size_t i = 0; i < markers.size(); ++i) {
        const int tag = first_tag + static_cast<int>(i);
        const double x = markers[i].time_s * per_second;
        arrows << "set arrow " << tag << " from " << x << ", graph 0 to " << x << ", graph 1 nohead " << line_style
               << "\n";
        if (row[i] < 0) continue;
        // Rows step down by 0.085 of the panel height, so row 2 lies at 0.92 - 0.17 = 0.75.
        // noenhanced keeps characters such as an underscore from being read as markup.
        labels << "set label " << tag << " " << gnuplot_quoted(markers[i].label) << " at " << x << ", graph "
               << top_row - 0.085 * row[i] << (right_aligned[i] ? " right offset -0.5,0" : " left offset 0.5,0")
               << " front boxed noenhanced font ',10'\n";
    }
    out.arrows = arrows.str();
    out.labels = labels.str();
    return out;
}

}  // namespace

PlotFormat plot_format_for(const std::string& path) {
    const std::string ext = lower_extension(path);
    if (ext == ".png") return PlotFormat::Png;
    if (ext == ".svg") return PlotFormat::Svg;
    throw UsageError("the plot file '" + path + "' must end in .png or .svg");
}

std::string gnuplot_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Without the cast, bytes of UTF-8 text would be negative where char is signed, and would
        // be rejected as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            throw UsageError("the name '" + text + "' holds a control character; gnuplot cannot take it");
        out += c;
        if (c == '\'') out += '\'';  // '' is a quote inside a single-quoted string
    }
    return out + "'";
}

// A span of 0.25 s is shown in milliseconds, as 250; a span of zero falls through to microseconds.
TimeUnit time_unit_for(double span_s) {
    if (span_s >= 1.0) return {"s", 1.0};
    if (span_s >= 1e-3) return {"ms", 1e3};
    return {"µs", 1e6};
}

// Labels are placed greedily in the order given, so earlier ones win the upper rows. Starts 0, 1
// and 3 with widths of 2 get rows 0, 1, 0 when two rows are allowed, and 0, -1, 0 with only one.
// With `rows` zero or negative all get -1.
std::vector<int> label_rows(const std::vector<double>& starts, const std::vector<double>& widths, int rows) {
    std::vector<int> row(starts.size(), -1);
    // Each row's labels, as intervals; a new label goes into the first row
    // where it meets none of them.
    std::vector<std::vector<std::pair<double, double>>> taken(static_cast<size_t>(std::max(rows, 0)));
    for (size_t i = 0; i < starts.size(); ++i) {
        // Starts need not be sorted, since a right-aligned label begins before its marker; hence
        // the check against all intervals of a row. Intervals that only touch do not count as
        // overlapping.
        const double a = starts[i], b = starts[i] + widths[i];
        for (size_t r = 0; r < taken.size(); ++r) {
            bool free = true;
            for (const auto& [x, y] : taken[r])
                if (a < y && x < b) free = false;
            if (!free) continue;
            taken[r].push_back({a, b});
            row[i] = static_cast<int>(r);
            break;
        }
    }
    return row;
}

std::string plot_script(const PlotSamples& samples, const PlotInfo& info, const std::string& data_path,
                        const std::string& output_path, const std::string& terminal) {
    const double t0 = samples.empty() ? 0.0 : samples.first_time();
    const double t1 = samples.empty() ? 1.0 : samples.last_time();
    const TimeUnit unit = time_unit_for(t1 - t0);
    std::ostringstream s;
    s << "set terminal " << terminal << "\n"
      << "set output " << gnuplot_quoted(output_path) << "\n"
      << "set datafile separator whitespace\n"
      << "set style textbox opaque noborder\n"
      << "set multiplot layout 4,1 title " << gnuplot_quoted(info.title) << " noenhanced\n"
      << "set grid\nset key off\nset lmargin 10\nset rmargin 4\n";
    // With a single sample both ends are equal, which is no usable range, so gnuplot is left to
    // choose one.
    if (t1 > t0) s << "set xrange [" << t0 * unit.per_second << ":" << t1 * unit.per_second << "]\n";

    // State changes: grey dashed lines, labelled in the top panel.
    std::vector<Marker> states;
    for (const PlotStateChange& c : samples.state_changes()) states.push_back({c.time_s, c.label});
    // The run's scripted events inside the window: orange lines, labelled
    // in the input voltage's panel.
    std::vector<Marker> events;
    for (const PlotEvent& e : info.events)
        if (e.time_s >= t0 && e.time_s <= t1) events.push_back({e.time_s, e.label});
    const PlacedLabels state_marks =
        place(states, t0, t1, unit.per_second, 1, "dashtype 2 linecolor rgb '#888888'", 0.92, 4);
    // Event tags continue after the state tags, because gnuplot replaces an arrow whose tag is
    // used again: with three state changes, events start at tag 4.
    const PlacedLabels event_marks = place(events, t0, t1, unit.per_second, 1 + static_cast<int>(states.size()),
                                           "linewidth 2 linecolor rgb '#ff7f0e'", 0.92, 3);

    const std::string d = gnuplot_quoted(data_path);
    const std::string x = "($1*" + std::to_string(unit.per_second) + ")";
    // Arrows are set once and stay in force for all four panels, while "unset label" clears the
    // texts of one panel before the next is drawn. State labels thus appear only with vout and
    // event labels only with vin. Time tick labels are blank until the bottom panel restores the
    // format. The closing "set output" makes gnuplot finish the file.
    s << state_marks.arrows << event_marks.arrows << state_marks.labels
      << "set ylabel 'vout [V]'\nset format x ''\n"
      << "plot " << d << " using " << x << ":2 with lines linewidth 2 linecolor rgb '#1f77b4'\n"
      << "unset label\n"
      << event_marks.labels
      << "set ylabel 'vin [V]'\n"
      << "plot " << d << " using " << x << ":3 with lines linewidth 2 linecolor rgb '#9467bd'\n"
      << "unset label\n"
      << "set ylabel 'iin [A]'\n"
      << "plot " << d << " using " << x << ":4 with lines linewidth 2 linecolor rgb '#d62728'\n"
      << "set ylabel 'duty [%]'\nset xlabel " << gnuplot_quoted(std::string("time [") + unit.name + "]")
      << " noenhanced\nset format x '%g'\n"
      << "plot " << d << " using " << x << ":5 with steps linewidth 2 linecolor rgb '#2ca02c'\n"
      << "unset multiplot\nset output\n";
    return s.str();
}

void render_plot(const PlotSamples& samples, const PlotInfo& info, const std::string& output_path) {
    if (samples.empty()) throw std::runtime_error("nothing to plot: the run took no samples");
    // Checked before anything is written, so a wrong extension fails without creating a folder.
    const PlotFormat format = plot_format_for(output_path);
    // Removed when this function is left, also by an exception, so both files exist only while
    // gnuplot may need them.
    GnuplotFolder folder;
    const std::string data = folder.file("samples.dat");
    write_data(samples, data);
    const std::string script = folder.file("plot.gp");
    // pngcairo draws better but is not in every gnuplot build; png is.
    std::vector<std::string> terminals = format == PlotFormat::Svg
                                             ? std::vector<std::string>{"svg size 1200,1100 dynamic font 'sans,11'"}
                                             : std::vector<std::string>{"pngcairo size 1200,1100 font 'sans,11'", "png size 1200,1100"};
    std::string error;
    for (const std::string& terminal : terminals) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the script before gnuplot reads it. Each attempt overwrites the script of the one
        // before.
        std::ofstream(script) << plot_script(samples, info, data, output_path, terminal);
        error = run_gnuplot(script);
        if (error.empty()) return;
    }
    // When several terminals were tried, the message is that of the last.
    throw std::runtime_error("cannot draw the plot '" + output_path + "': " + error);
}

}  // namespace vboard
