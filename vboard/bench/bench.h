// The benchmark behind brenlow-bench: how fast the board runs the firmware,
// what a service call of each mode costs (instructions, ADC waits, an
// estimate of Cortex-M4 cycles), how long the console holds the main loop,
// and the firmware's footprint. Figures are measured and printed, never
// asserted; docs/benchmark.md explains each.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/floor.h"
#include "bench/memory_runs.h"
#include "bench/store_path.h"

namespace vboard {

struct BenchOptions {
    std::string elf;
    double pwm_seconds = 100;        // the default run, PWM test
    double closed_loop_seconds = 100;
    double breakpoint_seconds = 10;  // each closed-loop run with breakpoints set
    unsigned repeats = 3;            // whole-process runs and floors: the best of these
    unsigned store_path_laps = 200000;  // of each store-path loop
    unsigned calls = 1000;          // service calls measured per mode
    // The run tool, for the whole-process memory runs (empty: none), and
    // their simulated lengths: a short one and a long one.
    std::string run_tool;
    std::vector<double> memory_seconds = {1, 1000, 3000};
    std::function<void(const std::string&)> progress;  // one line per step, may be empty
};

struct SpeedFigures {
    double simulated_s = 0;
    double wall_s = 0;               // board construction (image, debug info) included
    uint64_t instructions = 0;       // the firmware's, skipped laps included
    uint64_t emulated = 0;           // of those, run one by one by the emulator
    double realtime_factor() const { return wall_s > 0 ? simulated_s / wall_s : 0; }
    double mips() const { return wall_s > 0 ? static_cast<double>(emulated) / wall_s / 1e6 : 0; }
};

// A run of the run tool as a user starts it, from fork to exit.
struct ProcessSpeed {
    double simulated_s = 0;
    double wall_s = 0;  // best of the repeats
    double realtime_factor() const { return wall_s > 0 ? simulated_s / wall_s : 0; }
};

// One speed scenario: the run tool as a whole process, the same run inside
// this process (where its stream is profiled), and the floor of that stream.
struct ScenarioSpeed {
    std::optional<ProcessSpeed> process;  // none without a run tool
    SpeedFigures in_process;
    StreamProfile stream;
    FloorFigures floor;
    // The board's real time factor against the floor's: how far it is from it.
    double distance_to_floor() const;
};

struct ServiceFigures {
    std::string mode;
    unsigned calls = 0;
    uint64_t instructions_min = 0, instructions_median = 0, instructions_max = 0;
    uint64_t adc_wait_instructions = 0;   // median per call
    uint64_t compute_instructions = 0;    // median per call
    uint64_t m4_cycles_estimate = 0;      // median per call, ADC waits excluded
    uint64_t m4_cycles_estimate_max = 0;  // the same, worst call
    uint64_t m4_cycles_with_waits = 0;    // median per call, the whole call
};

struct HeldFigures {
    uint64_t instructions = 0;
    double simulated_ms = 0;
};

struct FunctionSize {
    std::string name;
    uint32_t bytes = 0;
};

// OpenOCD's `program IMAGE verify reset` through the board's debug port (a
// blank board, its flash loader and CRC run on the core).
struct ProgramFigures {
    double wall_s = 0;
    uint32_t image_bytes = 0;  // what flash receives
    double kib_per_s() const { return wall_s > 0 ? image_bytes / 1024.0 / wall_s : 0; }
};

struct BenchReport {
    std::string machine;  // CPU model and thread count
    ScenarioSpeed pwm_test, closed_loop, closed_loop_csv;
    std::vector<StorePathRow> store_path;
    CoreCosts core_costs;
    std::optional<ProcessSpeed> startup;  // the run tool over 1 ms simulated: its start-up and exit
    // Wall time with the CSV over wall time without (whole process when
    // there is a run tool), minus one.
    double csv_cost() const;
    // Closed loop with 1 and with 1024 breakpoints set where the run never
    // goes (what a debugger's breakpoints cost the rest of the code).
    SpeedFigures closed_loop_1_breakpoint, closed_loop_1024_breakpoints;
    std::vector<ServiceFigures> service;  // monitor, pwm_test, closed_loop, closed_loop_foldback, fault
    HeldFigures status_line, boot;
    uint32_t flash_bytes = 0;
    uint32_t static_ram_bytes = 0;
    uint32_t stack_peak_bytes = 0;
    uint32_t stack_reserved_bytes = 0;
    std::vector<FunctionSize> largest_functions;  // five, largest first
    std::vector<MemoryFigures> memory;            // empty without a run tool
    std::optional<ProgramFigures> program;        // none without OpenOCD
    BenchOptions options;
};

// Throws std::runtime_error when the image cannot be loaded or a run does
// not reach what it measures.
BenchReport run_benchmark(const BenchOptions& options);

std::string bench_json(const BenchReport& report);
std::string bench_table(const BenchReport& report);

}  // namespace vboard
