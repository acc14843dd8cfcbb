// What the gate drive does with the half-bridge's two FETs over time. On
// the board this is the timer's own outputs (the levels PB12/PB13 show), so
// the plant and the pins cannot disagree; a drive made up by hand without
// a timer gets ReferencePattern, the standard programme in closed form.
#pragma once

#include <cstdint>

namespace vboard {

class SwitchPattern {
public:
    static constexpr unsigned kHigh = 1, kLow = 2;  // bits of fets_at

    virtual ~SwitchPattern() = default;
    // The FETs the drive turns on at ps (kHigh, kLow, both or neither).
    virtual unsigned fets_at(uint64_t ps) const = 0;
    // The first instant after ps at which fets_at changes; UINT64_MAX: never.
    virtual uint64_t next_change(uint64_t ps) const = 0;
};

// The standard programme: the reference rises at every period start
// (start_ps + k period_ps, rounded to the picosecond) and falls cmp_ps
// later; a compare of 0 gives no pulse (the compare coincides with the
// period and the reset wins), one of a whole period or more keeps the
// reference high. The high side turns on rising_ps after the reference
// rises, the low side falling_ps after it falls.
class ReferencePattern final : public SwitchPattern {
public:
    double period_ps = 0, start_ps = 0, cmp_ps = 0;
    int64_t rising_ps = 0, falling_ps = 0;
    bool high_enabled = false, low_enabled = false;

    unsigned fets_at(uint64_t ps) const override;
    uint64_t next_change(uint64_t ps) const override;

private:
    uint64_t period_start(double k) const;
    double period_index(uint64_t ps) const;  // k of the period holding ps
};

}  // namespace vboard
