// One GPIO port (A, B or C): mode/type/speed/pull/alternate configuration,
// the output data register with its set/reset registers, and the input data
// register that shows what each pin carries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/peripheral.h"

namespace vboard {

class Gpio : public Peripheral {
public:
    static constexpr uint32_t kPortABase = 0x48000000;
    static constexpr uint32_t kPortStride = 0x400;
    static constexpr uint32_t kSize = 0x400;

    enum Mode : unsigned { kInput = 0, kOutput = 1, kAlternate = 2, kAnalog = 3 };

    // port: 'A', 'B' or 'C'.
    Gpio(Clock& clock, char port);

    char port() const { return port_; }
    unsigned mode(unsigned pin) const { return pins_[pin & 15].mode.value(); }
    unsigned alternate(unsigned pin) const { return pins_[pin & 15].af.value(); }
    bool open_drain(unsigned pin) const { return pins_[pin & 15].open_drain.on(); }
    unsigned pull(unsigned pin) const { return pins_[pin & 15].pull.value(); }
    bool output_level(unsigned pin) const { return pins_[pin & 15].odr.on(); }
    // The level on the pin: the output driver in output mode (push-pull, or
    // open-drain pulling low), the alternate function's output where given,
    // otherwise the external drive, else the pull resistor (floating reads 0).
    bool pin_level(unsigned pin) const;

    // External drive of a pin (the board's wiring); undrive to let it float.
    void drive_input(unsigned pin, bool level);
    void undrive_input(unsigned pin);

    // Called whenever an ODR bit changes, with the cycle of the change.
    std::function<void(unsigned pin, bool level, uint64_t cycle)> on_output_change;
    // Level a peripheral drives on a pin in alternate-function mode; when not
    // set, such pins read the external level.
    std::function<bool(unsigned pin)> alternate_level;

    void reset() override;
    // IDR follows a pin handed to another block (a timer's output), which
    // changes with time between the board's events: its reads are volatile.
    bool read_is_volatile(uint32_t offset) const override;

private:
    void set_odr(uint32_t value);
    uint32_t input_data() const;
    bool external_level(unsigned pin) const;

    // One pin's fields in MODER, OTYPER, PUPDR, ODR and AFRL/AFRH.
    struct Pin {
        FieldRef mode, open_drain, pull, odr, af;
    };
    Pin pins_[16];
    Register* odr_ = nullptr;
    FieldRef odr_pins_;  // ODR0..ODR15 as one word
    char port_;
    uint16_t driven_mask_ = 0;
    uint16_t driven_levels_ = 0;
};

}  // namespace vboard
