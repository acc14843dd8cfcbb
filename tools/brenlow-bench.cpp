// Prints how fast the virtual board runs the firmware: simulated time per
// wall time, instructions per second and the share of time skipped idle.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "board/virtual_board.h"

namespace {

void bench(const char* name, const std::string& elf, double seconds, bool closed_loop, bool idle_skip) {
    vboard::BoardOptions options;
    options.idle_skip = idle_skip;
    if (closed_loop) options.plant = *vboard::PlantParams::preset("damped");
    vboard::Board board(elf, options);
    board.set_report([](const std::string&) {});
    if (closed_loop) {
        board.run_to("main", 20'000'000);
        board.write("g_dcdc_config.mode", 2);
        board.write("g_dcdc_config.connect_usbpd_input", 1);
    }
    const auto t0 = std::chrono::steady_clock::now();
    board.run_seconds(seconds);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double insns = static_cast<double>(board.cpu().instructions());
    const double skipped = static_cast<double>(board.cpu().idle_cycles()) / static_cast<double>(board.cycles());
    std::printf("%-28s %6.2f s simulated in %6.3f s wall: %7.1fx real time, %6.1f M instr/s, %5.1f %% of cycles skipped idle\n",
                name, board.seconds(), wall, board.seconds() / wall, insns / wall / 1e6, 100.0 * skipped);
    std::printf("%-28s stack peak %u of %u bytes\n", "", board.stack_peak_bytes(), board.stack_size_bytes());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string elf = argc > 1 ? argv[1] : BRENLOW_DEFAULT_ELF;
    if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::printf("usage: brenlow-bench [FIRMWARE.elf]\nRuns the firmware in its default PWM test and in closed loop and prints the speed of the virtual board.\n");
        return 0;
    }
    try {
        bench("pwm test (default)", elf, 5.0, false, true);
        bench("closed loop, damped stage", elf, 5.0, true, true);
        bench("pwm test, no idle skip", elf, 0.5, false, false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "brenlow-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
