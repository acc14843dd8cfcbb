// A picture of a run: output voltage, input current and duty against time,
// with the converter's state changes marked, drawn by gnuplot from the
// trace samples.
#pragma once

#include <string>
#include <vector>

#include "trace/csv_trace.h"

namespace vboard {

enum class PlotFormat { Png, Svg };

// From the file name's extension; throws UsageError for anything else.
PlotFormat plot_format_for(const std::string& path);

// A gnuplot single-quoted string; throws UsageError for text that gnuplot
// could not take safely (control characters such as a newline).
std::string gnuplot_quoted(const std::string& text);

// The script that draws `data_path` (columns: time, vout, iin, duty %)
// into `output_path`; `terminal` is gnuplot's terminal line.
std::string plot_script(const std::vector<TraceSample>& samples, const std::string& data_path,
                        const std::string& output_path, const std::string& terminal);

// Renders through gnuplot; throws std::runtime_error with gnuplot's own
// message when it fails.
void render_plot(const std::vector<TraceSample>& samples, const std::string& output_path);

}  // namespace vboard
