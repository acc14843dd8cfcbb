#include "trace/pwm_edges.h"

#include <algorithm>

namespace vboard {

std::vector<Edge> find_edges(const std::function<bool(uint64_t)>& level, uint64_t from_ps, uint64_t to_ps,
                             uint64_t grid_ps) {
    std::vector<Edge> edges;
    if (grid_ps == 0) grid_ps = 1;
    bool previous = level(from_ps);
    for (uint64_t a = from_ps; a < to_ps;) {
        const uint64_t b = std::min(to_ps, a + grid_ps);
        const bool now = level(b);
        if (now != previous) {
            // level(lo) == previous, level(hi) == now
            uint64_t lo = a, hi = b;
            while (hi - lo > 1) {
                const uint64_t mid = lo + (hi - lo) / 2;
                (level(mid) == previous ? lo : hi) = mid;
            }
            edges.push_back(Edge{hi, now});
            previous = now;
        }
        a = b;
    }
    return edges;
}

}  // namespace vboard
