// The command line of brenlow-vboard, turned into a RunPlan.
#pragma once

#include <string>
#include <vector>

#include "plan/run_plan.h"

namespace vboard {

struct CommandLine {
    enum class Request { Run, Help, Version, ListFaults, ListPlant };
    Request request = Request::Run;
    RunPlan plan;               // what the options say (scenario not yet merged)
    std::string scenario_path;  // --scenario, empty if none
    bool web_token_in_arguments = false;  // --web-token: readable by every local user
};

// The live view's token as given by `origin` (an option, a file, the
// environment); throws UsageError when it cannot go into a URL.
std::string checked_web_token(const std::string& token, const std::string& origin);

// The environment variable a token may come from instead of the command line.
inline constexpr const char* kWebTokenVariable = "BRENLOW_WEB_TOKEN";

// `args` without the program name. Throws UsageError.
CommandLine parse_command_line(const std::vector<std::string>& args);

std::string help_text(const std::string& program, const std::string& default_elf);

}  // namespace vboard
