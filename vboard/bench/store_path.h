// What a store and a load cost on the bare emulator library, by how memory
// is mapped and which hooks are installed: a loop of eight stores (loads,
// no-ops) and a branch, timed against the same loop of no-ops. It shows
// where the price of a store lies (docs/benchmark.md, "The emulator's store
// path").
#pragma once

#include <string>
#include <vector>

namespace vboard {

struct StorePathRow {
    std::string engine;      // how RAM is mapped, what is hooked
    double store_ns = 0;     // per access, over the no-op loop's instruction
    double load_ns = 0;
    double instruction_ns = 0;  // the no-op loop, per instruction
};

// `laps` of the loop per timing, the best of `repeats`.
std::vector<StorePathRow> measure_store_path(unsigned laps, unsigned repeats);

}  // namespace vboard
