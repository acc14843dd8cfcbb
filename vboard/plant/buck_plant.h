// The synchronous buck power stage: source -> input switch -> Cin ->
// half-bridge -> inductor -> Cout -> loads. Switched (the default): each
// period's sub-intervals are solved exactly along their conduction paths,
// so the ripple is there; whole periods go by one map each, runs of them
// in one jump where a bound proves no period inside changes its paths
// (a programme in which neither FET turns on, in one dead stretch).
// Averaged (ripple = 0): quantities are averages over a switching period,
// as described below.
//
// The model is piecewise linear. Within one piece (given FET drive and body
// diode conduction) each step is the exact solution of the linear system, so
// stiff parameter sets and long steps stay stable. The body diodes conduct
// only in their forward direction: with both FETs off, the inductor current
// runs down to zero and stays there.
//
// The plant owns the dead-time split. The drive gives the timer's reference
// duty (PER sets TC1, CMP1 resets it) and the two dead times: the rising one
// delays the high side's turn-on (an interval that starts at the current's
// valley), the falling one the low side's (starting at its peak). In each
// dead interval the body diode that conducts follows the sign of the current
// at that edge, in the period's waveform whose mean is the average current
// (see split_shares): a positive current flows through the low-side diode
// (switch node at -Vf), a negative one through the high-side diode into
// Cin, each until it reaches zero; then the node floats. So with both FETs
// switching the averaged current passes through zero unhindered, and at
// light load (valley below zero) the output rises by the rising dead time's
// share of vin + 2 Vf, as a real stage's does. With only the high side
// enabled the averaged current cannot reverse; the output then follows
// D x vin as in continuous conduction (the extra rise of true discontinuous
// conduction is not reproduced).
// The input switch conducts both ways when closed, so a synchronous stage
// can return current to the source; the current sense then reads 0.
//
// The surroundings: after PC3 goes high the input switch's conductance
// ramps linearly to 1 / switch_r over switch_rise_s, in steps of constant
// conductance (each step's midpoint value). The source delivers
// min((Vs - vin) / (source_r + switch resistance), source_i_limit): below
// the knee vin = Vs - limit (source_r + switch resistance) it is a current
// source (with a cable's inductance, the cable's current is held at the
// limit until vin rises past the knee). Calls are split where either
// changes: at the ramp's steps, and at the knee, which each stage watches
// as a functional of its state and finds itself: the averaged one to its
// sub-step, the switched one to the picosecond within its periods (and it
// jumps over many where a bound proves they stay clear of it).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "plant/inductor_curve.h"
#include "plant/period_map.h"
#include "plant/plant_params.h"
#include "plant/switch_pattern.h"

namespace vboard {

// How the half-bridge is driven during the coming interval.
struct StageDrive {
    bool switching = false;            // counter running and outputs enabled
    double duty = 0;                   // reference duty before dead time (CMP1 / PER), 0..1
    bool high_enabled = false;         // TC1 (high side) output enabled
    bool low_enabled = false;          // TC2 (low side) output enabled
    double dead_rising_fraction = 0;   // delay of the high side's turn-on over the period
    double dead_falling_fraction = 0;  // delay of the low side's turn-on over the period
    double period_s = 0;               // switching period; 0: unknown (averaged, no ripple estimate)
    uint64_t period_start_ps = 0;      // an instant at which a period began (the counter's zero)
    bool periodic = true;              // the counter runs on, period after period
    // The FETs' pattern (the timer's outputs). Without one the plant makes
    // the standard programme from duty and dead times (ReferencePattern).
    // The version changes whenever the pattern does from now on.
    const SwitchPattern* pattern = nullptr;
    uint64_t pattern_version = 0;
    bool input_switch_closed = false;  // PC3 high
    bool load1_on = false;             // PC14 high
    bool load2_on = false;             // PC15 high
    bool operator==(const StageDrive&) const = default;
};

struct PlantState {
    double t = 0;     // s
    double vin = 0;   // Cin voltage, V
    double iin = 0;   // current through the input switch into Cin, A
    double il = 0;    // inductor current, A
    double vout = 0;  // output node (capacitor plus ESR drop), V
    double iout = 0;  // current into the loads, any short and the vout divider, A
};

// The source's knee as the switched stage watches it: an affine
// functional of the state that stays above 0 while the source keeps its
// mode (in its current limit or driving through its resistances).
struct KneeWatch {
    bool on = false;
    State weights{};
    double offset = 0;
    double value(const State& x) const {
        return offset + weights[0] * x[0] + weights[1] * x[1] + weights[2] * x[2] + weights[3] * x[3];
    }
    bool operator==(const KneeWatch&) const = default;
};

class BuckPlant {
public:
    explicit BuckPlant(PlantParams params = {});

    // Integrates from the present time to t_seconds with the drive held
    // constant. Earlier times are ignored. The switched stage does the work
    // when it is needed (the drive changes, an event, a look at the state):
    // calls with the same drive only move the target on.
    void advance_to(double t_seconds, const StageDrive& drive);
    void advance_to_ps(uint64_t t_ps, const StageDrive& drive);

    // True while the plant resolves each switching period (see ripple).
    bool switched() const { return pending_ || switched_; }

    // How the switched stage went through its whole periods: one map per
    // period (checked period by period), or many periods in one jump.
    struct PeriodCounts {
        uint64_t mapped = 0;   // periods taken one map at a time
        uint64_t jumped = 0;   // periods taken inside jumps
        uint64_t jumps = 0;
    };
    PeriodCounts period_counts() {
        catch_up();
        return counts_;
    }
    // Time the switched stage has had the high side on, in picoseconds (the
    // drive's pattern, as the pins show it; whole periods by their map).
    uint64_t high_side_ps() {
        catch_up();
        return high_side_ps_;
    }
    // Jumps on (the default) or off, to compare a run with its period-by-
    // period twin.
    void set_period_jumps(bool on) { jumps_on_ = on; }

    PlantState state();
    const PlantParams& params() const { return params_; }

    // Places the stored energy directly (capacitor voltages and inductor
    // current), e.g. to start from a charged stage.
    void set_state(double vin, double il, double vout_capacitor);

    // Events, applied between calls of advance_to.
    void set_source_voltage(double volts);
    void disconnect_source(bool disconnected);
    void set_load_ohms(double ohms);  // > 0; infinity removes the load
    void short_output(bool on, double ohms = 0.01);
    // The surroundings as the events left them.
    double source_voltage() const { return source_v_; }
    bool source_connected() const { return source_connected_; }
    double load_ohms() const { return load_r_; }
    bool output_shorted() const { return short_on_; }

private:
    // Which way the body diodes conduct during the time neither FET is on.
    // With both FETs switching, each dead interval has its own direction:
    // Forward/Reverse name the one after the high side (at the current's
    // peak), the Valley* flag the one after the low side.
    enum class Conduction : uint8_t { Forward, Reverse, Blocked };
    static constexpr size_t kModes = 7;  // 3 conductions alike, or 2 x 2 split

    // Everything that shapes the linear system over one call of advance_to.
    struct Circuit {
        double high = 0, low = 0, idle = 0;  // fractions of the period
        // With both FETs switching: the dead intervals after the high side
        // (at the ripple's peak) and after the low side (at its valley);
        // together they make up idle. Both 0 otherwise.
        double dead_peak = 0, dead_valley = 0;
        double period_s = 0;
        double input_g = 0;                  // source conductance into Cin
        double input_i = 0;                  // ... or the source's limited current
        double load_g = 0;                   // total conductance at the output node
        double source_v = 0;
        bool operator==(const Circuit&) const = default;
    };

    // x[k+1] = phi * x[k] + gamma for x = (vin, il, vc, is).
    struct Discrete {
        std::array<std::array<double, kStates>, kStates> phi{};
        State gamma{};
    };

    // Time advances on a grid of step_s / 2^kSubstepBits. A step of any
    // number of sub-steps is composed from the transitions over
    // step_s / 2^j, so irregular call times cost no new exponential.
    static constexpr int kSubstepBits = 10;
    static constexpr uint64_t kSubsteps = uint64_t{1} << kSubstepBits;
    struct Ladder {
        std::array<Discrete, kSubstepBits + 1> over{};  // over[j]: step_s / 2^j
        bool valid = false;
    };

    void advance_now(uint64_t t_ps, const StageDrive& drive);
    void catch_up();
    // The input switch's ramp: its steps are short enough that the
    // exponent of Cin's charge is off by at most kRiseExponentError within
    // one (16 to 4096 steps; see the constructor). Where a mode of the
    // source has just been decided right on its knee, the stage goes on
    // unwatched for kLimitPrecisionPs (so it cannot stall there); the source
    // current is continuous at the knee, so the charge lost is second order.
    static constexpr double kRiseExponentError = 0.001;  // 0.1 % of Vs in vin
    static constexpr uint64_t kLimitPrecisionPs = 10'000;
    void advance_segment(uint64_t t_ps, const StageDrive& drive);
    double input_conductance() const;  // source and switch in series, at ramp_step_
    // The source's current is a state of its own (through the cable's inductance).
    bool cable() const { return params_.source_l > 0; }

    Circuit circuit_for(const StageDrive& drive) const;
    struct Mode {
        Conduction peak = Conduction::Forward;
        bool split = false;  // the dead intervals follow the ripple's peak and valley
        bool valley_reverse = false;
        uint8_t segment = 0;  // of the inductor's curve, by the current at the step's start
        // Split: the share of each dead interval (in 1/kShareSteps) in which
        // its diode conducts before the current reaches zero; the rest is
        // blocked (no current, the switch node floating at the output).
        static constexpr int kShareSteps = 1024;
        uint16_t peak_share = kShareSteps, valley_share = kShareSteps;
        bool operator==(const Mode&) const = default;
        size_t index() const {
            return split ? 3 + static_cast<size_t>(peak) * 2 + (valley_reverse ? 1 : 0) : static_cast<size_t>(peak);
        }
    };
    Mode conduction_at_present(const Circuit& c) const;
    struct SplitShares {
        double peak = 1, valley = 1;  // of each dead interval, the diode's conduction
        bool peak_reverse = false, valley_reverse = false;
    };
    SplitShares split_shares(const Circuit& c, double vo, double l) const;
    mutable std::optional<double> split_offset_;  // i0 - il of the latest split_shares
    Ladder ladder_for(const Circuit& c, Mode mode) const;
    Ladder& ladder_of(const Circuit& c, const Mode& mode);
    void step(const Circuit& c, uint64_t substeps);
    static constexpr uint64_t kBoundarySubsteps = kSubsteps / 8;
    void run_ladder(const Ladder& ladder, uint64_t substeps);
    void apply(const Discrete& d);
    double output_node_volts(const Circuit& c) const;

    // ---- the switched stage: each period's sub-intervals solved exactly ----

    // The conduction paths of the half-bridge. The matrices depend only on
    // the surroundings (input switch, loads, source), not on the duty.
    enum class Path : uint8_t { High, Low, DiodeLow, DiodeHigh, Blocked };
    static constexpr size_t kPaths = 5;
    static constexpr int kPsBits = 46;  // steps of 2^j ps up to 70 s
    static constexpr int kHexDigits = (kPsBits + 3) / 4;
    struct Propagator {
        std::array<Affine, kPsBits> over{};  // over[j]: 2^j ps
        // hex[k][d - 1]: d 16^k ps, made on first use (bit d of hex_made[k]),
        // so that a stretch of any length takes one map per hex digit.
        std::array<std::array<Affine, 15>, kHexDigits> hex{};
        std::array<uint16_t, kHexDigits> hex_made{};
        bool valid = false;
    };
    struct Surroundings {
        double input_g = 0, load_g = 0, source_v = 0, input_i = 0;
        bool operator==(const Surroundings&) const = default;
    };
    // The timer's programme in picoseconds. The reference (PER sets it,
    // CMP1 resets it) falls at start + k period + cmp; each FET turns on its
    // dead time after the reference edge that enables it.
    struct Pwm {
        bool switching = false, periodic = false, high_enabled = false, low_enabled = false;
        double period_ps = 0, start_ps = 0;
        const SwitchPattern* pattern = nullptr;
        uint64_t pattern_version = 0;
        double cmp_ps = 0, rising = 0, falling = 0;  // of a pattern the plant makes itself
        bool operator==(const Pwm&) const = default;
    };
    struct Piece {
        uint64_t ps;
        int fet;  // 1 high on, 2 low on, 0 neither (a diode or nothing conducts)
        bool operator==(const Piece&) const = default;
    };
    // Maps over one standard period for one choice of path in each of its
    // dead intervals, and the maps to each dead interval's start and end.
    struct PeriodMaps {
        std::vector<Piece> pieces;  // the standard period they were made for
        std::vector<Path> paths;
        uint64_t high_ps = 0;       // the high side's time in it
        Affine whole;
        std::vector<Affine> to_start, to_end;
        std::vector<Affine> to_piece_end;  // to each piece's end (the inductor's knee is checked there)
        uint64_t longest_piece_ps = 0;
        // With a source limit: to the end of every chunk of every piece,
        // where the source's knee is looked at.
        std::vector<Affine> to_watch;
        PeriodPowers powers;
        JumpProof proof;
        bool proved = false;
        KneeWatch proof_watch;  // the watch the proof was made with
    };

    void advance_switched(uint64_t target_ps, const StageDrive& drive, const Circuit& c);
    void set_pwm(const Pwm& w);
    Pwm pwm_for(const StageDrive& drive) const;
    Surroundings surroundings_for(const StageDrive& drive) const;
    const Propagator& propagator(Path path) { return propagator_in(path, 0); }
    // Along one path with the inductance of one segment of its curve.
    Propagator& propagator_in(Path path, size_t segment) {
        Propagator& prop = segment == 0 ? propagators_[static_cast<size_t>(path)]
                                        : saturated_propagators_[segment - 1][static_cast<size_t>(path)];
        return prop.valid ? prop : make_propagator(prop, path, segment);
    }
    Propagator& make_propagator(Propagator& prop, Path path, size_t segment);
    void along_in(Path path, size_t segment, uint64_t ps, State& x);
    // Along one path, the current crossing the curve's edges; a diode's
    // path (sign +1 or -1) ends where its current reaches zero. Returns the
    // time taken: less than ps only where a diode's current ran out.
    uint64_t along_curve(Path path, uint64_t ps, State& x, double sign);
    bool below_knee(double amperes) const { return !saturating_ || std::abs(amperes) < curve_.edges()[0]; }
    const Affine& hex_map(Propagator& prop, size_t k, unsigned digit) {
        return prop.hex_made[k] >> digit & 1 ? prop.hex[k][digit - 1] : make_hex_map(prop, k, digit);
    }
    const Affine& make_hex_map(Propagator& prop, size_t k, unsigned digit);
    const Affine& piece_map(Path path, uint64_t ps);
    void along(Path path, uint64_t ps, State& x);
    // Each returns the time gone, short of ps where the watch fired.
    uint64_t advance_path(Path path, uint64_t ps);
    uint64_t watched_along(Path path, uint64_t ps, State& x);
    uint64_t run_dead(uint64_t ps);
    // Asked several times a period: the memo's answer inline, the search
    // out of line.
    bool is_period_start(uint64_t t) const { return t > 0 && next_period_start(t - 1) == t; }
    uint64_t next_period_start(uint64_t t) const {  // first strictly after t
        return t >= next_start_memo_.from && t < next_start_memo_.to ? next_start_memo_.to : next_period_start_searched(t);
    }
    uint64_t next_period_start_searched(uint64_t t) const;
    uint64_t period_start_at_or_before(uint64_t t) const {
        return t >= next_start_memo_.from && t < next_start_memo_.to ? next_start_memo_.from
                                                                     : period_start_at_or_before_searched(t);
    }
    uint64_t period_start_at_or_before_searched(uint64_t t) const;
    struct PatternInterval {
        uint64_t from = 1, to = 0;  // the pattern holds `fets` over [from, to)
        int fets = 0;
    };
    mutable PatternInterval interval_;
    const PatternInterval& pattern_interval(uint64_t t) const;
    // What the FETs do from t on (1 high on, 2 low on, 0 neither), and until
    // when: the next change of the pattern or of the settled period's piece,
    // or a period start where whole periods are mapped.
    struct Stretch {
        int fets = 0;
        uint64_t until = UINT64_MAX;
    };
    Stretch stretch_at(uint64_t t) const;
    bool settled(uint64_t t) const;
    struct SettledPiece {
        size_t index;  // into standard_
        uint64_t end;  // its end in the period holding t
    };
    SettledPiece settled_piece(uint64_t t) const;
    bool standard_periods() const;
    bool frozen();
    void build_standard_period();
    PeriodMaps* period_maps(const std::vector<Path>& paths);
    bool try_period(const PeriodMaps& maps);
    uint64_t jump_length(PeriodMaps& maps, uint64_t available);
    void jump(PeriodMaps& maps, uint64_t periods);
    State energy_weights() const;  // diag(sqrt Cin, sqrt L, sqrt Cout, sqrt Ls)
    Path dead_path(const State& x) const;
    double node_volts(const State& x) const;

    bool switched_ = false;
    uint64_t t_ps_ = 0;
    Surroundings surroundings_;
    Pwm pwm_;
    std::array<Propagator, kPaths> propagators_{};
    // The inductor's curve; the propagators above are its first segment's,
    // these the others' (made as the current reaches them).
    InductorCurve curve_;
    bool saturating_ = false;
    std::vector<std::array<Propagator, kPaths>> saturated_propagators_;
    uint64_t chunk_ps_ = 1;                  // longest diode step without a look at the current
    std::vector<uint64_t> segment_chunk_ps_; // ... and step within a segment of the inductor's curve
    std::vector<Piece> standard_;            // one period from a PER event, when standard
    // Maps along one path over a whole piece of the standard period: the
    // pieces recur every period (the dead ones even across duty changes).
    struct PieceMap {
        Path path;
        uint64_t ps;
        Affine map;
    };
    std::vector<PieceMap> piece_maps_;       // the present standard period's pieces
    std::vector<PieceMap> piece_archive_;    // earlier programmes' (a loop's duty dithers)
    static constexpr size_t kPieceArchive = 32;
    std::vector<PeriodMaps> period_cache_;   // the latest programmes' maps, proofs and powers
    static constexpr size_t kPeriodCache = 16;
    std::vector<Path> last_paths_;
    // Where period_maps(last_paths_) was last found in period_cache_ (asked
    // at every period start while the paths are known; an index, so that a
    // copy of the plant holds its own); known_maps_looked_ false: to be
    // looked up.
    static constexpr size_t kNoMaps = SIZE_MAX;
    size_t known_maps_ = kNoMaps;
    bool known_maps_looked_ = false;
    bool paths_known_ = false;               // last_paths_ seen over a whole period
    std::vector<Path> seen_paths_;           // dead-interval paths of the period being stepped
    bool period_clean_ = false;              // ... each held from its start to its end
    bool stepping_from_start_ = false;
    ReferencePattern own_pattern_;           // for a drive without a pattern
    const SwitchPattern* pattern_ = &own_pattern_;
    uint64_t steady_from_ = 0;               // the pattern repeats from this period start on
    size_t standard_dead_ = 0;               // dead intervals in the standard period
    // The last answers of next_period_start and next_cmp: the same for
    // every t in [from, to).
    struct NextMemo {
        uint64_t from = 1, to = 0;
        double k = 0;  // the index of the period that starts at `to`
    };
    mutable NextMemo next_start_memo_;
    // The drive's timer fields at the last call, whose programme is pwm_.
    struct PwmKey {
        bool switching = false, high_enabled = false, low_enabled = false, periodic = false;
        double duty = 0, rising = 0, falling = 0, period_s = 0;
        uint64_t period_start_ps = 0;
        const SwitchPattern* pattern = nullptr;
        uint64_t pattern_version = 0;
        bool valid = false;
        bool operator==(const PwmKey&) const = default;
    };
    PwmKey pwm_key_;
    bool jumps_on_ = true;
    PeriodCounts counts_;
    uint64_t high_side_ps_ = 0;

    PlantParams params_;
    bool switch_closed_ = false;
    uint64_t switch_closed_at_ps_ = 0;
    unsigned ramp_steps_ = 16;         // steps of the input switch's ramp
    unsigned ramp_step_ = 16;          // the present one; ramp_steps_: the ramp is over
    bool input_limited_ = false;       // the source delivers its current limit
    KneeWatch watch_;                  // where the switched stage stops for the knee
    bool watch_fired_ = false;         // ... and it did
    double t_ = 0;
    uint64_t substeps_done_ = 0;  // integrated time in sub-steps
    double vin_ = 0, il_ = 0, vc_ = 0;
    double is_ = 0;  // the source's current where the cable's inductance makes it a state
    State state_vector() const { return {vin_, il_, vc_, is_}; }
    void set_state_vector(const State& x) {
        vin_ = x[0];
        il_ = x[1];
        vc_ = x[2];
        is_ = x[3];
    }
    double source_v_;
    bool source_connected_ = true;
    double load_r_;
    bool short_on_ = false;
    double short_r_ = 0.01;

    // A switched stage's advance not made yet: to pending_ps_ with pending_drive_.
    bool pending_ = false;
    uint64_t pending_ps_ = 0;
    StageDrive pending_drive_;
    StageDrive last_drive_;            // drive of the latest advance_to
    Circuit last_circuit_;             // its circuit, key of the cache below
    bool circuit_stale_ = false;       // an event changed the surroundings since
    std::vector<Ladder> ladders_;      // per segment and conduction mode, for last_circuit_
    // Split modes by their shares (a few at a time in steady state).
    std::vector<std::pair<Mode, Ladder>> split_ladders_;
    static constexpr size_t kSplitLadders = 64;
    size_t split_hit_ = 0;  // the latest found
};

}  // namespace vboard
