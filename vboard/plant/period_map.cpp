#include "plant/period_map.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vboard {

Affine Affine::compose(const Affine& first, const Affine& second) {
    Affine r;
    if (!first.source_current && !second.source_current) {
        for (size_t i = 0; i < 3; ++i) {
            for (size_t j = 0; j < 3; ++j)
                r.d[i][j] = first.d[i][j] + second.d[i][j] + second.d[i][0] * first.d[0][j] +
                            second.d[i][1] * first.d[1][j] + second.d[i][2] * first.d[2][j];
            r.g[i] = second.g[i] + first.g[i] + second.d[i][0] * first.g[0] + second.d[i][1] * first.g[1] +
                     second.d[i][2] * first.g[2];
        }
        return r;
    }
    r.source_current = true;
    for (size_t i = 0; i < kStates; ++i) {
        for (size_t j = 0; j < kStates; ++j)
            r.d[i][j] = first.d[i][j] + second.d[i][j] + second.d[i][0] * first.d[0][j] +
                        second.d[i][1] * first.d[1][j] + second.d[i][2] * first.d[2][j] +
                        second.d[i][3] * first.d[3][j];
        r.g[i] = second.g[i] + first.g[i] + second.d[i][0] * first.g[0] + second.d[i][1] * first.g[1] +
                 second.d[i][2] * first.g[2] + second.d[i][3] * first.g[3];
    }
    return r;
}

double JumpProof::SignCheck::value(const State& x) const {
    double v = offset;
    for (size_t i = 0; i < kStates; ++i)
        if (weights[i] != 0) v += weights[i] * to->component_after(i, x);
    return v;
}

void PeriodPowers::apply(const Affine& whole, uint64_t n, State& x) {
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
// sqrt Cout, sqrt Ls)) a passive stage's map does not expand, |W A W^-1|_2 <= rho, so
//   |f(x_m) - f(x*)| = |(W^-1 h) . (W A^m W^-1) W e| <= |W^-1 h| rho^m |W e|.
// The computed fixed point is off by its residual r = A x* - x*, which adds
// at most sum rho^i |W r| over the periods. So the jump is safe when each
// check's margin sign * f(x*) exceeds |W^-1 h| rho^(n-1) (|W e| + n |W r|).
JumpProof JumpProof::prove(const Affine& whole, std::span<const SignCheck> checks, const State& w, size_t dims) {
    JumpProof p;
    p.dims = dims;
    const auto& d = whole.d;
    const auto& g = whole.g;
    const size_t n = dims;

    // D x* = -g by elimination with partial pivoting.
    std::array<std::array<double, kStates + 1>, kStates> m{};
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) m[i][j] = d[i][j];
        m[i][n] = -g[i];
    }
    for (size_t col = 0; col < n; ++col) {
        size_t pivot = col;
        for (size_t i = col + 1; i < n; ++i)
            if (std::abs(m[i][col]) > std::abs(m[pivot][col])) pivot = i;
        std::swap(m[col], m[pivot]);
        if (!(std::abs(m[col][col]) > 0)) return p;
        for (size_t i = col + 1; i < n; ++i) {
            const double f = m[i][col] / m[col][col];
            for (size_t j = col; j <= n; ++j) m[i][j] -= f * m[col][j];
        }
    }
    State x{};
    for (size_t i = n; i-- > 0;) {
        double v = m[i][n];
        for (size_t j = i + 1; j < n; ++j) v -= m[i][j] * x[j];
        x[i] = v / m[i][i];
    }
    double residual = 0;
    for (size_t i = 0; i < n; ++i) {
        double r = 0;
        for (size_t j = 0; j < n; ++j) r += d[i][j] * x[j];
        r += g[i];
        residual += (w[i] * r) * (w[i] * r);
    }
    p.fixed = x;
    p.residual = std::sqrt(residual);
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += x[i];
    if (!std::isfinite(p.residual) || !std::isfinite(sum)) return p;

    for (const SignCheck& s : checks) {
        // The functional's gradient h = weights (I + D_to).
        State h{};
        for (size_t k = 0; k < kStates; ++k) {
            if (s.weights[k] == 0) continue;
            for (size_t j = 0; j < n; ++j) h[j] += s.weights[k] * ((k == j ? 1 : 0) + s.to->d[k][j]);
        }
        Check c;
        c.margin = s.value(x);
        if (!(c.margin > 0)) return p;  // the check does not hold at the fixed point
        double scale = 0;
        for (size_t j = 0; j < n; ++j) scale += (h[j] / w[j]) * (h[j] / w[j]);
        c.scale = std::sqrt(scale);
        p.checks.push_back(c);
    }

    // B = W A W^-1 = I + E; B^T B - I = E + E^T + E^T E =: S, so
    // |B|_2^2 <= 1 + mu for any mu above S's largest eigenvalue. mu I - S
    // positive definite (its Cholesky pivots all positive) proves a mu just
    // above 0, which a passive stage has; otherwise Gershgorin's discs.
    std::array<std::array<double, kStates>, kStates> e{}, sym{};
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) e[i][j] = w[i] * d[i][j] / w[j];
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            double products = 0;
            for (size_t k = 0; k < n; ++k) products += e[k][i] * e[k][j];
            sym[i][j] = e[i][j] + e[j][i] + products;
        }
    auto below = [&](double mu) {
        std::array<std::array<double, kStates>, kStates> a{};
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) a[i][j] = (i == j ? mu : 0) - sym[i][j];
        for (size_t k = 0; k < n; ++k) {
            if (!(a[k][k] > 0)) return false;
            for (size_t i = k + 1; i < n; ++i) {
                const double f = a[i][k] / a[k][k];
                for (size_t j = k + 1; j < n; ++j) a[i][j] -= f * a[k][j];
            }
        }
        return true;
    };
    constexpr double kSmallMu = 1e-12;
    double mu = kSmallMu;
    if (!below(mu)) {
        mu = 0;
        for (size_t i = 0; i < n; ++i) {
            double disc = sym[i][i];
            for (size_t j = 0; j < n; ++j)
                if (j != i) disc += std::abs(sym[i][j]);
            mu = std::max(mu, disc);
        }
        mu = mu * (1 + 1e-9) + kSmallMu;
    }
    p.rho = std::sqrt(1 + mu);
    p.possible = std::isfinite(p.rho);
    return p;
}

uint64_t JumpProof::longest_jump(const State& x, const State& w, uint64_t available) const {
    if (!possible) return 0;
    double squares = 0;
    for (size_t i = 0; i < dims; ++i) {
        const double e = w[i] * (x[i] - fixed[i]);
        squares += e * e;
    }
    const double deviation = std::sqrt(squares);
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
