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

#endif  // REGISTER_ACCESS_H
