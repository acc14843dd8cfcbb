#include "trace/console_stream.h"

namespace vboard {

void ConsoleStream::put(uint8_t byte) {
    const char c = static_cast<char>(byte);
    started_ = true;
    if (held_cr_) {
        held_cr_ = false;
        if (c == '\n') {
            out_.put('\n');
            last_ = '\n';
            out_.flush();
            return;
        }
        out_.put('\r');
        last_ = '\r';
    }
    if (c == '\r') {
        held_cr_ = true;  // decided by the next byte
        return;
    }
    out_.put(c);
    last_ = c;
    if (c == '\n') out_.flush();
}

// The run can end in the middle of a line, or between the CR and the LF of
// a line end; either way the line is closed so what follows (the shell's
// prompt, a summary) starts on a line of its own instead of overwriting it.
void ConsoleStream::finish() {
    if (held_cr_ || (started_ && last_ != '\n')) out_.put('\n');
    held_cr_ = false;
    out_.flush();
}

}  // namespace vboard
