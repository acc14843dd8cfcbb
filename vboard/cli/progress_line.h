// One line of progress on a terminal, rewritten in place and wiped when the
// work ends, so that what is printed next starts on a clean line.
#pragma once

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>

namespace vboard {

class ProgressLine {
public:
    ProgressLine(std::ostream& out, bool enabled) : out_(out), enabled_(enabled) {}

    bool enabled() const { return enabled_; }
    double wall_seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

    void show(const std::string& text) {
        if (!enabled_) return;
        width_ = std::max(width_, text.size());
        out_ << '\r' << text << std::flush;
    }

    void clear() {
        if (width_) out_ << '\r' << std::string(width_, ' ') << '\r' << std::flush;
        width_ = 0;
    }

private:
    using Clock = std::chrono::steady_clock;
    std::ostream& out_;
    bool enabled_;
    Clock::time_point start_ = Clock::now();
    size_t width_ = 0;
};

}  // namespace vboard
