/*
 * Forks and execs a program with its stderr, and its stdout unless a pipe is asked for, sent to
 * /dev/null, then reaps it for its memory figure. The ChildProcess from start_process feeds
 * wait_for_peak_rss, which must be called once per pid because the wait consumes the child.
 */
#include "bench/run_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace vboard {

const std::vector<std::string> kClosedLoopArguments = {"--stage", "damped", "--plant", "dcr=200m",
                                                       "--set", "g_dcdc_config.mode=2",
                                                       "--set", "g_dcdc_config.connect_usbpd_input=1"};

ChildProcess start_process(const std::vector<std::string>& argv, bool read_stdout) {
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
        // execv finds the end of the argument list by this null pointer.
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only if execv failed; status 127 makes wait_for_peak_rss throw, and _exit skips
        // the parent's exit handlers and buffered output.
        _exit(127);
    }
    // With the parent's write end open, a reader would never see end of file.
    if (read_stdout) close(pipe_fds[1]);
    return ChildProcess{pid, read_stdout ? pipe_fds[0] : -1};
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

}  // namespace vboard
