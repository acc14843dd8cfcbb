// The map of a sweep: the outcome of each stage over two swept parameters,
// one coloured cell per pair of values (evenly spaced, whatever the steps),
// labelled with the output's peak and, for a trip, when it came; drawn by
// gnuplot. Where other swept parameters vary too, a cell shows the worst
// of its runs and how many of them regulate.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sweep/stage_run.h"

namespace vboard {

struct MapCell {
    double x = 0, y = 0;
    Outcome outcome = Outcome::NoStart;
    std::string fault;               // for a trip
    std::optional<double> trip_ms;   // after the start
    double vout_peak_v = 0;
    bool differs = false;            // from the compared sweep's outcome here (see mark_differences)
};

MapCell map_cell(double x, double y, const StageResult& result);

// Marks the cells whose outcome differs from the worst outcome of the runs
// at the same map position in another sweep's CSV (cells it lacks stay
// unmarked); returns how many it marked. Throws UsageError naming the file
// where it cannot be read or lacks the map's axes.
size_t mark_differences(std::vector<MapCell>& cells, const std::string& csv_path, const std::string& x_name,
                        const std::string& y_name);

// Throws UsageError for a file name gnuplot cannot take or that is not .png/.svg.
void check_map_file(const std::string& path);

// The gnuplot script for the cells; data files are written into `folder`.
// Cells marked as differing get a frame, named in the legend by
// `compared_with`. Throws UsageError when there are no cells.
std::string stage_map_script(const std::vector<MapCell>& cells, const std::string& x_name, const std::string& y_name,
                             const std::string& title, const std::string& output_path, const std::string& terminal,
                             const std::string& folder, const std::string& compared_with = "");

// Throws std::runtime_error with gnuplot's message when it fails.
void draw_stage_map(const std::vector<MapCell>& cells, const std::string& x_name, const std::string& y_name,
                    const std::string& title, const std::string& output_path, const std::string& compared_with = "");

// The same from a sweep's CSV (merged shards; repeated header lines are
// skipped). `axes` empty: the first two parameter columns. Throws
// UsageError naming the file and line of anything it cannot read.
void draw_stage_map_from_csv(const std::string& csv_path, std::vector<std::string> axes, const std::string& output_path,
                             const std::string& title, const std::string& compare_csv = "");

}  // namespace vboard
