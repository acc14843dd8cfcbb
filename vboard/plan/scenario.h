// Scenario files: a run plan in TOML, read and written here alone, so that
// a session can be replayed. The keys mirror the command-line options (see
// --help).
#pragma once

#include <cstdint>
#include <string>

#include "plan/run_plan.h"

namespace vboard {

// Throws UsageError naming the file, the line and the key at fault.
// Relative paths in the file are resolved against the file's folder.
RunPlan load_scenario(const std::string& path);

// The same from text; `name` is used in messages, `base_dir` for paths.
RunPlan parse_scenario(const std::string& text, const std::string& name, const std::string& base_dir);

// The scenario text of a plan, which parse_scenario reads back to the same
// plan: times to the picosecond, timed actions in their order (those at one
// instant too), paths made absolute. `comment` opens the file, each of its
// lines as a TOML comment.
std::string write_scenario(const RunPlan& plan, const std::string& comment = "");

// A time that reads back to the same picosecond: "1.234s", "0.0000125s".
std::string scenario_time(uint64_t ps);

}  // namespace vboard
