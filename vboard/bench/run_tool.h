// The run tool started as a user starts it, for the figures that must be
// those of a whole process (speed, peak memory): its output to /dev/null or
// a pipe, its end and its peak resident set read from the kernel.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vboard {

// The run tool's options for closed loop on the damped stage with a 200 mOhm
// inductor (the plant of examples/closed-loop-damped.toml, which regulates
// from the record's defaults).
extern const std::vector<std::string> kClosedLoopArguments;

struct ChildProcess {
    pid_t pid = -1;
    int out = -1;  // the child's stdout, when asked for
};

// argv[0] is the program's path. Throws std::runtime_error when it cannot start.
ChildProcess start_process(const std::vector<std::string>& argv, bool read_stdout);

// Waits for the child; its peak resident set in KiB. A child that failed
// (other than by the SIGINT the caller sent it) throws, naming `what`.
long wait_for_peak_rss(pid_t pid, const std::string& what);

}  // namespace vboard
