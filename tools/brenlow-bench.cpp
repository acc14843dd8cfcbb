// Prints what the firmware costs and how fast the virtual board runs it: a
// table, or one JSON object with --json (docs/benchmark.md reads them).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <exception>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "cli/argument_cursor.h"
#include "cli/numbers.h"
#include "cli/sim_time.h"
#include "cli/usage_error.h"
#include "cli/version.h"

namespace {

const char* const kUsage =
    "usage: brenlow-bench [--json] [--quick] [--pwm-duration T] [--closed-loop-duration T] [--calls N] [FIRMWARE.elf]\n"
    "\n"
    "Runs the firmware on the virtual board and prints:\n"
    "  speed      simulated seconds per wall second of the PWM test (the default\n"
    "             run) and of closed loop on the damped stage, without and with a CSV\n"
    "             at 1 ms, 100 s simulated each: the run tool (brenlow-vboard, built\n"
    "             beside this one) as a whole process, best of 3, start-up included;\n"
    "             the CSV's cost over the plain run; the same runs in this process\n"
    "             (emulated instructions per second, breakpoints' cost);\n"
    "  floor      beside each speed, what the board would cost if its models and\n"
    "             plant cost nothing: the in-process run records what its emulated\n"
    "             stream is made of per simulated ms (instructions, translated\n"
    "             blocks, RAM stores and loads, stack-pointer moves, register reads\n"
    "             and writes, exceptions); a stream of the same make-up then runs\n"
    "             for the same simulated time on the board's own core and hooks\n"
    "             (emulator, memory map, code and block hooks, exception entry and\n"
    "             return, idle detector) with one plain register block on the bus\n"
    "             and no models; its wall time, no start-up, is the floor;\n"
    "  store path what a store and a load to RAM cost on the bare emulator library\n"
    "             by mapping (uc_mem_map, uc_mem_map_ptr, as I/O) and hooks: a loop of\n"
    "             eight accesses against one of no-ops; and what each item of a stream\n"
    "             (instruction, block, RAM store and load, register read and write,\n"
    "             exception) costs on the board's own core, the floor's make-up;\n"
    "  service    per DCDC_Service1ms call in each mode (monitor, pwm test, closed\n"
    "             loop, closed loop in current foldback, fault): instructions, those\n"
    "             waiting for the ADC, and an estimate of Cortex-M4 cycles;\n"
    "  held       instructions and simulated time of the boot and of a status line;\n"
    "  footprint  flash, static RAM, stack peak, the five largest functions;\n"
    "  memory     peak resident memory of the run tool (brenlow-vboard, built beside\n"
    "             this one) over 1 s, 1000 s and 3000 s of closed loop (1 s and 100 s\n"
    "             with --quick): plain, with a VCD trace, with a plot, and the live view\n"
    "             at full speed;\n"
    "  program    OpenOCD's `program FIRMWARE.elf verify` on a blank board through\n"
    "             its debug port (when openocd is installed): time and rate.\n"
    "\n"
    "  --json                    one JSON object instead of the table\n"
    "  --quick                   short runs (10 s of each speed scenario, once) for a quick look\n"
    "  --pwm-duration T          simulated time of the PWM-test speed run: 100s (default), 500ms\n"
    "  --closed-loop-duration T  simulated time of each closed-loop speed run (default 100s)\n"
    "  --calls N                 service calls measured per mode (default 1000, at least 1)\n"
    "  --version                 the version and the default image's SHA-256\n"
    "Options take their value as the next argument or after '=' (--calls=100).\n"
    "Progress goes to stderr. Figures are measurements of this machine, not limits.\n";

double parse_duration(const std::string& text, const std::string& option) {
    const double v = vboard::parse_sim_time(text);
    if (!(v > 0)) throw vboard::UsageError(option + " " + text + ": give a time above 0, e.g. 2s or 500ms");
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    vboard::BenchOptions options;
    options.elf.clear();
    bool json = false;
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        vboard::ArgumentCursor cursor(args);
        while (const auto next = cursor.next()) {
            const std::string& a = next->text;
            if (next->positional) {
                vboard::take_firmware_argument(options.elf, a);
                continue;
            }
            if (a == "--help" || a == "-h") {
                std::fputs(kUsage, stdout);
                return 0;
            } else if (a == "--version") {
                std::fputs(vboard::version_text("brenlow-bench", BRENLOW_VERSION, BRENLOW_DEFAULT_ELF).c_str(), stdout);
                return 0;
            } else if (a == "--json") {
                json = true;
            } else if (a == "--quick") {
                options.pwm_seconds = 10;
                options.closed_loop_seconds = 10;
                options.breakpoint_seconds = 1;
                options.repeats = 1;
                options.store_path_laps = 50000;
                options.memory_seconds = {1, 100};
            } else if (a == "--pwm-duration" || a == "--pwm-seconds") {  // the second: its earlier name
                options.pwm_seconds = parse_duration(cursor.value(), a);
            } else if (a == "--closed-loop-duration" || a == "--closed-loop-seconds") {
                options.closed_loop_seconds = parse_duration(cursor.value(), a);
            } else if (a == "--calls") {
                options.calls = static_cast<unsigned>(vboard::parse_whole_number(cursor.value(), a, 1, 1000000000));
            } else {
                throw vboard::UsageError("unknown option " + a);
            }
            if (cursor.unused_value()) throw vboard::UsageError(a + " takes no value");
        }
    } catch (const vboard::UsageError& e) {
        std::fprintf(stderr, "brenlow-bench: %s\n%s", e.what(), kUsage);
        return 2;
    }
    if (options.elf.empty()) options.elf = BRENLOW_DEFAULT_ELF;
    // The memory runs start the run tool built beside this one.
    if (char self[4096]; readlink("/proc/self/exe", self, sizeof self - 1) > 0) {
        self[sizeof self - 1] = '\0';
        const std::string here(self, std::strrchr(self, '/') ? std::strrchr(self, '/') - self : 0);
        if (access((here + "/brenlow-vboard").c_str(), X_OK) == 0) options.run_tool = here + "/brenlow-vboard";
    }
    options.progress = [](const std::string& step) { std::fprintf(stderr, "brenlow-bench: %s...\n", step.c_str()); };
    try {
        const vboard::BenchReport report = vboard::run_benchmark(options);
        std::fputs((json ? vboard::bench_json(report) : vboard::bench_table(report)).c_str(), stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "brenlow-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
