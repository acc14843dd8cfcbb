#include "trace/pwm_edges.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vboard {
namespace {

// The first picosecond in (lo, hi] at the other level than lo's, with
// level(lo) != level(hi) and one change between them.
uint64_t bisect(const std::function<bool(uint64_t)>& level, uint64_t lo, uint64_t hi, bool previous) {
    while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        (level(mid) == previous ? lo : hi) = mid;
    }
    return hi;
}

constexpr uint64_t kNoBreak = std::numeric_limits<uint64_t>::max();
// How far from where the period puts it an edge is looked for: the repeat
// itself may be a picosecond off, the period's rounding another.
constexpr uint64_t kSlackPs = 3;

}  // namespace

std::vector<Edge> find_edges(const std::function<bool(uint64_t)>& level, uint64_t from_ps, uint64_t to_ps,
                             uint64_t grid_ps) {
    std::vector<Edge> edges;
    find_periodic_edges(PeriodicSignal{level, 0, {}, from_ps}, from_ps, to_ps, grid_ps, edges);
    return edges;
}

void find_periodic_edges(const PeriodicSignal& signal, uint64_t from_ps, uint64_t to_ps, uint64_t grid_ps,
                         std::vector<Edge>& edges) {
    const auto& level = signal.level;
    if (grid_ps == 0) grid_ps = 1;
    const double period = signal.period_ps;
    // Below a few grid steps per period there is little to skip.
    const bool periodic = std::isfinite(period) && period >= 8.0 * static_cast<double>(grid_ps) && period < 1e15;
    const auto shift = periodic ? static_cast<uint64_t>(std::llround(period)) : uint64_t{0};
    const uint64_t clear_ps = 2 * grid_ps + 2 * kSlackPs;  // so that two edges never share a grid step
    auto next_break_after = [&](uint64_t t) {
        const auto it = std::upper_bound(signal.breaks.begin(), signal.breaks.end(), t);
        return it == signal.breaks.end() ? kNoBreak : *it;
    };
    auto last_break_at_or_before = [&](uint64_t t) {
        const auto it = std::upper_bound(signal.breaks.begin(), signal.breaks.end(), t);
        return std::max(signal.known_from_ps, it == signal.breaks.begin() ? uint64_t{0} : *std::prev(it));
    };
    auto first_edge_after = [&](uint64_t t) {
        return static_cast<size_t>(
            std::upper_bound(edges.begin(), edges.end(), t, [](uint64_t v, const Edge& e) { return v < e.ps; }) -
            edges.begin());
    };
    // The edges per period when the last two periods before `a` are alike
    // (same levels, each edge a period after its twin) with no two edges
    // closer than clear_ps, also round to the next period; else 0.
    auto repeating_before = [&](uint64_t a) -> size_t {
        const uint64_t since = last_break_at_or_before(a);
        if (a < since || a - since < 3 * shift) return 0;
        const size_t k0 = first_edge_after(a - 2 * shift), l0 = first_edge_after(a - shift), end = edges.size();
        const size_t m = l0 - k0;
        if (m == 0 || end - l0 != m) return 0;
        for (size_t i = 0; i < m; ++i) {
            const Edge& k = edges[k0 + i];
            const Edge& l = edges[l0 + i];
            const uint64_t d = l.ps - k.ps;
            if (k.level != l.level || d + kSlackPs < shift || d > shift + kSlackPs) return 0;
        }
        for (size_t i = std::max<size_t>(k0, 1); i < end; ++i)
            if (edges[i].ps - edges[i - 1].ps < clear_ps) return 0;
        if (edges[l0].ps + shift - edges[end - 1].ps < clear_ps) return 0;
        return m;
    };
    auto grid_point_at_or_before = [&](uint64_t t) { return t <= from_ps ? from_ps : t - (t - from_ps) % grid_ps; };

    bool previous = level(from_ps);
    uint64_t a = from_ps;             // on the grid from_ps + k * grid_ps, as the plain search steps
    uint64_t grid_only_until = 0;     // after a miss: until the next break
    uint64_t tried_at = kNoBreak;     // no second attempt at the same grid point
    while (a < to_ps) {
        const size_t m = periodic && a >= grid_only_until && a != tried_at ? repeating_before(a) : 0;
        if (m) {
            tried_at = a;
            const uint64_t stop = std::min(to_ps, next_break_after(a));
            const size_t first_new = edges.size();
            bool missed = false;
            uint64_t x = 0;
            for (;;) {
                x = edges[edges.size() - m].ps + shift;
                if (x + kSlackPs >= stop) break;  // the grid takes over before it
                if (level(x - kSlackPs) != previous || level(x + kSlackPs) == previous) {
                    missed = true;
                    break;
                }
                edges.push_back(Edge{bisect(level, x - kSlackPs, x + kSlackPs, previous), !previous});
                previous = !previous;
            }
            // Back on the grid: short of the next edge expected, or after a
            // miss at the start of the grid step the last edge found lies
            // in, so that the grid finds it again as the plain search would.
            uint64_t g = a;
            if (!missed) {
                g = std::max(a, grid_point_at_or_before(std::min({x - kSlackPs, stop, to_ps}) - 1));
                if (level(g) != previous) missed = true;  // a change the period does not explain
            }
            if (missed) {
                grid_only_until = next_break_after(a);
                g = edges.size() > first_new ? std::max(a, grid_point_at_or_before(edges.back().ps - 1)) : a;
                while (edges.size() > first_new && edges.back().ps > g) edges.pop_back();
            }
            if (g != a) {
                a = g;
                previous = level(a);
                continue;
            }
            previous = level(a);
        }
        const uint64_t b = std::min(to_ps, a + grid_ps);
        const bool now = level(b);
        if (now != previous) {
            edges.push_back(Edge{bisect(level, a, b, previous), now});
            previous = now;
        }
        a = b;
    }
}

}  // namespace vboard
