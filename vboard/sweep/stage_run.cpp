#include "sweep/stage_run.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "board/virtual_board.h"
#include "plan/apply.h"
#include "plan/plan_check.h"
#include "trace/converter_probe.h"

namespace vboard {
namespace {

constexpr double kChunkS = 1e-3;  // how often a run looks at `stop`
// The inrush into the input capacitor lasts a few microseconds after the
// input switch closes; it is sampled this finely for this long.
constexpr double kInrushSampleS = 100e-9;
constexpr double kInrushWindowS = 50e-6;

// The supervisor's state and fault codes (trace/converter_probe.h names them).
constexpr int64_t kStateRunning = 3;
constexpr int64_t kFaultNone = 0;

// A scalar in RAM read straight from its address: the samplers run every
// few microseconds, too often to resolve a DWARF path each time.
class RamScalar {
public:
    RamScalar(const Board& board, const std::string& name) {
        for (const std::string& path : {name, "dcdc.c::" + name, "dcdc.cpp::" + name}) {
            try {
                var_ = board.variable(path);
                return;
            } catch (const std::exception&) {
            }
        }
        throw std::runtime_error("the firmware image has no variable " + name +
                                 " in its debug information; the sweep reads the converter's state from it");
    }
    int64_t read(const Board& board) const {
        uint32_t word = board.read_u32(var_.address & ~3u) >> (8 * (var_.address & 3u));
        if (var_.size == 1) return var_.is_signed ? static_cast<int8_t>(word) : static_cast<uint8_t>(word);
        if (var_.size == 2) return var_.is_signed ? static_cast<int16_t>(word) : static_cast<uint16_t>(word);
        return var_.is_signed ? static_cast<int32_t>(word) : static_cast<int64_t>(word);
    }

private:
    Variable var_;
};

}  // namespace

std::string outcome_text(Outcome outcome) {
    switch (outcome) {
        case Outcome::Regulates: return "regulates";
        case Outcome::Trip: return "trip";
        case Outcome::OutOfBand: return "out-of-band";
        case Outcome::NoStart: return "no-start";
        case Outcome::CpuFault: return "cpu-fault";
    }
    return "unknown";
}

std::optional<Outcome> outcome_from_text(const std::string& text) {
    for (Outcome o : {Outcome::Regulates, Outcome::Trip, Outcome::OutOfBand, Outcome::NoStart, Outcome::CpuFault})
        if (outcome_text(o) == text) return o;
    return std::nullopt;
}

std::optional<StageResult> run_stage(const PlantParams& params, const StageRunSettings& settings,
                                     const std::atomic<bool>* stop) {
    BoardOptions options;
    options.plant = params;
    auto board = open_board(settings.elf, options);
    board->set_report([](const std::string&) {});  // the same notes for every run; the run tool shows them

    StageResult result;
    // The closed-loop start, then the user's edits.
    std::vector<FieldEdit> at_main = closed_loop_start();
    at_main.insert(at_main.end(), settings.sets.begin(), settings.sets.end());
    const RunResult boot = start_at_main(*board, at_main);
    if (boot.status != RunStatus::Reached) {
        result.outcome = Outcome::CpuFault;
        result.detail = boot.status == RunStatus::Fault ? board->fault_report() : "the firmware did not reach main";
        return result;
    }
    result.target_v = static_cast<double>(board->read("g_dcdc_config.limits.target_vout_mv")) / 1000.0;

    const RamScalar state(*board, "s_state");
    const RamScalar fault(*board, "s_fault");
    const double low = result.target_v * (1.0 - settings.band);
    const double high = result.target_v * (1.0 + settings.band);
    bool in_band = false;
    bool tripped = false;
    // The band is the output's DC level: the mean over windows of many
    // switching periods, so the ripple (which the plant resolves) neither
    // takes a regulating stage out of the band nor, sampled at one phase,
    // shifts it.
    double window_sum = 0;
    size_t window_samples = 0;
    double window_start = 0;
    bool window_running = true;

    auto sample = [&] {
        const PlantState s = board->plant_state();
        const double t = board->seconds();
        result.vout_peak_v = std::max(result.vout_peak_v, s.vout);
        result.iin_peak_a = std::max(result.iin_peak_a, s.iin);
        result.il_peak_a = std::max(result.il_peak_a, std::fabs(s.il));
        if (tripped) return;
        const int64_t st = state.read(*board);
        const int64_t f = fault.read(*board);
        if (!result.start_s && st == kStateRunning) result.start_s = t;
        if (f != kFaultNone) {
            tripped = true;
            result.trip_s = t;
            result.fault = converter_fault_text(f);
            result.vout_final_v = s.vout;
            return;
        }
        if (window_samples == 0) window_start = t;
        window_sum += s.vout;
        ++window_samples;
        window_running = window_running && st == kStateRunning;
        if (t - window_start < settings.mean_window_s) return;
        const double mean = window_sum / static_cast<double>(window_samples);
        result.vout_final_v = mean;
        const bool inside = window_running && mean >= low && mean <= high;
        if (inside && !in_band) result.settle_s = window_start;
        if (!inside) result.settle_s.reset();
        in_band = inside;
        window_sum = 0;
        window_samples = 0;
        window_running = true;
    };
    board->observe_every(settings.sample_period_s, sample);
    // The input switch closing: sample the inrush finely. A timer added
    // here, during the write, pulls the core's slice in.
    board->on_pin_change([&](char port, unsigned pin, bool level, uint64_t) {
        if (port != 'C' || pin != 3 || !level) return;
        const double now = board->seconds();
        for (double dt = kInrushSampleS; dt <= kInrushWindowS; dt += kInrushSampleS) board->at(now + dt, sample);
    });

    while (board->seconds() < settings.duration_s && !tripped) {
        if (stop && stop->load()) return std::nullopt;
        const RunResult r = board->run_seconds(std::min(kChunkS, settings.duration_s - board->seconds()));
        if (r.status == RunStatus::Fault) {
            result.outcome = Outcome::CpuFault;
            result.detail = board->fault_report();
            return result;
        }
    }
    if (tripped) result.outcome = Outcome::Trip;
    else if (!result.start_s) result.outcome = Outcome::NoStart;
    else if (result.settle_s && board->seconds() - *result.settle_s >= settings.hold_s) result.outcome = Outcome::Regulates;
    else result.outcome = Outcome::OutOfBand;
    if (result.outcome != Outcome::Regulates) result.settle_s.reset();
    return result;
}

}  // namespace vboard
