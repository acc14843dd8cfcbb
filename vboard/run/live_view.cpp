#include "run/live_view.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "cli/usage_error.h"
#include "plan/plan_check.h"
#include "trace/console_stream.h"
#include "web/live_board.h"
#include "web/web_server.h"

namespace vboard {

int run_live_view(const RunPlan& plan, const std::string& elf_path, const SessionIo& io) {
    ConsoleStream console(io.console);

    LiveSetup setup;
    setup.elf_path = elf_path;
    setup.plan = plan;
    setup.stages = PlantParams::preset_names();
    setup.make_board = [&plan, &elf_path](const std::string& stage) {
        RunPlan staged = plan;
        staged.stage = stage;
        BoardOptions options;
        options.plant = plant_params_for(staged);
        return open_board(elf_path, options);
    };
    setup.speed = plan.speed.value_or(plan.pacing == Pacing::Fast ? 0.0 : 1.0);
    setup.trace_period_s = plan.outputs.trace_period_s.value_or(1e-3);
    setup.on_console_byte = [&console](uint8_t byte) { console.put(byte); };
    // The board thread reports while this one may print: one line at a time.
    std::mutex diagnostics_mutex;
    setup.on_report = [&io, &diagnostics_mutex](const std::string& text) {
        std::lock_guard lock(diagnostics_mutex);
        io.diagnostics << "vboard: " << text << std::endl;
    };
    if (plan.board_log) setup.report_kinds = *plan.board_log;
    // As a plain run prints it; the page shows it too, and its Reset
    // rebuilds the board.
    setup.on_fault = [&io, &diagnostics_mutex](const std::string& report) {
        std::lock_guard lock(diagnostics_mutex);
        io.diagnostics << "error: the firmware stopped on a CPU fault (the page's Reset rebuilds the board).\n"
                       << report << std::flush;
    };

    std::unique_ptr<LiveBoard> live;
    std::unique_ptr<WebServer> server;
    try {
        live = std::make_unique<LiveBoard>(std::move(setup));
        WebServerOptions options;
        options.address = plan.web_address.empty() ? "127.0.0.1" : plan.web_address;
        options.port = *plan.web_port;
        options.token = plan.web_token;
        options.assets_dir = default_web_assets();
        server = std::make_unique<WebServer>(*live, options);
    } catch (const std::exception& e) {
        io.diagnostics << "error: the live view cannot start: " << e.what() << '\n';
        return 1;
    }
    server->start();
    live->start();
    {
        std::lock_guard lock(diagnostics_mutex);
        io.diagnostics << "live view on " << server->url() << "  (Ctrl-C ends the run)" << std::endl;
    }

    // Wait for Ctrl-C (the flag is set from a signal handler, so it is
    // looked at a few times a second). A run that ends on a faulted core
    // failed.
    while (!(io.stop && io.stop->load())) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool faulted = live->status().faulted;
    live->stop();
    server->stop();
    console.finish();
    return faulted ? 1 : 0;
}

}  // namespace vboard
