// The Cortex-M4 SysTick timer: a 24-bit down counter clocked by the
// processor clock (CLKSOURCE = 1) or by HCLK/8 (CLKSOURCE = 0, this
// device's external reference). Counting is computed from the cycle count,
// so the counter costs nothing between accesses.
#pragma once

#include <cstdint>

#include "core/peripheral.h"

namespace vboard {

class SysTick : public Peripheral {
public:
    static constexpr uint32_t kBase = 0xE000E010;
    static constexpr uint32_t kSize = 0x10;
    static constexpr uint32_t kExternalDivider = 8;

    explicit SysTick(Clock& clock);

    bool enabled() const { return running_; }
    // The SysTick exception is pending (set on a wrap with TICKINT, or by
    // ICSR.PENDSTSET); the board clears it when it takes the exception.
    bool exception_pending() const;
    void clear_pending();
    void set_pending();

    bool read_is_volatile(uint32_t offset) const override;
    // Cycle of the next wrap to 0 (kNever while stopped or with nothing to count).
    uint64_t next_event() const override;
    void sync() override;
    void reset() override;

private:
    uint32_t load() const { return reload_.value(); }
    // Counter ticks since origin_ at the given cycle.
    uint64_t ticks_at(uint64_t cycle) const { return (cycle - origin_) / divider_; }
    uint32_t value_at(uint64_t cycle) const;
    uint64_t first_wrap_tick() const;
    uint64_t wrap_after(uint64_t cycle) const;  // first wrap cycle > cycle
    bool wrapped_since_sync() const;
    // Restarts the count description at the latest tick, keeping its phase.
    void rebase(uint32_t value);
    void on_ctrl_write(uint32_t old, uint32_t now);

    Register* ctrl_ = nullptr;
    Register* load_ = nullptr;
    Register* val_ = nullptr;
    FieldRef enable_, tickint_, clksource_, countflag_field_, reload_;

    bool running_ = false;
    uint64_t origin_ = 0;     // cycle of tick 0
    uint32_t divider_ = 1;    // cycles per tick
    uint32_t start_value_ = 0;  // counter value at tick 0
    uint64_t synced_to_ = 0;  // wraps up to this cycle are in the flags
    bool countflag_ = false;
    bool pending_ = false;

    // The next wrap after synced_to_ and what it was computed from.
    struct WrapMemo {
        uint64_t synced_to = kNever, origin = 0;
        uint32_t load = 0, start_value = 0, divider = 0;
        bool running = false;
        uint64_t wrap = kNever;
        bool operator==(const WrapMemo& o) const {
            return synced_to == o.synced_to && origin == o.origin && load == o.load &&
                   start_value == o.start_value && divider == o.divider && running == o.running;
        }
    };
    mutable WrapMemo memo_;
};

}  // namespace vboard
