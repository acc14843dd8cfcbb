// The maps of the switched stage's state x = (vin, il, vc, is) over a
// stretch of time (is, the source's current, is a state only with a cable
// inductance; otherwise it stays 0 and every map leaves it so), and what proves that many periods in a row keep to the same
// conduction paths, so that they can go by in one jump.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vboard {

// x -> x + d x + g: kept as the deviation from the identity, so that maps
// over a picosecond keep their precision when squared up to long ones.
constexpr size_t kStates = 4;
using State = std::array<double, kStates>;

// A map that leaves the source's current alone (no cable) has its fourth
// row and column at 0 and says so: it works on the three other states only,
// with the same sums in the same order, so the results are the same.
struct Affine {
    std::array<std::array<double, kStates>, kStates> d{};
    State g{};
    bool source_current = false;  // the fourth row or column takes part
    void apply(State& x) const {
        const double a0 = x[0], a1 = x[1], a2 = x[2], a3 = x[3];
        x[0] = a0 + d[0][0] * a0 + d[0][1] * a1 + d[0][2] * a2 + g[0];
        x[1] = a1 + d[1][0] * a0 + d[1][1] * a1 + d[1][2] * a2 + g[1];
        x[2] = a2 + d[2][0] * a0 + d[2][1] * a1 + d[2][2] * a2 + g[2];
        if (!source_current) return;
        x[0] += d[0][3] * a3;
        x[1] += d[1][3] * a3;
        x[2] += d[2][3] * a3;
        x[3] = a3 + d[3][0] * a0 + d[3][1] * a1 + d[3][2] * a2 + g[3] + d[3][3] * a3;
    }
    double component_after(size_t i, const State& x) const {
        const double v = x[i] + d[i][0] * x[0] + d[i][1] * x[1] + d[i][2] * x[2] + g[i];
        return source_current ? v + d[i][3] * x[3] : v;
    }
    double il_after(const State& x) const { return component_after(1, x); }
    // (I + D2)(I + D1) = I + D1 + D2 + D2 D1, and g = g2 + (I + D2) g1.
    static Affine compose(const Affine& first, const Affine& second);
};

// A period map's powers over 2^j periods, made as needed.
class PeriodPowers {
public:
    // x after n periods of `whole`: one map per bit of n.
    void apply(const Affine& whole, uint64_t n, State& x);

private:
    std::vector<Affine> over_;  // over_[j]: 2^j periods
};

// What proves a jump over many periods: the whole map's fixed point, and
// for each check its value there and its sensitivity in energy coordinates
// (w = diag(sqrt Cin, sqrt L, sqrt Cout, sqrt Ls)). Only the first `dims`
// states take part (the source current only where it is a state).
struct JumpProof {
    // An affine functional of the state after `to` (from a period start),
    // offset + weights . x, that must stay above 0: a diode's current with
    // its sign, or the room left below the source's current limit.
    struct SignCheck {
        const Affine* to;
        State weights;
        double offset = 0;
        double value(const State& x) const;
    };
    static SignCheck current_sign(const Affine* to, double sign) { return {to, {0, sign, 0, 0}, 0}; }
    static JumpProof prove(const Affine& whole, std::span<const SignCheck> checks, const State& w, size_t dims);

    // The longest jump up to `available` periods that the proof allows
    // from the state x at a period start (0: none).
    uint64_t longest_jump(const State& x, const State& w, uint64_t available) const;

    bool possible = false;
    size_t dims = 3;
    State fixed{};
    double residual = 0;  // |W (A x* - x*)|, the fixed point's own error
    double rho = 1;       // |W A W^-1|_2 <= rho
    struct Check {
        double margin = 0;  // the functional at the fixed point, > 0
        double scale = 0;   // |W^-1 h| for the check's functional h . x
    };
    std::vector<Check> checks;
};

}  // namespace vboard
