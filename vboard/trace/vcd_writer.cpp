/*
 * Collects signal changes in memory in the order given and turns them into a VCD text only in
 * write(), which sorts a copy and so can be called again. A SignalId is the index into names_, and
 * the same index yields the short identifier used in the dump.
 */
#include "trace/vcd_writer.h"

#include <algorithm>

namespace vboard {

VcdWriter::SignalId VcdWriter::add_signal(const std::string& name) {
    names_.push_back(name);
    return names_.size() - 1;
}

void VcdWriter::change(uint64_t ps, SignalId signal, char value) { changes_.push_back(Change{ps, signal, value}); }

// Identifiers are short strings of printable characters '!'..'~'.
std::string VcdWriter::identifier(SignalId index) {
    std::string id;
    do {
        // Base 94, lowest digit first: index 93 gives "~", index 94 gives "!" followed by a double
        // quote.
        id.push_back(static_cast<char>('!' + index % 94));
        index /= 94;
    } while (index);
    return id;
}

void VcdWriter::write(std::ostream& out, uint64_t end_ps) const {
    std::vector<Change> ordered = changes_;
    // The sort must be stable, so that the last of several changes at one time wins.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Change& a, const Change& b) { return a.ps < b.ps; });

    out << "$date virtual board run $end\n"
        << "$version brenlow-vboard $end\n"
        << "$timescale 1ps $end\n"
        << "$scope module board $end\n";
    for (SignalId i = 0; i < names_.size(); ++i) out << "$var wire 1 " << identifier(i) << ' ' << names_[i] << " $end\n";
    out << "$upscope $end\n$enddefinitions $end\n";

    std::vector<char> current(names_.size(), 'x');
    size_t next = 0;
    // Changes at time 0 fold into the initial values.
    for (; next < ordered.size() && ordered[next].ps == 0; ++next) current[ordered[next].signal] = ordered[next].value;
    out << "#0\n$dumpvars\n";
    for (SignalId i = 0; i < names_.size(); ++i) out << current[i] << identifier(i) << '\n';
    out << "$end\n";

    uint64_t shown_time = 0;
    for (; next < ordered.size(); ++next) {
        const Change& c = ordered[next];
        if (current[c.signal] == c.value) continue;
        current[c.signal] = c.value;
        // Changes at one instant share a single time line.
        if (c.ps != shown_time) {
            out << '#' << c.ps << '\n';
            shown_time = c.ps;
        }
        out << c.value << identifier(c.signal) << '\n';
    }
    if (end_ps > shown_time) out << '#' << end_ps << '\n';
}

}  // namespace vboard
