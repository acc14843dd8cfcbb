// Value change dump of one-bit signals, as waveform viewers (GTKWave) read
// it: timescale 1 ps, all wires in one scope "board".
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vboard {

class VcdWriter {
public:
    using SignalId = size_t;

    SignalId add_signal(const std::string& name);
    // value: '0', '1' or 'x'. Changes may come in any order; equal times
    // keep the order they were given in.
    void change(uint64_t ps, SignalId signal, char value);

    // Writes the header, the initial values ($dumpvars: 'x' for a signal
    // without a change at time 0) and the changes in time order, dropping
    // repeats of a signal's current value. `end_ps` closes the dump.
    void write(std::ostream& out, uint64_t end_ps) const;

    size_t change_count() const { return changes_.size(); }

private:
    struct Change {
        uint64_t ps;
        SignalId signal;
        char value;
    };
    static std::string identifier(SignalId index);

    std::vector<std::string> names_;
    std::vector<Change> changes_;
};

}  // namespace vboard
