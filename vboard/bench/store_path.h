// What a store and a load cost on the bare emulator library, by how memory
// is mapped and which hooks are installed: a loop of eight stores (loads,
// no-ops) and a branch, timed against the same loop of no-ops. It shows
// where the price of a store lies (docs/benchmark.md, "The emulator's store
// path").
#pragma once

#include <cstdint>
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

// What each kind of item in a stream costs on the board's own core (the
// floor's engine): a plain stream, and the same with a number of items of
// one kind added, the difference per item. The floor is about the sum of
// these times a run's stream counts.
struct CoreCosts {
    double instruction_ns = 0;  // a filler instruction, the code hook's common path
    double block_ns = 0;        // a translated block entered (block hook, the branch)
    double ram_store_ns = 0, ram_load_ns = 0;
    double register_read_ns = 0, register_write_ns = 0;
    double exception_ns = 0;    // entered in place and returned from
};

// Streams of `instructions` instructions in all, the best of `repeats`.
CoreCosts measure_core_costs(uint64_t instructions, unsigned repeats);

}  // namespace vboard
