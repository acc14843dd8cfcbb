/*
 * Tests a byte range against flash at its base and at address 0, and words the refusal on overlap.
 */
#include "board/flash_rule.h"

#include <cstdio>

#include "cpu/cortex_m4.h"

namespace vboard {

bool in_flash(uint32_t address, size_t size) {
    const auto overlaps = [&](uint32_t base) {
        // The sums are 64-bit: 0xFFFFFFFC plus 8 would otherwise wrap to 4. A size of 0 overlaps
        // nothing.
        return size && uint64_t{address} + size > base && address < uint64_t{base} + kFlashSize;
    };
    return overlaps(kFlashBase) || overlaps(0);
}

std::string flash_write_problem(uint32_t address, size_t size) {
    if (!in_flash(address, size)) return "";
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "0x%08X is flash: only the flash controller writes it (rebuild the image and load it, "
                  "or program it through the FLASH registers)",
                  address);
    return buf;
}

}  // namespace vboard
