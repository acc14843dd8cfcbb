#include "plant/buck_plant.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vboard {
namespace {

// The state (vin, il, vc, is) and a constant 1, so that one matrix holds
// both the linear part and the sources.
constexpr int kIs = 3;     // the source's current, a state only with a cable inductance
constexpr int kConst = 4;  // the column of the sources
constexpr int kAugmented = 5;
using Mat = std::array<std::array<double, kAugmented>, kAugmented>;

// Without a cable the source current's row and column hold only the
// diagonal (1 in an exponential, 0 in a generator): the product leaves them
// out of every other entry, whose sums come out the same.
Mat multiply(const Mat& a, const Mat& b, bool cable) {
    Mat r{};
    if (!cable) {
        for (int i = 0; i < kAugmented; ++i) {
            if (i == kIs) continue;
            for (int k = 0; k < kAugmented; ++k) {
                if (k == kIs) continue;
                for (int j = 0; j < kAugmented; ++j)
                    if (j != kIs) r[i][j] += a[i][k] * b[k][j];
            }
        }
        r[kIs][kIs] = a[kIs][kIs] * b[kIs][kIs];
        return r;
    }
    for (int i = 0; i < kAugmented; ++i)
        for (int k = 0; k < kAugmented; ++k)
            for (int j = 0; j < kAugmented; ++j) r[i][j] += a[i][k] * b[k][j];
    return r;
}

// Matrix exponential by scaling and squaring: the scaled matrix has a norm
// of at most 0.5, where a 16-term Taylor series is exact to rounding. Used
// only when the circuit or the diode conduction changes.
Mat exponential(Mat m, bool cable) {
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

    Mat result{};
    Mat term{};
    for (int i = 0; i < kAugmented; ++i) result[i][i] = term[i][i] = 1;
    for (int k = 1; k <= 16; ++k) {
        term = multiply(term, m, cable);
        for (auto& row : term)
            for (double& v : row) v /= k;
        for (int i = 0; i < kAugmented; ++i)
            for (int j = 0; j < kAugmented; ++j) result[i][j] += term[i][j];
    }
    for (int s = 0; s < squarings; ++s) result = multiply(result, result, cable);
    return result;
}

constexpr int64_t kLongAgoPs = INT64_MIN / 4;

// Ripple below which the dead intervals are not told apart (1 uA).
constexpr double kNoRipple = 1e-6;

double conductance(double ohms) { return std::isinf(ohms) ? 0.0 : 1.0 / ohms; }

// The input side's rows of a generator: Cin charged through the source's
// conductance input_g or at its limit input_i. With a cable inductance the
// source's current is a state: Ls dis/dt = Vs - is / input_g - vin while the
// source drives it through the resistances, held (at the limit, or at 0
// with the input open) otherwise.
void input_rows(Mat& m, const PlantParams& p, double input_g, double input_i, double source_v) {
    if (!(p.source_l > 0)) {
        m[0][0] = -(input_g + conductance(p.divider_r)) / p.cin;
        m[0][kConst] = (input_g * source_v + input_i) / p.cin;
        return;
    }
    m[0][0] = -conductance(p.divider_r) / p.cin;
    m[0][kConst] = input_i / p.cin;
    if (input_g > 0) {
        m[0][kIs] = 1 / p.cin;
        m[kIs][0] = -1 / p.source_l;
        m[kIs][kIs] = -1 / (input_g * p.source_l);
        m[kIs][kConst] = source_v / p.source_l;
    }
}

void require_positive(double ohms, const char* what) {
    if (!(ohms > 0)) throw std::invalid_argument(std::string(what) + " must be above 0 ohm");
}

}  // namespace

BuckPlant::BuckPlant(PlantParams params)
    : curve_(params), params_(params), source_v_(params.source_v), load_r_(params.load_r) {
    if (const auto problem = params_.problem()) throw std::invalid_argument(*problem);
    saturating_ = curve_.saturates();
    saturated_propagators_.resize(curve_.segments() - 1);
    ladders_.resize(curve_.segments() * kModes);
    last_circuit_ = circuit_for(last_drive_);
    surroundings_ = surroundings_for(last_drive_);
    // A diode's current is looked at least every 1/16 of the fastest LC
    // resonance, so it cannot run through zero and back unseen; nor, with
    // each segment's inductance, a current past an edge of the curve.
    auto chunk = [&](double l) {
        double lc = l * std::min(params_.cin, params_.cout);
        if (cable()) lc = std::min(lc, params_.source_l * params_.cin);
        const double resonance = 2 * M_PI * std::sqrt(lc);
        return std::max<uint64_t>(1000, static_cast<uint64_t>(resonance / 16 * 1e12));
    };
    chunk_ps_ = chunk(params_.l);
    for (size_t k = 0; k < curve_.segments(); ++k) segment_chunk_ps_.push_back(chunk(curve_.inductance(k)));
    // The input switch's ramp in steps of equal length h, each at its
    // midpoint conductance. Cin's charge goes with the exponent of
    // integral(g dt) / Cin; holding g over a step puts it off by at most
    // g' h^2 / (8 Cin) within the step (exact at its ends), with
    // g' = 1 / (switch_r rise) where the series resistance is mostly the
    // switch's. Held to kRiseExponentError: h = sqrt(8 e Cin switch_r rise).
    if (params_.switch_rise_s > 0) {
        const double h = std::sqrt(8 * kRiseExponentError * params_.cin * params_.switch_r * params_.switch_rise_s);
        ramp_steps_ = static_cast<unsigned>(std::clamp(std::ceil(params_.switch_rise_s / h), 16.0, 4096.0));
    }
    ramp_step_ = ramp_steps_;
}

BuckPlant::Circuit BuckPlant::circuit_for(const StageDrive& drive) const {
    Circuit c;
    // A stopped counter holds its outputs: the averaged stage leaves both
    // FETs off then (the switched one follows the held levels).
    if (drive.switching && drive.periodic) {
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
    if (drive.input_switch_closed && source_connected_) {
        if (input_limited_) c.input_i = params_.source_i_limit;
        else c.input_g = input_conductance();
    }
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
// The period's current, as the switched stage would run it with vin and vo
// held: from i0 where the period starts, through the rising dead time (the
// valley's), the high side, the falling dead time (the peak's) and the low
// side, each at its slope (the resistances' drops at the average current).
// In a dead interval the diode its current's sign picks conducts until the
// current reaches zero, if it gets there; then the node floats and the
// current rests at zero. The period's mean current rises with i0, so i0 is
// found by halving where the mean is the averaged stage's current; each
// dead interval's share of conduction is that waveform's.
BuckPlant::SplitShares BuckPlant::split_shares(const Circuit& c, double vo, double l) const {
    const PlantParams& p = params_;
    const double T = c.period_s;
    const double i_avg = il_;
    const double slope_high = (vin_ - vo - (p.rds_on_high + p.dcr) * i_avg) / l;
    const double slope_low = (-vo - (p.rds_on_low + p.dcr) * i_avg) / l;
    const double slope_forward = (-p.diode_vf - vo - p.dcr * i_avg) / l;
    const double slope_reverse = (vin_ + p.diode_vf - vo - p.dcr * i_avg) / l;
    struct Dead {
        double end, area, conducting;
        bool reverse, spent;
    };
    // One dead interval from i: the current at its end, its integral, the
    // time its diode conducts, and whether the current reached zero in it.
    auto dead = [&](double i, double length) {
        if (i == 0) return Dead{0, 0, 0, false, true};
        Dead d{i, 0, length, i < 0, false};
        const double slope = d.reverse ? slope_reverse : slope_forward;
        const bool towards_zero = d.reverse ? slope > 0 : slope < 0;
        const double spent = towards_zero ? -i / slope : INFINITY;
        if (spent < length) {
            d.conducting = spent;
            d.end = 0;
            d.area = i * spent / 2;
            d.spent = true;
        } else {
            d.end = i + slope * length;
            d.area = (i + d.end) / 2 * length;
        }
        return d;
    };
    const double valley_len = c.dead_valley * T, high_len = c.high * T, peak_len = c.dead_peak * T,
                 low_len = c.low * T;
    // The mean and its slope in i0: the time until the current first rests
    // at zero over the period (nothing after it depends on i0).
    struct Run {
        double mean, slope;
        Dead valley, peak;
    };
    auto run = [&](double i0) {
        Run r;
        r.valley = dead(i0, valley_len);
        double i = r.valley.end;
        double area = r.valley.area + (i + slope_high * high_len / 2) * high_len;
        i += slope_high * high_len;
        r.peak = dead(i, peak_len);
        i = r.peak.end;
        area += r.peak.area + (i + slope_low * low_len / 2) * low_len;
        r.mean = area / T;
        r.slope = r.valley.spent ? r.valley.conducting / T
                  : r.peak.spent  ? (valley_len + high_len + r.peak.conducting) / T
                                  : 1.0;
        return r;
    };
    // Newton's steps from the start that keeps every diode conducting (exact
    // where none lets go: one run), held inside a bracket that halves
    // where a step would leave it. The mean rises with i0 and is convex or
    // concave by pieces, so a few steps do.
    const double reach = std::abs(slope_high) * high_len + std::abs(slope_low) * low_len +
                         (std::abs(slope_forward) + std::abs(slope_reverse)) * (valley_len + peak_len) + 1e-12;
    double below = i_avg - reach, above = i_avg + reach;
    // The start that gives the mean with forward diodes and no current at
    // rest: exact in continuous conduction.
    double area = 0, at = 0, lowest = 0;
    for (const auto [length, slope] : {std::pair{valley_len, slope_forward}, std::pair{high_len, slope_high},
                                       std::pair{peak_len, slope_forward}, std::pair{low_len, slope_low}}) {
        area += (at + slope * length / 2) * length;
        at += slope * length;
        lowest = std::min(lowest, at);
    }
    double i0 = i_avg - area / T;
    // Continuous conduction: the current stays above zero all through.
    if (i0 + lowest > 0) return SplitShares{};
    // At the boundary the last step's start, where it brackets the mean, is
    // closer: the steps follow each other.
    if (split_offset_ && std::abs(*split_offset_) < reach) {
        const double warm = i_avg + *split_offset_;
        if (warm > below && warm < above) i0 = warm;
    }
    Run r = run(i0);
    for (int k = 0; k < 60; ++k) {
        const double f = r.mean - i_avg;
        // Shares to far below their 1/1024 steps.
        if (std::abs(f) <= 1e-7 * reach) break;
        (f < 0 ? below : above) = i0;
        double next = r.slope > 0 ? i0 - f / r.slope : (below + above) / 2;
        if (!(next > below && next < above)) next = (below + above) / 2;
        i0 = next;
        r = run(i0);
    }
    split_offset_ = i0 - i_avg;
    SplitShares shares;
    shares.valley_reverse = r.valley.reverse;
    shares.peak_reverse = r.peak.reverse;
    shares.valley = valley_len > 0 ? r.valley.conducting / valley_len : 1;
    shares.peak = peak_len > 0 ? r.peak.conducting / peak_len : 1;
    return shares;
}

BuckPlant::Mode BuckPlant::conduction_at_present(const Circuit& c) const {
    Mode m;
    m.segment = static_cast<uint8_t>(curve_.segment_of(il_));
    if (c.idle <= 0) return m;
    if (c.dead_peak > 0 || c.dead_valley > 0) {
        const double vo = output_node_volts(c);
        const double l = curve_.inductance(curve_.segment_of(il_));
        const double ripple = std::max(0.0, (vin_ - vo) * c.high * c.period_s / l);
        if (il_ != 0 || ripple > kNoRipple) {
            m.split = true;
            const SplitShares shares = split_shares(c, vo, l);
            m.peak = shares.peak_reverse ? Conduction::Reverse : Conduction::Forward;
            m.valley_reverse = shares.valley_reverse;
            auto steps = [](double f) {
                return static_cast<uint16_t>(std::lround(std::clamp(f, 0.0, 1.0) * Mode::kShareSteps));
            };
            m.peak_share = steps(shares.peak);
            m.valley_share = steps(shares.valley);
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

// State x = (vin, il, vc, is):
//   Cin  dvin/dt = input_g (Vs - vin) - vin / divider_r - i_bridge
//        (with a cable: is - vin / divider_r - i_bridge, and its current
//   Ls   dis/dt  = Vs - is / input_g - vin)
//   L    dil/dt  = v_switch_node - dcr il - vo
//   Cout dvc/dt  = il - G vo
// averaged over a period, with the switch node at vin (minus the drop) for
// the high fraction, at 0 (minus the drop) for the low fraction, and at a
// body diode's voltage for the rest.
BuckPlant::Ladder BuckPlant::ladder_for(const Circuit& c, Mode mode) const {
    const PlantParams& p = params_;
    const double k = 1 + p.esr * c.load_g;
    const double l = curve_.inductance(mode.segment);
    // Fractions of the period spent on each diode (the whole idle time
    // follows `peak` unless the dead intervals are told apart).
    double reverse = 0, forward = 0, floating = 0;
    if (mode.split) {
        const double peak = c.dead_peak * mode.peak_share / Mode::kShareSteps;
        const double valley = c.dead_valley * mode.valley_share / Mode::kShareSteps;
        (mode.peak == Conduction::Reverse ? reverse : forward) += peak;
        (mode.valley_reverse ? reverse : forward) += valley;
        floating = (c.dead_peak - peak) + (c.dead_valley - valley);
    } else if (mode.peak == Conduction::Reverse) {
        reverse = c.idle;
    } else if (mode.peak == Conduction::Forward) {
        forward = c.idle;
    }
    const bool blocked = mode.peak == Conduction::Blocked;
    const double bridge = c.high + reverse;

    Mat m{};  // (A b; 0 0), so that exp(m h) holds both phi and gamma
    input_rows(m, p, c.input_g, c.input_i, c.source_v);
    m[2][1] = 1 / (k * p.cout);
    m[2][2] = -(c.load_g / k) / p.cout;
    if (!blocked) {
        m[0][1] = -bridge / p.cin;
        m[1][0] = bridge / l;
        // While the switch node floats at the output the inductor sees no voltage.
        m[1][1] = -(c.high * p.rds_on_high + c.low * p.rds_on_low + p.dcr + (1 - floating) * p.esr / k) / l;
        m[1][2] = -(1 - floating) / (k * l);
        m[1][kConst] = (reverse - forward) * p.diode_vf / l;
    }
    const double smallest = p.step_s / static_cast<double>(kSubsteps);
    for (auto& row : m)
        for (double& v : row) v *= smallest;

    Ladder ladder;
    Mat e = exponential(m, cable());
    for (int j = kSubstepBits;; --j) {
        Discrete& d = ladder.over[j];
        for (int r = 0; r < static_cast<int>(kStates); ++r) {
            for (int col = 0; col < static_cast<int>(kStates); ++col) d.phi[r][col] = e[r][col];
            d.gamma[r] = e[r][kConst];
        }
        if (j == 0) break;
        e = multiply(e, e, cable());
    }
    ladder.valid = true;
    return ladder;
}

void BuckPlant::apply(const Discrete& d) {
    const State x = state_vector();
    State y = x;
    const size_t states = cable() ? kStates : 3;  // without a cable is stays 0
    for (size_t i = 0; i < states; ++i) {
        y[i] = d.phi[i][0] * x[0] + d.phi[i][1] * x[1] + d.phi[i][2] * x[2] + d.gamma[i];
        if (states == kStates) y[i] += d.phi[i][3] * x[3];
    }
    set_state_vector(y);
}

BuckPlant::Ladder& BuckPlant::ladder_of(const Circuit& c, const Mode& mode) {
    if (mode.split && (mode.peak_share != Mode::kShareSteps || mode.valley_share != Mode::kShareSteps)) {
        // The latest hit first: steps at the boundary mostly repeat the mode.
        if (split_hit_ < split_ladders_.size() && split_ladders_[split_hit_].first == mode)
            return split_ladders_[split_hit_].second;
        for (size_t k = split_ladders_.size(); k-- > 0;) {
            if (split_ladders_[k].first == mode) {
                split_hit_ = k;
                return split_ladders_[k].second;
            }
        }
        if (split_ladders_.size() >= kSplitLadders) split_ladders_.erase(split_ladders_.begin());
        split_ladders_.emplace_back(mode, ladder_for(c, mode));
        split_hit_ = split_ladders_.size() - 1;
        return split_ladders_.back().second;
    }
    Ladder& found = ladders_[mode.segment * kModes + mode.index()];
    if (!found.valid) found = ladder_for(c, mode);
    return found;
}

void BuckPlant::run_ladder(const Ladder& ladder, uint64_t substeps) {
    if (substeps == kSubsteps) {
        apply(ladder.over[0]);
    } else {
        for (int bit = 0; bit < kSubstepBits; ++bit)
            if (substeps & (uint64_t{1} << bit)) apply(ladder.over[kSubstepBits - bit]);
    }
}

// One step of 1 .. kSubsteps sub-steps with the conduction found at its
// start. Where the current leaves its segment of the inductor's curve
// within the step, the step ends a sub-step past the edge (found by
// halving) and the rest goes on with the next segment's inductance.
void BuckPlant::step(const Circuit& c, uint64_t substeps) {
    const Mode mode = conduction_at_present(c);
    // Where a diode lets go inside a dead interval, its share follows the
    // current steeply: held over a whole step it makes the current chatter
    // from step to step, so the mode is looked at every eighth of a step.
    if (mode.split && (mode.peak_share % Mode::kShareSteps != 0 || mode.valley_share % Mode::kShareSteps != 0) &&
        substeps > kBoundarySubsteps) {
        for (; substeps > kBoundarySubsteps; substeps -= kBoundarySubsteps) step(c, kBoundarySubsteps);
        step(c, substeps);
        return;
    }
    const Ladder& ladder = ladder_of(c, mode);
    const State x = state_vector();
    run_ladder(ladder, substeps);
    uint64_t done = substeps;
    if (saturating_ && !curve_.holds(mode.segment, il_)) {
        set_state_vector(x);
        done = 0;
        for (int bit = kSubstepBits; bit >= 0; --bit) {
            const uint64_t len = uint64_t{1} << bit;
            if (done + len >= substeps) continue;
            const State before = state_vector();
            apply(ladder.over[kSubstepBits - bit]);
            if (curve_.holds(mode.segment, il_)) {
                done += len;
                continue;
            }
            set_state_vector(before);
        }
        apply(ladder.over[kSubstepBits]);
        done += 1;
    }
    // A diode cannot carry current backwards: a current that ran through
    // zero during the step stops there; the next step picks the new path.
    // With both FETs switching they carry it either way.
    if (c.idle > 0 && !mode.split &&
        ((mode.peak == Conduction::Forward && il_ < 0) || (mode.peak == Conduction::Reverse && il_ > 0)))
        il_ = 0;
    if (done < substeps) step(c, substeps - done);
}

void BuckPlant::advance_to(double t_seconds, const StageDrive& drive) {
    advance_to_ps(static_cast<uint64_t>(std::llround(std::max(0.0, t_seconds) * 1e12)), drive);
}

// The same drive for the switched stage: the counter's zero may be any
// instant on the same grid (the board names the latest period's start), and
// without switching it does not matter.
static bool same_drive(const StageDrive& a, const StageDrive& b) {
    if (a.switching != b.switching || a.duty != b.duty || a.high_enabled != b.high_enabled ||
        a.low_enabled != b.low_enabled || a.dead_rising_fraction != b.dead_rising_fraction ||
        a.dead_falling_fraction != b.dead_falling_fraction || a.period_s != b.period_s ||
        a.input_switch_closed != b.input_switch_closed || a.load1_on != b.load1_on || a.load2_on != b.load2_on ||
        a.periodic != b.periodic || a.pattern != b.pattern || a.pattern_version != b.pattern_version)
        return false;
    if (!a.switching || a.period_start_ps == b.period_start_ps) return true;
    const double apart = static_cast<double>(b.period_start_ps) - static_cast<double>(a.period_start_ps);
    return std::abs(std::remainder(apart, a.period_s * 1e12)) < 2;
}

void BuckPlant::advance_to_ps(uint64_t t_ps, const StageDrive& drive) {
    if (pending_) {
        if (same_drive(drive, pending_drive_)) {
            pending_ps_ = std::max(pending_ps_, t_ps);
            return;
        }
        catch_up();
    }
    // Runs along one drive cost the same in one piece as sliced (whole
    // periods are mapped or jumped), so the slices wait until they matter.
    if (params_.ripple != 0 && (!drive.switching || drive.period_s > 0)) {
        pending_ = true;
        pending_ps_ = t_ps;
        pending_drive_ = drive;
        return;
    }
    advance_now(t_ps, drive);
}

void BuckPlant::catch_up() {
    if (!pending_) return;
    pending_ = false;
    advance_now(pending_ps_, pending_drive_);
}

double BuckPlant::input_conductance() const {
    if (ramp_step_ >= ramp_steps_) return 1.0 / (params_.source_r + params_.switch_r);
    const double switch_g = (ramp_step_ + 0.5) / ramp_steps_ / params_.switch_r;
    return 1.0 / (params_.source_r + 1.0 / switch_g);
}

// Splits the call where the surroundings change: at the input switch's
// ramp steps, and at the source's knee, where the stage stops by itself
// (watch_fired_) and the source's mode is decided again.
void BuckPlant::advance_now(uint64_t t_ps, const StageDrive& drive) {
    if (drive.input_switch_closed && !switch_closed_) switch_closed_at_ps_ = t_ps_;
    switch_closed_ = drive.input_switch_closed;
    for (;;) {
        uint64_t end = t_ps;
        ramp_step_ = ramp_steps_;
        const double rise_ps = params_.switch_rise_s * 1e12;
        const double since = static_cast<double>(t_ps_ - switch_closed_at_ps_);
        if (switch_closed_ && rise_ps > 0 && since < rise_ps) {
            auto starts = [&](unsigned k) {
                return switch_closed_at_ps_ + static_cast<uint64_t>(std::llround(rise_ps * k / ramp_steps_));
            };
            auto k = static_cast<unsigned>(std::min<double>(ramp_steps_ - 1, std::floor(since / rise_ps * ramp_steps_)));
            while (k > 0 && starts(k) > t_ps_) --k;
            while (k + 1 < ramp_steps_ && starts(k + 1) <= t_ps_) ++k;
            ramp_step_ = k;
            end = std::min(end, std::max(starts(k + 1), t_ps_ + 1));
        }
        const double limit = params_.source_i_limit;
        const bool fed = switch_closed_ && source_connected_;
        // The open switch (or a source taken away) stops the cable's current at
        // once: its energy goes into the switch, which is not modelled.
        if (cable() && !fed) is_ = 0;
        watch_ = KneeWatch{};
        watch_fired_ = false;
        if (!fed || !std::isfinite(limit)) {
            input_limited_ = false;
        } else {
            // The mode the source is in, and the functional that stays above 0
            // while it keeps it. With a cable its current reaches the limit and
            // is held there while vin stays below the knee (the source at its
            // full voltage would drive less than the limit through the
            // resistances); without one the current follows vin, limited
            // below the knee.
            const double g = input_conductance();
            const double knee = source_v_ - limit / g;
            if (cable()) {
                input_limited_ = input_limited_ ? vin_ < knee : is_ >= limit;
                if (input_limited_) is_ = limit;
                watch_.weights = input_limited_ ? State{-1, 0, 0, 0} : State{0, 0, 0, -1};
                watch_.offset = input_limited_ ? knee : limit;
            } else {
                input_limited_ = g * (source_v_ - vin_) - limit > 0;
                const double sign = input_limited_ ? 1.0 : -1.0;  // excess over the limit, or room below it
                watch_.weights = State{-sign * g, 0, 0, 0};
                watch_.offset = sign * (g * source_v_ - limit);
            }
            // Both stages stop at the knee themselves; right on it (the
            // functional at 0 where the mode was just decided) a stage goes on
            // for kLimitPrecisionPs unwatched.
            watch_.on = watch_.value(state_vector()) > 0;
            if (!watch_.on) end = std::min(end, t_ps_ + kLimitPrecisionPs);
        }
        advance_segment(end, drive);
        if (t_ps_ >= t_ps) return;
    }
}

void BuckPlant::advance_segment(uint64_t t_ps, const StageDrive& drive) {
    // The switched stage needs the period; without one (a drive made up by
    // hand) the plant averages.
    const bool use_switched = params_.ripple != 0 && (!drive.switching || drive.period_s > 0);
    if (use_switched != switched_) {
        switched_ = use_switched;
        // The averaged stage goes on from the switched one's time.
        if (!switched_) substeps_done_ = static_cast<uint64_t>(std::llround(t_ / params_.step_s * kSubsteps));
        set_pwm(Pwm{});
        pwm_key_ = PwmKey{};
        last_paths_.clear();
        paths_known_ = false;
        period_cache_.clear();
        known_maps_looked_ = false;
    }
    last_drive_ = drive;
    const Circuit c = circuit_for(drive);
    circuit_stale_ = false;
    if (!(c == last_circuit_)) {
        last_circuit_ = c;
        for (Ladder& l : ladders_) l.valid = false;
        split_ladders_.clear();
    }
    if (switched_) {
        advance_switched(t_ps, drive, c);
        if (t_ps > t_ps_ && !watch_fired_) t_ps_ = t_ps;
        t_ = static_cast<double>(t_ps_) * 1e-12;
        return;
    }
    if (t_ps <= t_ps_) return;
    t_ps_ = t_ps;
    const double t_seconds = static_cast<double>(t_ps) * 1e-12;
    t_ = t_seconds;

    // Integrated time stays within half a sub-step of the requested time,
    // however the calls slice it.
    const auto target = static_cast<uint64_t>(std::llround(t_seconds / params_.step_s * kSubsteps));
    if (target <= substeps_done_) return;
    uint64_t done = substeps_done_;
    while (done < target) {
        const uint64_t n = std::min<uint64_t>(target - done, kSubsteps);
        const State before = state_vector();
        step(c, n);
        if (!watch_.on || watch_.value(state_vector()) > 0) {
            done += n;
            continue;
        }
        // The source's knee inside this step: the first sub-step at which
        // it is reached, where the call ends (the conduction is the step's
        // own, chosen at its start, in every try).
        uint64_t keeps = 0;
        for (uint64_t len = uint64_t{1} << (63 - __builtin_clzll(n)); len >= 1; len /= 2) {
            if (keeps + len >= n) continue;
            set_state_vector(before);
            step(c, keeps + len);
            if (watch_.value(state_vector()) > 0) keeps += len;
        }
        set_state_vector(before);
        step(c, keeps + 1);
        done += keeps + 1;
        watch_fired_ = true;
        t_ps_ = static_cast<uint64_t>(std::llround(static_cast<double>(done) * params_.step_s / kSubsteps * 1e12));
        t_ = static_cast<double>(t_ps_) * 1e-12;
        break;
    }
    substeps_done_ = done;
}

// ---- the switched stage ---------------------------------------------------------

BuckPlant::Surroundings BuckPlant::surroundings_for(const StageDrive& drive) const {
    const Circuit c = circuit_for(drive);
    return Surroundings{c.input_g, c.load_g, c.source_v, c.input_i};
}

BuckPlant::Pwm BuckPlant::pwm_for(const StageDrive& drive) const {
    Pwm w;
    if (!drive.switching || !(drive.period_s > 0)) return w;
    w.switching = true;
    w.periodic = drive.periodic;
    w.high_enabled = drive.high_enabled;
    w.low_enabled = drive.low_enabled;
    w.period_ps = drive.period_s * 1e12;
    w.start_ps = static_cast<double>(drive.period_start_ps);
    w.pattern = drive.pattern;
    w.pattern_version = drive.pattern_version;
    if (!drive.pattern) {
        w.cmp_ps = std::clamp(drive.duty, 0.0, 1.0) * w.period_ps;
        w.rising = drive.dead_rising_fraction;
        w.falling = drive.dead_falling_fraction;
    }
    return w;
}

// State x = (vin, il, vc, is) along one conduction path:
//   High       switch node at vin through the high side (vin - Rh il)
//   Low        switch node at ground through the low side (-Rl il)
//   DiodeLow   neither FET on, il > 0 through the low-side diode (-Vf)
//   DiodeHigh  neither FET on, il < 0 through the high-side diode into Cin (vin + Vf)
//   Blocked    neither FET on, no current: the inductor holds 0
BuckPlant::Propagator& BuckPlant::make_propagator(Propagator& prop, Path path, size_t segment) {
    const PlantParams& p = params_;
    const double l = curve_.inductance(segment);
    const Surroundings& s = surroundings_;
    const double k = 1 + p.esr * s.load_g;
    Mat m{};
    input_rows(m, p, s.input_g, s.input_i, s.source_v);
    m[2][1] = 1 / (k * p.cout);
    m[2][2] = -(s.load_g / k) / p.cout;
    if (path != Path::Blocked) {
        const double bridge = (path == Path::High || path == Path::DiodeHigh) ? 1.0 : 0.0;
        const double r_fet = path == Path::High ? p.rds_on_high : path == Path::Low ? p.rds_on_low : 0.0;
        m[0][1] = -bridge / p.cin;
        m[1][0] = bridge / l;
        m[1][1] = -(r_fet + p.dcr + p.esr / k) / l;
        m[1][2] = -1 / (k * l);
        m[1][kConst] = path == Path::DiodeLow ? -p.diode_vf / l : path == Path::DiodeHigh ? p.diode_vf / l : 0.0;
    }
    for (auto& row : m)
        for (double& v : row) v *= 1e-12;  // over one picosecond

    // exp(m) - I: by its series where m is small (every stage here),
    // otherwise through the full exponential.
    double norm = 0;
    for (const auto& row : m) {
        double sum = 0;
        for (double v : row) sum += std::abs(v);
        norm = std::max(norm, sum);
    }
    Mat dev{};
    if (norm < 1e-3) {
        Mat term = m;
        for (int n = 1; n <= 5; ++n) {
            for (int i = 0; i < kAugmented; ++i)
                for (int j = 0; j < kAugmented; ++j) dev[i][j] += term[i][j];
            term = multiply(term, m, cable());
            for (auto& row : term)
                for (double& v : row) v /= (n + 1);
        }
    } else {
        dev = exponential(m, cable());
        for (int i = 0; i < kAugmented; ++i) dev[i][i] -= 1;
    }
    for (int j = 0; j < kPsBits; ++j) {
        Affine& a = prop.over[static_cast<size_t>(j)];
        for (int r = 0; r < static_cast<int>(kStates); ++r) {
            for (int col = 0; col < static_cast<int>(kStates); ++col) a.d[r][col] = dev[r][col];
            a.g[r] = dev[r][kConst];
        }
        a.source_current = cable();
        // (I + D)^2 = I + 2 D + D^2
        const Mat sq = multiply(dev, dev, cable());
        for (int r = 0; r < kAugmented; ++r)
            for (int col = 0; col < kAugmented; ++col) dev[r][col] = 2 * dev[r][col] + sq[r][col];
    }
    prop.hex_made = {};
    prop.valid = true;
    return prop;
}

const Affine& BuckPlant::piece_map(Path path, uint64_t ps) {
    for (const PieceMap& m : piece_maps_)
        if (m.path == path && m.ps == ps) return m.map;
    for (const PieceMap& m : piece_archive_) {
        if (m.path == path && m.ps == ps) {
            piece_maps_.push_back(m);
            return piece_maps_.back().map;
        }
    }
    propagator(path);
    Propagator& prop = propagators_[static_cast<size_t>(path)];
    Affine acc;
    uint64_t n = ps;
    for (size_t k = 0; n != 0 && k < kHexDigits; ++k, n >>= 4)
        if (n & 15) acc = Affine::compose(acc, hex_map(prop, k, n & 15));
    piece_maps_.push_back(PieceMap{path, ps, acc});
    return piece_maps_.back().map;
}

// x along one path for ps picoseconds: a whole piece by its map, any other
// stretch by the binary ladder.
void BuckPlant::along(Path path, uint64_t ps, State& x) {
    for (const PieceMap& m : piece_maps_) {
        if (m.path == path && m.ps == ps) {
            m.map.apply(x);
            return;
        }
    }
    propagator(path);
    Propagator& prop = propagators_[static_cast<size_t>(path)];
    for (size_t k = 0; ps != 0 && k < kHexDigits; ++k, ps >>= 4)
        if (ps & 15) hex_map(prop, k, ps & 15).apply(x);
}

const Affine& BuckPlant::make_hex_map(Propagator& prop, size_t k, unsigned digit) {
    Affine& map = prop.hex[k][digit - 1];
    bool first = true;
    for (unsigned b = 0; b < 4; ++b) {
        const size_t j = 4 * k + b;
        if (!(digit >> b & 1) || j >= kPsBits) continue;
        map = first ? prop.over[j] : Affine::compose(map, prop.over[j]);
        first = false;
    }
    prop.hex_made[k] = static_cast<uint16_t>(prop.hex_made[k] | 1u << digit);
    return map;
}

void BuckPlant::along_in(Path path, size_t segment, uint64_t ps, State& x) {
    if (segment == 0) {
        along(path, ps, x);
        return;
    }
    Propagator& prop = propagator_in(path, segment);
    for (size_t k = 0; ps != 0 && k < kHexDigits; ++k, ps >>= 4)
        if (ps & 15) hex_map(prop, k, ps & 15).apply(x);
}

namespace {

// Within a chunk of step picoseconds at whose end keeps() fails, and along
// which what it looks at moves monotonically: the first picosecond at which
// it fails, found by halving from y, the chunk's start. y is left there.
template <typename Keeps>
uint64_t first_failing_ps(const auto& prop, uint64_t step, auto& y, Keeps keeps) {
    uint64_t tau = 0;
    for (int j = 63 - __builtin_clzll(step); j >= 0; --j) {
        const uint64_t len = uint64_t{1} << j;
        if (tau + len >= step) continue;
        auto w = y;
        prop.over[static_cast<size_t>(j)].apply(w);
        if (keeps(w)) {
            y = w;
            tau += len;
        }
    }
    prop.over[0].apply(y);
    return tau + 1;
}

}  // namespace

// In chunks short against the fastest resonance, within which the current
// is taken as monotonic (as for the diodes); where a chunk ends outside the
// segment it began in, the instant the current reached the edge is found to
// the picosecond and the next segment goes on from one picosecond past it.
// The source's knee, where it is watched, ends the stretch in the same way.
uint64_t BuckPlant::along_curve(Path path, uint64_t ps, State& x, double sign) {
    uint64_t done = 0;
    while (done < ps) {
        const size_t segment = curve_.segment_of(x[1]);
        auto keeps = [&](const State& y) {
            return curve_.holds(segment, y[1]) && (sign == 0 || sign * y[1] > 0) &&
                   (!watch_.on || watch_.value(y) > 0);
        };
        const uint64_t step = std::min(ps - done, segment_chunk_ps_[segment]);
        State y = x;
        along_in(path, segment, step, y);
        if (keeps(y)) {
            x = y;
            done += step;
            continue;
        }
        y = x;
        done += first_failing_ps(propagator_in(path, segment), step, y, keeps);
        x = y;
        if (sign != 0 && !(sign * x[1] > 0)) {
            x[1] = 0;
            return done;
        }
        // At the source's knee the surroundings change: the stretch ends.
        if (watch_.on && !(watch_.value(x) > 0)) {
            watch_fired_ = true;
            return done;
        }
    }
    return done;
}

uint64_t BuckPlant::advance_path(Path path, uint64_t ps) {
    State x = state_vector();
    const uint64_t done = saturating_ ? along_curve(path, ps, x, 0) : watched_along(path, ps, x);
    if (path == Path::High) high_side_ps_ += done;
    set_state_vector(x);
    return done;
}

// Along one path for up to ps picoseconds. With the source's knee watched,
// the watch's functional is looked at every chunk (it moves monotonically
// within one, as a diode's current does), and where it reaches 0 the stretch
// ends at the first picosecond it does.
uint64_t BuckPlant::watched_along(Path path, uint64_t ps, State& x) {
    if (!watch_.on) {
        along(path, ps, x);
        return ps;
    }
    uint64_t done = 0;
    while (done < ps) {
        const uint64_t step = std::min(ps - done, chunk_ps_);
        State y = x;
        along(path, step, y);
        if (watch_.value(y) > 0) {
            x = y;
            done += step;
            continue;
        }
        y = x;
        const uint64_t last = first_failing_ps(propagator(path), step, y,
                                               [&](const State& w) { return watch_.value(w) > 0; });
        x = y;
        watch_fired_ = true;
        return done + last;
    }
    return done;
}

double BuckPlant::node_volts(const State& x) const {
    return (x[2] + params_.esr * x[1]) / (1 + params_.esr * surroundings_.load_g);
}

// With neither FET on, the current's sign picks the diode; without current
// the switch node floats between the two diodes' thresholds unless the
// output lies outside them.
BuckPlant::Path BuckPlant::dead_path(const State& x) const {
    if (x[1] > 0) return Path::DiodeLow;
    if (x[1] < 0) return Path::DiodeHigh;
    const double vo = node_volts(x);
    if (vo > x[0] + params_.diode_vf) return Path::DiodeHigh;
    if (vo < -params_.diode_vf) return Path::DiodeLow;
    return Path::Blocked;
}

// A stretch with neither FET on. A diode stops conducting where its current
// reaches zero: that instant is found to the picosecond (the current is
// monotonic within a chunk, which is short against the filter's resonance).
uint64_t BuckPlant::run_dead(uint64_t ps) {
    bool first = true;
    uint64_t done = 0;
    while (ps > 0) {
        State x = state_vector();
        const Path path = dead_path(x);
        // Noted only for a period stepped from its start, where they are
        // read at its end (elsewhere, with the counter stopped or no period
        // to map, the list would grow at every call).
        if (stepping_from_start_) {
            if (first) seen_paths_.push_back(path);
            else if (path != seen_paths_.back()) period_clean_ = false;
        }
        first = false;
        if (path == Path::Blocked) {
            // Without current both capacitors only decay, each on its own:
            // one look at the end tells whether a diode starts to conduct.
            const uint64_t whole = advance_path(Path::Blocked, ps);
            const State y = state_vector();
            if (watch_fired_ || dead_path(y) == Path::Blocked || ps <= chunk_ps_) return done + whole;
            set_state_vector(x);
            done += advance_path(Path::Blocked, chunk_ps_);
            if (watch_fired_) return done;
            ps -= chunk_ps_;
            continue;
        }
        const double sign = path == Path::DiodeLow ? 1.0 : -1.0;
        if (saturating_) {
            const uint64_t gone = along_curve(path, ps, x, sign);
            done += gone;
            ps -= gone;
            set_state_vector(x);
            if (watch_fired_) return done;
            if (il_ == 0) period_clean_ = false;
            continue;
        }
        const uint64_t step = std::min(ps, chunk_ps_);
        State y = x;
        along(path, step, y);
        uint64_t length = step;
        if (!(sign * y[1] > 0)) {
            // The largest tau < step with the current still flowing this way.
            const Propagator& prop = propagator(path);
            uint64_t tau = 0;
            y = x;
            for (int j = 63 - __builtin_clzll(step); j >= 0; --j) {
                const uint64_t len = uint64_t{1} << j;
                if (tau + len >= step) continue;
                // The current decides; the whole state moves only where the step is taken.
                const Affine& over = prop.over[static_cast<size_t>(j)];
                if (sign * over.il_after(y) > 0) {
                    over.apply(y);
                    tau += len;
                }
            }
            prop.over[0].apply(y);
            length = tau + 1;
        }
        if (watch_.on && !(watch_.value(y) > 0)) {
            // The source's knee comes first: the stretch ends there.
            State z = x;
            done += watched_along(path, length, z);
            set_state_vector(z);
            if (watch_fired_) return done;
            y = z;
        } else {
            done += length;
        }
        if (length < step) {
            y[1] = 0;
            period_clean_ = false;
        }
        set_state_vector(y);
        ps -= length;
    }
    return done;
}

uint64_t BuckPlant::next_period_start_searched(uint64_t t) const {
    const NextMemo& memo = next_start_memo_;
    const double period = pwm_.period_ps;
    auto at = [&](double k) { return static_cast<uint64_t>(std::llround(pwm_.start_ps + k * period)); };
    // Time goes forward a period at a time: the start after the memo's is
    // one rounding away (the search below finds the same index).
    if (memo.from <= memo.to && t >= memo.to) {
        const uint64_t after = at(memo.k + 1);
        if (t < after) {
            next_start_memo_ = NextMemo{memo.to, after, memo.k + 1};
            return after;
        }
    }
    double k = std::floor((static_cast<double>(t) - pwm_.start_ps) / period) + 1;
    while (k > 0 && at(k - 1) > t) k -= 1;
    while (at(k) <= t) k += 1;
    if (k >= 1 && pwm_.start_ps + (k - 1) * period >= 0) next_start_memo_ = NextMemo{at(k - 1), at(k), k};
    return at(k);
}

uint64_t BuckPlant::period_start_at_or_before_searched(uint64_t t) const {
    // The start before the next one, as next_period_start finds it: every
    // settled piece asks this twice, and the search rounds in libm.
    next_period_start(t);
    if (t >= next_start_memo_.from && t < next_start_memo_.to) return next_start_memo_.from;
    const double period = pwm_.period_ps;
    auto at = [&](double k) { return static_cast<uint64_t>(std::llround(std::max(0.0, pwm_.start_ps + k * period))); };
    double k = std::floor((static_cast<double>(t) - pwm_.start_ps) / period);
    while (at(k) > t) k -= 1;
    while (at(k + 1) <= t) k += 1;
    return at(k);
}

// The drive's pattern, as far as the pins hand it to the half-bridge.
// Both FETs on at once (shoot-through) is not modelled: the high side wins.
// The drive's pattern, as far as the pins hand it to the half-bridge: the
// FETs on from t and until when, asked once per interval. Both FETs on at
// once (shoot-through) is not modelled: the high side wins.
const BuckPlant::PatternInterval& BuckPlant::pattern_interval(uint64_t t) const {
    if (t >= interval_.from && t < interval_.to) return interval_;
    const unsigned mask = (pwm_.high_enabled ? SwitchPattern::kHigh : 0u) | (pwm_.low_enabled ? SwitchPattern::kLow : 0u);
    auto fets = [&](uint64_t at) {
        const unsigned on = pattern_->fets_at(at) & mask;
        return on & SwitchPattern::kHigh ? 1 : on & SwitchPattern::kLow ? 2 : 0;
    };
    const int now = fets(t);
    uint64_t next = pattern_->next_change(t);
    // A change of a FET the pins do not reach is no change here.
    for (int guard = 0; next != UINT64_MAX && fets(next) == now && guard < 8; ++guard)
        next = pattern_->next_change(next);
    interval_ = PatternInterval{t, next, now};
    return interval_;
}

// Once the programme has settled, its own period (read off the pattern
// once) answers, period after period.
bool BuckPlant::settled(uint64_t t) const { return !standard_.empty() && t >= steady_from_; }

BuckPlant::SettledPiece BuckPlant::settled_piece(uint64_t t) const {
    const uint64_t start = period_start_at_or_before(t);
    uint64_t end = start;
    for (size_t i = 0; i < standard_.size(); ++i) {
        end += standard_[i].ps;
        if (t < end || i + 1 == standard_.size()) return SettledPiece{i, end};
    }
    return SettledPiece{0, end};
}

BuckPlant::Stretch BuckPlant::stretch_at(uint64_t t) const {
    if (!pwm_.switching) return Stretch{0, UINT64_MAX};
    if (settled(t)) {
        // Neither FET ever turns on: the stage is as with the counter
        // stopped, one dead stretch however many periods go by.
        if (standard_dead_ == standard_.size()) return Stretch{0, UINT64_MAX};
        const SettledPiece piece = settled_piece(t);
        const uint64_t period_end = next_period_start(t);
        const uint64_t until = piece.index + 1 == standard_.size() || piece.end > period_end ? period_end : piece.end;
        return Stretch{standard_[piece.index].fet, until};
    }
    const PatternInterval& interval = pattern_interval(t);
    Stretch stretch{interval.fets, interval.to};
    // Whole periods are mapped from their starts, so the steps stop there.
    if (standard_periods()) stretch.until = std::min(stretch.until, next_period_start(t));
    return stretch;
}

// True when the state is a fixed point of every path it can take next: all
// of them map it onto itself (exactly: an empty stage with the input open).
bool BuckPlant::frozen() {
    const State x = state_vector();
    for (const Path path : {Path::High, Path::Low, dead_path(x)}) {
        State y = x;
        propagator(path).over[0].apply(y);
        if (y != x) return false;
    }
    return true;
}

bool BuckPlant::standard_periods() const { return pwm_.switching && pwm_.periodic && pwm_.period_ps > 0; }

// One period from a period event in steady switching: dead time, high side,
// dead time, low side (pieces of zero length left out).
void BuckPlant::build_standard_period() {
    standard_.clear();
    last_paths_.clear();
    paths_known_ = false;
    known_maps_looked_ = false;
    if (!standard_periods()) return;
    // One period of the pattern itself, from a period start where it has
    // settled into the programme.
    const auto period = static_cast<uint64_t>(std::llround(pwm_.period_ps));
    std::vector<Piece> pieces;
    for (uint64_t t = steady_from_; t < steady_from_ + period;) {
        const PatternInterval& in = pattern_interval(t);
        const uint64_t next = std::min(in.to, steady_from_ + period);
        pieces.push_back(Piece{next - t, in.fets});
        t = next;
    }
    standard_ = std::move(pieces);
    standard_dead_ = 0;
    for (const Piece& piece : standard_) standard_dead_ += piece.fet == 0 ? 1 : 0;
    // Keep the maps of pieces that are still there (the dead times) at
    // hand; the others go to the archive, oldest out first.
    std::erase_if(piece_maps_, [this](const PieceMap& m) {
        const bool kept = std::any_of(standard_.begin(), standard_.end(), [&](const Piece& p) {
            return p.ps == m.ps && (p.fet == 0) == (m.path != Path::High && m.path != Path::Low);
        });
        if (!kept && std::none_of(piece_archive_.begin(), piece_archive_.end(),
                                  [&](const PieceMap& a) { return a.path == m.path && a.ps == m.ps; })) {
            if (piece_archive_.size() >= kPieceArchive) piece_archive_.erase(piece_archive_.begin());
            piece_archive_.push_back(m);
        }
        return !kept;
    });
}

BuckPlant::PeriodMaps* BuckPlant::period_maps(const std::vector<Path>& paths) {
    for (PeriodMaps& m : period_cache_)
        if (m.paths == paths && m.pieces == standard_) return &m;
    PeriodMaps maps;
    maps.pieces = standard_;
    maps.paths = paths;
    for (const Piece& piece : standard_) maps.high_ps += piece.fet == 1 ? piece.ps : 0;
    size_t dead = 0;
    Affine acc;
    const bool watched = std::isfinite(params_.source_i_limit);
    for (const Piece& piece : standard_) {
        Path path = Path::High;
        if (piece.fet == 2) path = Path::Low;
        if (piece.fet == 0) {
            if (dead >= paths.size()) return nullptr;
            path = paths[dead++];
            maps.to_start.push_back(acc);
        }
        if (watched) {
            const uint64_t parts = (piece.ps + chunk_ps_ - 1) / chunk_ps_;
            Affine at = acc;
            for (uint64_t k = 1; k < parts; ++k) {
                at = Affine::compose(at, piece_map(path, piece.ps / parts));
                maps.to_watch.push_back(at);
            }
        }
        acc = Affine::compose(acc, piece_map(path, piece.ps));
        if (piece.fet == 0) maps.to_end.push_back(acc);
        maps.to_piece_end.push_back(acc);
        maps.longest_piece_ps = std::max(maps.longest_piece_ps, piece.ps);
        if (watched) maps.to_watch.push_back(acc);
    }
    if (dead != paths.size()) return nullptr;
    maps.whole = acc;
    if (period_cache_.size() >= kPeriodCache) period_cache_.erase(period_cache_.begin());
    period_cache_.push_back(std::move(maps));
    known_maps_looked_ = false;  // the cache's entries moved
    return &period_cache_.back();
}

// One whole period along known paths, if the currents keep to them: each
// diode's current has the right sign where its dead interval starts and
// has not run through zero where it ends.
// With a saturating inductor the current also stays below the curve's knee
// at the period's start and every piece's end (between them it runs
// monotonically: the pieces are short against the resonance).
bool BuckPlant::try_period(const PeriodMaps& maps) {
    const State x = state_vector();
    if (saturating_) {
        if (!below_knee(x[1]) || maps.longest_piece_ps > chunk_ps_) return false;
        for (const Affine& to : maps.to_piece_end)
            if (!below_knee(to.il_after(x))) return false;
    }
    for (size_t k = 0; k < maps.paths.size(); ++k) {
        const Path path = maps.paths[k];
        if (path == Path::Blocked) {
            State at = x;
            maps.to_start[k].apply(at);
            if (dead_path(at) != Path::Blocked) return false;
            continue;
        }
        const double sign = path == Path::DiodeLow ? 1.0 : -1.0;
        if (!(sign * maps.to_start[k].il_after(x) > 0) || !(sign * maps.to_end[k].il_after(x) > 0)) return false;
    }
    // The source keeps its mode at every chunk's end (where it would not,
    // the period is stepped and the knee found within it).
    if (watch_.on) {
        for (const Affine& to : maps.to_watch) {
            State at = x;
            to.apply(at);
            if (!(watch_.value(at) > 0)) return false;
        }
    }
    State y = x;
    maps.whole.apply(y);
    high_side_ps_ += maps.high_ps;
    set_state_vector(y);
    return true;
}

void BuckPlant::set_pwm(const Pwm& w) {
    pwm_ = w;
    interval_ = PatternInterval{};
    next_start_memo_ = NextMemo{};
}

// The proof is made once per period map, on first use.
uint64_t BuckPlant::jump_length(PeriodMaps& maps, uint64_t available) {
    // Off, a watch's other fields play no part in the proof.
    const bool same_watch = !watch_.on && !maps.proof_watch.on ? true : maps.proof_watch == watch_;
    if (!maps.proved || !same_watch) {
        maps.proved = true;
        maps.proof_watch = watch_;
        maps.proof = JumpProof{};
        bool blocked = false;
        std::vector<JumpProof::SignCheck> checks;
        for (size_t k = 0; k < maps.paths.size(); ++k) {
            const Path path = maps.paths[k];
            if (path == Path::Blocked) blocked = true;
            const double sign = path == Path::DiodeLow ? 1.0 : -1.0;
            checks.push_back(JumpProof::current_sign(&maps.to_start[k], sign));
            checks.push_back(JumpProof::current_sign(&maps.to_end[k], sign));
        }
        if (saturating_) {
            const double knee = curve_.edges()[0];
            for (const Affine& to : maps.to_piece_end) {
                checks.push_back(JumpProof::SignCheck{&to, {0, 1, 0, 0}, knee});
                checks.push_back(JumpProof::SignCheck{&to, {0, -1, 0, 0}, knee});
            }
            if (maps.longest_piece_ps > chunk_ps_) blocked = true;
        }
        // Every chunk's end keeps clear of the source's knee, as the diodes
        // keep their paths.
        if (watch_.on)
            for (const Affine& to : maps.to_watch) checks.push_back({&to, watch_.weights, watch_.offset});
        if (!blocked) maps.proof = JumpProof::prove(maps.whole, checks, energy_weights(), cable() ? 4 : 3);
    }
    // Most periods stepped one by one have no proof: no weights to take.
    if (!maps.proof.possible || !below_knee(il_)) return 0;
    return maps.proof.longest_jump(state_vector(), energy_weights(), available);
}

State BuckPlant::energy_weights() const {
    return {std::sqrt(params_.cin), std::sqrt(params_.l), std::sqrt(params_.cout), std::sqrt(params_.source_l)};
}

// n periods in one.
void BuckPlant::jump(PeriodMaps& maps, uint64_t periods) {
    State x = state_vector();
    maps.powers.apply(maps.whole, periods, x);
    set_state_vector(x);
    counts_.jumped += periods;
    high_side_ps_ += periods * maps.high_ps;
    ++counts_.jumps;
}

void BuckPlant::advance_switched(uint64_t target_ps, const StageDrive& drive, const Circuit& c) {
    const Surroundings s{c.input_g, c.load_g, c.source_v, c.input_i};
    if (!(s == surroundings_)) {
        surroundings_ = s;
        for (Propagator& p : propagators_) p.valid = false;
        for (auto& segment : saturated_propagators_)
            for (Propagator& p : segment) p.valid = false;
        period_cache_.clear();
        known_maps_looked_ = false;
        piece_maps_.clear();
        piece_archive_.clear();
    }
    // The same timer fields as last time give the same programme (pwm_
    // already holds it, snapped to its grid): most calls come from writes
    // elsewhere on the bus.
    const PwmKey key{drive.switching,        drive.high_enabled,         drive.low_enabled,
                     drive.periodic,         drive.duty,                 drive.dead_rising_fraction,
                     drive.dead_falling_fraction, drive.period_s,        drive.period_start_ps,
                     drive.pattern,          drive.pattern_version,      true};
    if (!(key == pwm_key_)) {
        pwm_key_ = key;
        Pwm w = pwm_for(drive);
        // The counter's zero comes rounded to the picosecond from wherever the
        // timer is asked: one on the present grid is the same grid.
        if (w.switching && pwm_.switching && w.period_ps == pwm_.period_ps) {
            const double off = std::remainder(w.start_ps - pwm_.start_ps, w.period_ps);
            if (std::abs(off) < 2) w.start_ps = pwm_.start_ps;
        }
        if (!(w == pwm_)) {
            set_pwm(w);
            if (!drive.pattern) {
                own_pattern_.period_ps = w.period_ps;
                own_pattern_.start_ps = w.start_ps;
                own_pattern_.cmp_ps = std::clamp(drive.duty, 0.0, 1.0) * w.period_ps;
                own_pattern_.rising_ps = std::llround(std::clamp(drive.dead_rising_fraction, 0.0, 1.0) * w.period_ps);
                own_pattern_.falling_ps = std::llround(std::clamp(drive.dead_falling_fraction, 0.0, 1.0) * w.period_ps);
                own_pattern_.high_enabled = own_pattern_.low_enabled = true;
            }
            pattern_ = drive.pattern ? drive.pattern : &own_pattern_;
            // From the next period event on, the crossbar follows the new
            // programme alone; the pattern repeats from the first period
            // start after that at which a dead time begun before it has run out.
            if (w.switching) {
                const double dead = std::max(drive.dead_rising_fraction, drive.dead_falling_fraction) * w.period_ps;
                steady_from_ = next_period_start(t_ps_);
                if (dead > 0) steady_from_ = next_period_start(steady_from_ + static_cast<uint64_t>(std::ceil(dead)) - 1);
            }
            build_standard_period();
        }
    }
    const bool still = frozen();
    while (t_ps_ < target_ps) {
        if (still) {
            // Nothing moves whatever the switches do (no input, nothing stored).
            t_ps_ = target_ps;
            break;
        }
        // A programme without a FET's piece has no periods to map.
        const bool standard = !standard_.empty() && standard_dead_ < standard_.size();
        const bool period_start = standard && t_ps_ >= steady_from_ && is_period_start(t_ps_);
        if (period_start && paths_known_) {
            // Whole periods along the known paths; the period events are
            // counted here rather than searched for.
            if (!known_maps_looked_) {
                const PeriodMaps* found = period_maps(last_paths_);
                known_maps_ = found ? static_cast<size_t>(found - period_cache_.data()) : kNoMaps;
                known_maps_looked_ = true;
            }
            PeriodMaps* maps = known_maps_ == kNoMaps ? nullptr : &period_cache_[known_maps_];
            const double period = pwm_.period_ps;
            double k = std::round((static_cast<double>(t_ps_) - pwm_.start_ps) / period);
            auto at = [&](double n, double offset) {
                return static_cast<uint64_t>(pwm_.start_ps + n * period + offset + 0.5);
            };
            // The last period event at or before the target.
            double last = std::floor((static_cast<double>(target_ps) - pwm_.start_ps) / period);
            while (last > k && at(last, 0) > target_ps) last -= 1;
            while (at(last + 1, 0) <= target_ps) last += 1;
            bool moved = false;
            // A map whose proof fails fails it at every period: asked once.
            bool provable = jumps_on_;
            while (maps) {
                const uint64_t next_start = at(k + 1, 0);
                if (next_start > target_ps) break;
                if (provable && last - k >= 2) {
                    const uint64_t n = jump_length(*maps, static_cast<uint64_t>(last - k));
                    if (n >= 2) {
                        jump(*maps, n);
                        moved = true;
                        k += static_cast<double>(n);
                        t_ps_ = at(k, 0);
                        continue;
                    }
                    provable = maps->proof.possible;
                }
                const State before = state_vector();
                if (!try_period(*maps)) break;
                ++counts_.mapped;
                moved = true;
                k += 1;
                t_ps_ = next_start;
                if (before == state_vector() && last > k) {
                    // At rest: every further period is the same.
                    k = last;
                    t_ps_ = at(k, 0);
                }
            }
            if (moved) continue;
        }
        if (period_start) {
            seen_paths_.clear();
            period_clean_ = true;
            stepping_from_start_ = true;
        }
        const Stretch stretch = stretch_at(t_ps_);
        const uint64_t next = std::min(stretch.until, target_ps);
        uint64_t done = 0;
        switch (stretch.fets) {
            case 1: done = advance_path(Path::High, next - t_ps_); break;
            case 2: done = advance_path(Path::Low, next - t_ps_); break;
            default: done = run_dead(next - t_ps_); break;
        }
        t_ps_ += done;
        if (watch_fired_) {
            // At the source's knee: the surroundings change here.
            stepping_from_start_ = false;
            return;
        }
        if (standard && stepping_from_start_ && is_period_start(t_ps_)) {
            stepping_from_start_ = false;
            if (period_clean_ && seen_paths_.size() == standard_dead_) {
                if (last_paths_ != seen_paths_) known_maps_looked_ = false;
                last_paths_ = seen_paths_;
                paths_known_ = true;
            }
        }
    }
}

PlantState BuckPlant::state() {
    catch_up();
    const Circuit c = circuit_stale_ ? circuit_for(last_drive_) : last_circuit_;
    PlantState s;
    s.t = t_;
    s.vin = vin_;
    s.il = il_;
    s.vout = output_node_volts(c);
    s.iout = s.vout * c.load_g;
    s.iin = cable() ? is_ : c.input_g * (c.source_v - vin_) + c.input_i;
    return s;
}

void BuckPlant::set_state(double vin, double il, double vout_capacitor) {
    catch_up();
    vin_ = vin;
    il_ = il;
    vc_ = vout_capacitor;
}

void BuckPlant::set_source_voltage(double volts) {
    catch_up();
    source_v_ = volts;
    circuit_stale_ = true;
}

void BuckPlant::disconnect_source(bool disconnected) {
    catch_up();
    source_connected_ = !disconnected;
    circuit_stale_ = true;
}

void BuckPlant::set_load_ohms(double ohms) {
    require_positive(ohms, "load resistance");
    catch_up();
    load_r_ = ohms;
    circuit_stale_ = true;
}

void BuckPlant::short_output(bool on, double ohms) {
    if (on) require_positive(ohms, "short resistance");
    catch_up();
    short_on_ = on;
    short_r_ = ohms;
    circuit_stale_ = true;
}

}  // namespace vboard
