#include "bench/memory_runs.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vboard {
namespace {

const std::vector<std::string> kClosedLoop = {"--stage", "damped", "--plant", "dcr=200m",
                                              "--set", "g_dcdc_config.mode=2",
                                              "--set", "g_dcdc_config.connect_usbpd_input=1"};

struct Child {
    pid_t pid = -1;
    int out = -1;  // the child's stdout, when asked for
};

Child start(const std::vector<std::string>& argv, bool read_stdout) {
    int pipe_fds[2] = {-1, -1};
    if (read_stdout && pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(read_stdout ? pipe_fds[1] : null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (read_stdout) {
            close(pipe_fds[0]);
            close(pipe_fds[1]);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    if (read_stdout) close(pipe_fds[1]);
    return Child{pid, read_stdout ? pipe_fds[0] : -1};
}

long wait_for_peak_rss(pid_t pid, const std::string& what) {
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error(what + ": wait failed");
    const bool ended_by_us = WIFSIGNALED(status) && WTERMSIG(status) == SIGINT;
    if (!ended_by_us && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        throw std::runtime_error(what + ": the run tool failed (status " + std::to_string(status) + ")");
    return usage.ru_maxrss;  // KiB on Linux
}

// The live view runs until interrupted: it is stopped once its console has
// printed the status lines (two a simulated second) of the time asked for.
void stop_after_status_lines(const Child& child, unsigned lines) {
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
            argv.insert(argv.end(), kClosedLoop.begin(), kClosedLoop.end());
            const bool live = std::string(run) == "live";
            if (live) argv.insert(argv.end(), {"--web", "0", "--speed", "0"});
            else argv.insert(argv.end(), {"--duration", duration});
            if (std::string(run) == "vcd") argv.insert(argv.end(), {"--vcd", vcd});
            if (std::string(run) == "plot") argv.insert(argv.end(), {"--plot", plot});
            argv.push_back(elf);
            const auto t0 = std::chrono::steady_clock::now();
            const Child child = start(argv, live);
            if (live) stop_after_status_lines(child, static_cast<unsigned>(seconds * 2));
            MemoryFigures f;
            f.run = run;
            f.title = title;
            f.simulated_s = seconds;
            f.max_rss_kib = wait_for_peak_rss(child.pid, std::string(run) + " run");
            f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            figures.push_back(f);
        }
    }
    std::remove(vcd.c_str());
    std::remove(plot.c_str());
    rmdir(scratch);
    return figures;
}

}  // namespace vboard
