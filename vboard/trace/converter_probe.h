// The firmware's converter state and latched fault, read as a debugger
// would: from the supervisor's variables in RAM (s_state, s_fault) when the
// debug information locates them, otherwise from the last status line the
// firmware printed ("... state=running fault=none hrtim=...").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "board/virtual_board.h"

namespace vboard {

// Texts the firmware uses for its states and faults.
std::string converter_state_text(int64_t code);
std::string converter_fault_text(int64_t code);

class ConverterProbe {
public:
    explicit ConverterProbe(const Board& board);

    // Feed every console byte; used only when RAM cannot be read.
    void observe_console(uint8_t byte);

    // Empty while unknown; a text from the status line stays valid until
    // the next console byte.
    const std::string& state() const;
    const std::string& fault() const;

    bool reads_ram() const { return state_var_.has_value(); }

private:
    const Board& board_;
    // Resolved once: a trace reads them every sample.
    std::optional<Variable> state_var_;
    std::optional<Variable> fault_var_;
    std::string line_;
    std::string state_from_text_;
    std::string fault_from_text_;
};

}  // namespace vboard
