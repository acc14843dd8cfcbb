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
};

MapCell map_cell(double x, double y, const StageResult& result);

// Throws UsageError for a file name gnuplot cannot take or that is not .png/.svg.
void check_map_file(const std::string& path);

// The gnuplot script for the cells; data files are written into `folder`.
// Throws UsageError when there are no cells.
std::string stage_map_script(const std::vector<MapCell>& cells, const std::string& x_name, const std::string& y_name,
                             const std::string& title, const std::string& output_path, const std::string& terminal,
                             const std::string& folder);

// Throws std::runtime_error with gnuplot's message when it fails.
void draw_stage_map(const std::vector<MapCell>& cells, const std::string& x_name, const std::string& y_name,
                    const std::string& title, const std::string& output_path);

// The same from a sweep's CSV (merged shards; repeated header lines are
// skipped). `axes` empty: the first two parameter columns. Throws
// UsageError naming the file and line of anything it cannot read.
void draw_stage_map_from_csv(const std::string& csv_path, std::vector<std::string> axes, const std::string& output_path,
                             const std::string& title);

}  // namespace vboard
