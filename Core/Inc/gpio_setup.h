// Pin set-up composed from the named GPIO fields, shared by the drivers that
// own pins. A pin group is a mask with bit n for pin n of one port; its
// register words are formed at compile time.
#ifndef GPIO_SETUP_H
#define GPIO_SETUP_H

#include <stdint.h>

#include "register_access.h"
#include "stm32g474xx.h"
#include "stm32g474xx_bits.h"

namespace gpio_setup {

using stm32g4::Field;

// The per-pin field `field` of every pin in `pins` holding `value`.
constexpr uint32_t each_pin(uint32_t pins, Field (*field)(uint32_t), uint32_t value)
{
    uint32_t word = 0U;
    for (uint32_t pin = 0U; pin < 16U; ++pin) {
        if ((pins & stm32g4::gpio::pin_bit(pin)) != 0U) {
            word |= field(pin)(value);
        }
    }
    return word;
}

// The mask of the per-pin field `field` of every pin in `pins`.
constexpr uint32_t each_pin_mask(uint32_t pins, Field (*field)(uint32_t))
{
    return each_pin(pins, field, field(0U).max());
}

// Hands the pins to alternate function `function`: push-pull, very high
// speed, no pull. All pins must lie in the same half of AFR.
template <uint32_t Pins, uint32_t Function>
void to_alternate(GPIO_TypeDef *port)
{
    using namespace stm32g4::gpio;
    constexpr uint32_t kLowest = static_cast<uint32_t>(__builtin_ctz(Pins));
    constexpr uint32_t kAfr = afr_index(kLowest);
    static_assert(Pins != 0U && Pins <= 0xFFFFU, "pins 0..15 of one port");
    static_assert(afr_index(31U - static_cast<uint32_t>(__builtin_clz(Pins))) == kAfr, "pins in one half of AFR");

    constexpr uint32_t kModerMask = each_pin_mask(Pins, MODER);
    constexpr uint32_t kModerAlt = each_pin(Pins, MODER, static_cast<uint32_t>(Mode::Alt));
    constexpr uint32_t kVeryHigh = each_pin(Pins, OSPEEDR, static_cast<uint32_t>(Speed::VeryHigh));
    constexpr uint32_t kPullMask = each_pin_mask(Pins, PUPDR);
    constexpr uint32_t kAfrMask = each_pin_mask(Pins, AFR);
    constexpr uint32_t kAfrFunction = each_pin(Pins, AFR, Function);

    reg_clear_bits(port->MODER, kModerMask);
    reg_set_bits(port->MODER, kModerAlt);
    reg_clear_bits(port->OTYPER, Pins);  // OTx = 0: push-pull
    reg_set_bits(port->OSPEEDR, kVeryHigh);
    reg_clear_bits(port->PUPDR, kPullMask);
    reg_clear_bits(port->AFR[kAfr], kAfrMask);
    reg_set_bits(port->AFR[kAfr], kAfrFunction);
}

}  // namespace gpio_setup

#endif  // GPIO_SETUP_H
