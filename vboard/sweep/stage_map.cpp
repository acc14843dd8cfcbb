/*
 * Turns the cells of a sweep into a gnuplot script with data files and has gnuplot draw the
 * picture. Cells are built from a run's result by map_cell or from CSV rows by cell_from_row, and
 * mark_differences can flag them against another sweep before they are drawn. stage_map_script
 * groups cells by grid position, keeps the worst run of each group by severity and writes one data
 * file per outcome category into the folder it is given, so that folder must last until gnuplot
 * has run. Positions are indices among the sorted distinct values, not the values themselves.
 */
#include "sweep/stage_map.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "cli/usage_error.h"
#include "plant/plant_params.h"
#include "sweep/results_csv.h"
#include "trace/plot.h"
#include "trace/gnuplot.h"

namespace vboard {
namespace {

// Colours by kind of outcome, in the legend's order.
struct Category {
    std::string key;  // "regulates", "trip: vout overvoltage", ...
    const char* colour;
};

// The keys must equal the text category_of builds, letter for letter. A trip whose fault is not
// listed still gets drawn, in the one fallback colour that all unlisted keys share.
const char* colour_for(const std::string& key) {
    static const std::map<std::string, const char*> kColours{
        {"regulates", "#2ca02c"},
        {"out-of-band", "#e6c229"},
        {"trip: vout overvoltage", "#d62728"},
        {"trip: input overcurrent", "#ff7f0e"},
        {"trip: vin undervoltage", "#9467bd"},
        {"trip: hrtim dll timeout", "#8c564b"},
        {"no-start", "#bbbbbb"},
        {"cpu-fault", "#222222"},
    };
    const auto it = kColours.find(key);
    return it == kColours.end() ? "#17becf" : it->second;
}

// Worse outcomes rank higher; a cell with several runs shows its worst.
int severity(Outcome o) {
    // There is no default label, so a compiler that warns about switches can point out an
    // enumerator added without a rank. A value outside the enumerators ranks above all of them.
    switch (o) {
        case Outcome::Regulates: return 0;
        case Outcome::OutOfBand: return 1;
        case Outcome::NoStart: return 2;
        case Outcome::Trip: return 3;
        case Outcome::CpuFault: return 4;
    }
    return 5;
}

// The fault is part of a trip's category, so trips with different faults get separate legend
// entries and count as different in mark_differences, although severity ranks them alike.
std::string category_of(const MapCell& c) {
    if (c.outcome == Outcome::Trip) return "trip: " + c.fault;
    return outcome_text(c.outcome);
}

std::string unit_of(const std::string& name) {
    for (const ParamInfo& p : PlantParams::describe())
        if (p.name == name) return p.unit;
    return "";
}

std::string axis_label(const std::string& name) {
    for (const ParamInfo& p : PlantParams::describe())
        if (p.name == name) return name + ": " + p.meaning;
    return name;
}

// Sorting comes first because unique drops only adjacent equals, and because index_of searches the
// result by bisection. Equality is exact here: values that differ in the last bit make two
// columns.
std::vector<double> distinct(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

// Needs the sorted output of distinct and a v that occurs in it; 22 in {10, 22, 47} gives 1. For
// another v the result would be the place of the next larger value, or the size.
size_t index_of(const std::vector<double>& values, double v) {
    return static_cast<size_t>(std::lower_bound(values.begin(), values.end(), v) - values.begin());
}

// The picture's size in pixels: cells wide enough for their labels, about
// 62 x 40 pixels each, plus room for the axes and the legend.
struct MapSize {
    size_t width, height;
};
// An 11 x 11 map gets 1162 x 660 pixels; a 40 x 40 map would need 2960 x 1820 and is held at 1800
// x 1400, where the cells shrink and tic_step thins out the labels.
MapSize map_size(size_t nx, size_t ny) {
    return {std::clamp<size_t>(480 + 62 * nx, 900, 1800), std::clamp<size_t>(220 + 40 * ny, 600, 1400)};
}
// What the axes and the legend take of it (about: measured on the 11 x 11
// and 40 x 40 maps).
constexpr size_t kMapFrameWidthPx = 450, kMapFrameHeightPx = 220;

// Tick labels every `step` cells (plain ticks between), so that they stay
// apart however many cells share the axis: the step is the smallest that
// leaves each label (its text of `label_px` pixels, plus a gap) the room
// of the cells up to the next.
size_t tic_step(size_t cells, size_t axis_px, double label_px) {
    // With 11 cells on 712 pixels a cell has about 64.7, so a 48-pixel label plus the gap fits and
    // the step is 1. With 40 cells on 1350 pixels a cell has 33.75, and 62 / 33.75 rounds up to 2.
    // The max keeps an empty axis from dividing by zero.
    const double cell_px = static_cast<double>(axis_px) / static_cast<double>(std::max<size_t>(cells, 1));
    return std::max<size_t>(1, static_cast<size_t>(std::ceil((label_px + 14.0) / cell_px)));
}

// Builds gnuplot's explicit tick list of label and position pairs. Positions are cell indices, so
// the label is the only place where the real value appears; skipped cells keep their tick with an
// empty label.
std::string tics(const std::vector<double>& values, const std::string& unit, size_t step) {
    std::string out = "(";
    for (size_t i = 0; i < values.size(); ++i)
        out += (i ? ", " : "") + gnuplot_quoted(i % step == 0 ? engineering(values[i], unit) : "") + " " +
               std::to_string(i);
    return out + ")";
}

// The widest label of an axis, in pixels of the 12-point font.
double widest_label_px(const std::vector<double>& values, const std::string& unit) {
    size_t chars = 0;
    for (double v : values) {
        size_t n = 0;
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: "22 µH" has 6
        // bytes but 5 characters, which makes 40 pixels.
        for (char c : engineering(v, unit)) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;  // "µ" is one
        chars = std::max(chars, n);
    }
    return 8.0 * static_cast<double>(chars);
}

// gnuplot reads a double-quoted string in a data file; keep it plain.
// The two axes must be parameters the sweep varied.
void require_swept(const ResultsCsv& csv, const std::vector<std::string>& names, const std::string& option,
                   const std::string& csv_path) {
    // Looks in the parameters rather than the whole header, so a result column such as vout_peak_v
    // is refused as an axis, and the message can name the option.
    for (const std::string& a : names)
        if (std::find(csv.parameters.begin(), csv.parameters.end(), a) == csv.parameters.end())
            throw UsageError(option + ": '" + a + "' is not a swept parameter of " + csv_path);
}

// A row's place on the map and its outcome, as every reader of a sweep's CSV takes them.
MapCell cell_from_row(const ResultsCsv& csv, size_t r, size_t x_col, size_t y_col, const std::string& where) {
    const auto& f = csv.rows[r];
    // The trip time and the peak keep their defaults here: mark_differences compares only
    // categories, and draw_stage_map_from_csv fills them in itself.
    MapCell c;
    c.x = csv_number(f[x_col], where);
    c.y = csv_number(f[y_col], where);
    const size_t outcome_col = csv.column("outcome");
    const auto outcome = outcome_from_text(f[outcome_col]);
    if (!outcome) throw UsageError(where + ": unknown outcome '" + f[outcome_col] + "'");
    c.outcome = *outcome;
    c.fault = f[csv.column("fault")];
    return c;
}

// Quotes, backslashes and control characters are dropped, not escaped, so the text cannot end its
// string or line early. Empty text still yields a pair of quotes, which keeps the label file at
// four columns.
std::string data_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text)
        if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) out += c;
    return out + "\"";
}

}  // namespace

MapCell map_cell(double x, double y, const StageResult& r) {
    MapCell c;
    c.x = x;
    c.y = y;
    c.outcome = r.outcome;
    c.fault = r.fault;
    // Counted from the start, not from reset: a trip at 0.0125 s after a start at 0.0100 s gives
    // 2.5 ms. Without a recorded start the count runs from zero; without a trip the field stays
    // unset.
    if (r.trip_s) c.trip_ms = (*r.trip_s - r.start_s.value_or(0)) * 1e3;
    c.vout_peak_v = r.vout_peak_v;
    return c;
}

void check_map_file(const std::string& path) {
    // Both calls are made for their checks alone, and their results are dropped.
    plot_format_for(path);
    gnuplot_quoted(path);
    // Found out before a long sweep, not after it.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // With an error code is_directory does not throw; a folder that cannot be examined counts as
    // not existing. A bare file name has no parent folder and skips the test.
    std::error_code ec;
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
        throw UsageError("the map's folder '" + folder.string() + "' does not exist");
}

// The outcome at each map position of a CSV's runs (the worst of several).
size_t mark_differences(std::vector<MapCell>& cells, const std::string& csv_path, const std::string& x_name,
                        const std::string& y_name) {
    const ResultsCsv csv = read_results_csv_file(csv_path);
    require_swept(csv, {x_name, y_name}, "--map-compare", csv_path);
    const size_t x_col = csv.column(x_name), y_col = csv.column(y_name);
    std::vector<MapCell> other;
    for (size_t r = 0; r < csv.rows.size(); ++r)
        other.push_back(cell_from_row(csv, r, x_col, y_col, csv_path + ":" + std::to_string(csv.line_numbers[r])));
    // The CSV holds the values as printed: the same value to rounding.
    auto same = [](double a, double b) { return a == b || std::abs(a - b) <= 1e-9 * std::max(std::abs(a), std::abs(b)); };
    // Scans all rows of the other sweep for each cell, because a match to rounding cannot be
    // looked up by exact key: 2.2e-05 and 2.20000000001e-05 are the same place. Returns null where
    // that sweep has no run.
    auto worst_at = [&](double x, double y) {
        const MapCell* worst = nullptr;
        for (const MapCell& o : other)
            if (same(o.x, x) && same(o.y, y) && (!worst || severity(o.outcome) > severity(worst->outcome))) worst = &o;
        return worst;
    };
    size_t marked = 0;
    for (MapCell& c : cells) {
        const MapCell* there = worst_at(c.x, c.y);
        // Assigned rather than accumulated, so a mark left by an earlier comparison is replaced,
        // also when the other sweep has nothing at this place.
        c.differs = there && category_of(*there) != category_of(c);
        marked += c.differs ? 1 : 0;
    }
    return marked;
}

std::string stage_map_script(const std::vector<MapCell>& cells, const std::string& x_name, const std::string& y_name,
                             const std::string& title, const std::string& output_path, const std::string& terminal,
                             const std::string& folder, const std::string& compared_with) {
    if (cells.empty()) throw UsageError("nothing to draw: the sweep has no runs");
    std::vector<double> xs, ys;
    for (const MapCell& c : cells) xs.push_back(c.x), ys.push_back(c.y);
    xs = distinct(xs);
    ys = distinct(ys);

    // One cell per (x, y): the worst of its runs, and how many regulate.
    struct Shown {
        // Points into the caller's cells, which stay unchanged while the script is built. It is
        // set by the first run of each entry, so the loops below can use it without a null test.
        const MapCell* worst = nullptr;
        size_t runs = 0, regulating = 0;
        bool differs = false;
    };
    std::map<std::pair<size_t, size_t>, Shown> shown;
    for (const MapCell& c : cells) {
        Shown& s = shown[{index_of(xs, c.x), index_of(ys, c.y)}];
        ++s.runs;
        if (c.outcome == Outcome::Regulates) ++s.regulating;
        s.differs = s.differs || c.differs;
        // Strictly greater, so of equally bad runs the first stays, and the cell shows that run's
        // peak and trip time.
        if (!s.worst || severity(c.outcome) > severity(s.worst->outcome)) s.worst = &c;
    }
    bool several = false;
    for (const auto& [at, s] : shown) several = several || s.runs > 1;

    std::map<std::string, std::ostringstream> per_category;
    std::ostringstream labels;
    // Labels stay legible up to about this many cells across.
    const bool with_labels = xs.size() <= 16 && ys.size() <= 24;
    // Most trips come at the same step; the note says when, once, and only
    // the cells that trip at another time carry theirs.
    auto trip_text = [](double ms) {
        char buf[48];
        std::snprintf(buf, sizeof buf, ms >= 10 ? "%.0f ms" : "%.1f ms", ms);
        return std::string(buf);
    };
    // Counted by the printed text, so 2.51 and 2.54 ms both count as "2.5 ms" and tiny differences
    // do not put a mark on a cell.
    std::map<std::string, size_t> trip_counts;
    for (const auto& [at, s] : shown)
        if (s.worst->trip_ms) ++trip_counts[trip_text(*s.worst->trip_ms)];
    std::string usual_trip;
    size_t usual_count = 0;
    // On a tie the first text in string order wins, which keeps the note the same from one drawing
    // to the next.
    for (const auto& [text, n] : trip_counts)
        if (n > usual_count) usual_trip = text, usual_count = n;
    bool any_bottom = false;
    std::ostringstream framed;
    for (const auto& [at, s] : shown) {
        if (s.differs) framed << at.first << ' ' << at.second << '\n';
        per_category[category_of(*s.worst)] << at.first << ' ' << at.second << '\n';
        char top[48];
        std::snprintf(top, sizeof top, "%.2f V", s.worst->vout_peak_v);
        std::string bottom;
        // The second line of a label has room for one thing: the share of regulating runs, such as
        // "3/4 ok", takes precedence over an unusual trip time.
        if (several) bottom = std::to_string(s.regulating) + "/" + std::to_string(s.runs) + " ok";
        else if (s.worst->trip_ms && trip_text(*s.worst->trip_ms) != usual_trip)
            bottom = "at " + trip_text(*s.worst->trip_ms);
        any_bottom = any_bottom || !bottom.empty();
        labels << at.first << ' ' << at.second << ' ' << data_string(top) << ' ' << data_string(bottom) << '\n';
    }
    // The note follows the same choice as the second label line, so with several runs per cell it
    // says nothing of trip times.
    std::string note = "cells: output peak between the firmware's samples";
    if (several) note += "; runs regulating of the cell's runs";
    else if (trip_counts.size() == 1) note += "; every trip " + usual_trip + " after the start";
    else if (!trip_counts.empty()) note += "; trips " + usual_trip + " after the start unless marked";

    // Must be the size draw_stage_map puts into the terminal, as the tick steps are worked out
    // from it; both derive it from the distinct values. The minimum of 900 x 600 exceeds the frame
    // sizes, so the unsigned subtractions below cannot wrap.
    const MapSize size = map_size(xs.size(), ys.size());
    const size_t x_step = tic_step(xs.size(), size.width - kMapFrameWidthPx, widest_label_px(xs, unit_of(x_name)));
    // Labels of the y axis are stacked, so the height of a text line counts here, not the width of
    // the text.
    const size_t y_step = tic_step(ys.size(), size.height - kMapFrameHeightPx, 14.0);

    std::ostringstream s;
    // Cells are centred on whole indices and reach half a unit to each side, hence the ranges: 11
    // columns run from -0.5 to 10.5.
    s << "set terminal " << terminal << "\n"
      << "set output " << gnuplot_quoted(output_path) << "\n"
      << "set title " << gnuplot_quoted(title) << " noenhanced\n"
      << "set xlabel " << gnuplot_quoted(axis_label(x_name)) << " noenhanced\n"
      << "set ylabel " << gnuplot_quoted(axis_label(y_name)) << " noenhanced\n"
      << "set xrange [-0.5:" << xs.size() - 0.5 << "]\n"
      << "set yrange [-0.5:" << ys.size() - 0.5 << "]\n"
      << "set xtics " << tics(xs, unit_of(x_name), x_step) << " out nomirror\n"
      << "set ytics " << tics(ys, unit_of(y_name), y_step) << " out nomirror\n"
      << "set style fill solid 1.0 border rgb '#ffffff'\n"
      << "set key outside right top vertical noenhanced title "
      << gnuplot_quoted(several ? "worst outcome per cell" : "outcome") << "\n"
      << "set label 1 " << gnuplot_quoted(with_labels ? note : "") << " at screen 0.99, screen 0.02 right font ',9'\n"
      << "set tmargin 3\n";
    std::string plot = "plot ";
    int n = 0;
    // Legend in a fixed order: good outcomes first.
    std::vector<std::string> keys;
    for (const auto& [key, data] : per_category) keys.push_back(key);
    // The keys arrive in alphabetical order from the map, and the stable sort keeps that order
    // within a rank, so trips are listed by fault name and cpu-fault comes before no-start.
    std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        auto rank = [](const std::string& k) {
            if (k == "regulates") return 0;
            if (k == "out-of-band") return 1;
            if (k.starts_with("trip")) return 2;
            return 3;
        };
        return rank(a) < rank(b);
    });
    for (const std::string& key : keys) {
        const std::string path = folder + "/category" + std::to_string(n++) + ".dat";
        // The temporary stream closes at the end of the statement, so the file is complete before
        // gnuplot is started.
        std::ofstream(path) << per_category[key].str();
        // The two constants are half widths: at 0.5 neighbouring cells touch and fill the grid
        // without gaps.
        plot += gnuplot_quoted(path) + " using 1:2:(0.5):(0.5) with boxxyerror linecolor rgb '" + colour_for(key) +
                "' title " + gnuplot_quoted(key) + ", ";
    }
    // Plotted after the filled cells so that they do not cover the frame. Its half width of 0.44
    // keeps it inside its own cell, and frames of neighbours stay apart.
    if (!framed.str().empty()) {
        const std::string path = folder + "/differs.dat";
        std::ofstream(path) << framed.str();
        plot += gnuplot_quoted(path) + " using 1:2:(0.44):(0.44) with boxxyerror fill empty linecolor rgb '#000000' linewidth 3 "
                "title " + gnuplot_quoted("outcome differs from " + compared_with) + ", ";
    }
    if (with_labels) {
        // The labels come last to lie on top of the fills. The peak moves up by 0.45 only if some
        // cell has a second line; otherwise it sits in the middle.
        const std::string path = folder + "/labels.dat";
        std::ofstream(path) << labels.str();
        plot += gnuplot_quoted(path) + " using 1:2:3 with labels offset 0," + (any_bottom ? "0.45" : "0") +
                " font ',9' textcolor rgb '#000000' notitle, ";
        if (any_bottom)
            plot += gnuplot_quoted(path) + " using 1:2:4 with labels offset 0,-0.45 font ',9' textcolor rgb '#000000' notitle, ";
    }
    // Each plot entry ends in ", " and the last one must go. There is at least one entry, because
    // an empty cell list was refused at the top.
    plot.resize(plot.size() - 2);
    // The bare "set output" makes gnuplot close the picture file, so that it is fully written.
    s << plot << "\nset output\n";
    return s.str();
}

void draw_stage_map(const std::vector<MapCell>& cells, const std::string& x_name, const std::string& y_name,
                    const std::string& title, const std::string& output_path, const std::string& compared_with) {
    // Repeated here for callers that come with cells of their own and not through
    // draw_stage_map_from_csv.
    check_map_file(output_path);
    std::vector<double> xs, ys;
    for (const MapCell& c : cells) xs.push_back(c.x), ys.push_back(c.y);
    const MapSize pixels = map_size(distinct(xs).size(), distinct(ys).size());
    const std::string size = std::to_string(pixels.width) + "," + std::to_string(pixels.height);
    // Lives outside the loop, so both attempts write to the same folder and it is still there
    // while gnuplot reads the data files.
    GnuplotFolder folder;
    const std::string script = folder.file("map.gp");
    const bool svg = plot_format_for(output_path) == PlotFormat::Svg;
    // Tried in order: plain png is the fallback for a gnuplot built without cairo. SVG has a
    // single terminal and so a single attempt.
    const std::vector<std::string> terminals =
        svg ? std::vector<std::string>{"svg size " + size + " dynamic font 'sans,12'"}
            : std::vector<std::string>{"pngcairo size " + size + " font 'sans,12'", "png size " + size};
    std::string error;
    for (const std::string& terminal : terminals) {
        // The script is written anew for each attempt because the terminal is part of it.
        std::ofstream(script) << stage_map_script(cells, x_name, y_name, title, output_path, terminal, folder.path(),
                                                  compared_with);
        error = run_gnuplot(script);
        if (error.empty()) return;
    }
    // Reports the message of the last terminal tried; earlier ones are overwritten.
    throw std::runtime_error("cannot draw the map '" + output_path + "': " + error);
}

void draw_stage_map_from_csv(const std::string& csv_path, std::vector<std::string> axes, const std::string& output_path,
                             const std::string& title, const std::string& compare_csv) {
    // Comes before the CSV is read, so a bad output name is reported first.
    check_map_file(output_path);
    const ResultsCsv csv = read_results_csv_file(csv_path);
    if (axes.empty()) {
        if (csv.parameters.size() < 2) throw UsageError(csv_path + ": the sweep has one parameter; a map needs two");
        axes = {csv.parameters[0], csv.parameters[1]};
    }
    // A caller that passes axes must give two names, x first and then y; both are indexed from
    // here on.
    require_swept(csv, axes, "--map-axes", csv_path);
    const size_t x_col = csv.column(axes[0]), y_col = csv.column(axes[1]), trip_col = csv.column("trip_ms"),
                 peak_col = csv.column("vout_peak_v");
    std::vector<MapCell> cells;
    for (size_t r = 0; r < csv.rows.size(); ++r) {
        const auto& f = csv.rows[r];
        const std::string where = csv_path + ":" + std::to_string(csv.line_numbers[r]);
        MapCell c = cell_from_row(csv, r, x_col, y_col, where);
        // A run without a trip has an empty field, which csv_number would reject, so trip_ms stays
        // unset. The peak has no such exception and must be a number in each row.
        if (!f[trip_col].empty()) c.trip_ms = csv_number(f[trip_col], where);
        c.vout_peak_v = csv_number(f[peak_col], where);
        cells.push_back(c);
    }
    // Has to come before the drawing, which takes the cells as const and only reads their marks.
    if (!compare_csv.empty()) mark_differences(cells, compare_csv, axes[0], axes[1]);
    draw_stage_map(cells, axes[0], axes[1],
                   title.empty() ? "Closed-loop start-up from the firmware defaults (" +
                                       std::filesystem::path(csv_path).filename().string() + ")"
                                 : title,
                   output_path, std::filesystem::path(compare_csv).filename().string());
}

}  // namespace vboard
