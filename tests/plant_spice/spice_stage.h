// A switched circuit of the power stage for the circuit simulator, written
// from the same parameters as the plant: source and its resistance (or its
// current limit; a cable's inductance with an unlimited source), the input switch with its conductance ramp, Cin, two switches with their on-resistances and body diodes,
// the inductor with its winding resistance (and its saturation curve, if it saturates), Cout with its ESR, the sense
// dividers and a load whose conductance may step. The gates follow the timer
// model's own output edges, so the dead time is the one the board produces.
// ngspice runs it in batch mode; the result comes back as sampled vectors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plant/plant_params.h"

namespace spice {

struct Step {
    double t;      // s from the start of the window
    double value;
};

struct StageCircuit {
    vboard::PlantParams p;
    double duration_s = 1e-3;
    double max_step_s = 20e-9;
    // Energy stored at the start (capacitor voltages and inductor current).
    double vin0 = 0, il0 = 0, vcout0 = 0;
    // Gate levels: the level at 0 and the edges after it (s, level).
    bool high0 = false, low0 = false;
    std::vector<Step> high_edges, low_edges;
    // Input switch: closed at 0 or not, and its changes.
    bool switch0 = false;
    std::vector<Step> switch_edges;
    // Load conductance at 0 (S) and its steps.
    double load_g0 = 0;
    std::vector<Step> load_steps;
};

// One column per vector: t, vin, iin (through the input switch), il, vout.
struct Waveforms {
    std::vector<double> t, vin, iin, il, vout;
    // Linear interpolation of y at time x.
    static double at(const std::vector<double>& t, const std::vector<double>& y, double x);
    // Mean of y over [a, b] (trapezoids on the simulator's time points).
    static double mean(const std::vector<double>& t, const std::vector<double>& y, double a, double b);
};

// Diode saturation current that gives a forward drop of vf at `at_a`.
double diode_is_for(double vf, double at_a, double rs);

std::string netlist(const StageCircuit& c, const std::string& output_file);

// Runs ngspice on the circuit in `work_dir`; on failure returns false and
// fills *error with what went wrong (ngspice missing, its log, ...).
bool simulate(const StageCircuit& c, const std::string& work_dir, Waveforms* out, std::string* error);

}  // namespace spice
