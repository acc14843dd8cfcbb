// The command line of brenlow-sweep.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plan/run_plan.h"
#include "sweep/grid.h"

namespace vboard {

struct SweepOptions {
    enum class Request { Sweep, Help, Version, ListPlant, DryRun, FromCsv };
    Request request = Request::Sweep;
    std::string firmware;                // empty: the image built with the tool
    std::optional<std::string> stage;    // preset the grid starts from
    std::vector<PlantSetting> plant;     // fixed parameters on top of the preset
    std::vector<FieldEdit> sets;         // firmware edits at main, after the closed-loop start
    std::vector<Axis> axes;
    double duration_s = 1.0;             // simulated time per run, from reset
    double sample_period_s = 1.7e-6;     // how often the plant is looked at (see StageRunSettings)
    double band = 0.02;                  // regulation band around the target, fraction
    unsigned jobs = 0;                   // 0: one per core
    Shard shard;
    std::string csv = "-";               // "-": standard output
    std::string map;                     // picture file, empty: none
    std::vector<std::string> map_axes;   // the map's x and y; default the first two axes
    std::string map_title;               // empty: says what was swept
    std::string map_compare;             // frame the cells whose outcome differs from this CSV's
    std::string markdown;                // table of the results, empty: none
    std::string from_csv;                // draw the map and table from this CSV instead of running
    bool progress = false;
};

// `args` without the program name. Throws UsageError.
SweepOptions parse_sweep_command_line(const std::vector<std::string>& args);

std::string sweep_help_text(const std::string& program, const std::string& default_elf);

}  // namespace vboard
