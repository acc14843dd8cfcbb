/*
 * Parses a whole argument as an unsigned decimal and throws a UsageError when any of it is left
 * over or out of range.
 */
#include "cli/numbers.h"

#include <charconv>

#include "cli/usage_error.h"

namespace vboard {

uint64_t parse_whole_number(const std::string& text, const std::string& option, uint64_t min, uint64_t max) {
    uint64_t value = 0;
    // from_chars takes no sign, leading space or prefix: "-1" fails, and "12x" stops at the x,
    // short of the end.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < min || value > max)
        throw UsageError(option + " " + text + ": give a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max));
    return value;
}

uint16_t parse_tcp_port(const std::string& text, const std::string& option) {
    // Kept in 64 bits so that 70000 fails the range test instead of wrapping to 4464 in the cast.
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > 65535)
        throw UsageError(option + " " + text + ": a TCP port is a whole number from 0 to 65535 (0: any free one)");
    return static_cast<uint16_t>(value);
}

}  // namespace vboard
