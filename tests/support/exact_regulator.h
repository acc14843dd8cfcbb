// The regulator step in unbounded integer arithmetic (128-bit, which no
// operand can leave): what the firmware's step must equal for every record
// value, reading and period. Independent of the firmware's own header, so
// a fault in its reasoning about widths shows as a difference.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ostream>

namespace exact {

using Wide = __int128;

struct Record {
    uint32_t target_vout_mv = 3300;
    int32_t ki = 3;
    int32_t kp = 90;
    uint32_t current_limit_ma = 300;
    int32_t current_limit_kp = 60;
    uint32_t max_duty_permille = 900;
};

struct Reading {
    uint32_t vin_mv, iin_ma, vout_mv;
};

struct Step {
    int32_t integrator;
    uint32_t duty;
    bool operator==(const Step&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Step& s) {
    return os << "{integrator " << s.integrator << ", duty " << s.duty << "}";
}

// Highest duty: 1..1000 per mille of the period, truncated, and one tick
// below the period (for periods above 10 ticks).
inline uint32_t ceiling(uint32_t period, uint32_t permille) {
    const uint64_t p = std::clamp<uint32_t>(permille, 1, 1000);
    uint64_t ticks = uint64_t{period} * p / 1000;
    if (period > 10 && ticks > period - 1u) ticks = period - 1u;
    return static_cast<uint32_t>(ticks);
}

// C++ division truncates toward zero, as the step's does.
inline Step step(const Record& r, const Reading& m, uint32_t period, int32_t integrator) {
    const Wide feed_forward = m.vin_mv == 0 ? 0 : Wide{r.target_vout_mv} * period / m.vin_mv;
    const Wide error = Wide{r.target_vout_mv} - m.vout_mv;
    const Wide integrated = std::clamp<Wide>(Wide{integrator} + error * r.ki / 100, -3000, 3000);
    Wide duty = feed_forward + error * r.kp / 100 + integrated;
    if (m.iin_ma > r.current_limit_ma) duty -= (Wide{m.iin_ma} - r.current_limit_ma) * r.current_limit_kp;
    const uint32_t top = ceiling(period, r.max_duty_permille);
    return Step{static_cast<int32_t>(integrated), duty < 0 ? 0u : duty > top ? top : static_cast<uint32_t>(duty)};
}

}  // namespace exact
