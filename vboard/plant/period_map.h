// The maps of the switched stage's state x = (vin, il, vc) over a stretch
// of time, and what proves that many periods in a row keep to the same
// conduction paths, so that they can go by in one jump.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vboard {

// x -> x + d x + g: kept as the deviation from the identity, so that maps
// over a picosecond keep their precision when squared up to long ones.
struct Affine {
    std::array<std::array<double, 3>, 3> d{};
    std::array<double, 3> g{};
    void apply(std::array<double, 3>& x) const {
        const double a0 = x[0], a1 = x[1], a2 = x[2];
        x[0] = a0 + d[0][0] * a0 + d[0][1] * a1 + d[0][2] * a2 + g[0];
        x[1] = a1 + d[1][0] * a0 + d[1][1] * a1 + d[1][2] * a2 + g[1];
        x[2] = a2 + d[2][0] * a0 + d[2][1] * a1 + d[2][2] * a2 + g[2];
    }
    double il_after(const std::array<double, 3>& x) const {
        return x[1] + d[1][0] * x[0] + d[1][1] * x[1] + d[1][2] * x[2] + g[1];
    }
    // (I + D2)(I + D1) = I + D1 + D2 + D2 D1, and g = g2 + (I + D2) g1.
    static Affine compose(const Affine& first, const Affine& second);
};

// A period map's powers over 2^j periods, made as needed.
class PeriodPowers {
public:
    // x after n periods of `whole`: one map per bit of n.
    void apply(const Affine& whole, uint64_t n, std::array<double, 3>& x);

private:
    std::vector<Affine> over_;  // over_[j]: 2^j periods
};

// What proves a jump over many periods: the whole map's fixed point, and
// for each sign check of a diode's current its value there and its
// sensitivity in energy coordinates (w = diag(sqrt Cin, sqrt L, sqrt Cout)).
struct JumpProof {
    // The inductor current after `to` (from a period start) must keep the
    // sign `sign` (+1 or -1).
    struct SignCheck {
        const Affine* to;
        double sign;
    };
    static JumpProof prove(const Affine& whole, std::span<const SignCheck> checks, const std::array<double, 3>& w);

    // The longest jump up to `available` periods that the proof allows
    // from the state x at a period start (0: none).
    uint64_t longest_jump(const std::array<double, 3>& x, const std::array<double, 3>& w, uint64_t available) const;

    bool possible = false;
    std::array<double, 3> fixed{};
    double residual = 0;  // |W (A x* - x*)|, the fixed point's own error
    double rho = 1;       // |W A W^-1|_2 <= rho
    struct Check {
        double margin = 0;  // sign * current at the fixed point, > 0
        double scale = 0;   // |W^-1 h| for the check's functional h . x
    };
    std::vector<Check> checks;
};

}  // namespace vboard
