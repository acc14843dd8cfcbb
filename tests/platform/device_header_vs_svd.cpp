// Every register the firmware reaches through the device header lies at the
// address the device description gives it, and every field of the
// bit-definitions header covers exactly the bits of the field it names.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/svd/svd.h"

#include "Platform/Include/stm32g474xx.h"
#include "Platform/Include/stm32g474xx_bits.h"

namespace {

// Compares the device header and the bit-definitions header with the device description, both as
// plain numbers, so no hardware register is read or written. A static table pairs each header
// address with a peripheral and register name, and header_fields() builds a similar list pairing
// field masks with field names. The first two tests load the description, look up each row by name
// and compare the address or the mask. The last test needs no description: it composes register
// words through the header's helpers and checks the values that come out.
struct HeaderRegister {
    const char* svd_peripheral;
    const char* svd_register;
    uintptr_t address;       // instance pointer + member offset, as the firmware forms it
    // Source text of the address expression, such as "RCC->CR", which failure messages print so
    // that the faulty header member can be found.
    const char* expression;
};

// The instance pointer is only converted to an integer, never dereferenced, so the table can be
// built on a host where these addresses are not mapped. The member may be nested or indexed, as in
// sTimerxRegs[2].PERxR, because offsetof resolves the whole path.
#define AT(periph, reg, instance, type, member) \
    HeaderRegister{periph, reg, reinterpret_cast<uintptr_t>(instance) + offsetof(type, member), #instance "->" #member}

// The table is kept by hand: a register is checked only if it has a row here, so firmware that
// starts using another one needs a new row. The names are those of the description, which is why
// the RCC and PWR registers carry their prefix while others do not. Index 2 of sTimerxRegs is
// paired with HRTIM_TIMC, since the array starts at timer A, and AFR[0] and AFR[1] are paired with
// AFRL and AFRH.
const HeaderRegister kUsedRegisters[] = {
    AT("RCC", "RCC_CR", RCC, RCC_TypeDef, CR),
    AT("RCC", "RCC_CFGR", RCC, RCC_TypeDef, CFGR),
    AT("RCC", "RCC_PLLCFGR", RCC, RCC_TypeDef, PLLCFGR),
    AT("RCC", "RCC_AHB2ENR", RCC, RCC_TypeDef, AHB2ENR),
    AT("RCC", "RCC_APB1ENR1", RCC, RCC_TypeDef, APB1ENR1),
    AT("RCC", "RCC_APB2ENR", RCC, RCC_TypeDef, APB2ENR),
    AT("RCC", "RCC_APB2RSTR", RCC, RCC_TypeDef, APB2RSTR),
    AT("PWR", "PWR_CR1", PWR, PWR_TypeDef, CR1),
    AT("PWR", "PWR_SR2", PWR, PWR_TypeDef, SR2),
    AT("PWR", "PWR_CR5", PWR, PWR_TypeDef, CR5),
    AT("FLASH", "ACR", FLASH, FLASH_TypeDef, ACR),
#define GPIO_ROWS(port, name)                                \
    AT(name, "MODER", port, GPIO_TypeDef, MODER),            \
    AT(name, "OTYPER", port, GPIO_TypeDef, OTYPER),          \
    AT(name, "OSPEEDR", port, GPIO_TypeDef, OSPEEDR),        \
    AT(name, "PUPDR", port, GPIO_TypeDef, PUPDR),            \
    AT(name, "IDR", port, GPIO_TypeDef, IDR),                \
    AT(name, "ODR", port, GPIO_TypeDef, ODR),                \
    AT(name, "BSRR", port, GPIO_TypeDef, BSRR),              \
    AT(name, "AFRL", port, GPIO_TypeDef, AFR[0]),            \
    AT(name, "AFRH", port, GPIO_TypeDef, AFR[1]),            \
    AT(name, "BRR", port, GPIO_TypeDef, BRR)
    GPIO_ROWS(GPIOA, "GPIOA"),
    GPIO_ROWS(GPIOB, "GPIOB"),
    GPIO_ROWS(GPIOC, "GPIOC"),
#undef GPIO_ROWS
    AT("ADC1", "ISR", ADC1, ADC_TypeDef, ISR),
    AT("ADC1", "CR", ADC1, ADC_TypeDef, CR),
    AT("ADC1", "CFGR", ADC1, ADC_TypeDef, CFGR),
    AT("ADC1", "SMPR1", ADC1, ADC_TypeDef, SMPR1),
    AT("ADC1", "SQR1", ADC1, ADC_TypeDef, SQR1),
    AT("ADC1", "DR", ADC1, ADC_TypeDef, DR),
    AT("ADC12_Common", "CCR", ADC12_COMMON, ADC_Common_TypeDef, CCR),
    AT("HRTIM_Master", "MCR", HRTIM1, HRTIM_TypeDef, sMasterRegs.MCR),
    AT("HRTIM_TIMC", "TIMCCR", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].TIMxCR),
    AT("HRTIM_TIMC", "PERCR", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].PERxR),
    AT("HRTIM_TIMC", "REPCR", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].REPxR),
    AT("HRTIM_TIMC", "CMP1CR", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].CMP1xR),
    AT("HRTIM_TIMC", "CMP2CR", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].CMP2xR),
    AT("HRTIM_TIMC", "CMP3CR", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].CMP3xR),
    AT("HRTIM_TIMC", "SETC1R", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].SETx1R),
    AT("HRTIM_TIMC", "RSTC1R", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].RSTx1R),
    AT("HRTIM_TIMC", "SETC2R", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].SETx2R),
    AT("HRTIM_TIMC", "RSTC2R", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].RSTx2R),
    AT("HRTIM_TIMC", "DTCR", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].DTxR),
    AT("HRTIM_TIMC", "OUTCR", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].OUTxR),
    AT("HRTIM_Common", "ISR", HRTIM1, HRTIM_TypeDef, sCommonRegs.ISR),
    AT("HRTIM_Common", "ICR", HRTIM1, HRTIM_TypeDef, sCommonRegs.ICR),
    AT("HRTIM_Common", "OENR", HRTIM1, HRTIM_TypeDef, sCommonRegs.OENR),
    AT("HRTIM_Common", "ODISR", HRTIM1, HRTIM_TypeDef, sCommonRegs.ODISR),
    AT("HRTIM_Common", "ADC1R", HRTIM1, HRTIM_TypeDef, sCommonRegs.ADC1R),
    AT("HRTIM_Common", "DLLCR", HRTIM1, HRTIM_TypeDef, sCommonRegs.DLLCR),
    AT("USART3", "CR1", USART3, USART_TypeDef, CR1),
    AT("USART3", "CR2", USART3, USART_TypeDef, CR2),
    AT("USART3", "CR3", USART3, USART_TypeDef, CR3),
    AT("USART3", "BRR", USART3, USART_TypeDef, BRR),
    AT("USART3", "ISR", USART3, USART_TypeDef, ISR),
    AT("USART3", "TDR", USART3, USART_TypeDef, TDR),
};
#undef AT

// A name that is not found ends the test at once, because nothing can be compared without it,
// whereas a wrong address is only recorded and the loop goes on, so one run lists all the address
// mismatches.
TEST(DeviceHeader, RegistersTheFirmwareUsesMatchTheDeviceDescription) {
    const vboard::SvdDevice svd(BRENLOW_SVD);
    for (const auto& r : kUsedRegisters) {
        const auto* periph = svd.find(r.svd_peripheral);
        ASSERT_NE(periph, nullptr) << r.svd_peripheral;
        const auto* reg = periph->find(r.svd_register);
        ASSERT_NE(reg, nullptr) << r.svd_peripheral << "." << r.svd_register;
        // The base is widened to uintptr_t before the offset is added, so both sides have the
        // width of a host pointer. For RCC_CFGR the sum is 0x40021000 + 0x08 = 0x40021008.
        EXPECT_EQ(r.address, uintptr_t{periph->base} + reg->offset)
            << std::hex << r.expression << " is at 0x" << r.address << ", the device has " << r.svd_peripheral
            << "." << r.svd_register << " at 0x" << periph->base + reg->offset;
        // A matching address says nothing about width, so the description must also give the
        // register as a full 32-bit word.
        EXPECT_EQ(reg->size_bits, 32u) << r.expression;
    }
}

// ---- fields ---------------------------------------------------------------

struct HeaderField {
    // The names are owned strings, unlike the literals in HeaderRegister, because many are put
    // together at run time, such as "MODER" + "13", and must outlive the loop that made them.
    std::string svd_peripheral;
    std::string svd_register;
    std::string svd_field;
    uint32_t mask;  // the bits the header gives the field
    std::string expression;
};

namespace b = stm32g4;

// For a constant that is already a mask, not a bit number: a flag at bit 8 has to be passed as
// 0x100. The value goes into the row unchanged.
#define BIT(periph, reg, field, expr) HeaderField{periph, reg, field, expr, #expr}
// For a field object, which gives its bits through mask(). Using BIT for such an object, or FIELD
// for a plain constant, is a type mismatch and does not compile.
#define FIELD(periph, reg, field, expr) HeaderField{periph, reg, field, (expr).mask(), #expr}

// Builds the rows in three steps: fields listed one by one, then the bits shared by the four
// output set and reset registers, then the fields that repeat for each pin or channel. The result
// is returned by value, so a test can iterate over it directly.
std::vector<HeaderField> header_fields() {
    std::vector<HeaderField> rows = {
        BIT("RCC", "RCC_CR", "HSION", b::rcc::cr::HSION),
        BIT("RCC", "RCC_CR", "HSIRDY", b::rcc::cr::HSIRDY),
        BIT("RCC", "RCC_CR", "PLLON", b::rcc::cr::PLLON),
        BIT("RCC", "RCC_CR", "PLLRDY", b::rcc::cr::PLLRDY),
        FIELD("RCC", "RCC_CFGR", "SW", b::rcc::cfgr::SW),
        FIELD("RCC", "RCC_CFGR", "SWS", b::rcc::cfgr::SWS),
        FIELD("RCC", "RCC_CFGR", "HPRE", b::rcc::cfgr::HPRE),
        FIELD("RCC", "RCC_CFGR", "PPRE1", b::rcc::cfgr::PPRE1),
        FIELD("RCC", "RCC_CFGR", "PPRE2", b::rcc::cfgr::PPRE2),
        FIELD("RCC", "RCC_PLLCFGR", "PLLSRC", b::rcc::pllcfgr::PLLSRC),
        FIELD("RCC", "RCC_PLLCFGR", "PLLM", b::rcc::pllcfgr::PLLM),
        FIELD("RCC", "RCC_PLLCFGR", "PLLN", b::rcc::pllcfgr::PLLN),
        BIT("RCC", "RCC_PLLCFGR", "PLLREN", b::rcc::pllcfgr::PLLREN),
        FIELD("RCC", "RCC_PLLCFGR", "PLLR", b::rcc::pllcfgr::PLLR),
        BIT("RCC", "RCC_AHB2ENR", "GPIOAEN", b::rcc::ahb2enr::GPIOAEN),
        BIT("RCC", "RCC_AHB2ENR", "GPIOBEN", b::rcc::ahb2enr::GPIOBEN),
        BIT("RCC", "RCC_AHB2ENR", "GPIOCEN", b::rcc::ahb2enr::GPIOCEN),
        BIT("RCC", "RCC_AHB2ENR", "ADC12EN", b::rcc::ahb2enr::ADC12EN),
        BIT("RCC", "RCC_APB1ENR1", "USART3EN", b::rcc::apb1enr1::USART3EN),
        BIT("RCC", "RCC_APB1ENR1", "PWREN", b::rcc::apb1enr1::PWREN),
        BIT("RCC", "RCC_APB2ENR", "HRTIM1EN", b::rcc::apb2enr::HRTIM1EN),
        BIT("RCC", "RCC_APB2RSTR", "HRTIM1RST", b::rcc::apb2rstr::HRTIM1RST),
        FIELD("PWR", "PWR_CR1", "VOS", b::pwr::cr1::VOS),
        BIT("PWR", "PWR_CR5", "R1MODE", b::pwr::cr5::R1MODE),
        BIT("PWR", "PWR_SR2", "VOSF", b::pwr::sr2::VOSF),
        FIELD("FLASH", "ACR", "LATENCY", b::flash::acr::LATENCY),
        BIT("FLASH", "ACR", "PRFTEN", b::flash::acr::PRFTEN),
        BIT("FLASH", "ACR", "ICEN", b::flash::acr::ICEN),
        BIT("FLASH", "ACR", "DCEN", b::flash::acr::DCEN),
        BIT("ADC1", "ISR", "ADRDY", b::adc::isr::ADRDY),
        BIT("ADC1", "ISR", "EOC", b::adc::isr::EOC),
        BIT("ADC1", "ISR", "EOS", b::adc::isr::EOS),
        BIT("ADC1", "CR", "ADEN", b::adc::cr::ADEN),
        BIT("ADC1", "CR", "ADSTART", b::adc::cr::ADSTART),
        BIT("ADC1", "CR", "ADVREGEN", b::adc::cr::ADVREGEN),
        BIT("ADC1", "CR", "DEEPPWD", b::adc::cr::DEEPPWD),
        BIT("ADC1", "CR", "ADCAL", b::adc::cr::ADCAL),
        BIT("ADC1", "CFGR", "OVRMOD", b::adc::cfgr::OVRMOD),
        FIELD("ADC1", "SQR1", "L", b::adc::sqr1::L),
        FIELD("ADC1", "SQR1", "SQ1", b::adc::sqr1::SQ1),
        FIELD("ADC1", "DR", "RDATA", b::adc::dr::RDATA),
        FIELD("ADC12_Common", "CCR", "CKMODE", b::adc_common::ccr::CKMODE),
        BIT("HRTIM_Master", "MCR", "TCCEN", b::hrtim::mcr::TCCEN),
        BIT("HRTIM_TIMC", "TIMCCR", "CONT", b::hrtim::timcr::CONT),
        FIELD("HRTIM_TIMC", "DTCR", "DTRx", b::hrtim::dtr::DTR),
        FIELD("HRTIM_TIMC", "DTCR", "DTPRSC", b::hrtim::dtr::DTPRSC),
        FIELD("HRTIM_TIMC", "DTCR", "DTFx", b::hrtim::dtr::DTF),
        BIT("HRTIM_TIMC", "OUTCR", "DTEN", b::hrtim::outr::DTEN),
        BIT("HRTIM_Common", "ISR", "DLLRDY", b::hrtim::isr::DLLRDY),
        BIT("HRTIM_Common", "ICR", "DLLRDYC", b::hrtim::icr::DLLRDYC),
        BIT("HRTIM_Common", "OENR", "TC1OEN", b::hrtim::oenr::TC1OEN),
        BIT("HRTIM_Common", "OENR", "TC2OEN", b::hrtim::oenr::TC2OEN),
        BIT("HRTIM_Common", "ODISR", "TC1ODIS", b::hrtim::odisr::TC1ODIS),
        BIT("HRTIM_Common", "ODISR", "TC2ODIS", b::hrtim::odisr::TC2ODIS),
        BIT("HRTIM_Common", "DLLCR", "CAL", b::hrtim::dllcr::CAL),
        BIT("HRTIM_Common", "DLLCR", "CALEN", b::hrtim::dllcr::CALEN),
        FIELD("HRTIM_Common", "DLLCR", "CALRTE", b::hrtim::dllcr::CALRTE),
        BIT("HRTIM_Common", "ADC1R", "AD1TCC3", b::hrtim::adc1r::AD1TCC3),
        BIT("USART3", "CR1", "UE", b::usart::cr1::UE),
        BIT("USART3", "CR1", "RE", b::usart::cr1::RE),
        BIT("USART3", "CR1", "TE", b::usart::cr1::TE),
        BIT("USART3", "ISR", "TXE", b::usart::isr::TXE),
    };
    // The timer's output set and reset sources share one layout.
    for (const char* reg : {"SETC1R", "RSTC1R", "SETC2R", "RSTC2R"}) {
        // The setr constants are tested against the reset registers too, so the header needs no
        // second set for them. The expression text is the same for all four registers; the
        // register name in the row tells them apart in a failure.
        rows.push_back(BIT("HRTIM_TIMC", reg, "PER", b::hrtim::setr::PER));
        rows.push_back(BIT("HRTIM_TIMC", reg, "CMP1", b::hrtim::setr::CMP1));
    }
    // Per-pin and per-channel fields, every index, in every port used.
    for (const char* port : {"GPIOA", "GPIOB", "GPIOC"}) {
        // All 16 pins are tried because the header computes these masks from the pin number, and
        // an error in that arithmetic may show only at some indexes.
        for (uint32_t pin = 0; pin < 16; ++pin) {
            const std::string n = std::to_string(pin);
            const std::string at = "(" + n + ")";
            rows.push_back({port, "MODER", "MODER" + n, b::gpio::MODER(pin).mask(), "gpio::MODER" + at});
            // OT(pin) yields the mask itself, one bit per pin, so it has no mask() call, unlike
            // the two-bit fields around it.
            rows.push_back({port, "OTYPER", "OT" + n, b::gpio::OT(pin), "gpio::OT" + at});
            rows.push_back({port, "OSPEEDR", "OSPEEDR" + n, b::gpio::OSPEEDR(pin).mask(), "gpio::OSPEEDR" + at});
            rows.push_back({port, "PUPDR", "PUPDR" + n, b::gpio::PUPDR(pin).mask(), "gpio::PUPDR" + at});
            // The header's own afr_index picks the register to look in, so a wrong index shows as
            // a field that is not found. The pin number is not restarted in the upper half: pin 13
            // is looked up as AFRH13 in AFRH. The mask must be relative to that register, so for
            // pin 13 it covers bits 20 to 23.
            rows.push_back({port, b::gpio::afr_index(pin) == 0 ? "AFRL" : "AFRH",
                            (b::gpio::afr_index(pin) == 0 ? "AFRL" : "AFRH") + n, b::gpio::AFR(pin).mask(),
                            "gpio::AFR" + at});
            // One mask serves two registers: pin 13 gives 0x2000, which has to be BS13 in BSRR and
            // also BR13 in BRR. The reset bits in the upper half of BSRR get no row.
            rows.push_back({port, "BSRR", "BS" + n, b::gpio::pin_bit(pin), "gpio::pin_bit" + at});
            rows.push_back({port, "BRR", "BR" + n, b::gpio::pin_bit(pin), "gpio::pin_bit" + at});
        }
    }
    // Channels 0 to 18 take three bits each, so ten of them fill 30 bits of SMPR1 and the rest go
    // to SMPR2.
    for (uint32_t channel = 0; channel < 19; ++channel) {
        const std::string n = std::to_string(channel);
        // The mask is relative to the register that holds the channel, so the position starts
        // again at channel 10, whose mask has to be 0x7 and not a shift by 30.
        rows.push_back({"ADC1", channel < 10 ? "SMPR1" : "SMPR2", "SMP" + n, b::adc::smpr::SMP(channel).mask(),
                        "adc::smpr::SMP(" + n + ")"});
    }
    return rows;
}
#undef BIT
#undef FIELD

// Unknown peripherals and registers stop the test, while an unknown field or a wrong mask is
// recorded and the next row is tried.
TEST(DeviceHeader, FieldsOfTheBitDefinitionsMatchTheDeviceDescription) {
    const vboard::SvdDevice svd(BRENLOW_SVD);
    for (const auto& f : header_fields()) {
        const std::string where = f.svd_peripheral + "." + f.svd_register + "." + f.svd_field;
        const auto* periph = svd.find(f.svd_peripheral);
        ASSERT_NE(periph, nullptr) << f.svd_peripheral;
        const auto* reg = periph->find(f.svd_register);
        ASSERT_NE(reg, nullptr) << f.svd_peripheral << "." << f.svd_register;
        const auto* field = reg->field(f.svd_field);
        if (field == nullptr) {
            ADD_FAILURE() << f.expression << ": the device has no field " << where;
            continue;
        }
        // The shift is done in 64 bits because a 32-bit wide field would otherwise shift by the
        // full width of the type, which is undefined. SWS, two bits at offset 2, gives (4 - 1) <<
        // 2 = 0xC.
        const uint32_t described = static_cast<uint32_t>(((uint64_t{1} << field->bit_width) - 1) << field->bit_offset);
        // Equality catches a mask that is too narrow, too wide or shifted; testing for overlap
        // would let the first two through.
        EXPECT_EQ(f.mask, described) << std::hex << f.expression << " covers 0x" << f.mask << ", the device has "
                                     << where << " at 0x" << described;
    }
}

// Composed words against the reference manual's worked values, so a field
// in the right place with a wrong coding shows too.
TEST(DeviceHeader, ComposedWordsHoldTheirFieldsValues) {
    using namespace stm32g4;
    // The settings describe 16 MHz / 4 * 85 = 340 MHz, divided by 2 to 170 MHz. Being constexpr,
    // the word also requires these helpers to be usable at compile time.
    constexpr uint32_t pll = rcc::pllcfgr::PLLSRC(rcc::pllcfgr::kSourceHsi16) | rcc::pllcfgr::pllm_divider(4) |
                             rcc::pllcfgr::PLLN(85) | rcc::pllcfgr::PLLREN | rcc::pllcfgr::pllr_divider(2);
    // The dividers are read back through their own helpers because the register stores codes for
    // them, while PLLN holds the multiplier itself. Reading all the fields from one combined word
    // also shows that none spills into another.
    EXPECT_EQ(rcc::pllcfgr::pllm_divider_of(pll), 4u);
    EXPECT_EQ(rcc::pllcfgr::PLLN.of(pll), 85u);
    EXPECT_EQ(rcc::pllcfgr::pllr_divider_of(pll), 2u);
    EXPECT_EQ(rcc::pllcfgr::PLLSRC.of(pll), 2u);  // HSI16
    // These are the four dividers a two-bit code can express; odd values have no code.
    for (uint32_t d : {2u, 4u, 6u, 8u}) EXPECT_EQ(rcc::pllcfgr::pllr_divider_of(rcc::pllcfgr::pllr_divider(d)), d);
    // Sixteen dividers use up the four-bit code, so both ends of the range are covered.
    for (uint32_t d = 1; d <= 16; ++d) EXPECT_EQ(rcc::pllcfgr::pllm_divider_of(rcc::pllcfgr::pllm_divider(d)), d);

    // Two bits per pin put pin 13 at bit 26. The shift drops the bits below the field but keeps
    // those above it, so a stray higher bit would fail the comparison.
    EXPECT_EQ(gpio::moder(13, gpio::Mode::Alt) >> 26, 2u);
    EXPECT_EQ(gpio::moder(3, gpio::Mode::Output) >> 6, 1u);
    // Analog is code 3, both bits set, so the composed word equals the whole mask of the pin.
    EXPECT_EQ(gpio::moder(1, gpio::Mode::Analog), gpio::MODER(1).mask());
    EXPECT_EQ(gpio::ospeedr(15, gpio::Speed::High) >> 30, 2u);
    // Pin 13 is the sixth pin of the upper register, so its four bits start at (13 - 8) * 4 = 20.
    EXPECT_EQ(gpio::afr(13, 13) >> 20, 13u);
    // Channel 4 starts at 4 * 3 = 12, and 92.5 cycles has code 5.
    EXPECT_EQ(adc::smpr::smp(4, adc::smpr::SampleTime::Cycles92_5) >> 12, 5u);
    EXPECT_EQ(hrtim::dllcr::CALRTE.of(hrtim::dllcr::CALRTE(hrtim::dllcr::kCalibrationEvery16384)), 2u);
}

}  // namespace
