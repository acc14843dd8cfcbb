// The output inductor's incremental inductance against its current: flat
// at l below the knee, then falling to a floor as the core saturates. The
// fall is a staircase of kFallSteps equal steps of current, each at its
// midpoint's inductance, so that within each step the stage stays linear
// (the plant solves each piece exactly and crosses the steps' edges where
// the current reaches them); the flux is the integral of the inductance,
// piecewise linear in the current. The same curve drives the plant and
// the circuit simulator's behavioural inductor.
#pragma once

#include <cstddef>
#include <vector>

#include "plant/plant_params.h"

namespace vboard {

class InductorCurve {
public:
    static constexpr int kFallSteps = 4;

    explicit InductorCurve(const PlantParams& p);

    // Segments by |i|: segment 0 holds l up to edges()[0], segment k
    // inductance(k) from edges()[k - 1] to edges()[k], the last one
    // everything above. Without saturation there is one segment.
    size_t segments() const { return inductance_.size(); }
    bool saturates() const { return segments() > 1; }
    double inductance(size_t segment) const { return inductance_[segment]; }
    const std::vector<double>& edges() const { return edges_; }
    double smallest() const { return inductance_.back(); }
    // The segment of a current (an edge belongs to the segment above it).
    size_t segment_of(double amperes) const;
    bool holds(size_t segment, double amperes) const;
    // Inductance at a current, and the flux linked (odd in the current).
    double at(double amperes) const { return inductance_[segment_of(amperes)]; }
    double flux(double amperes) const;

private:
    std::vector<double> edges_;       // ascending, in |i|
    std::vector<double> inductance_;  // edges_.size() + 1
};

}  // namespace vboard
