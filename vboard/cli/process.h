// Runs a program with an argument vector (no shell, so no argument is ever
// interpreted as a command) and collects what it prints on stderr.
#pragma once

#include <string>
#include <vector>

namespace vboard {

struct ProcessResult {
    bool started = false;  // false: the program could not be run (not installed)
    int exit_status = -1;  // exit code, or -1 when killed by a signal
    std::string error_output;
};

// argv[0] is looked up on PATH.
ProcessResult run_program(const std::vector<std::string>& argv);

}  // namespace vboard
