// A picture of a run: output voltage, input voltage, input current and duty
// against time, with the converter's state changes and the run's scripted
// events marked, drawn by gnuplot from the trace samples (PlotSamples keeps
// them in bounded memory).
#pragma once

#include <string>
#include <vector>

#include "trace/plot_samples.h"

namespace vboard {

enum class PlotFormat { Png, Svg };

// From the file name's extension; throws UsageError for anything else.
PlotFormat plot_format_for(const std::string& path);

// A gnuplot single-quoted string; throws UsageError for text that gnuplot
// could not take safely (control characters such as a newline).
std::string gnuplot_quoted(const std::string& text);

// Something that happened at a time of the run: an edit or a plant event.
struct PlotEvent {
    double time_s = 0;
    std::string label;
};

// What the picture says besides the samples: its title (the stage and what
// differs from the defaults) and the events to mark.
struct PlotInfo {
    std::string title = "Brenlow virtual board run";
    std::vector<PlotEvent> events;
};

// The time axis in the unit of the window: seconds, milliseconds or
// microseconds, whichever shows the window's span as numbers from 1 up.
struct TimeUnit {
    const char* name;
    double per_second;
};
TimeUnit time_unit_for(double span_s);

// A row (0 the top one) for each label starting at `starts[i]` (in the
// same unit as `width`), so that no two labels in a row overlap; a label
// for which `rows` rows are not enough gets none (-1).
std::vector<int> label_rows(const std::vector<double>& starts, const std::vector<double>& widths, int rows);

// The script that draws `data_path` (columns: time in seconds, vout, vin,
// iin, duty %) into `output_path`; `terminal` is gnuplot's terminal line.
std::string plot_script(const PlotSamples& samples, const PlotInfo& info, const std::string& data_path,
                        const std::string& output_path, const std::string& terminal);

// Renders through gnuplot; throws std::runtime_error with gnuplot's own
// message when it fails.
void render_plot(const PlotSamples& samples, const PlotInfo& info, const std::string& output_path);

}  // namespace vboard
