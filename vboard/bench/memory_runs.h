// Whole-process memory of long runs: the run tool started as a user starts
// it (plain, with a VCD trace, with a plot, and the live view at full
// speed), its peak
// resident set read from the kernel when it ends (gnuplot's, which the
// plot runs, included). A short and a long run of each show whether memory
// stays flat once the bounded buffers are full.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vboard {

struct MemoryFigures {
    std::string run;        // "plain", "vcd", "plot", "live"
    std::string title;      // "with a VCD trace"
    double simulated_s = 0;
    long max_rss_kib = 0;
    double wall_s = 0;
};

// `tool` is the run tool's path, `elf` the image; each run is closed loop
// on the damped stage. Throws std::runtime_error when a run fails.
std::vector<MemoryFigures> measure_memory(const std::string& tool, const std::string& elf,
                                          const std::vector<double>& simulated_seconds,
                                          const std::function<void(const std::string&)>& progress);

}  // namespace vboard
