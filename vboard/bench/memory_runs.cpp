/*
 * Runs the tool as a child process for each kind of run and each duration, one after another, and
 * records its peak memory and wall time. Most runs end by themselves through a duration argument;
 * the live one is read through a pipe and interrupted after enough status lines. Waiting on the
 * child comes last in each pass, and the trace and plot share one temporary folder that is removed
 * at the end.
 */
#include "bench/memory_runs.h"

#include "bench/run_tool.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vboard {
namespace {

// The live view runs until interrupted: it is stopped once its console has
// printed the status lines (two a simulated second) of the time asked for.
void stop_after_status_lines(const ChildProcess& child, unsigned lines) {
    // `line` lives outside the read loop because a read may stop in the middle of a line; the rest
    // arrives with the next one.
    unsigned seen = 0;
    char buffer[4096];
    std::string line;
    while (seen < lines) {
        const ssize_t n = read(child.out, buffer, sizeof buffer);
        if (n <= 0) break;  // ended on its own: the wait reports how
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                line.push_back(buffer[i]);
                continue;
            }
            if (line.rfind("mode=", 0) == 0) ++seen;
            line.clear();
        }
    }
    // The child has not been waited for yet, so its pid still belongs to it even if it already
    // ended.
    kill(child.pid, SIGINT);
    // Drain, so the tool never blocks on a full pipe while it stops.
    while (read(child.out, buffer, sizeof buffer) > 0) {
    }
    close(child.out);
}

}  // namespace

std::vector<MemoryFigures> measure_memory(const std::string& tool, const std::string& elf,
                                          const std::vector<double>& simulated_seconds,
                                          const std::function<void(const std::string&)>& progress) {
    std::vector<MemoryFigures> figures;
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char scratch[] = "/tmp/brenlow_bench_XXXXXX";
    if (!mkdtemp(scratch)) throw std::runtime_error("cannot make a scratch folder for the VCD and the plot");
    const std::string vcd = std::string(scratch) + "/run.vcd", plot = std::string(scratch) + "/run.png";
    struct Run {
        const char* name;
        const char* title;
    };
    for (const auto [run, title] : {Run{"plain", "plain run"}, Run{"vcd", "with a VCD trace"},
                                    Run{"plot", "with a plot (gnuplot included)"}, Run{"live", "live view, full speed"}}) {
        for (double seconds : simulated_seconds) {
            char duration[32];
            std::snprintf(duration, sizeof duration, "%gs", seconds);
            if (progress) progress(std::string("memory, ") + run + ", " + duration + " simulated");
            std::vector<std::string> argv = {tool};
            argv.insert(argv.end(), kClosedLoopArguments.begin(), kClosedLoopArguments.end());
            const bool live = std::string(run) == "live";
            if (live) argv.insert(argv.end(), {"--web", "0", "--speed", "0"});
            else argv.insert(argv.end(), {"--duration", duration});
            if (std::string(run) == "vcd") argv.insert(argv.end(), {"--vcd", vcd});
            if (std::string(run) == "plot") argv.insert(argv.end(), {"--plot", plot});
            argv.push_back(elf);
            const auto t0 = std::chrono::steady_clock::now();
            const ChildProcess child = start_process(argv, live);
            // Two lines a simulated second: 10 seconds waits for 20 lines, and a fraction is cut,
            // so 2.7 waits for 5.
            if (live) stop_after_status_lines(child, static_cast<unsigned>(seconds * 2));
            MemoryFigures f;
            f.run = run;
            f.title = title;
            f.simulated_s = seconds;
            f.max_rss_kib = wait_for_peak_rss(child.pid, std::string(run) + " run");
            // The clock started before the launch, so this includes start-up and, for the live
            // view, the time to stop.
            f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            figures.push_back(f);
        }
    }
    // rmdir removes only an empty folder, so the files go first. Removing one that was not written
    // just fails, and the result is ignored.
    std::remove(vcd.c_str());
    std::remove(plot.c_str());
    rmdir(scratch);
    return figures;
}

}  // namespace vboard
