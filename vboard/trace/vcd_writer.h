// Value change dump of one-bit signals, as waveform viewers (GTKWave) read
// it: timescale 1 ps, all wires in one scope "board". Streamed: changes are
// held only until the caller says that nothing earlier can come, then
// written in time order, so a run of any length keeps a bounded backlog.
#pragma once

#include <cstdint>
#include <ostream>
#include <queue>
#include <string>
#include <vector>

namespace vboard {

class VcdWriter {
public:
    using SignalId = size_t;

    explicit VcdWriter(std::ostream& out) : out_(out) {}

    // All signals are declared before the first flush.
    SignalId add_signal(const std::string& name);
    // value: '0', '1' or 'x'. Changes may come in any order after the last
    // flush point; equal times keep the order they were given in. A change
    // before the flush point is the caller's fault and is written there.
    void change(uint64_t ps, SignalId signal, char value);

    // Writes every held change earlier than `ps` (nothing later can come
    // before it). The first flush writes the header and the initial values
    // ($dumpvars: the changes at time 0, 'x' for a signal without one).
    // Repeats of a signal's current value are dropped.
    void flush_before(uint64_t ps);
    // Writes the rest and closes the dump at `end_ps`.
    void finish(uint64_t end_ps);

    uint64_t flushed_to() const { return flushed_to_; }
    size_t held() const { return held_.size(); }

private:
    struct Change {
        uint64_t ps;
        uint64_t order;
        SignalId signal;
        char value;
        bool operator>(const Change& other) const {
            return ps != other.ps ? ps > other.ps : order > other.order;
        }
    };
    static std::string identifier(SignalId index);
    void write_header();

    std::ostream& out_;
    std::vector<std::string> names_;
    std::priority_queue<Change, std::vector<Change>, std::greater<Change>> held_;
    std::vector<char> current_;
    uint64_t next_order_ = 0;
    uint64_t flushed_to_ = 0;
    uint64_t shown_time_ = 0;
    bool header_written_ = false;
};

}  // namespace vboard
