/*
 * Spawns a child with stdin and stdout on /dev/null and stderr on a pipe, reads the pipe to its
 * end, then reaps the child.
 */
#include "cli/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vboard {

ProcessResult run_program(const std::vector<std::string>& argv) {
    ProcessResult result;
    if (argv.empty()) return result;
    int err_pipe[2];
    // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 puts on stderr
    // stays open.
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

    std::vector<char*> args;
    // These point into argv's strings, which outlive the spawn call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go, or the read loop would never see end of file.
    close(err_pipe[1]);
    if (rc != 0) {
        close(err_pipe[0]);
        result.error_output = std::string("cannot run ") + argv[0] + ": " + std::strerror(rc);
        return result;
    }
    result.started = true;
    char buf[4096];
    // Drained before waitpid: a child blocked on a full pipe would never exit.
    for (;;) {
        const ssize_t n = read(err_pipe[0], buf, sizeof buf);
        // End of file or a real error ends the loop; an interrupted read is tried again.
        if (n > 0) result.error_output.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    close(err_pipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace vboard
