// Register read-modify-write helpers. Each helper is exactly one load and one
// store of the register (spelt out rather than `|=`, whose use on volatile
// objects C++20 deprecates).
#ifndef REGISTER_ACCESS_H
#define REGISTER_ACCESS_H

#include <stdint.h>

inline void reg_set_bits(volatile uint32_t &reg, uint32_t mask)
{
    reg = reg | mask;
}

inline void reg_clear_bits(volatile uint32_t &reg, uint32_t mask)
{
    reg = reg & ~mask;
}

// One read whose value is dropped: lets a clock enable take effect before the
// peripheral's first access.
inline void reg_read_back(volatile uint32_t const &reg)
{
    uint32_t const discarded = reg;
    (void)discarded;
}

// Bounded poll until (reg & mask) == value: at most budget + 1 reads, true
// when the condition is seen within the first `budget` reads.
inline bool reg_poll_mask_value(volatile uint32_t const &reg, uint32_t mask, uint32_t value, uint32_t budget)
{
    uint32_t timeout = budget;
    while ((reg & mask) != value) {
        if (timeout == 0U) {
            break;
        }
        --timeout;
    }
    return timeout != 0U;
}

#endif  // REGISTER_ACCESS_H
