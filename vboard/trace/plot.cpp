#include "trace/plot.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cli/usage_error.h"
#include "trace/gnuplot.h"

namespace vboard {
namespace {

std::string lower_extension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

void write_data(const std::vector<TraceSample>& samples, const std::string& path) {
    std::ofstream out(path);
    char line[128];
    for (const TraceSample& s : samples) {
        const double duty_pct = s.period_ticks ? 100.0 * s.duty_ticks / s.period_ticks : 0.0;
        const double shown_duty = s.outputs_enabled ? duty_pct : 0.0;
        std::snprintf(line, sizeof line, "%.6f %.6f %.6f %.4f\n", s.time_s, s.vout_v, s.iin_a, shown_duty);
        out << line;
    }
    if (!out) throw std::runtime_error("cannot write the plot data to " + path);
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
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            throw UsageError("the name '" + text + "' holds a control character; gnuplot cannot take it");
        out += c;
        if (c == '\'') out += '\'';  // '' is a quote inside a single-quoted string
    }
    return out + "'";
}

std::string plot_script(const std::vector<TraceSample>& samples, const std::string& data_path,
                        const std::string& output_path, const std::string& terminal) {
    std::ostringstream s;
    s << "set terminal " << terminal << "\n"
      << "set output " << gnuplot_quoted(output_path) << "\n"
      << "set datafile separator whitespace\n"
      << "set multiplot layout 3,1 title 'Brenlow virtual board run'\n"
      << "set grid\nset key off\nset lmargin 10\nset rmargin 4\n";

    // State changes: a dashed line in every panel, the label in the top one,
    // staggered so that changes close together stay readable.
    std::ostringstream markers;
    std::string last_state;
    int index = 1;
    for (const TraceSample& sample : samples) {
        if (sample.state.empty() || sample.state == last_state) continue;
        last_state = sample.state;
        std::string label = sample.state;
        if (!sample.fault.empty() && sample.fault != "none") label += " (" + sample.fault + ")";
        markers << "set arrow " << index << " from " << sample.time_s << ", graph 0 to " << sample.time_s
                << ", graph 1 nohead dashtype 2 linecolor rgb '#888888'\n";
        markers << "set label " << index << " " << gnuplot_quoted(label) << " at " << sample.time_s
                << ", graph " << 0.93 - 0.07 * ((index - 1) % 3) << " offset 0.5,0 front\n";
        ++index;
    }
    const std::string quoted_data = gnuplot_quoted(data_path);
    s << markers.str()
      << "set ylabel 'vout [V]'\nset format x ''\n"
      << "plot " << quoted_data << " using 1:2 with lines linewidth 2 linecolor rgb '#1f77b4'\n"
      << "unset label\n"
      << "set ylabel 'iin [A]'\n"
      << "plot " << quoted_data << " using 1:3 with lines linewidth 2 linecolor rgb '#d62728'\n"
      << "set ylabel 'duty [%]'\nset xlabel 'time [s]'\nset format x '%g'\n"
      << "plot " << quoted_data << " using 1:4 with steps linewidth 2 linecolor rgb '#2ca02c'\n"
      << "unset multiplot\nset output\n";
    return s.str();
}

void render_plot(const std::vector<TraceSample>& samples, const std::string& output_path) {
    if (samples.empty()) throw std::runtime_error("nothing to plot: the run took no samples");
    const PlotFormat format = plot_format_for(output_path);
    GnuplotFolder folder;
    const std::string data = folder.file("samples.dat");
    write_data(samples, data);
    const std::string script = folder.file("plot.gp");
    // pngcairo draws better but is not in every gnuplot build; png is.
    std::vector<std::string> terminals = format == PlotFormat::Svg
                                             ? std::vector<std::string>{"svg size 1200,900 dynamic"}
                                             : std::vector<std::string>{"pngcairo size 1200,900", "png size 1200,900"};
    std::string error;
    for (const std::string& terminal : terminals) {
        std::ofstream(script) << plot_script(samples, data, output_path, terminal);
        error = run_gnuplot(script);
        if (error.empty()) return;
    }
    throw std::runtime_error("cannot draw the plot '" + output_path + "': " + error);
}

}  // namespace vboard
