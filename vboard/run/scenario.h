// Scenario files: a run described in TOML so that a session can be
// replayed. The keys mirror the command-line options (see --help).
#pragma once

#include <string>

#include "run/run_plan.h"

namespace vboard {

// Throws UsageError naming the file, the line and the key at fault.
// Relative paths in the file are resolved against the file's folder.
RunPlan load_scenario(const std::string& path);

// The same from text; `name` is used in messages, `base_dir` for paths.
RunPlan parse_scenario(const std::string& text, const std::string& name, const std::string& base_dir);

}  // namespace vboard
