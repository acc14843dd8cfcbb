// Ctrl-C or a termination request asks a tool to stop at its next safe
// point (traces and rows done so far are still written); a second one kills
// at once, since the handler resets itself.
#pragma once

#include <signal.h>

#include <atomic>

namespace tools {

inline std::atomic<bool> g_stop_requested{false};

inline void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = [](int) { g_stop_requested.store(true); };
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace tools
