// Edges of a digital signal that is known in closed form (the level at any
// instant), found without sampling every picosecond: the level is sampled
// on a grid and each change is narrowed down to the picosecond by
// bisection. Pulses shorter than the grid step can be missed.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace vboard {

struct Edge {
    uint64_t ps;  // first picosecond at the new level
    bool level;
};

// Edges in (from_ps, to_ps]; the level at from_ps is the starting level.
std::vector<Edge> find_edges(const std::function<bool(uint64_t ps)>& level, uint64_t from_ps, uint64_t to_ps,
                             uint64_t grid_ps);

}  // namespace vboard
