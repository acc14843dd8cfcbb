/*
 * Carries out a RunPlan on a simulated board and returns 0 or 1 as exit status. The constructor
 * checks the plan and opens the board; run() then opens the outputs, hooks up console and
 * sampling, schedules the timed actions and gives the board to a probe, a debugger or the
 * session's own loop. Whichever drives it, finish() closes the outputs afterwards. The board's
 * simulated clock decides when samples are taken and when the run ends, while the wall clock only
 * sets the pace. Field edits wait until main is reached, because start-up code would overwrite
 * them.
 */
#include "run/session.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include "cli/progress_line.h"
#include "cli/sim_time.h"
#include "debug_port/remote_bitbang_server.h"
#include "run/console_pty.h"
#include "gdb/gdb_server.h"
#include "plan/apply.h"
#include "plan/plan_check.h"
#include "trace/console_stream.h"
#include "trace/converter_probe.h"
#include "trace/csv_trace.h"
#include "trace/plot.h"
#include "cli/usage_error.h"
#include "trace/vcd_capture.h"

namespace vboard {
namespace {

using WallClock = std::chrono::steady_clock;

// The main loop looks at the stop flag, the pacing and the progress line only between steps, so
// this is also the grain at which it reacts.
constexpr uint64_t kChunkPs = 10'000'000'000;         // 10 ms of simulated time per step

// Adding 0.5 rounds to the nearest picosecond instead of cutting off: 2.6 ps becomes 3. The
// argument must not be negative, as the result is unsigned.
uint64_t to_ps(double seconds) { return static_cast<uint64_t>(seconds * 1e12 + 0.5); }

double wall_seconds_since(WallClock::time_point start) {
    return std::chrono::duration<double>(WallClock::now() - start).count();
}

// "\rsimulated 12.3 s, 4.5x real time" once a second on a long fast run.
class RunProgress {
public:
    RunProgress(std::ostream& out, bool enabled) : line_(out, enabled) {}

    void update(double simulated_s) {
        if (!line_.enabled()) return;
        const double wall = line_.wall_seconds();
        // Nothing shows in the first two wall seconds, which also keeps the division below away
        // from zero. Calls at 2.1, 2.9 and 3.1 s print at 2.1 and 3.1 only.
        if (wall < 2.0 || wall - last_shown_ < 1.0) return;
        last_shown_ = wall;
        char text[96];
        std::snprintf(text, sizeof text, "simulated %.3f s, %.2fx real time ", simulated_s, simulated_s / wall);
        line_.show(text);
    }

    void clear() { line_.clear(); }

private:
    ProgressLine line_;
    double last_shown_ = 0;
};

// A run that a debugger or a probe drives, slice by slice: paced to the
// wall clock, or (fast) with a progress line. restart() starts the pacing
// anew, so time spent halted is not caught up afterwards.
class SlicePacer {
public:
    SlicePacer(Board& board, const RunPlan& plan, const SessionIo& io)
        : board_(board), fast_(plan.effective_pacing() == Pacing::Fast),
          progress_(io.diagnostics, fast_ && (plan.progress || io.diagnostics_is_terminal)) {
        restart();
    }
    // Removes the progress line however the run ends, an exception included, so that later
    // messages do not land behind it.
    ~SlicePacer() { progress_.clear(); }

    // Sets the common zero point of both clocks; after_slice() measures from here.
    void restart() {
        wall_start_ = WallClock::now();
        sim_start_ = board_.seconds();
    }
    void after_slice() {
        if (fast_) {
            progress_.update(board_.seconds());
            return;
        }
        // The wake-up time is counted from the zero point, not from the last slice, so small
        // delays do not add up. With a restart at 5.00 simulated seconds and the board now at
        // 5.03, it wakes 30 ms after the restart. A board running late finds the time already past
        // and goes on at once.
        std::this_thread::sleep_until(wall_start_ + std::chrono::duration_cast<WallClock::duration>(
                                                        std::chrono::duration<double>(board_.seconds() - sim_start_)));
    }

private:
    Board& board_;
    // Must stay declared ahead of progress_, whose initialiser reads it.
    bool fast_;
    RunProgress progress_;
    WallClock::time_point wall_start_;
    double sim_start_ = 0;
};

// The run driven by a debugger: the core waits halted at reset, as behind a
// probe, and runs only when the debugger lets it; the --set edits still
// apply when main is reached. Pacing restarts at every resume, so time
// spent halted is not caught up afterwards.
GdbServer::End run_under_debugger(Board& board, const RunPlan& plan, const SessionIo& io,
                                  const std::function<void()>& at_main) {
    GdbServer server(board, *plan.gdb_port);
    io.diagnostics << "gdb server listening on 127.0.0.1:" << server.port() << " (target remote 127.0.0.1:" << server.port()
                   << ")" << std::endl;
    // Registered before run() because the debugger may let the core reach main as soon as it
    // connects.
    server.at_address(board.symbol("main"), at_main);
    SlicePacer pacer(board, plan, io);
    GdbServer::Hooks hooks;
    // Without a duration end_ps is left alone, and the run then ends on the debugger's or the stop
    // flag's account.
    if (plan.duration_s) hooks.end_ps = to_ps(*plan.duration_s);
    hooks.stop = io.stop;
    hooks.on_resume = [&] { pacer.restart(); };
    hooks.after_slice = [&] { pacer.after_slice(); };
    return server.run(hooks);
}


// The picture's title names the stage and everything the run sets apart
// from the defaults; its events are the run's timed edits and plant events.
PlotInfo plot_info(const RunPlan& plan) {
    PlotInfo info;
    std::string title = "Brenlow virtual board: " + plan.stage.value_or("default") + " stage";
    std::string apart;
    auto add = [&](const std::string& text) { apart += (apart.empty() ? "" : ", ") + text; };
    for (const PlantSetting& p : plan.plant) add(p.name + "=" + p.value);
    for (const FieldEdit& e : plan.sets) {
        std::string path = e.path;
        if (path.starts_with("g_dcdc_config.")) path.erase(0, std::string("g_dcdc_config.").size());
        // A value given by name is shown by that name, otherwise as its number.
        add(path + "=" + (e.value_name.empty() ? std::to_string(e.value) : e.value_name));
    }
    for (const FaultRequest& f : plan.faults) add("fault " + f.name);
    info.title = apart.empty() ? title + ", defaults" : title + "; " + apart;
    for (const TimedAction& t : plan.timed) {
        std::string label = describe(t.action);
        if (label.starts_with("g_dcdc_config.")) label.erase(0, std::string("g_dcdc_config.").size());
        info.events.push_back({t.time_s, label});
    }
    return info;
}

// The run behind the board's debug port: the core runs from reset as on a
// powered board, a probe (OpenOCD) may halt, program and debug it at any
// time, and the board runs on after it quits.
RemoteBitbangServer::End run_under_probe(Board& board, const RunPlan& plan, const SessionIo& io) {
    RemoteBitbangServer server(board, *plan.jtag_port);
    io.diagnostics << "debug port (remote_bitbang JTAG) listening on 127.0.0.1:" << server.port() << std::endl;
    // Started once and given no resume hook, unlike the debugger's pacer, so the zero point stays
    // where it was set here.
    SlicePacer pacer(board, plan, io);
    RemoteBitbangServer::Hooks hooks;
    if (plan.duration_s) hooks.end_ps = to_ps(*plan.duration_s);
    hooks.stop = io.stop;
    hooks.after_slice = [&] { pacer.after_slice(); };
    return server.run(hooks);
}

}  // namespace

// Held by the session rather than by run() alone, since the console and sampling callbacks refer
// to it. The optional recorders stay empty when their output was not asked for.
struct Session::Recorders {
    explicit Recorders(Board& board, std::ostream& console_out) : probe(board), console(console_out) {}
    ConverterProbe probe;
    ConsoleStream console;
    std::optional<CsvTrace> csv;
    std::optional<VcdCapture> vcd;
    TraceSample sample;                // the latest, refilled each period
    PlotSamples plot;                  // what the plot draws, in bounded memory
    bool keep_samples = false;
};

// Checks that need no board come first, so a contradictory plan is refused before the image is
// opened; those that need the board follow at the end.
Session::Session(const RunPlan& plan, const std::string& elf_path, SessionIo io) : plan_(plan), io_(io) {
    if (!plan_.outputs.plot.empty()) {
        // The results of these two calls are dropped. They are made here so that a plot path they
        // refuse stops the session now and not after a long run.
        plot_format_for(plan_.outputs.plot);
        gnuplot_quoted(plan_.outputs.plot);
    }
    BoardOptions options;
    options.plant = plant_params_for(plan_);
    options.blank = plan_.blank;
    if (plan_.blank && !plan_.jtag_port && !plan_.gdb_port)
        throw UsageError("--blank needs --jtag or --gdb: a blank board runs nothing until a probe programs it");
    if (plan_.jtag_port && plan_.gdb_port) throw UsageError("--jtag and --gdb cannot be used together; choose one");
    check_outputs(plan_, elf_path);
    board_ = open_board(elf_path, options);
    // The callback holds this, so the session must stay at the same address for as long as the
    // board may report.
    board_->set_report([this](const std::string& text) { io_.diagnostics << "vboard: " << text << '\n'; });
    if (plan_.board_log) board_->set_report_kinds(*plan_.board_log);
    check_plan_against(*board_, plan_);
}

// Defined here because deleting the recorders needs the complete type, which is only known from
// this point on.
Session::~Session() = default;

// Must succeed before run_main_loop(), as it also applies the edits due at main. A CPU fault and
// not reaching main in the allowed cycles both print an error and return false.
bool Session::boot_to_main() {
    const RunResult r = board_->run_to_main();
    if (r.status == RunStatus::Fault) {
        report_cpu_fault();
        return false;
    }
    if (r.status != RunStatus::Reached) {
        io_.diagnostics << "error: the firmware did not reach main within " << kBootToMainCycles
                        << " cycles after reset; is this the right image?\n";
        return false;
    }
    apply_at_main();
    return true;
}

// The --set edits, and --at edits timed before main: before main the
// start-up's data copy would overwrite them, so they land here instead.
void Session::apply_at_main() {
    // The plain edits go first, so a timed edit to the same field that falls before main wins.
    for (const FieldEdit& e : plan_.sets) apply(*board_, e);
    for (const FieldEdit& e : timed_.at_main(*board_)) {
        io_.diagnostics << "note: " << e.origin << " falls before main (reached at " << format_sim_time(board_->seconds())
                        << "), where the start-up's data copy would overwrite it; applied at main instead\n";
    }
}

void Session::schedule_timed_actions() {
    std::vector<TimedAction> in_the_run;
    for (const TimedAction& t : plan_.timed) {
        // An action exactly at the end is kept: for a 2 s run, one at 2.0 s is scheduled and one
        // at 2.5 s only gets a note.
        if (plan_.duration_s && t.time_s > *plan_.duration_s) {
            const std::string& origin =
                std::visit([](const auto& a) -> const std::string& { return a.origin; }, t.action);
            io_.diagnostics << "note: " << origin << " comes after the end of the run (" <<
                format_sim_time(*plan_.duration_s) << ") and is never applied\n";
            continue;
        }
        in_the_run.push_back(t);
    }
    timed_.schedule(*board_, in_the_run);
}

bool Session::run_main_loop() {
    const bool fast = plan_.effective_pacing() == Pacing::Fast;
    RunProgress progress(io_.diagnostics, fast && (plan_.progress || io_.diagnostics_is_terminal));
    const auto wall_start = WallClock::now();
    // Pacing counts from main, so the time spent booting is not slept through. The end below is
    // compared with the board's own clock, where the time before main does count.
    const double sim_start = board_->seconds();
    const std::optional<uint64_t> end_ps = plan_.duration_s ? std::optional(to_ps(*plan_.duration_s)) : std::nullopt;
    bool ok = true;
    while (!(io_.stop && io_.stop->load())) {
        const uint64_t now_ps = board_->clock().picoseconds();
        if (end_ps && now_ps >= *end_ps) break;
        // The last step is shortened to end on time: 25 ms left gives steps of 10, 10 and 5 ms.
        // The check above keeps the unsigned subtraction from wrapping round.
        const uint64_t step_ps = end_ps ? std::min(kChunkPs, *end_ps - now_ps) : kChunkPs;
        const RunResult r = board_->run_seconds(static_cast<double>(step_ps) * 1e-12);
        if (r.status == RunStatus::Fault) {
            report_cpu_fault();
            ok = false;
            break;
        }
        if (fast) {
            progress.update(board_->seconds());
        } else {
            const auto due = wall_start + std::chrono::duration_cast<WallClock::duration>(
                                              std::chrono::duration<double>(board_->seconds() - sim_start));
            std::this_thread::sleep_until(due);
        }
    }
    progress.clear();
    return ok;
}

void Session::report_cpu_fault() {
    io_.diagnostics << "error: the firmware stopped on a CPU fault; the run failed.\n" << board_->fault_report();
}

int Session::run() {
    recorders_ = std::make_unique<Recorders>(*board_, io_.console);
    Recorders& rec = *recorders_;
    const auto wall_start = WallClock::now();
    try {
        // Outputs are opened before anything is simulated, so a path that cannot be written
        // returns 1 at once. The default period of 1 ms must match the one given to
        // observe_every() below.
        if (!plan_.outputs.csv.empty()) rec.csv.emplace(plan_.outputs.csv, plan_.outputs.trace_period_s.value_or(1e-3));
    } catch (const std::exception& e) {
        io_.diagnostics << "error: " << e.what() << '\n';
        return 1;
    }
    try {
        if (!plan_.outputs.vcd.empty()) rec.vcd.emplace(*board_, plan_.outputs.vcd_window, plan_.outputs.vcd);
    } catch (const std::exception& e) {
        io_.diagnostics << "error: " << e.what() << '\n';
        return 1;
    }
    rec.keep_samples = !plan_.outputs.plot.empty();

    std::optional<ConsolePty> pty;
    if (plan_.uart_pty) {
        try {
            pty.emplace();
        } catch (const std::exception& e) {
            io_.diagnostics << "error: " << e.what() << '\n';
            return 1;
        }
        io_.diagnostics << "console (USART3) on " << pty->path() << std::endl;
    }
    // Refers to the local pty, so finish() has to take this callback off the board before run()
    // returns.
    board_->on_console_byte = [&rec, &pty](uint8_t byte) {
        rec.console.put(byte);
        rec.probe.observe_console(byte);
        if (pty) pty->put(byte);
    };
    const std::optional<TimeWindow> window = plan_.outputs.plot_window;
    // Both bounds belong to the window, and without one every sample counts. It limits the plot
    // only; the CSV gets all samples.
    auto in_plot_window = [window](double t) { return !window || (t >= window->start_s && t <= window->end_s); };
    auto sample = [this, &rec, in_plot_window] {
        take_sample(*board_, rec.probe, rec.sample);
        if (rec.csv) rec.csv->write(rec.sample);
        if (rec.keep_samples && in_plot_window(rec.sample.time_s)) rec.plot.add(rec.sample);
    };
    if (rec.csv || rec.keep_samples) {
        // Taken by hand so that the traces begin with the state before the run, ahead of the
        // periodic samples.
        sample();
        board_->observe_every(plan_.outputs.trace_period_s.value_or(1e-3), sample);
    }
    // Has to come before the choice of driver, since each of them moves the simulated clock.
    schedule_timed_actions();

    bool ok = false;
    if (plan_.jtag_port) {
        run_under_probe(*board_, plan_, io_);
        ok = true;
    } else if (plan_.gdb_port) {
        // The core waits at reset here, so boot_to_main() is not used and its edits are passed
        // along to be applied when main is reached.
        const GdbServer::End end = run_under_debugger(*board_, plan_, io_, [this] { apply_at_main(); });
        if (end == GdbServer::End::Fault) report_cpu_fault();
        ok = end != GdbServer::End::Fault;
    } else {
        // A failed boot skips the main loop but still goes through finish(), so the outputs opened
        // so far are closed.
        ok = boot_to_main() && run_main_loop();
    }
    const int status = finish(ok);
    if (plan_.stats) {
        // Measured after finish(), so the wall time includes writing the traces and drawing the
        // plot.
        const double wall = wall_seconds_since(wall_start);
        const double sim = board_->seconds();
        char line[256];
        std::snprintf(line, sizeof line,
                      "simulated %.6f s in %.3f s wall time (%.2fx real time), %" PRIu64 " instructions, %" PRIu64
                      " idle jumps\n",
                      sim, wall, wall > 0 ? sim / wall : 0.0, board_->cpu().instructions(), board_->cpu().idle_jumps());
        io_.diagnostics << line;
    }
    return status;
}

int Session::finish(bool ok) {
    Recorders& rec = *recorders_;
    rec.console.finish();
    board_->on_console_byte = nullptr;
    int status = ok ? 0 : 1;
    // Runs one closing step and turns an exception into an error line and status 1. A CSV that
    // cannot be closed therefore does not keep the VCD or the plot from being written.
    auto attempt = [&](const char* what, auto&& write) {
        try {
            write();
        } catch (const std::exception& e) {
            io_.diagnostics << "error: " << what << ": " << e.what() << '\n';
            status = 1;
        }
    };
    if (rec.csv) attempt("CSV trace", [&] { rec.csv->close(); });
    if (rec.vcd) attempt("VCD trace", [&] { rec.vcd->finish(); });
    // Also runs after a failed run, so the plot shows what was sampled up to the fault.
    if (rec.keep_samples) attempt("plot", [&] { render_plot(rec.plot, plot_info(plan_), plan_.outputs.plot); });
    // Said only when a CSV or plot was made, as those are the outputs fed by the samples.
    if (!rec.probe.reads_ram() && (rec.csv || rec.keep_samples))
        io_.diagnostics << "note: s_state/s_fault not found in the debug information; the state column follows the "
                           "status lines instead\n";
    return status;
}

}  // namespace vboard
