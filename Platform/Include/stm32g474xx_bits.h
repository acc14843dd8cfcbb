/*
 * STM32G474 register fields used by Brenlow, by name: the bits of the
 * registers that stm32g474xx.h lays out. One-bit fields are masks; wider
 * fields are Field values that place a number in their bits, so a register
 * word is composed from named parts:
 *
 *     rcc::pllcfgr::PLLSRC(rcc::pllcfgr::kSourceHsi16) | rcc::pllcfgr::pllm_divider(4) | ...
 *     gpio::moder(12, gpio::Mode::Alt) | gpio::moder(13, gpio::Mode::Alt)
 *
 * Positions and widths follow the device's register map, and a test checks
 * each of them against the device's register description. Field values
 * (modes, sources, prescalers) are those of the reference manual.
 *
 * C++ only (constexpr composition); the firmware and the host tests include
 * it. Needs only <stdint.h>.
 */
#ifndef STM32G474XX_BITS_H
#define STM32G474XX_BITS_H

#include <stdint.h>

namespace stm32g4 {

// Reached only when a constant expression places a value that does not fit
// its field: a call to a function that is not constexpr cannot be constant
// evaluated, so the expression does not compile. Defined (empty) because an
// unoptimised build keeps the call in the code, behind a test that is false
// at run time, and must still link.
inline void field_value_out_of_range() {}

// Bits lsb .. lsb + width - 1 of a register.
struct Field {
    uint8_t lsb;
    uint8_t width;

    constexpr uint32_t max() const { return width >= 32U ? 0xFFFFFFFFU : (1UL << width) - 1U; }
    constexpr uint32_t mask() const { return max() << lsb; }

    // `value` placed in the field. At run time the caller keeps it within
    // max() (no masking, so the placement costs one shift).
    constexpr uint32_t operator()(uint32_t value) const
    {
        if (__builtin_is_constant_evaluated() && value > max()) {
            field_value_out_of_range();
        }
        return value << lsb;
    }

    // The field's value in a register word.
    constexpr uint32_t of(uint32_t reg) const { return (reg >> lsb) & max(); }
};

/* ------------------------------------------------------------------------ */
/* RCC                                                                      */
/* ------------------------------------------------------------------------ */
namespace rcc {
namespace cr {
inline constexpr uint32_t HSION = 1UL << 8;
inline constexpr uint32_t HSIRDY = 1UL << 10;
inline constexpr uint32_t PLLON = 1UL << 24;
inline constexpr uint32_t PLLRDY = 1UL << 25;
}  // namespace cr

namespace cfgr {
inline constexpr Field SW{0, 2};     // system clock switch
inline constexpr Field SWS{2, 2};    // system clock in use, same coding as SW
inline constexpr Field HPRE{4, 4};   // AHB prescaler, 0 = undivided
inline constexpr Field PPRE1{8, 3};  // APB1 prescaler, 0 = undivided
inline constexpr Field PPRE2{11, 3}; // APB2 prescaler, 0 = undivided
inline constexpr uint32_t kClockHsi16 = 1U;
inline constexpr uint32_t kClockHse = 2U;
inline constexpr uint32_t kClockPll = 3U;
}  // namespace cfgr

namespace pllcfgr {
inline constexpr Field PLLSRC{0, 2};
inline constexpr Field PLLM{4, 4};   // input divider minus one
inline constexpr Field PLLN{8, 7};   // multiplier
inline constexpr uint32_t PLLREN = 1UL << 24;
inline constexpr Field PLLR{25, 2};  // R divider: 2, 4, 6, 8 as 0..3
inline constexpr uint32_t kSourceHsi16 = 2U;
inline constexpr uint32_t kSourceHse = 3U;

constexpr uint32_t pllm_divider(uint32_t divider) { return PLLM(divider - 1U); }
constexpr uint32_t pllr_divider(uint32_t divider) { return PLLR(divider / 2U - 1U); }
constexpr uint32_t pllm_divider_of(uint32_t reg) { return PLLM.of(reg) + 1U; }
constexpr uint32_t pllr_divider_of(uint32_t reg) { return 2U + 2U * PLLR.of(reg); }
}  // namespace pllcfgr

namespace ahb2enr {
inline constexpr uint32_t GPIOAEN = 1UL << 0;
inline constexpr uint32_t GPIOBEN = 1UL << 1;
inline constexpr uint32_t GPIOCEN = 1UL << 2;
inline constexpr uint32_t ADC12EN = 1UL << 13;
}  // namespace ahb2enr

namespace apb1enr1 {
inline constexpr uint32_t USART3EN = 1UL << 18;
inline constexpr uint32_t PWREN = 1UL << 28;
}  // namespace apb1enr1

namespace apb2enr {
inline constexpr uint32_t HRTIM1EN = 1UL << 26;
}  // namespace apb2enr

namespace apb2rstr {
inline constexpr uint32_t HRTIM1RST = 1UL << 26;
}  // namespace apb2rstr
}  // namespace rcc

/* ------------------------------------------------------------------------ */
/* PWR                                                                      */
/* ------------------------------------------------------------------------ */
namespace pwr {
namespace cr1 {
inline constexpr Field VOS{9, 2};
inline constexpr uint32_t kRange1 = 1U;
}  // namespace cr1

namespace cr5 {
inline constexpr uint32_t R1MODE = 1UL << 8;  // 0: range 1 boost mode
}  // namespace cr5

namespace sr2 {
inline constexpr uint32_t VOSF = 1UL << 10;
}  // namespace sr2
}  // namespace pwr

/* ------------------------------------------------------------------------ */
/* FLASH interface                                                          */
/* ------------------------------------------------------------------------ */
namespace flash {
namespace acr {
inline constexpr Field LATENCY{0, 4};  // wait states
inline constexpr uint32_t PRFTEN = 1UL << 8;
inline constexpr uint32_t ICEN = 1UL << 9;
inline constexpr uint32_t DCEN = 1UL << 10;
}  // namespace acr
}  // namespace flash

/* ------------------------------------------------------------------------ */
/* GPIO: one field per pin                                                  */
/* ------------------------------------------------------------------------ */
namespace gpio {
enum class Mode : uint32_t { Input = 0U, Output = 1U, Alt = 2U, Analog = 3U };
enum class Speed : uint32_t { Low = 0U, Medium = 1U, High = 2U, VeryHigh = 3U };
enum class Pull : uint32_t { None = 0U, Up = 1U, Down = 2U };

constexpr Field MODER(uint32_t pin) { return Field{static_cast<uint8_t>(2U * pin), 2}; }
constexpr Field OSPEEDR(uint32_t pin) { return Field{static_cast<uint8_t>(2U * pin), 2}; }
constexpr Field PUPDR(uint32_t pin) { return Field{static_cast<uint8_t>(2U * pin), 2}; }
// OTYPER: 1 = open drain. Also the pin's bit in IDR, ODR, BSRR (set) and BRR.
constexpr uint32_t OT(uint32_t pin) { return 1UL << pin; }
constexpr uint32_t pin_bit(uint32_t pin) { return 1UL << pin; }
// Alternate function of a pin: its field in AFR[afr_index(pin)] (AFRL, AFRH).
constexpr uint32_t afr_index(uint32_t pin) { return pin / 8U; }
constexpr Field AFR(uint32_t pin) { return Field{static_cast<uint8_t>(4U * (pin % 8U)), 4}; }

constexpr uint32_t moder(uint32_t pin, Mode mode) { return MODER(pin)(static_cast<uint32_t>(mode)); }
constexpr uint32_t ospeedr(uint32_t pin, Speed speed) { return OSPEEDR(pin)(static_cast<uint32_t>(speed)); }
constexpr uint32_t pupdr(uint32_t pin, Pull pull) { return PUPDR(pin)(static_cast<uint32_t>(pull)); }
constexpr uint32_t afr(uint32_t pin, uint32_t function) { return AFR(pin)(function); }
}  // namespace gpio

/* ------------------------------------------------------------------------ */
/* ADC                                                                      */
/* ------------------------------------------------------------------------ */
namespace adc {
namespace isr {
inline constexpr uint32_t ADRDY = 1UL << 0;
inline constexpr uint32_t EOC = 1UL << 2;
inline constexpr uint32_t EOS = 1UL << 3;
}  // namespace isr

namespace cr {
inline constexpr uint32_t ADEN = 1UL << 0;
inline constexpr uint32_t ADSTART = 1UL << 2;
inline constexpr uint32_t ADVREGEN = 1UL << 28;
inline constexpr uint32_t DEEPPWD = 1UL << 29;
inline constexpr uint32_t ADCAL = 1UL << 31;
}  // namespace cr

namespace cfgr {
inline constexpr uint32_t OVRMOD = 1UL << 12;  // overrun: the new conversion replaces the old
}  // namespace cfgr

// SMPR1 holds channels 0..9, SMPR2 channels 10..18, three bits each.
namespace smpr {
enum class SampleTime : uint32_t {
    Cycles2_5 = 0U, Cycles6_5 = 1U, Cycles12_5 = 2U, Cycles24_5 = 3U,
    Cycles47_5 = 4U, Cycles92_5 = 5U, Cycles247_5 = 6U, Cycles640_5 = 7U,
};
constexpr Field SMP(uint32_t channel) { return Field{static_cast<uint8_t>(3U * (channel % 10U)), 3}; }
constexpr uint32_t smp(uint32_t channel, SampleTime time) { return SMP(channel)(static_cast<uint32_t>(time)); }
}  // namespace smpr

namespace sqr1 {
inline constexpr Field L{0, 4};    // sequence length minus one
inline constexpr Field SQ1{6, 5};  // first channel of the sequence
}  // namespace sqr1

namespace dr {
inline constexpr Field RDATA{0, 16};
}  // namespace dr
}  // namespace adc

namespace adc_common {
namespace ccr {
inline constexpr Field CKMODE{16, 2};
inline constexpr uint32_t kHclkDiv1 = 1U;
inline constexpr uint32_t kHclkDiv2 = 2U;
inline constexpr uint32_t kHclkDiv4 = 3U;
}  // namespace ccr
}  // namespace adc_common

/* ------------------------------------------------------------------------ */
/* HRTIM                                                                    */
/* ------------------------------------------------------------------------ */
namespace hrtim {
namespace mcr {
inline constexpr uint32_t TCCEN = 1UL << 19;  // Timer C counter enable
}  // namespace mcr

// Timer x control register (TIMxCR).
namespace timcr {
inline constexpr uint32_t CONT = 1UL << 3;
}  // namespace timcr

// Set and reset sources of the outputs (SETx1R, RSTx1R, SETx2R, RSTx2R).
namespace setr {
inline constexpr uint32_t PER = 1UL << 2;
inline constexpr uint32_t CMP1 = 1UL << 3;
}  // namespace setr

// Dead-time register (DTxR).
namespace dtr {
inline constexpr Field DTR{0, 9};     // rising dead time
inline constexpr Field DTPRSC{10, 3}; // dead-time prescaler
inline constexpr Field DTF{16, 9};    // falling dead time
inline constexpr uint32_t kPrescalerFhrtim = 3U;  // one dead-time tick per fHRTIM period
}  // namespace dtr

// Output register (OUTxR).
namespace outr {
inline constexpr uint32_t DTEN = 1UL << 8;
}  // namespace outr

namespace isr {
inline constexpr uint32_t DLLRDY = 1UL << 16;
}  // namespace isr

namespace icr {
inline constexpr uint32_t DLLRDYC = 1UL << 16;
}  // namespace icr

namespace oenr {
inline constexpr uint32_t TC1OEN = 1UL << 4;
inline constexpr uint32_t TC2OEN = 1UL << 5;
}  // namespace oenr

namespace odisr {
inline constexpr uint32_t TC1ODIS = 1UL << 4;
inline constexpr uint32_t TC2ODIS = 1UL << 5;
}  // namespace odisr

namespace dllcr {
inline constexpr uint32_t CAL = 1UL << 0;
inline constexpr uint32_t CALEN = 1UL << 1;
inline constexpr Field CALRTE{2, 2};
inline constexpr uint32_t kCalibrationEvery16384 = 2U;  // CALRTE: periodic calibration rate
}  // namespace dllcr

namespace adc1r {
inline constexpr uint32_t AD1TCC3 = 1UL << 21;  // ADC trigger 1 on Timer C compare 3
}  // namespace adc1r
}  // namespace hrtim

/* ------------------------------------------------------------------------ */
/* USART                                                                    */
/* ------------------------------------------------------------------------ */
namespace usart {
namespace cr1 {
inline constexpr uint32_t UE = 1UL << 0;
inline constexpr uint32_t RE = 1UL << 2;
inline constexpr uint32_t TE = 1UL << 3;
}  // namespace cr1

namespace isr {
inline constexpr uint32_t TXE = 1UL << 7;
}  // namespace isr
}  // namespace usart

}  // namespace stm32g4

#endif /* STM32G474XX_BITS_H */
