// USART3 offered as a pseudo-terminal, so a terminal program (picocom) or
// pyserial opens the virtual board's console as it opens a probe's virtual
// serial port. The bytes the firmware sends arrive there raw (no echo, no
// line-ending translation); with nobody reading they are kept up to the
// terminal's buffer and the rest dropped, so the board never waits on it.
#pragma once

#include <cstdint>
#include <string>

namespace vboard {

class ConsolePty {
public:
    // Opens the pseudo-terminal; throws std::runtime_error when it cannot.
    ConsolePty();
    ~ConsolePty();
    ConsolePty(const ConsolePty&) = delete;
    ConsolePty& operator=(const ConsolePty&) = delete;

    // The device to open, e.g. /dev/pts/7.
    const std::string& path() const { return path_; }
    void put(uint8_t byte);

private:
    int master_ = -1;
    int keep_open_ = -1;  // our own handle on the terminal side: writes never fail for want of a reader
    std::string path_;
};

}  // namespace vboard
