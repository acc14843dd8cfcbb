#include "plant/buck_plant.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vboard {
namespace {

using Mat4 = std::array<std::array<double, 4>, 4>;

Mat4 multiply(const Mat4& a, const Mat4& b) {
    Mat4 r{};
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 4; ++j) r[i][j] += a[i][k] * b[k][j];
    return r;
}

// Matrix exponential by scaling and squaring: the scaled matrix has a norm
// of at most 0.5, where a 16-term Taylor series is exact to rounding. Used
// only when the circuit or the diode conduction changes.
Mat4 exponential(Mat4 m) {
    double norm = 0;
    for (const auto& row : m) {
        double sum = 0;
        for (double v : row) sum += std::abs(v);
        norm = std::max(norm, sum);
    }
    const int squarings = norm > 0.5 ? static_cast<int>(std::ceil(std::log2(norm / 0.5))) : 0;
    const double scale = std::ldexp(1.0, -squarings);
    for (auto& row : m)
        for (double& v : row) v *= scale;

    Mat4 result{};
    Mat4 term{};
    for (int i = 0; i < 4; ++i) result[i][i] = term[i][i] = 1;
    for (int k = 1; k <= 16; ++k) {
        term = multiply(term, m);
        for (auto& row : term)
            for (double& v : row) v /= k;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) result[i][j] += term[i][j];
    }
    for (int s = 0; s < squarings; ++s) result = multiply(result, result);
    return result;
}

// Ripple below which the dead intervals are not told apart (1 uA).
constexpr double kNoRipple = 1e-6;

double conductance(double ohms) { return std::isinf(ohms) ? 0.0 : 1.0 / ohms; }

void require_positive(double ohms, const char* what) {
    if (!(ohms > 0)) throw std::invalid_argument(std::string(what) + " must be above 0 ohm");
}

}  // namespace

BuckPlant::BuckPlant(PlantParams params)
    : params_(params), source_v_(params.source_v), load_r_(params.load_r) {
    last_circuit_ = circuit_for(last_drive_);
}

BuckPlant::Circuit BuckPlant::circuit_for(const StageDrive& drive) const {
    Circuit c;
    if (drive.switching) {
        const double duty = std::clamp(drive.duty, 0.0, 1.0);
        const double rising = std::clamp(drive.dead_rising_fraction, 0.0, 1.0);
        const double falling = std::clamp(drive.dead_falling_fraction, 0.0, 1.0);
        // Without edges there is no dead time. Otherwise the rising dead
        // time delays the high side's turn-on and the falling one the low
        // side's: each FET loses its own, once.
        double valley = 0, peak = 0;
        if (duty <= 0) {
            c.low = 1;
        } else if (duty >= 1) {
            c.high = 1;
        } else {
            c.high = std::max(0.0, duty - rising);
            valley = duty - c.high;
            c.low = std::max(0.0, 1 - duty - falling);
            peak = (1 - duty) - c.low;
        }
        if (!drive.high_enabled) c.high = 0;
        if (!drive.low_enabled) c.low = 0;
        if (drive.high_enabled && drive.low_enabled) {
            c.dead_peak = peak;
            c.dead_valley = valley;
        }
        c.period_s = drive.period_s;
    }
    c.idle = std::max(0.0, 1 - c.high - c.low);
    if (drive.input_switch_closed && source_connected_)
        c.input_g = 1.0 / (params_.source_r + params_.switch_r);
    c.source_v = source_v_;
    c.load_g = conductance(load_r_) + conductance(params_.divider_r);
    if (drive.load1_on) c.load_g += conductance(params_.load1_r);
    if (drive.load2_on) c.load_g += conductance(params_.load2_r);
    if (short_on_) c.load_g += 1.0 / short_r_;
    return c;
}

// The output node sits between the capacitor and its ESR:
// vo = vc + esr * (il - vo * G)  =>  vo = (vc + esr * il) / (1 + esr * G).
double BuckPlant::output_node_volts(const Circuit& c) const {
    return (vc_ + params_.esr * il_) / (1 + params_.esr * c.load_g);
}

// While neither FET conducts, a positive inductor current flows through the
// low-side diode and a negative one through the high-side diode into Cin.
// With both FETs switching, the current at each dead interval's start is
// the average plus (after the high side) or minus (after the low side) half
// the ripple, whose peak-to-peak value is (vin - vout) t_high / L.
// Without ripple (e.g. no input voltage) and without current, or with one
// FET idle, at zero current the diodes block as long as the inductor's
// voltage stays inside the window the two diodes leave open.
BuckPlant::Mode BuckPlant::conduction_at_present(const Circuit& c) const {
    Mode m;
    if (c.idle <= 0) return m;
    if (c.dead_peak > 0 || c.dead_valley > 0) {
        const double vo = output_node_volts(c);
        const double ripple = std::max(0.0, (vin_ - vo) * c.high * c.period_s / params_.l);
        if (il_ != 0 || ripple > kNoRipple) {
            m.split = true;
            m.peak = il_ + ripple / 2 >= 0 ? Conduction::Forward : Conduction::Reverse;
            m.valley_reverse = il_ - ripple / 2 < 0;
            return m;
        }
    }
    if (il_ > 0) return m;
    if (il_ < 0) {
        m.peak = Conduction::Reverse;
        return m;
    }
    const double vo = output_node_volts(c);
    const double lowest_switch_node = c.high * vin_ - c.idle * params_.diode_vf;
    const double highest_switch_node = c.high * vin_ + c.idle * (vin_ + params_.diode_vf);
    if (vo < lowest_switch_node) return m;
    m.peak = vo > highest_switch_node ? Conduction::Reverse : Conduction::Blocked;
    return m;
}

// State x = (vin, il, vc):
//   Cin  dvin/dt = input_g (Vs - vin) - vin / divider_r - i_bridge
//   L    dil/dt  = v_switch_node - dcr il - vo
//   Cout dvc/dt  = il - G vo
// averaged over a period, with the switch node at vin (minus the drop) for
// the high fraction, at 0 (minus the drop) for the low fraction, and at a
// body diode's voltage for the rest.
BuckPlant::Ladder BuckPlant::ladder_for(const Circuit& c, Mode mode) const {
    const PlantParams& p = params_;
    const double k = 1 + p.esr * c.load_g;
    // Fractions of the period spent on each diode (the whole idle time
    // follows `peak` unless the dead intervals are told apart).
    double reverse = 0, forward = 0;
    if (mode.split) {
        (mode.peak == Conduction::Reverse ? reverse : forward) += c.dead_peak;
        (mode.valley_reverse ? reverse : forward) += c.dead_valley;
    } else if (mode.peak == Conduction::Reverse) {
        reverse = c.idle;
    } else if (mode.peak == Conduction::Forward) {
        forward = c.idle;
    }
    const bool blocked = mode.peak == Conduction::Blocked;
    const double bridge = c.high + reverse;

    Mat4 m{};  // (A b; 0 0), so that exp(m h) holds both phi and gamma
    m[0][0] = -(c.input_g + conductance(p.divider_r)) / p.cin;
    m[0][3] = c.input_g * c.source_v / p.cin;
    m[2][1] = 1 / (k * p.cout);
    m[2][2] = -(c.load_g / k) / p.cout;
    if (!blocked) {
        m[0][1] = -bridge / p.cin;
        m[1][0] = bridge / p.l;
        m[1][1] = -(c.high * p.rds_on_high + c.low * p.rds_on_low + p.dcr + p.esr / k) / p.l;
        m[1][2] = -1 / (k * p.l);
        m[1][3] = (reverse - forward) * p.diode_vf / p.l;
    }
    const double smallest = p.step_s / static_cast<double>(kSubsteps);
    for (auto& row : m)
        for (double& v : row) v *= smallest;

    Ladder ladder;
    Mat4 e = exponential(m);
    for (int j = kSubstepBits;; --j) {
        Discrete& d = ladder.over[j];
        for (int r = 0; r < 3; ++r) {
            for (int col = 0; col < 3; ++col) d.phi[r][col] = e[r][col];
            d.gamma[r] = e[r][3];
        }
        if (j == 0) break;
        e = multiply(e, e);
    }
    ladder.valid = true;
    return ladder;
}

void BuckPlant::apply(const Discrete& d) {
    const std::array<double, 3> x{vin_, il_, vc_};
    vin_ = d.phi[0][0] * x[0] + d.phi[0][1] * x[1] + d.phi[0][2] * x[2] + d.gamma[0];
    il_ = d.phi[1][0] * x[0] + d.phi[1][1] * x[1] + d.phi[1][2] * x[2] + d.gamma[1];
    vc_ = d.phi[2][0] * x[0] + d.phi[2][1] * x[1] + d.phi[2][2] * x[2] + d.gamma[2];
}

// One step of 1 .. kSubsteps sub-steps with the conduction found at its start.
void BuckPlant::step(const Circuit& c, uint64_t substeps) {
    const Mode mode = conduction_at_present(c);
    Ladder& ladder = ladders_[mode.index()];
    if (!ladder.valid) ladder = ladder_for(c, mode);
    if (substeps == kSubsteps) {
        apply(ladder.over[0]);
    } else {
        for (int bit = 0; bit < kSubstepBits; ++bit)
            if (substeps & (uint64_t{1} << bit)) apply(ladder.over[kSubstepBits - bit]);
    }
    // A diode cannot carry current backwards: a current that ran through
    // zero during the step stops there; the next step picks the new path.
    // With both FETs switching they carry it either way.
    if (c.idle > 0 && !mode.split &&
        ((mode.peak == Conduction::Forward && il_ < 0) || (mode.peak == Conduction::Reverse && il_ > 0)))
        il_ = 0;
}

void BuckPlant::advance_to(double t_seconds, const StageDrive& drive) {
    last_drive_ = drive;
    const Circuit c = circuit_for(drive);
    if (!(c == last_circuit_)) {
        last_circuit_ = c;
        for (Ladder& l : ladders_) l.valid = false;
    }
    if (!(t_seconds > t_)) return;
    t_ = t_seconds;

    // Integrated time stays within half a sub-step of the requested time,
    // however the calls slice it.
    const auto target = static_cast<uint64_t>(std::llround(t_seconds / params_.step_s * kSubsteps));
    if (target <= substeps_done_) return;
    uint64_t remaining = target - substeps_done_;
    substeps_done_ = target;
    for (; remaining >= kSubsteps; remaining -= kSubsteps) step(c, kSubsteps);
    if (remaining > 0) step(c, remaining);
}

PlantState BuckPlant::state() const {
    const Circuit c = circuit_for(last_drive_);
    PlantState s;
    s.t = t_;
    s.vin = vin_;
    s.il = il_;
    s.vout = output_node_volts(c);
    s.iout = s.vout * c.load_g;
    s.iin = c.input_g * (c.source_v - vin_);
    return s;
}

void BuckPlant::set_state(double vin, double il, double vout_capacitor) {
    vin_ = vin;
    il_ = il;
    vc_ = vout_capacitor;
}

void BuckPlant::set_source_voltage(double volts) { source_v_ = volts; }

void BuckPlant::disconnect_source(bool disconnected) { source_connected_ = !disconnected; }

void BuckPlant::set_load_ohms(double ohms) {
    require_positive(ohms, "load resistance");
    load_r_ = ohms;
}

void BuckPlant::short_output(bool on, double ohms) {
    if (on) require_positive(ohms, "short resistance");
    short_on_ = on;
    short_r_ = ohms;
}

}  // namespace vboard
