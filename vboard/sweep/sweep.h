// brenlow-sweep from its arguments to its exit status: the grid's runs (of
// one shard) spread over worker threads, one board each, their results
// written as CSV rows in grid order as soon as every earlier run is done,
// a progress line, and the map.
#pragma once

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "sweep/grid.h"
#include "sweep/stage_run.h"

namespace vboard {

struct SweepContext {
    std::string program = "brenlow-sweep";
    std::string default_elf;
    std::string version = "unknown";  // the project's, for --version
    std::ostream& out;   // the CSV when written to standard output, the dry-run list
    std::ostream& err;   // progress and errors
    bool err_is_terminal = false;
    const std::atomic<bool>* stop = nullptr;
};

// `args` without the program name. 0 done, 1 failed or interrupted, 2 usage.
int run_sweep_tool(const std::vector<std::string>& args, const SweepContext& context);

// The CSV's header and one row.
std::string sweep_csv_header(const Grid& grid);
std::string sweep_csv_row(const Grid& grid, size_t run, const StageResult& result);

}  // namespace vboard
