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
        const double dead = std::clamp(drive.dead_time_fraction, 0.0, 1.0);
        // Without edges there is no dead time. Otherwise each FET loses half
        // of the dead time: one delays the high side's turn-on, the other
        // the low side's.
        if (duty <= 0) {
            c.low = 1;
        } else if (duty >= 1) {
            c.high = 1;
        } else {
            c.high = std::max(0.0, duty - dead / 2);
            c.low = std::max(0.0, 1 - duty - dead / 2);
        }
        if (!drive.high_enabled) c.high = 0;
        if (!drive.low_enabled) c.low = 0;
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
// At zero current the diodes block as long as the inductor's voltage stays
// inside the window the two diodes leave open.
BuckPlant::Conduction BuckPlant::conduction_at_present(const Circuit& c) const {
    if (il_ > 0 || c.idle <= 0) return Conduction::Forward;
    if (il_ < 0) return Conduction::Reverse;
    const double vo = output_node_volts(c);
    const double lowest_switch_node = c.high * vin_ - c.idle * params_.diode_vf;
    const double highest_switch_node = c.high * vin_ + c.idle * (vin_ + params_.diode_vf);
    if (vo < lowest_switch_node) return Conduction::Forward;
    if (vo > highest_switch_node) return Conduction::Reverse;
    return Conduction::Blocked;
}

// State x = (vin, il, vc):
//   Cin  dvin/dt = input_g (Vs - vin) - vin / divider_r - i_bridge
//   L    dil/dt  = v_switch_node - dcr il - vo
//   Cout dvc/dt  = il - G vo
// averaged over a period, with the switch node at vin (minus the drop) for
// the high fraction, at 0 (minus the drop) for the low fraction, and at a
// body diode's voltage for the rest.
BuckPlant::Ladder BuckPlant::ladder_for(const Circuit& c, Conduction mode) const {
    const PlantParams& p = params_;
    const double k = 1 + p.esr * c.load_g;
    const double bridge = c.high + (mode == Conduction::Reverse ? c.idle : 0.0);

    Mat4 m{};  // (A b; 0 0), so that exp(m h) holds both phi and gamma
    m[0][0] = -(c.input_g + conductance(p.divider_r)) / p.cin;
    m[0][3] = c.input_g * c.source_v / p.cin;
    m[2][1] = 1 / (k * p.cout);
    m[2][2] = -(c.load_g / k) / p.cout;
    if (mode != Conduction::Blocked) {
        m[0][1] = -bridge / p.cin;
        m[1][0] = bridge / p.l;
        m[1][1] = -(c.high * p.rds_on_high + c.low * p.rds_on_low + p.dcr + p.esr / k) / p.l;
        m[1][2] = -1 / (k * p.l);
        const double diode_v = mode == Conduction::Forward ? -p.diode_vf : p.diode_vf;
        m[1][3] = c.idle * diode_v / p.l;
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
    const Conduction mode = conduction_at_present(c);
    Ladder& ladder = ladders_[static_cast<size_t>(mode)];
    if (!ladder.valid) ladder = ladder_for(c, mode);
    if (substeps == kSubsteps) {
        apply(ladder.over[0]);
    } else {
        for (int bit = 0; bit < kSubstepBits; ++bit)
            if (substeps & (uint64_t{1} << bit)) apply(ladder.over[kSubstepBits - bit]);
    }
    // A diode cannot carry current backwards: a current that ran through
    // zero during the step stops there; the next step picks the new path.
    if (c.idle > 0 && ((mode == Conduction::Forward && il_ < 0) || (mode == Conduction::Reverse && il_ > 0)))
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
