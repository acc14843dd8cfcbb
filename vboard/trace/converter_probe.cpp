#include "trace/converter_probe.h"

#include <array>

#include "board/virtual_board.h"

namespace vboard {
namespace {

// The supervisor's file-local variables; the unit-qualified form picks the
// converter module's copy should another unit have a static of that name.
std::optional<Variable> locate(const Board& board, const std::string& name) {
    for (const std::string& path : {name, "dcdc.c::" + name}) {
        try {
            return board.variable(path);
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

// The texts as strings made once, so that reading them allocates nothing.
template <size_t N>
const std::string& text_of(const std::array<std::string, N>& texts, int64_t code) {
    static const std::string unknown = "unknown";
    return code >= 0 && code < static_cast<int64_t>(N) ? texts[static_cast<size_t>(code)] : unknown;
}

const std::array<std::string, 5>& state_texts() {
    static const std::array<std::string, 5> texts{"stopped", "ready", "pwm-test", "running", "fault"};
    return texts;
}

const std::array<std::string, 5>& fault_texts() {
    static const std::array<std::string, 5> texts{"none", "vin undervoltage", "vout overvoltage",
                                                  "input overcurrent", "hrtim dll timeout"};
    return texts;
}

// "key=value" in a status line; values end at the next " key=" so that
// fault texts with spaces ("vin undervoltage") come out whole.
std::string field_of(const std::string& line, const std::string& key, const std::string& next_key) {
    const auto start = line.find(key + "=");
    if (start == std::string::npos) return {};
    const auto from = start + key.size() + 1;
    const auto end = line.find(" " + next_key + "=", from);
    return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace

std::string converter_state_text(int64_t code) { return text_of(state_texts(), code); }

std::string converter_fault_text(int64_t code) { return text_of(fault_texts(), code); }

ConverterProbe::ConverterProbe(const Board& board) : board_(board) {
    state_var_ = locate(board, "s_state");
    fault_var_ = locate(board, "s_fault");
    if (!state_var_ || !fault_var_) state_var_.reset(), fault_var_.reset();
}

void ConverterProbe::observe_console(uint8_t byte) {
    if (reads_ram()) return;
    if (byte != '\n' && byte != '\r') {
        if (line_.size() < 512) line_.push_back(static_cast<char>(byte));
        return;
    }
    if (line_.starts_with("mode=")) {
        state_from_text_ = field_of(line_, "state", "fault");
        fault_from_text_ = field_of(line_, "fault", "hrtim");
    }
    line_.clear();
}

const std::string& ConverterProbe::state() const {
    return reads_ram() ? text_of(state_texts(), board_.read(*state_var_)) : state_from_text_;
}

const std::string& ConverterProbe::fault() const {
    return reads_ram() ? text_of(fault_texts(), board_.read(*fault_var_)) : fault_from_text_;
}

}  // namespace vboard
