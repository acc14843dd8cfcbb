// brenlow-sweep: which stages does the firmware start? The closed-loop
// start-up from the firmware's defaults over a grid of plant parameters,
// in parallel, as CSV and a map (--help).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <string>
#include <vector>

#include "sweep/sweep.h"

namespace {

std::atomic<bool> g_stop_requested{false};

void request_stop(int) { g_stop_requested.store(true); }

// Ctrl-C ends the sweep after the rows done so far are written; a second
// one kills at once.
void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    install_stop_handlers();
    std::ios::sync_with_stdio(false);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const vboard::SweepContext context{
        .program = "brenlow-sweep",
        .default_elf = BRENLOW_DEFAULT_ELF,
        .out = std::cout,
        .err = std::cerr,
        .err_is_terminal = isatty(STDERR_FILENO) != 0,
        .stop = &g_stop_requested,
    };
    return vboard::run_sweep_tool(args, context);
}
