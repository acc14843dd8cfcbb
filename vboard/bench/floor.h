// The floor of a run: what the board would cost if its models and plant
// cost nothing. A run of the real board records what the emulated part of
// its instruction stream is made of (instructions, translated blocks, RAM
// loads and stores, register accesses, exceptions, by simulated
// millisecond); the floor is the wall time of an equivalent stream on the
// bare emulator behind the board's own core and hooks (CortexM4, its
// memory map, code and block hooks, exception entry and return, the idle
// detector), with one plain register block on the bus and nothing else.
// docs/benchmark.md says what the equivalence keeps and what it leaves out.
#pragma once

#include <cstdint>

#include "cpu/cortex_m4.h"

namespace vboard {

// Counts over the emulated instructions of a run (laps the core skipped are
// not in them: the floor skips them too).
struct StreamProfile {
    double simulated_ms = 0;
    uint64_t instructions = 0;     // emulated one by one
    uint64_t blocks = 0;           // translated blocks entered
    uint64_t ram_store_words = 0;  // words stored to RAM (push and stm count each register)
    uint64_t ram_load_words = 0;   // words loaded from RAM and flash
    uint64_t stack_moves = 0;      // instructions that may lower SP and store nothing
    uint64_t register_reads = 0, register_writes = 0;  // peripheral and private-bus accesses
    uint64_t exceptions = 0;       // exceptions entered
    uint64_t code_instructions = 0;  // of the blocks entered, each counted once: what is translated

    double per_ms(uint64_t n) const { return simulated_ms > 0 ? static_cast<double>(n) / simulated_ms : 0; }
};

// Reads the counts of a core whose block profile was on for the whole run
// (CortexM4::set_block_profile), decoding each block it entered.
StreamProfile profile_stream(const CortexM4& cpu, double simulated_ms);

struct FloorFigures {
    double simulated_s = 0;   // that the stream stands for
    double wall_s = 0;        // the stream alone (best of the repeats), no start-up
    uint64_t instructions = 0;
    CortexM4::StreamCounts ran;  // what the core counted running it
    double realtime_factor() const { return wall_s > 0 ? simulated_s / wall_s : 0; }
};

// Runs the equivalent of `profile` for `simulated_s` seconds on the bare
// core, `repeats` times; the best wall time counts.
FloorFigures measure_floor(const StreamProfile& profile, double simulated_s, unsigned repeats);

}  // namespace vboard
