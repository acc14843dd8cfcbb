/*
 * Models a GPIO port as registers plus computed pin levels. Writes to ODR, BSRR and BRR meet in
 * set_odr, which stores the new levels and reports the pins that changed. Reads of IDR are worked
 * out on the spot from mode, output latch, pull and the external drive held in driven_mask_ and
 * driven_levels_. The constructor binds the per-pin field references that the mode and level
 * queries read through, so the register layout and the pin loop must stay in step.
 */
#include "models/gpio.h"


namespace vboard {
namespace {

struct PortResets {
    uint32_t moder, ospeedr, pupdr;
};

// Port A resets with the debug pins (PA13, PA14, PA15) in alternate function
// with their pulls, port B with PB3/PB4 likewise; every other pin is analog.
PortResets resets_for(char port) {
    // MODER has two bits per pin, pin 0 lowest. The top byte of 0xABFFFFFF is 10 10 10 11, so pins
    // 15, 14 and 13 are alternate (2) and pin 12 is analog (3).
    switch (port) {
    case 'A': return {0xABFFFFFF, 0x0C000000, 0x64000000};
    case 'B': return {0xFFFFFEBF, 0x000000C0, 0x00000100};
    default: return {0xFFFFFFFF, 0x00000000, 0x00000000};
    }
}

}  // namespace

Gpio::Gpio(Clock& clock, char port)
    : Peripheral(std::string("GPIO") + port, kPortABase + kPortStride * static_cast<uint32_t>(port - 'A'), kSize, clock),
      port_(port) {
    const PortResets r = resets_for(port);
    Register& moder = regs_.add("MODER", 0x00, r.moder).array("MODER", 16, 2);
    Register& otyper = regs_.add("OTYPER", 0x04).array("OT", 16, 1).reserved(16, 16);
    regs_.add("OSPEEDR", 0x08, r.ospeedr).array("OSPEEDR", 16, 2);
    Register& pupdr = regs_.add("PUPDR", 0x0C, r.pupdr).array("PUPDR", 16, 2);

    Register& idr = regs_.add("IDR", 0x10).array("IDR", 16, 1, 0, Access::ReadOnly).reserved(16, 16);
    idr.view = [this](uint32_t) { return input_data(); };

    Register& odr = regs_.add("ODR", 0x14).array("ODR", 16, 1).reserved(16, 16);
    odr_ = &odr;
    // With ODR at 0x0001 and a write of 0x0003, putting 0x0001 back leaves a difference of 0x0002,
    // so pin 1 alone is reported.
    odr.on_write = [this](uint32_t old, uint32_t, uint32_t now) {
        odr_->value = old;  // let set_odr see the change and report it
        set_odr(now);
    };

    Register& bsrr = regs_.add("BSRR", 0x18).array("BS", 16, 1, 0, Access::WriteOnly)
                         .array("BR", 16, 1, 16, Access::WriteOnly);
    // Both halves go through a single set_odr call, so a high pin named in both halves stays high
    // without a reported low pulse.
    bsrr.on_write = [this, set = FieldRef(&bsrr, 0, 16), clear = FieldRef(&bsrr, 16, 16)](uint32_t, uint32_t raw, uint32_t) {
        set_odr((odr_->value & ~clear.of(raw)) | set.of(raw));  // set wins over reset
    };

    Register& lckr = regs_.add("LCKR", 0x1C).array("LCK", 16, 1).rw("LCKK", 16).reserved(17, 15);
    lckr.on_write = [this, lckk = lckr.field("LCKK")](uint32_t, uint32_t raw, uint32_t) {
        if (lckk.on(raw)) note(ReportKind::unmodelled, "configuration lock sequence not modelled");
    };

    Register& afrl = regs_.add("AFRL", 0x20).array("AFRL", 8, 4);
    // The last argument starts the numbering at 8, so the pin loop below can look the fields up by
    // pin number.
    Register& afrh = regs_.add("AFRH", 0x24).array("AFRH", 8, 4, 0, Access::ReadWrite, 8);

    Register& brr = regs_.add("BRR", 0x28).array("BR", 16, 1, 0, Access::WriteOnly).reserved(16, 16);
    brr.on_write = [this](uint32_t, uint32_t raw, uint32_t) { set_odr(odr_->value & ~raw); };

    for (unsigned pin = 0; pin < 16; ++pin) {
        const std::string n = std::to_string(pin);
        pins_[pin].mode = moder.field("MODER" + n);
        pins_[pin].open_drain = otyper.field("OT" + n);
        pins_[pin].pull = pupdr.field("PUPDR" + n);
        pins_[pin].odr = odr.field("ODR" + n);
        pins_[pin].af = pin < 8 ? afrl.field("AFRL" + n) : afrh.field("AFRH" + n);
    }
    odr_pins_ = FieldRef(&odr, 0, 16);
}

// The new word is stored before the callbacks run, so a listener that reads the port back sees the
// final levels of the whole write, not a half-updated state.
void Gpio::set_odr(uint32_t value) {
    value = odr_pins_.of(value);
    const uint32_t changed = odr_->value ^ value;
    odr_->value = value;
    if (!changed || !on_output_change) return;
    for (unsigned pin = 0; pin < 16; ++pin)
        if ((changed >> pin) & 1u) on_output_change(pin, (value >> pin) & 1u, clock_.cycles());
}

// pin must be 0 to 15; unlike the accessors in the class, nothing here wraps it.
void Gpio::drive_input(unsigned pin, bool level) {
    driven_mask_ |= static_cast<uint16_t>(1u << pin);
    if (level) driven_levels_ |= static_cast<uint16_t>(1u << pin);
    else driven_levels_ &= static_cast<uint16_t>(~(1u << pin));
}

// The old level stays in driven_levels_, but external_level ignores it once the mask bit is clear.
void Gpio::undrive_input(unsigned pin) {
    driven_mask_ &= static_cast<uint16_t>(~(1u << pin));
}

bool Gpio::external_level(unsigned pin) const {
    if ((driven_mask_ >> pin) & 1u) return (driven_levels_ >> pin) & 1u;
    return pull(pin) == 1;  // pull-up reads 1; pull-down and floating read 0
}

// A low output wins over the outside. A high open-drain output lets go of the pin, so the external
// drive or the pull decides.
bool Gpio::pin_level(unsigned pin) const {
    switch (mode(pin)) {
    case kOutput:
        if (!output_level(pin)) return false;
        return open_drain(pin) ? external_level(pin) : true;
    case kAlternate:
        return alternate_level ? alternate_level(pin) : external_level(pin);
    default:
        return external_level(pin);
    }
}

// Offset 0x10 is IDR. Without an alternate_level source, an alternate pin reads the external level
// and needs no special treatment.
bool Gpio::read_is_volatile(uint32_t offset) const {
    if (offset == 0x10 && alternate_level)
        for (unsigned pin = 0; pin < 16; ++pin)
            if (mode(pin) == kAlternate) return true;
    return Peripheral::read_is_volatile(offset);
}

uint32_t Gpio::input_data() const {
    uint32_t v = 0;
    for (unsigned pin = 0; pin < 16; ++pin) {
        // The input buffer is off in analog mode: the pin reads 0.
        if (mode(pin) != kAnalog && pin_level(pin)) v |= 1u << pin;
    }
    return v;
}

// ODR is put back after the register reset so that set_odr(0) still finds the high pins and
// reports them falling. The external drive survives, as it belongs to the board.
void Gpio::reset() {
    const uint32_t odr = odr_->value;
    regs_.reset();
    odr_->value = odr;
    set_odr(0);
}

}  // namespace vboard
