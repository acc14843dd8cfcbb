// Averaged model of the synchronous buck power stage: source -> input switch
// -> Cin -> half-bridge -> inductor -> Cout -> loads. Quantities are averages
// over a switching period; the ripple inside a period is not modelled.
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
// at that edge, estimated as the average plus or minus half the ripple: a
// positive current flows through the low-side diode (switch node at -Vf), a
// negative one through the high-side diode into Cin. So with both FETs
// switching the averaged current passes through zero unhindered, and at
// light load (valley below zero) the output rises by the rising dead time's
// share of vin + 2 Vf, as a real stage's does. With only the high side
// enabled the averaged current cannot reverse; the output then follows
// D x vin as in continuous conduction (the extra rise of true discontinuous
// conduction is not reproduced).
// The input switch conducts both ways when closed, so a synchronous stage
// can return current to the source; the current sense then reads 0.
#pragma once

#include <array>
#include <cstdint>

#include "plant/plant_params.h"

namespace vboard {

// How the half-bridge is driven during the coming interval.
struct StageDrive {
    bool switching = false;            // counter running and outputs enabled
    double duty = 0;                   // reference duty before dead time (CMP1 / PER), 0..1
    bool high_enabled = false;         // TC1 (high side) output enabled
    bool low_enabled = false;          // TC2 (low side) output enabled
    double dead_rising_fraction = 0;   // delay of the high side's turn-on over the period
    double dead_falling_fraction = 0;  // delay of the low side's turn-on over the period
    double period_s = 0;               // switching period; 0: unknown (no ripple estimate)
    bool input_switch_closed = false;  // PC3 high
    bool load1_on = false;             // PC14 high
    bool load2_on = false;             // PC15 high
};

struct PlantState {
    double t = 0;     // s
    double vin = 0;   // Cin voltage, V
    double iin = 0;   // current through the input switch into Cin, A
    double il = 0;    // inductor current, A
    double vout = 0;  // output node (capacitor plus ESR drop), V
    double iout = 0;  // current into the loads, any short and the vout divider, A
};

class BuckPlant {
public:
    explicit BuckPlant(PlantParams params = {});

    // Integrates from the present time to t_seconds with the drive held
    // constant. Earlier times are ignored.
    void advance_to(double t_seconds, const StageDrive& drive);

    PlantState state() const;
    const PlantParams& params() const { return params_; }

    // Places the stored energy directly (capacitor voltages and inductor
    // current), e.g. to start from a charged stage.
    void set_state(double vin, double il, double vout_capacitor);

    // Events, applied between calls of advance_to.
    void set_source_voltage(double volts);
    void disconnect_source(bool disconnected);
    void set_load_ohms(double ohms);  // > 0; infinity removes the load
    void short_output(bool on, double ohms = 0.01);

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
        double load_g = 0;                   // total conductance at the output node
        double source_v = 0;
        bool operator==(const Circuit&) const = default;
    };

    // x[k+1] = phi * x[k] + gamma for x = (vin, il, vc).
    struct Discrete {
        std::array<std::array<double, 3>, 3> phi{};
        std::array<double, 3> gamma{};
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

    Circuit circuit_for(const StageDrive& drive) const;
    struct Mode {
        Conduction peak = Conduction::Forward;
        bool split = false;  // the dead intervals follow the ripple's peak and valley
        bool valley_reverse = false;
        size_t index() const {
            return split ? 3 + static_cast<size_t>(peak) * 2 + (valley_reverse ? 1 : 0) : static_cast<size_t>(peak);
        }
    };
    Mode conduction_at_present(const Circuit& c) const;
    Ladder ladder_for(const Circuit& c, Mode mode) const;
    void step(const Circuit& c, uint64_t substeps);
    void apply(const Discrete& d);
    double output_node_volts(const Circuit& c) const;

    PlantParams params_;
    double t_ = 0;
    uint64_t substeps_done_ = 0;  // integrated time in sub-steps
    double vin_ = 0, il_ = 0, vc_ = 0;
    double source_v_;
    bool source_connected_ = true;
    double load_r_;
    bool short_on_ = false;
    double short_r_ = 0.01;

    StageDrive last_drive_;            // drive of the latest advance_to
    Circuit last_circuit_;             // its circuit, key of the cache below
    std::array<Ladder, kModes> ladders_{};  // per conduction mode, for last_circuit_
};

}  // namespace vboard
