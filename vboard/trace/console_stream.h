// The firmware's console as a serial terminal shows it: each CR LF the
// firmware sends becomes one LF, a lone CR is kept, and the stream is
// flushed at every line end so a line shows as soon as it is complete.
#pragma once

#include <cstdint>
#include <ostream>

namespace vboard {

class ConsoleStream {
public:
    explicit ConsoleStream(std::ostream& out) : out_(out) {}

    void put(uint8_t byte);
    // Closes a line the run ended in (a held CR counts as its line end) and flushes.
    void finish();

private:
    std::ostream& out_;
    bool held_cr_ = false;
    bool started_ = false;
    char last_ = '\n';
};

}  // namespace vboard
