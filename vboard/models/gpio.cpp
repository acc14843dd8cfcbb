#include "models/gpio.h"

#include <cstdio>

namespace vboard {
namespace {

struct PortResets {
    uint32_t moder, ospeedr, pupdr;
};

// Port A resets with the debug pins (PA13, PA14, PA15) in alternate function
// with their pulls, port B with PB3/PB4 likewise; every other pin is analog.
PortResets resets_for(char port) {
    switch (port) {
    case 'A': return {0xABFFFFFF, 0x0C000000, 0x64000000};
    case 'B': return {0xFFFFFEBF, 0x000000C0, 0x00000100};
    default: return {0xFFFFFFFF, 0x00000000, 0x00000000};
    }
}

std::vector<Field> per_pin(const char* stem, uint8_t width, unsigned pins, Access access = Access::ReadWrite,
                           unsigned first = 0, uint8_t lsb_base = 0) {
    std::vector<Field> out;
    for (unsigned i = 0; i < pins; ++i)
        out.push_back(Field{stem + std::to_string(first + i), static_cast<uint8_t>(lsb_base + i * width), width, access});
    return out;
}

}  // namespace

Gpio::Gpio(Clock& clock, char port)
    : Peripheral(std::string("GPIO") + port, kPortABase + kPortStride * static_cast<uint32_t>(port - 'A'), kSize, clock),
      port_(port) {
    const PortResets r = resets_for(port);
    regs_.add(Register{"MODER", 0x00, r.moder, per_pin("MODER", 2, 16)});
    regs_.add(Register{"OTYPER", 0x04, 0, per_pin("OT", 1, 16)});
    regs_.add(Register{"OSPEEDR", 0x08, r.ospeedr, per_pin("OSPEEDR", 2, 16)});
    regs_.add(Register{"PUPDR", 0x0C, r.pupdr, per_pin("PUPDR", 2, 16)});

    auto& idr = regs_.add(Register{"IDR", 0x10, 0, per_pin("IDR", 1, 16, Access::ReadOnly)});
    idr.view = [this](uint32_t) { return input_data(); };

    auto& odr = regs_.add(Register{"ODR", 0x14, 0, per_pin("ODR", 1, 16)});
    odr.on_write = [this](uint32_t old, uint32_t, uint32_t now) {
        regs_.at("ODR").value = old;  // let set_odr see the change and report it
        set_odr(now);
    };

    std::vector<Field> bsrr = per_pin("BS", 1, 16, Access::WriteOnly);
    for (auto& f : per_pin("BR", 1, 16, Access::WriteOnly, 0, 16)) bsrr.push_back(f);
    auto& bsrr_reg = regs_.add(Register{"BSRR", 0x18, 0, bsrr});
    bsrr_reg.on_write = [this](uint32_t, uint32_t raw, uint32_t) {
        const uint32_t set = raw & 0xFFFFu;
        const uint32_t clear = raw >> 16;
        set_odr((regs_.get("ODR") & ~clear) | set);  // set wins over reset
    };

    std::vector<Field> lckr = per_pin("LCK", 1, 16);
    lckr.push_back(Field{"LCKK", 16, 1});
    auto& lck = regs_.add(Register{"LCKR", 0x1C, 0, lckr});
    lck.on_write = [this](uint32_t, uint32_t raw, uint32_t) {
        if (raw & (1u << 16)) {
            if (report) report(name() + ": configuration lock sequence not modelled");
            else std::fprintf(stderr, "vboard: %s: configuration lock sequence not modelled\n", name().c_str());
        }
    };

    regs_.add(Register{"AFRL", 0x20, 0, per_pin("AFRL", 4, 8)});
    regs_.add(Register{"AFRH", 0x24, 0, per_pin("AFRH", 4, 8, Access::ReadWrite, 8)});

    auto& brr = regs_.add(Register{"BRR", 0x28, 0, per_pin("BR", 1, 16, Access::WriteOnly)});
    brr.on_write = [this](uint32_t, uint32_t raw, uint32_t) { set_odr(regs_.get("ODR") & ~raw); };
}

unsigned Gpio::alternate(unsigned pin) const {
    const uint32_t afr = pin < 8 ? regs_.get("AFRL") : regs_.get("AFRH");
    return (afr >> (4 * (pin % 8))) & 0xFu;
}

void Gpio::set_odr(uint32_t value) {
    auto& odr = regs_.at("ODR");
    value &= 0xFFFFu;
    const uint32_t changed = odr.value ^ value;
    odr.value = value;
    if (!changed || !on_output_change) return;
    for (unsigned pin = 0; pin < 16; ++pin)
        if ((changed >> pin) & 1u) on_output_change(pin, (value >> pin) & 1u, clock_.cycles());
}

void Gpio::drive_input(unsigned pin, bool level) {
    driven_mask_ |= static_cast<uint16_t>(1u << pin);
    if (level) driven_levels_ |= static_cast<uint16_t>(1u << pin);
    else driven_levels_ &= static_cast<uint16_t>(~(1u << pin));
}

void Gpio::undrive_input(unsigned pin) {
    driven_mask_ &= static_cast<uint16_t>(~(1u << pin));
}

bool Gpio::external_level(unsigned pin) const {
    if ((driven_mask_ >> pin) & 1u) return (driven_levels_ >> pin) & 1u;
    return pull(pin) == 1;  // pull-up reads 1; pull-down and floating read 0
}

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

uint32_t Gpio::input_data() const {
    uint32_t v = 0;
    for (unsigned pin = 0; pin < 16; ++pin) {
        // The input buffer is off in analog mode: the pin reads 0.
        if (mode(pin) != kAnalog && pin_level(pin)) v |= 1u << pin;
    }
    return v;
}

void Gpio::reset() {
    const uint32_t odr = regs_.get("ODR");
    regs_.reset();
    regs_.at("ODR").value = odr;
    set_odr(0);
}

}  // namespace vboard
