#include "plant/inductor_curve.h"

#include <algorithm>
#include <cmath>

namespace vboard {

// The rating l_isat is where the inductance has fallen to 70 % of l (the
// usual datasheet definition). A linear fall from l at the knee to the
// floor over l_sat_span passes 70 % a share 0.3 / (1 - floor) of the way
// in, which places the knee; a span of 0 is a hard knee at the rating.
InductorCurve::InductorCurve(const PlantParams& p) {
    inductance_.push_back(p.l);
    if (p.saturation == 0 || p.l_sat_floor >= 1) return;
    const double floor = p.l * p.l_sat_floor;
    if (p.l_sat_span <= 0) {
        edges_.push_back(p.l_isat);
        inductance_.push_back(floor);
        return;
    }
    const double knee = std::max(0.0, p.l_isat - p.l_sat_span * 0.3 / (1 - p.l_sat_floor));
    const double step = p.l_sat_span / kFallSteps;
    for (int k = 0; k < kFallSteps; ++k) {
        edges_.push_back(knee + k * step);
        inductance_.push_back(p.l - (p.l - floor) * (k + 0.5) / kFallSteps);
    }
    edges_.push_back(knee + p.l_sat_span);
    inductance_.push_back(floor);
}

size_t InductorCurve::segment_of(double amperes) const {
    const double a = std::abs(amperes);
    return static_cast<size_t>(std::upper_bound(edges_.begin(), edges_.end(), a) - edges_.begin());
}

bool InductorCurve::holds(size_t segment, double amperes) const {
    const double a = std::abs(amperes);
    return (segment == 0 || a >= edges_[segment - 1]) && (segment >= edges_.size() || a < edges_[segment]);
}

double InductorCurve::flux(double amperes) const {
    const double a = std::abs(amperes);
    double linked = 0, from = 0;
    for (size_t k = 0; k < inductance_.size(); ++k) {
        const double to = k < edges_.size() ? std::min(a, edges_[k]) : a;
        if (to > from) linked += inductance_[k] * (to - from);
        from = std::max(from, to);
        if (from >= a) break;
    }
    return std::copysign(linked, amperes);
}

}  // namespace vboard
