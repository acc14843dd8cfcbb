// The command line of brenlow-vboard, turned into a RunPlan.
#pragma once

#include <string>
#include <vector>

#include "run/run_plan.h"

namespace vboard {

struct CommandLine {
    enum class Request { Run, Help, ListFaults, ListPlant };
    Request request = Request::Run;
    RunPlan plan;               // what the options say (scenario not yet merged)
    std::string scenario_path;  // --scenario, empty if none
};

// `args` without the program name. Throws UsageError.
CommandLine parse_command_line(const std::vector<std::string>& args);

std::string help_text(const std::string& program, const std::string& default_elf);

}  // namespace vboard
