#include "plant/period_map.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vboard {

Affine Affine::compose(const Affine& first, const Affine& second) {
    Affine r;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            r.d[i][j] = first.d[i][j] + second.d[i][j] + second.d[i][0] * first.d[0][j] +
                        second.d[i][1] * first.d[1][j] + second.d[i][2] * first.d[2][j];
        r.g[i] = second.g[i] + first.g[i] + second.d[i][0] * first.g[0] + second.d[i][1] * first.g[1] +
                 second.d[i][2] * first.g[2];
    }
    return r;
}

void PeriodPowers::apply(const Affine& whole, uint64_t n, std::array<double, 3>& x) {
    if (over_.empty()) over_.push_back(whole);
    size_t j = 0;
    for (; n != 0; n >>= 1, ++j) {
        if (j == over_.size()) over_.push_back(Affine::compose(over_[j - 1], over_[j - 1]));
        if (n & 1) over_[j].apply(x);
    }
}

// A jump of n periods is taken only where every period inside it provably
// keeps to its paths. With x* the fixed point of the period map A
// (x -> x + D x + g) and e = x - x*, the period starts are x_m = x* + A^m e.
// Each check is an affine functional f(x) = c + h.x of the state at a
// period start (a diode's current where its dead interval starts or ends)
// whose sign must hold. In energy coordinates (W = diag(sqrt Cin, sqrt L,
// sqrt Cout)) a passive stage's map does not expand, |W A W^-1|_2 <= rho, so
//   |f(x_m) - f(x*)| = |(W^-1 h) . (W A^m W^-1) W e| <= |W^-1 h| rho^m |W e|.
// The computed fixed point is off by its residual r = A x* - x*, which adds
// at most sum rho^i |W r| over the periods. So the jump is safe when each
// check's margin sign * f(x*) exceeds |W^-1 h| rho^(n-1) (|W e| + n |W r|).
JumpProof JumpProof::prove(const Affine& whole, std::span<const SignCheck> checks, const std::array<double, 3>& w) {
    JumpProof p;
    const auto& d = whole.d;
    const auto& g = whole.g;

    // D x* = -g by elimination with partial pivoting.
    std::array<std::array<double, 4>, 3> m{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m[i][j] = d[i][j];
        m[i][3] = -g[i];
    }
    for (int col = 0; col < 3; ++col) {
        int pivot = col;
        for (int i = col + 1; i < 3; ++i)
            if (std::abs(m[i][col]) > std::abs(m[pivot][col])) pivot = i;
        std::swap(m[col], m[pivot]);
        if (!(std::abs(m[col][col]) > 0)) return p;
        for (int i = col + 1; i < 3; ++i) {
            const double f = m[i][col] / m[col][col];
            for (int j = col; j < 4; ++j) m[i][j] -= f * m[col][j];
        }
    }
    std::array<double, 3> x{};
    for (int i = 2; i >= 0; --i) {
        double v = m[i][3];
        for (int j = i + 1; j < 3; ++j) v -= m[i][j] * x[j];
        x[i] = v / m[i][i];
    }
    double residual = 0;
    for (int i = 0; i < 3; ++i) {
        const double r = d[i][0] * x[0] + d[i][1] * x[1] + d[i][2] * x[2] + g[i];
        residual += (w[i] * r) * (w[i] * r);
    }
    p.fixed = x;
    p.residual = std::sqrt(residual);
    if (!std::isfinite(p.residual) || !std::isfinite(x[0] + x[1] + x[2])) return p;

    for (const SignCheck& s : checks) {
        const Affine& to = *s.to;
        const std::array<double, 3> h{to.d[1][0], 1 + to.d[1][1], to.d[1][2]};
        Check c;
        c.margin = s.sign * to.il_after(x);
        if (!(c.margin > 0)) return p;  // the paths do not hold at the fixed point
        c.scale = std::sqrt((h[0] / w[0]) * (h[0] / w[0]) + (h[1] / w[1]) * (h[1] / w[1]) +
                            (h[2] / w[2]) * (h[2] / w[2]));
        p.checks.push_back(c);
    }

    // B = W A W^-1 = I + E; B^T B - I = E + E^T + E^T E =: S, so
    // |B|_2^2 <= 1 + mu for any mu above S's largest eigenvalue. mu I - S
    // positive definite (its LDL^T pivots all positive) proves a mu just
    // above 0, which a passive stage has; otherwise Gershgorin's discs.
    std::array<std::array<double, 3>, 3> e{}, sym{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) e[i][j] = w[i] * d[i][j] / w[j];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            sym[i][j] = e[i][j] + e[j][i] + (e[0][i] * e[0][j] + e[1][i] * e[1][j] + e[2][i] * e[2][j]);
    auto below = [&](double mu) {
        const double p00 = mu - sym[0][0];
        if (!(p00 > 0)) return false;
        const double l10 = -sym[1][0] / p00, l20 = -sym[2][0] / p00;
        const double p11 = (mu - sym[1][1]) - l10 * -sym[1][0];
        if (!(p11 > 0)) return false;
        const double q21 = -sym[2][1] - l20 * -sym[1][0];
        const double p22 = (mu - sym[2][2]) - l20 * -sym[2][0] - q21 * q21 / p11;
        return p22 > 0;
    };
    constexpr double kSmallMu = 1e-12;
    double mu = kSmallMu;
    if (!below(mu)) {
        mu = 0;
        for (int i = 0; i < 3; ++i) {
            double disc = sym[i][i];
            for (int j = 0; j < 3; ++j)
                if (j != i) disc += std::abs(sym[i][j]);
            mu = std::max(mu, disc);
        }
        mu = mu * (1 + 1e-9) + kSmallMu;
    }
    p.rho = std::sqrt(1 + mu);
    p.possible = std::isfinite(p.rho);
    return p;
}

uint64_t JumpProof::longest_jump(const std::array<double, 3>& x, const std::array<double, 3>& w,
                                 uint64_t available) const {
    if (!possible) return 0;
    const double e0 = w[0] * (x[0] - fixed[0]), e1 = w[1] * (x[1] - fixed[1]), e2 = w[2] * (x[2] - fixed[2]);
    const double deviation = std::sqrt(e0 * e0 + e1 * e1 + e2 * e2);
    if (!std::isfinite(deviation)) return 0;
    // Room left by the tightest check, less what rounding of the period-
    // by-period path could take from it.
    double room = INFINITY;
    for (const Check& c : checks) room = std::min(room, (c.margin * (1 - 1e-9) - 1e-12) / c.scale);
    for (uint64_t n = available; n >= 2; n /= 2) {
        const double bound = std::pow(rho, static_cast<double>(n - 1)) * (deviation + static_cast<double>(n) * residual);
        if (bound < room) return n;
        if (deviation >= room) return 0;  // no shorter jump does better
    }
    return 0;
}

}  // namespace vboard
