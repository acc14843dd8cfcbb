// The readiness-poll scheme the firmware uses on RCC, PWR and FLASH flags:
// up to 1000001 reads, success only if the condition holds within the first
// 1000000. Tests drive it through a Bus so every read is a real access.
#pragma once

#include <cstdint>

#include "core/bus.h"

namespace vboard::test {

inline bool bounded_poll(Bus& bus, uint32_t address, uint32_t mask, uint32_t value) {
    uint32_t timeout = 1000000;
    for (;;) {
        if ((bus.read(address, 4) & mask) == value) break;
        if (timeout == 0) break;
        --timeout;
    }
    return timeout != 0;
}

}  // namespace vboard::test
