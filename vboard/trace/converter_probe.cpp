#include "trace/converter_probe.h"

#include <array>

#include "board/virtual_board.h"

namespace vboard {
namespace {

// The supervisor's file-local variables; the unit-qualified form picks the
// converter module's copy should another unit have a static of that name.
std::string locate(const Board& board, const std::string& name) {
    for (const std::string& path : {name, "dcdc.c::" + name}) {
        try {
            board.variable(path);
            return path;
        } catch (const std::exception&) {
        }
    }
    return {};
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

std::string converter_state_text(int64_t code) {
    static const std::array<const char*, 5> kTexts{"stopped", "ready", "pwm-test", "running", "fault"};
    return code >= 0 && code < 5 ? kTexts[static_cast<size_t>(code)] : "unknown";
}

std::string converter_fault_text(int64_t code) {
    static const std::array<const char*, 5> kTexts{"none", "vin undervoltage", "vout overvoltage",
                                                   "input overcurrent", "hrtim dll timeout"};
    return code >= 0 && code < 5 ? kTexts[static_cast<size_t>(code)] : "unknown";
}

ConverterProbe::ConverterProbe(const Board& board) : board_(board) {
    state_path_ = locate(board, "s_state");
    fault_path_ = locate(board, "s_fault");
    if (state_path_.empty() || fault_path_.empty()) state_path_.clear(), fault_path_.clear();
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

std::string ConverterProbe::state() const {
    return reads_ram() ? converter_state_text(board_.read(state_path_)) : state_from_text_;
}

std::string ConverterProbe::fault() const {
    return reads_ram() ? converter_fault_text(board_.read(fault_path_)) : fault_from_text_;
}

}  // namespace vboard
