/*
 * Turns level changes that may arrive out of time order into an ordered dump. They wait in a heap
 * sorted by time and then by arrival; a flush pops those before the given instant, drops repeats
 * of a signal's current value and prints a time stamp only when the time moves on. The first flush
 * above 0 fixes the list of signals.
 */
#include "trace/vcd_writer.h"

#include <algorithm>

namespace vboard {

VcdWriter::SignalId VcdWriter::add_signal(const std::string& name) {
    names_.push_back(name);
    return names_.size() - 1;
}

void VcdWriter::change(uint64_t ps, SignalId signal, char value) {
    held_.push(Change{std::max(ps, flushed_to_), next_order_++, signal, value});
}

// Identifiers are short strings of printable characters '!'..'~'.
std::string VcdWriter::identifier(SignalId index) {
    // Base 94, lowest digit first: index 0 gives !, 93 gives ~ and 94 gives the two characters !".
    std::string id;
    do {
        id.push_back(static_cast<char>('!' + index % 94));
        index /= 94;
    } while (index);
    return id;
}

void VcdWriter::write_header() {
    header_written_ = true;
    out_ << "$date virtual board run $end\n"
         << "$version brenlow-vboard $end\n"
         << "$timescale 1ps $end\n"
         << "$scope module board $end\n";
    for (SignalId i = 0; i < names_.size(); ++i) out_ << "$var wire 1 " << identifier(i) << ' ' << names_[i] << " $end\n";
    out_ << "$upscope $end\n$enddefinitions $end\n";

    current_.assign(names_.size(), 'x');
    while (!held_.empty() && held_.top().ps == 0) {
        current_[held_.top().signal] = held_.top().value;
        held_.pop();
    }
    out_ << "#0\n$dumpvars\n";
    for (SignalId i = 0; i < names_.size(); ++i) out_ << current_[i] << identifier(i) << '\n';
    out_ << "$end\n";
}

void VcdWriter::flush_before(uint64_t ps) {
    if (ps <= flushed_to_ && header_written_) return;
    if (!header_written_) {
        // The initial values are only known once time has passed 0.
        if (ps == 0) return;
        write_header();
    }
    while (!held_.empty() && held_.top().ps < ps) {
        const Change c = held_.top();
        held_.pop();
        if (current_[c.signal] == c.value) continue;
        current_[c.signal] = c.value;
        if (c.ps != shown_time_) {
            out_ << '#' << c.ps << '\n';
            shown_time_ = c.ps;
        }
        out_ << c.value << identifier(c.signal) << '\n';
    }
    flushed_to_ = std::max(flushed_to_, ps);
}

void VcdWriter::finish(uint64_t end_ps) {
    // This also writes changes held for later than end_ps, so the closing stamp is added only when
    // it lies beyond the last one shown.
    flush_before(UINT64_MAX);
    if (end_ps > shown_time_) out_ << '#' << end_ps << '\n';
}

}  // namespace vboard
