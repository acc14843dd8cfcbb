/*
 * Computes the half-bridge's gate programme in closed form, with no state beyond the public
 * settings. fets_at finds the period holding an instant and compares the phase in it with the
 * reference's edges, shifted by the dead times; next_change gathers the coming edges and asks
 * fets_at which of them alters the result.
 */
#include "plant/switch_pattern.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace vboard {

uint64_t ReferencePattern::period_start(double k) const {
    return static_cast<uint64_t>(std::llround(std::max(0.0, start_ps + k * period_ps)));
}

double ReferencePattern::period_index(uint64_t ps) const {
    // Period starts are rounded, so the quotient can land one period off. With start 0, period
    // 2500.4 and ps 2500, floor gives 0, but period 1 starts at 2500, and the second loop moves k
    // to 1.
    double k = std::floor((static_cast<double>(ps) - start_ps) / period_ps);
    while (k > -1e18 && period_start(k) > ps && start_ps + k * period_ps > 0) k -= 1;
    while (period_start(k + 1) <= ps) k += 1;
    return k;
}

unsigned ReferencePattern::fets_at(uint64_t ps) const {
    if (!(period_ps > 0)) return 0;
    if (cmp_ps <= 0) return low_enabled ? kLow : 0;
    if (cmp_ps >= period_ps) return high_enabled ? kHigh : 0;
    const uint64_t begin = period_start(period_index(ps));
    const auto phase = static_cast<double>(ps - begin);
    const int64_t fall = std::llround(cmp_ps);
    if (phase < static_cast<double>(fall)) return high_enabled && phase >= static_cast<double>(rising_ps) ? kHigh : 0;
    return low_enabled && phase >= static_cast<double>(fall + falling_ps) ? kLow : 0;
}

uint64_t ReferencePattern::next_change(uint64_t ps) const {
    if (!(period_ps > 0) || cmp_ps <= 0 || cmp_ps >= period_ps) return UINT64_MAX;
    const unsigned now = fets_at(ps);
    const double k = period_index(ps);
    const auto fall = static_cast<uint64_t>(std::llround(cmp_ps));
    // Each period's edges in time order (a dead time may outlast the pulse).
    uint64_t edges[16];
    size_t count = 0;
    for (int n = 0; n < 3; ++n) {
        const uint64_t begin = period_start(k + n);
        for (const uint64_t c : {begin, begin + static_cast<uint64_t>(rising_ps), begin + fall,
                                 begin + fall + static_cast<uint64_t>(falling_ps)})
            if (count < std::size(edges)) edges[count++] = c;
    }
    std::sort(edges, edges + count);
    // An edge may change nothing, for instance when its FET is disabled, so each later candidate
    // is tested.
    for (size_t i = 0; i < count; ++i)
        if (edges[i] > ps && fets_at(edges[i]) != now) return edges[i];
    return UINT64_MAX;
}

}  // namespace vboard
