// The one rule for plain writes from outside the core (a debugger's memory
// write, a field written by name from --set, a scenario or the live view):
// flash, and its alias at address 0, is not written that way. On the device
// only the flash controller writes flash; a debugger's load goes through it
// (Flash::erase_page, Flash::program).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vboard {

bool in_flash(uint32_t address, size_t size);
// "" when [address, address + size) may be written plainly; else why not.
std::string flash_write_problem(uint32_t address, size_t size);

}  // namespace vboard
