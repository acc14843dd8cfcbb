#include "trace/console_stream.h"

namespace vboard {

void ConsoleStream::put(uint8_t byte) {
    const char c = static_cast<char>(byte);
    if (held_cr_) {
        held_cr_ = false;
        if (c == '\n') {
            out_.put('\n');
            out_.flush();
            return;
        }
        out_.put('\r');
    }
    if (c == '\r') {
        held_cr_ = true;  // decided by the next byte
        return;
    }
    out_.put(c);
    if (c == '\n') out_.flush();
}

void ConsoleStream::finish() {
    if (held_cr_) out_.put('\r');
    held_cr_ = false;
    out_.flush();
}

}  // namespace vboard
