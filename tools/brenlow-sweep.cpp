// brenlow-sweep: which stages does the firmware start? The closed-loop
// start-up from the firmware's defaults over a grid of plant parameters,
// in parallel, as CSV and a map (--help).
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "sweep/sweep.h"
#include "stop_on_signal.h"

int main(int argc, char** argv) {
    tools::install_stop_handlers();
    std::ios::sync_with_stdio(false);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const vboard::SweepContext context{
        .program = "brenlow-sweep",
        .default_elf = BRENLOW_DEFAULT_ELF,
        .version = BRENLOW_VERSION,
        .out = std::cout,
        .err = std::cerr,
        .err_is_terminal = isatty(STDERR_FILENO) != 0,
        .stop = &tools::g_stop_requested,
    };
    return vboard::run_sweep_tool(args, context);
}
