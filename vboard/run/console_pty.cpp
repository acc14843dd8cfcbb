/*
 * Creates a pseudo-terminal pair, sets its terminal side to raw mode and writes console bytes to
 * the master side. The object owns both descriptors from construction to destruction.
 */
#include "run/console_pty.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vboard {

ConsolePty::ConsolePty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        // The message is taken before close, which may overwrite errno. The destructor does not
        // run after a throw from here, so master_ is closed by hand.
        const std::string why = std::strerror(errno);
        if (master_ >= 0) ::close(master_);
        throw std::runtime_error("cannot open a pseudo-terminal for the console: " + why);
    }
    path_ = ::ptsname(master_);
    // O_NOCTTY keeps this open from making the terminal the process's controlling one.
    keep_open_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (keep_open_ >= 0 && ::tcgetattr(keep_open_, &t) == 0) {
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, B115200);
        ::tcsetattr(keep_open_, TCSANOW, &t);
    }
}

ConsolePty::~ConsolePty() {
    if (keep_open_ >= 0) ::close(keep_open_);
    if (master_ >= 0) ::close(master_);
}

void ConsolePty::put(uint8_t byte) {
    // Non-blocking: a full terminal buffer drops the byte.
    [[maybe_unused]] const ssize_t n = ::write(master_, &byte, 1);
}

}  // namespace vboard
