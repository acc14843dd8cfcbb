// One stage of a sweep: the firmware booted on a board with these plant
// parameters, the closed-loop start-up from its defaults, and what came of
// it, judged from the plant itself (sampled much finer than the firmware's
// 1 ms loop) and the firmware's own state and fault.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "plant/plant_params.h"
#include "plan/run_plan.h"

namespace vboard {

struct StageRunSettings {
    std::string elf;
    std::vector<FieldEdit> sets;      // written at main after mode and input switch
    double duration_s = 0.3;          // from reset
    // Not a divisor of the 5 us switching period, so the samples walk
    // through its phases (every 0.1 us within 50 samples) and catch the
    // ripple's peaks and a fair mean.
    double sample_period_s = 1.7e-6;
    // The band is judged on the output's mean over windows this long (20
    // switching periods at the default 200 kHz).
    double mean_window_s = 100e-6;
    double band = 0.02;               // fraction of the target
    // Regulating means inside the band, without a trip, for at least this
    // long at the end of the run (20 steps of the firmware's loop).
    double hold_s = 20e-3;
};

enum class Outcome { Regulates, Trip, OutOfBand, NoStart, CpuFault };

// "regulates", "trip", "out-of-band", "no-start", "cpu-fault".
std::string outcome_text(Outcome outcome);
std::optional<Outcome> outcome_from_text(const std::string& text);

struct StageResult {
    Outcome outcome = Outcome::NoStart;
    std::string fault = "none";          // the firmware's latched fault, as it names it
    double target_v = 0;                 // the firmware's set point
    std::optional<double> start_s;       // the converter first running, since reset
    std::optional<double> trip_s;        // the fault latched, since reset
    std::optional<double> settle_s;      // the window from which the mean stays in the band, since reset
    double vout_final_v = 0;             // mean of the last window; at a trip, the output then
    double vout_peak_v = 0;              // output node, over the whole run
    double iin_peak_a = 0;               // input switch current (inrush), over the whole run
    double il_peak_a = 0;                // inductor current, largest magnitude
    std::string detail;                  // what went wrong, for cpu-fault and a board that would not boot
};

// Runs one stage. Returns nullopt when `stop` was raised before it ended.
// Throws std::runtime_error when the image cannot be loaded or an edit
// names no field (a usage error, the same for every run).
std::optional<StageResult> run_stage(const PlantParams& params, const StageRunSettings& settings,
                                     const std::atomic<bool>* stop = nullptr);

}  // namespace vboard
