// brenlow-vboard: boots the Brenlow firmware on the virtual board and shows
// its console; traces, plots and scenario files on request (--help).
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "run/cli.h"
#include "stop_on_signal.h"

int main(int argc, char** argv) {
    tools::install_stop_handlers();
    std::ios::sync_with_stdio(false);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const vboard::ToolContext context{
        .program = "brenlow-vboard",
        .default_elf = BRENLOW_DEFAULT_ELF,
        .version = BRENLOW_VERSION,
        .out = std::cout,
        .err = std::cerr,
        .err_is_terminal = isatty(STDERR_FILENO) != 0,
        .stop = &tools::g_stop_requested,
    };
    return vboard::run_tool(args, context);
}
