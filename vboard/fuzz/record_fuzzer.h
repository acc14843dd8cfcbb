// A seeded fuzzer of the live configuration record: while the firmware runs
// on the board with the plant, it writes fields of g_dcdc_config at random
// instants (any instruction boundary, some of them inside the service call)
// with boundary and random 32-bit values, changes the mode among them, and
// moves the source and the load. At every service call it checks what the
// converter must never do, and for each regulator step that no edit
// touched, what its protections and its foldback must do with the samples
// it took. A latched fault is held for a random time, often seconds,
// before the seed resets the board. One seed is one run; the same seed and
// image replay it exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plant/plant_params.h"

namespace vboard {

class Board;

struct FuzzOptions {
    std::string elf;
    uint64_t seed = 1;
    double duration_s = 2.0;         // simulated time of the run
    double edit_chance = 0.08;       // per service call, an edit somewhere in the next millisecond
    double inside_chance = 0.04;     // per service call, an edit within the next 40 us (inside the call)
    double plant_chance = 0.004;     // per service call, a source or load event
    uint32_t stack_bound = 512;      // bytes
    uint64_t hang_ms = 60;           // no service call for this long is a hang
    // Called once main is reached, before the first edit (tests use it to
    // break the board on purpose and see the checks catch it).
    std::function<void(Board&)> at_main;
};

struct FuzzResult {
    uint64_t seed = 0;
    double simulated_s = 0;
    uint64_t service_calls = 0;
    uint64_t calls_in_state[5] = {};  // by the state the call left: stopped, ready, pwm test, running, fault
    uint64_t edits = 0;          // record writes and plant events
    uint64_t steps_checked = 0;      // regulator steps held to the protection invariant
    uint64_t trips_checked = 0;      // of those, steps that tripped
    uint64_t foldbacks_checked = 0;  // steps above the current limit held to the foldback invariant
    uint32_t stack_peak = 0;
    bool violated = false;
    double violation_at_s = 0;
    std::string violation;         // what was broken, with the values seen
    std::vector<std::string> log;  // every edit, in order, with its time

    // "seed 17: violation at 1.234567 s: ...\n  edits: ..." or a one-line pass.
    std::string report() const;
};

// Throws std::runtime_error when the image cannot be loaded.
FuzzResult fuzz_record(const FuzzOptions& options);

// Seeds one after another on one board of the image: each starts from a
// power-on reset with RAM cleared, as on a board of its own, and so gives
// the same result, without loading the image and translating its code
// again. One per thread.
class SeedRunner {
public:
    explicit SeedRunner(const std::string& elf);  // throws std::runtime_error as fuzz_record
    ~SeedRunner();
    SeedRunner(const SeedRunner&) = delete;
    SeedRunner& operator=(const SeedRunner&) = delete;

    // options.elf is this runner's image.
    FuzzResult run(FuzzOptions options);

private:
    std::string elf_;
    std::unique_ptr<Board> board_;  // none after a seed that left it unable to run
    bool used_ = false;
};

// The plant the fuzzer runs on: the damped stage with a lossy inductor,
// which regulates at the defaults without a start-up trip.
PlantParams fuzz_plant();

}  // namespace vboard
