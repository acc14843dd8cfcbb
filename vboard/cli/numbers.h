// Whole numbers given on a command line (a count, a seed, a port), with
// messages that say what the option takes.
#pragma once

#include <cstdint>
#include <string>

namespace vboard {

// A decimal whole number from `min` to `max`; otherwise a UsageError
// naming `option`, the text and the range ("--jobs abc: give a whole
// number from 1 to 1024").
uint64_t parse_whole_number(const std::string& text, const std::string& option, uint64_t min, uint64_t max);

// A TCP port, 0 (any free one) to 65535.
uint16_t parse_tcp_port(const std::string& text, const std::string& option);

}  // namespace vboard
