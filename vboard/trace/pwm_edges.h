// Edges of a digital signal that is known in closed form (the level at any
// instant), found without sampling every picosecond: the level is sampled
// on a grid and each change is narrowed down to the picosecond by
// bisection. Pulses shorter than the grid step can be missed.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace vboard {

struct Edge {
    uint64_t ps;  // first picosecond at the new level
    bool level;
};

// Edges in (from_ps, to_ps]; the level at from_ps is the starting level.
std::vector<Edge> find_edges(const std::function<bool(uint64_t ps)>& level, uint64_t from_ps, uint64_t to_ps,
                             uint64_t grid_ps);

// A signal that repeats every `period_ps` between `breaks` (a timer's
// output under one programme; the breaks are where the programme may have
// changed). The period need not be a whole number of picoseconds: an edge
// lies on a whole picosecond, so a repeat may come one early or late.
struct PeriodicSignal {
    std::function<bool(uint64_t ps)> level;
    double period_ps = 0;              // 0: not known to repeat
    std::span<const uint64_t> breaks;  // sorted
    uint64_t known_from_ps = 0;        // `edges` holds every edge since then
};

// Appends to `edges` what find_edges(level, from_ps, to_ps, grid_ps) gives,
// with far fewer samples: once the grid has found two periods alike, at
// least three periods after the last break and with every edge two grid
// steps clear of the next, each further edge is sought only where the
// period puts it and confirmed there to the picosecond. The next break, or
// an edge not found where it should be, returns the search to the grid
// (after a miss, until the next break).
void find_periodic_edges(const PeriodicSignal& signal, uint64_t from_ps, uint64_t to_ps, uint64_t grid_ps,
                         std::vector<Edge>& edges);

}  // namespace vboard
