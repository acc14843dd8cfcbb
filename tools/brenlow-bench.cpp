// Prints what the firmware costs and how fast the virtual board runs it: a
// table, or one JSON object with --json (docs/benchmark.md reads them).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <exception>
#include <string>

#include "bench/bench.h"

namespace {

const char* const kUsage =
    "usage: brenlow-bench [--json] [--quick] [--pwm-seconds S] [--closed-loop-seconds S] [--calls N] [FIRMWARE.elf]\n"
    "\n"
    "Runs the firmware on the virtual board and prints:\n"
    "  speed      simulated seconds per wall second and emulated instructions per\n"
    "             second of the default run (PWM test, 20 s) and of closed loop on the\n"
    "             damped stage (10 s), with and without a CSV trace at 1 ms;\n"
    "  service    per DCDC_Service1ms call in each mode (monitor, pwm test, closed\n"
    "             loop, closed loop in current foldback, fault): instructions, those\n"
    "             waiting for the ADC, and an estimate of Cortex-M4 cycles;\n"
    "  held       instructions and simulated time of the boot and of a status line;\n"
    "  footprint  flash, static RAM, stack peak, the five largest functions;\n"
    "  memory     peak resident memory of the run tool (brenlow-vboard, built beside\n"
    "             this one) over 1 s, 1000 s and 3000 s of closed loop (1 s and 100 s\n"
    "             with --quick): plain, with a VCD trace, and the live view at full speed.\n"
    "\n"
    "  --json                  one JSON object instead of the table\n"
    "  --quick                 short runs (2 s and 1 s) for a quick look\n"
    "  --pwm-seconds S         duration of the PWM-test speed run (default 20)\n"
    "  --closed-loop-seconds S duration of each closed-loop speed run (default 10)\n"
    "  --calls N               service calls measured per mode (default 1000, at least 1)\n"
    "Progress goes to stderr. Figures are measurements of this machine, not limits.\n";

bool parse_positive(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end != text && *end == '\0' && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
    vboard::BenchOptions options;
    options.elf = BRENLOW_DEFAULT_ELF;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](double& out) {
            if (i + 1 >= argc || !parse_positive(argv[i + 1], out)) {
                std::fprintf(stderr, "brenlow-bench: %s needs a positive number\n%s", a.c_str(), kUsage);
                std::exit(2);
            }
            ++i;
        };
        double v = 0;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--quick") {
            options.pwm_seconds = 2;
            options.closed_loop_seconds = 1;
            options.memory_seconds = {1, 100};
        } else if (a == "--pwm-seconds") {
            value(options.pwm_seconds);
        } else if (a == "--closed-loop-seconds") {
            value(options.closed_loop_seconds);
        } else if (a == "--calls") {
            value(v);
            options.calls = static_cast<unsigned>(v);
            if (options.calls < 1 || v != options.calls) {
                std::fprintf(stderr, "brenlow-bench: --calls needs a whole number of at least 1\n");
                return 2;
            }
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "brenlow-bench: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        } else {
            options.elf = a;
        }
    }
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
