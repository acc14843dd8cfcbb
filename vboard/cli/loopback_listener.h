// A listening TCP socket on 127.0.0.1 only, for the tools' servers (the gdb
// server, the debug port): never reachable from another machine.
#pragma once

#include <cstdint>

namespace vboard {

struct LoopbackListener {
    int fd = -1;
    uint16_t port = 0;  // the one bound (port 0 asks for any free one)
};

// Throws std::runtime_error naming `who` and the reason when it cannot.
LoopbackListener listen_on_loopback(uint16_t port, const char* who);

}  // namespace vboard
