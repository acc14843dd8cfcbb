// Runs a shell command for the gdb tests and keeps what it printed (stdout
// and stderr together) and its exit status (-1: did not exit normally).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

struct Output {
    std::string text;
    int status = -1;
};

inline Output run_command(const std::string& command) {
    Output out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.text.append(buf, n);
    const int status = pclose(pipe);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}
