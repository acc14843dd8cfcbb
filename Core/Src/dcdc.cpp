// Buck converter: supervisor, regulator, measurement chain and the drivers of
// its power stage (HRTIM1 Timer C PWM, ADC1, power-stage GPIO).
#include "dcdc.h"

#include "board.h"
#include "gpio_setup.h"
#include "register_access.h"
#include "stm32g474xx.h"
#include "stm32g474xx_bits.h"
#include "system_stm32g4xx.h"

// Defaults: open-loop PWM test at 200 kHz, 10 % duty, input switch open.
volatile DCDC_RuntimeConfig g_dcdc_config = {
    1U,  // mode: DCDC_MODE_PWM_TEST
    0U,  // connect_usbpd_input
    {
        200000U,  // frequency_hz
        100U,     // test_duty_permille
        900U,     // max_duty_permille
        1U,       // deadtime_enable
        34U,      // deadtime_rising_ticks
        34U,      // deadtime_falling_ticks
    },
    {
        3300U,  // target_vout_mv
        4500U,  // min_vin_mv
        3800U,  // max_vout_mv
        300U,   // current_limit_ma
        450U,   // hard_current_ma
    },
    {
        90,  // kp_ticks_per_100mv
        3,   // ki_ticks_per_100mv
        60,  // current_limit_kp
    },
};

// Module state. Only the main loop touches it.
static DCDC_State s_state = DCDC_STATE_STOPPED;
static DCDC_Fault s_fault = DCDC_FAULT_NONE;
static uint32_t s_duty_ticks = 400U;      // last duty written to CMP1xR
static uint32_t s_period_ticks = 27200U;  // period in force (PERxR)
static int32_t s_integrator_ticks = 0;
static bool s_hrtim_ready = false;

namespace {

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// HRTIM
constexpr uint32_t kDefaultFrequencyHz = 200000U;
constexpr uint32_t kHrtimTicksPerClock = 32U;  // CKPSC = 0: fHRTIM x 32
constexpr uint32_t kMinPeriodTicks = 100U;
constexpr uint32_t kMaxPeriodTicks = 0xFFFFU;
constexpr uint32_t kMaxDeadtimeTicks = 511U;  // width of DTR / DTF
constexpr uint32_t kStartDutyTicks = 400U;
constexpr uint32_t kHrtimPollBudget = 1000000U;

namespace bits = stm32g4;
namespace hr = stm32g4::hrtim;

constexpr uint32_t kOutputsEnable = hr::oenr::TC1OEN | hr::oenr::TC2OEN;
constexpr uint32_t kOutputsDisable = hr::odisr::TC1ODIS | hr::odisr::TC2ODIS;
// Calibrate once now, then periodically (every 16384 fHRTIM periods).
constexpr uint32_t kDllCalibration =
    hr::dllcr::CAL | hr::dllcr::CALEN | hr::dllcr::CALRTE(hr::dllcr::kCalibrationEvery16384);
constexpr uint32_t kAdcTriggerTicks = 1000U;  // CMP3: ADC trigger point in the period
constexpr uint32_t kDeadtimePrescaler = hr::dtr::DTPRSC(hr::dtr::kPrescalerFhrtim);

// ADC1. Each wait is bounded: a conversion takes a few hundred core cycles,
// so a flag not seen within this many polls means the converter is dead, and
// the firmware must not hang on it.
constexpr uint32_t kAdcPollBudget = 100000U;
constexpr uint16_t kAdcFullScaleCode = 4095U;
constexpr uint32_t kAdcReferenceMv = 3300U;
constexpr uint32_t kVoltageSenseScalePpm = 198795U;
constexpr uint32_t kCurrentSenseMvPerA = 721U;
constexpr uint32_t kChannelVin = 2U;
constexpr uint32_t kChannelIin = 3U;
constexpr uint32_t kChannelVout = 4U;

namespace ad = stm32g4::adc;

constexpr uint32_t kAdcClockHclkDiv4 = bits::adc_common::ccr::CKMODE(bits::adc_common::ccr::kHclkDiv4);
// The three sense channels sample for 92.5 ADC clock cycles.
constexpr uint32_t kAdcSampleTimes = ad::smpr::smp(kChannelVin, ad::smpr::SampleTime::Cycles92_5) |
                                     ad::smpr::smp(kChannelIin, ad::smpr::SampleTime::Cycles92_5) |
                                     ad::smpr::smp(kChannelVout, ad::smpr::SampleTime::Cycles92_5);
constexpr uint32_t kAdcCodeMask = 0xFFFU;  // 12-bit conversions, right aligned

// GPIO
namespace gp = stm32g4::gpio;
constexpr uint32_t kGpioClocks = bits::rcc::ahb2enr::GPIOAEN | bits::rcc::ahb2enr::GPIOBEN |
                                 bits::rcc::ahb2enr::GPIOCEN;
constexpr uint32_t kSensePins = gp::pin_bit(1) | gp::pin_bit(2) | gp::pin_bit(3);    // PA1..PA3
constexpr uint32_t kHrtimPins = gp::pin_bit(12) | gp::pin_bit(13);                    // PB12, PB13
constexpr uint32_t kHrtimFunction = 13U;                                              // AF13
constexpr uint32_t kInputSwitchPin = gp::pin_bit(3);                                  // PC3
constexpr uint32_t kLoadPins = gp::pin_bit(14) | gp::pin_bit(15);                     // PC14, PC15
constexpr uint32_t kOutputPins = kInputSwitchPin | kLoadPins;

// Regulator
constexpr int32_t kIntegratorLimitTicks = 3000;
constexpr int64_t kGainDivisor = 100;

// ---------------------------------------------------------------------------
// Pure arithmetic
// ---------------------------------------------------------------------------

constexpr uint32_t clamp_u32(uint32_t value, uint32_t min_value, uint32_t max_value)
{
    if (value < min_value) {
        return min_value;
    }
    if (value > max_value) {
        return max_value;
    }
    return value;
}

// Period for `frequency_hz` at an HRTIM clock of `clock_hz`, to the nearest
// tick (a half going up), held to 100..65535 ticks.
constexpr uint32_t period_ticks_at_clock(uint32_t clock_hz, uint32_t frequency_hz)
{
    if (frequency_hz == 0U) {
        frequency_hz = kDefaultFrequencyHz;
    }
    uint64_t const ticks =
        (static_cast<uint64_t>(clock_hz) * kHrtimTicksPerClock + frequency_hz / 2U) / frequency_hz;
    if (ticks < kMinPeriodTicks) {
        return kMinPeriodTicks;
    }
    if (ticks > kMaxPeriodTicks) {
        return kMaxPeriodTicks;
    }
    return static_cast<uint32_t>(ticks);
}

constexpr uint32_t permille_of_period(uint32_t period_ticks, uint32_t permille)
{
    permille = clamp_u32(permille, 0U, 1000U);
    return static_cast<uint32_t>(static_cast<uint64_t>(period_ticks) * permille / 1000U);
}

// Duty ceiling: 1..1000 per mille of the period, kept one tick below it.
constexpr uint32_t duty_ceiling_ticks(uint32_t period_ticks, uint32_t max_duty_permille)
{
    uint32_t const max_permille = clamp_u32(max_duty_permille, 1U, 1000U);
    uint32_t max_ticks = permille_of_period(period_ticks, max_permille);
    if (period_ticks > 10U && max_ticks >= period_ticks - 1U) {
        max_ticks = period_ticks - 1U;
    }
    return max_ticks;
}

constexpr uint32_t deadtime_register(uint32_t rising_ticks, uint32_t falling_ticks)
{
    return hr::dtr::DTR(rising_ticks) | hr::dtr::DTF(falling_ticks) | kDeadtimePrescaler;
}

constexpr uint32_t adc_raw_to_mv(uint16_t raw)
{
    return static_cast<uint32_t>(raw) * kAdcReferenceMv / kAdcFullScaleCode;
}

constexpr uint32_t sense_mv_to_voltage_mv(uint32_t sense_mv, uint32_t scale_ppm)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(sense_mv) * 1000000U / scale_ppm);
}

constexpr uint32_t sense_mv_to_current_ma(uint32_t sense_mv)
{
    return sense_mv * 1000U / kCurrentSenseMvPerA;
}

constexpr int32_t saturate_i32(int64_t value)
{
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

// Ideal buck duty, target over input, in ticks of the period. The quotient is
// held to int32 (it can exceed it only for absurd targets), and a 0 mV input,
// possible only with the undervoltage trip set to 0, gives no feed-forward
// rather than a division by zero.
constexpr int32_t feed_forward_ticks(uint32_t target_vout_mv, uint32_t period_ticks, uint32_t vin_mv)
{
    if (vin_mv == 0U) {
        return 0;
    }
    uint64_t const ticks = static_cast<uint64_t>(target_vout_mv) * period_ticks / vin_mv;
    return ticks > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(ticks);
}

// error x gain / 100, truncating toward zero. Formed in 64 bits and saturated,
// so a gain edited to a huge value cannot overflow and flip the term's sign.
constexpr int32_t gain_term(int64_t error_mv, int32_t gain_per_100mv)
{
    return saturate_i32(error_mv * gain_per_100mv / kGainDivisor);
}

constexpr int32_t integrate(int32_t integrator_ticks, int32_t increment_ticks)
{
    int64_t const sum = static_cast<int64_t>(integrator_ticks) + increment_ticks;
    if (sum > kIntegratorLimitTicks) {
        return kIntegratorLimitTicks;
    }
    if (sum < -kIntegratorLimitTicks) {
        return -kIntegratorLimitTicks;
    }
    return static_cast<int32_t>(sum);
}

constexpr int32_t foldback_ticks(uint32_t excess_ma, int32_t current_limit_kp)
{
    return saturate_i32(static_cast<int64_t>(excess_ma) * current_limit_kp);
}

constexpr uint32_t clamp_duty(int32_t duty, uint32_t ceiling_ticks)
{
    if (duty < 0) {
        return 0U;
    }
    if (duty > static_cast<int32_t>(ceiling_ticks)) {
        return ceiling_ticks;
    }
    return static_cast<uint32_t>(duty);
}

// Measurement chain, raw code -> sense mV -> physical value.
static_assert(adc_raw_to_mv(0) == 0 && adc_raw_to_mv(1) == 0 && adc_raw_to_mv(2) == 1);
static_assert(adc_raw_to_mv(271) == 218 && adc_raw_to_mv(405) == 326);
static_assert(adc_raw_to_mv(813) == 655 && adc_raw_to_mv(814) == 655);
static_assert(adc_raw_to_mv(815) == 656 && adc_raw_to_mv(816) == 657);
static_assert(adc_raw_to_mv(939) == 756 && adc_raw_to_mv(1111) == 895);
static_assert(adc_raw_to_mv(1234) == 994 && adc_raw_to_mv(2048) == 1650);
static_assert(adc_raw_to_mv(4094) == 3299 && adc_raw_to_mv(4095) == 3300);
static_assert(sense_mv_to_voltage_mv(0, kVoltageSenseScalePpm) == 0);
static_assert(sense_mv_to_voltage_mv(1, kVoltageSenseScalePpm) == 5);
static_assert(sense_mv_to_voltage_mv(218, kVoltageSenseScalePpm) == 1096);
static_assert(sense_mv_to_voltage_mv(326, kVoltageSenseScalePpm) == 1639);
static_assert(sense_mv_to_voltage_mv(655, kVoltageSenseScalePpm) == 3294);
static_assert(sense_mv_to_voltage_mv(656, kVoltageSenseScalePpm) == 3299);
static_assert(sense_mv_to_voltage_mv(657, kVoltageSenseScalePpm) == 3304);
static_assert(sense_mv_to_voltage_mv(756, kVoltageSenseScalePpm) == 3802);
static_assert(sense_mv_to_voltage_mv(895, kVoltageSenseScalePpm) == 4502);
static_assert(sense_mv_to_voltage_mv(994, kVoltageSenseScalePpm) == 5000);
static_assert(sense_mv_to_voltage_mv(1650, kVoltageSenseScalePpm) == 8300);
static_assert(sense_mv_to_voltage_mv(3300, kVoltageSenseScalePpm) == 16600);
static_assert(sense_mv_to_voltage_mv(5000, kVoltageSenseScalePpm) == 25151);  // product > 32 bits
static_assert(sense_mv_to_current_ma(0) == 0 && sense_mv_to_current_ma(1) == 1);
static_assert(sense_mv_to_current_ma(218) == 302 && sense_mv_to_current_ma(326) == 452);
static_assert(sense_mv_to_current_ma(655) == 908 && sense_mv_to_current_ma(656) == 909);
static_assert(sense_mv_to_current_ma(657) == 911 && sense_mv_to_current_ma(756) == 1048);
static_assert(sense_mv_to_current_ma(895) == 1241 && sense_mv_to_current_ma(994) == 1378);
static_assert(sense_mv_to_current_ma(1650) == 2288 && sense_mv_to_current_ma(3300) == 4576);
static_assert(sense_mv_to_current_ma(721) == 1000);

// Period at 170 MHz and at the 16 MHz fallback.
constexpr uint32_t k170MHz = 170000000U;
static_assert(period_ticks_at_clock(k170MHz, 200000U) == 27200U);
static_assert(period_ticks_at_clock(k170MHz, 0U) == 27200U);
static_assert(period_ticks_at_clock(16000000U, 200000U) == 2560U);
static_assert(period_ticks_at_clock(k170MHz, 100000U) == 54400U);
static_assert(period_ticks_at_clock(k170MHz, 1U) == 65535U);
static_assert(period_ticks_at_clock(k170MHz, 50000U) == 65535U);
static_assert(period_ticks_at_clock(k170MHz, 83008U) == 65535U);
static_assert(period_ticks_at_clock(k170MHz, 83009U) == 65535U);
static_assert(period_ticks_at_clock(k170MHz, 83010U) == 65534U);
static_assert(period_ticks_at_clock(k170MHz, 54673366U) == 100U);
static_assert(period_ticks_at_clock(k170MHz, 54673367U) == 100U);
static_assert(period_ticks_at_clock(k170MHz, 60000000U) == 100U);
static_assert(period_ticks_at_clock(k170MHz, 4294967295U) == 100U);

// Duty conversions and ceiling at the default period.
static_assert(permille_of_period(27200U, 100U) == 2720U);
static_assert(permille_of_period(27200U, 5000U) == permille_of_period(27200U, 1000U));
static_assert(duty_ceiling_ticks(27200U, 0U) == 27U && duty_ceiling_ticks(27200U, 1U) == 27U);
static_assert(duty_ceiling_ticks(27200U, 900U) == 24480U);
static_assert(duty_ceiling_ticks(27200U, 1000U) == 27199U && duty_ceiling_ticks(27200U, 7000U) == 27199U);
static_assert(duty_ceiling_ticks(54400U, 900U) == 48960U);
static_assert(deadtime_register(34U, 34U) == 0x220C22U);
static_assert(clamp_u32(600U, 0U, kMaxDeadtimeTicks) == 511U);

// Regulator pieces against the worked steps at the defaults (period 27200).
static_assert(feed_forward_ticks(3300U, 27200U, 5000U) == 17952);
static_assert(feed_forward_ticks(3300U, 27200U, 4502U) == 19937);
static_assert(feed_forward_ticks(3300U, 27200U, 16600U) == 5407);
static_assert(feed_forward_ticks(3300U, 54400U, 5000U) == 35904);
static_assert(feed_forward_ticks(3300U, 27200U, 0U) == 0);
static_assert(feed_forward_ticks(UINT32_MAX, 65535U, 1U) == INT32_MAX);
static_assert(gain_term(3300, 3) == 99 && gain_term(3300, 90) == 2970);
static_assert(gain_term(6, 3) == 0 && gain_term(6, 90) == 5);
static_assert(gain_term(-497, 3) == -14 && gain_term(-497, 90) == -447);
static_assert(gain_term(33, 3) == 0 && gain_term(34, 3) == 1 && gain_term(-34, 3) == -1);
static_assert(gain_term(1, 90) == 0 && gain_term(-1, 90) == 0 && gain_term(2, 90) == 1 && gain_term(-2, 90) == -1);
static_assert(gain_term(-150, 1) == -1 && gain_term(-99, 1) == 0 && gain_term(99, 1) == 0);
static_assert(gain_term(-4, 90) == -3);
static_assert(gain_term(3300, INT32_MAX) == INT32_MAX && gain_term(-16600, INT32_MAX) == INT32_MIN);
static_assert(gain_term(-16600, INT32_MIN) == INT32_MAX);
static_assert(integrate(0, 99) == 99 && integrate(-2990, -14) == -3000);
static_assert(integrate(2999, 2) == 3000 && integrate(3000, 1) == 3000 && integrate(-2999, -2) == -3000);
static_assert(integrate(3000, INT32_MAX) == 3000 && integrate(-3000, INT32_MIN) == -3000);
static_assert(foldback_ticks(50U, 60) == 3000 && foldback_ticks(149U, 60) == 8940);
static_assert(foldback_ticks(4000U, INT32_MAX) == INT32_MAX && foldback_ticks(4000U, INT32_MIN) == INT32_MIN);
static_assert(clamp_duty(21021, 24480U) == 21021U && clamp_duty(25907, 24480U) == 24480U);
static_assert(clamp_duty(24480, 24480U) == 24480U && clamp_duty(-6980, 24480U) == 0U);

// ---------------------------------------------------------------------------
// Power-stage GPIO
// ---------------------------------------------------------------------------

using gpio_setup::each_pin;
using gpio_setup::each_pin_mask;
constexpr uint32_t kSenseAnalog = each_pin(kSensePins, gp::MODER, static_cast<uint32_t>(gp::Mode::Analog));
constexpr uint32_t kSensePullMask = each_pin_mask(kSensePins, gp::PUPDR);
constexpr uint32_t kOutputModeMask = each_pin_mask(kOutputPins, gp::MODER);
constexpr uint32_t kOutputMode = each_pin(kOutputPins, gp::MODER, static_cast<uint32_t>(gp::Mode::Output));
constexpr uint32_t kOutputSpeed = each_pin(kOutputPins, gp::OSPEEDR, static_cast<uint32_t>(gp::Speed::High));
constexpr uint32_t kOutputPullMask = each_pin_mask(kOutputPins, gp::PUPDR);

void gpio_init_for_dcdc()
{
    reg_set_bits(RCC->AHB2ENR, kGpioClocks);
    reg_read_back(RCC->AHB2ENR);

    // PA1..PA3 analog (all ones, so no clear first), no pull.
    reg_set_bits(GPIOA->MODER, kSenseAnalog);
    reg_clear_bits(GPIOA->PUPDR, kSensePullMask);

    // PB12, PB13: HRTIM1 TC1 / TC2.
    gpio_setup::to_alternate<kHrtimPins, kHrtimFunction>(GPIOB);

    // PC3 (input switch), PC14, PC15 (loads): push-pull outputs, high speed.
    reg_clear_bits(GPIOC->MODER, kOutputModeMask);
    reg_set_bits(GPIOC->MODER, kOutputMode);
    reg_clear_bits(GPIOC->OTYPER, kOutputPins);  // OTx = 0: push-pull
    reg_set_bits(GPIOC->OSPEEDR, kOutputSpeed);
    reg_clear_bits(GPIOC->PUPDR, kOutputPullMask);
}

void set_usbpd_input_switch(bool enable)
{
    if (enable) {
        GPIOC->BSRR = kInputSwitchPin;
    } else {
        GPIOC->BRR = kInputSwitchPin;
    }
}

void set_loads_off()
{
    GPIOC->BRR = kLoadPins;
}

// ---------------------------------------------------------------------------
// ADC1
// ---------------------------------------------------------------------------

void adc1_init()
{
    reg_set_bits(RCC->AHB2ENR, bits::rcc::ahb2enr::ADC12EN);
    reg_read_back(RCC->AHB2ENR);

    reg_set_bits(ADC12_COMMON->CCR, kAdcClockHclkDiv4);

    reg_clear_bits(ADC1->CR, ad::cr::DEEPPWD);
    reg_set_bits(ADC1->CR, ad::cr::ADVREGEN);
    Board_DelayMs(1U);  // regulator start-up

    reg_set_bits(ADC1->CR, ad::cr::ADCAL);  // single-ended calibration
    if (!reg_poll_mask_value(ADC1->CR, ad::cr::ADCAL, 0U, kAdcPollBudget)) {
        return;  // dead converter: boot goes on, reads then report full scale
    }

    // Software-started single conversions; the rest of CFGR at reset.
    ADC1->CFGR = ad::cfgr::OVRMOD;
    ADC1->SMPR1 = kAdcSampleTimes;
    ADC1->ISR = ad::isr::ADRDY;
    reg_set_bits(ADC1->CR, ad::cr::ADEN);
    (void)reg_poll_mask_value(ADC1->ISR, ad::isr::ADRDY, ad::isr::ADRDY, kAdcPollBudget);
}

uint16_t adc1_read_channel(uint32_t channel)
{
    ADC1->SQR1 = ad::sqr1::SQ1(channel) | ad::sqr1::L(0U);  // a sequence of one
    ADC1->ISR = ad::isr::EOC | ad::isr::EOS;
    reg_set_bits(ADC1->CR, ad::cr::ADSTART);
    if (!reg_poll_mask_value(ADC1->ISR, ad::isr::EOC, ad::isr::EOC, kAdcPollBudget)) {
        // Full scale: in closed loop the overvoltage trip then switches off.
        return kAdcFullScaleCode;
    }
    return static_cast<uint16_t>(ADC1->DR & kAdcCodeMask);
}

// ---------------------------------------------------------------------------
// HRTIM1 Timer C
// ---------------------------------------------------------------------------

HRTIM_Timerx_TypeDef *timer_c()
{
    return &HRTIM1->sTimerxRegs[HRTIM_TIMERINDEX_TIMER_C];
}

uint32_t hrtim_period_from_frequency(uint32_t frequency_hz)
{
    // The HRTIM runs from the undivided APB2 clock, equal to the core clock.
    return period_ticks_at_clock(SystemCoreClock, frequency_hz);
}

uint32_t permille_to_ticks(uint32_t permille)
{
    return permille_of_period(s_period_ticks, permille);
}

uint32_t hrtim_max_duty_ticks()
{
    return duty_ceiling_ticks(s_period_ticks, g_dcdc_config.pwm.max_duty_permille);
}

void hrtim1_set_duty(uint32_t duty_ticks)
{
    uint32_t const ceiling = hrtim_max_duty_ticks();
    if (duty_ticks > ceiling) {
        duty_ticks = ceiling;
    }
    timer_c()->CMP1xR = duty_ticks;
    s_duty_ticks = duty_ticks;
}

void hrtim1_apply_pwm_config()
{
    HRTIM_Timerx_TypeDef *const timer = timer_c();
    uint32_t const period_ticks = hrtim_period_from_frequency(g_dcdc_config.pwm.frequency_hz);
    uint32_t const rising_ticks = clamp_u32(g_dcdc_config.pwm.deadtime_rising_ticks, 0U, kMaxDeadtimeTicks);
    uint32_t const falling_ticks = clamp_u32(g_dcdc_config.pwm.deadtime_falling_ticks, 0U, kMaxDeadtimeTicks);

    s_period_ticks = period_ticks;
    timer->PERxR = period_ticks;
    timer->DTxR = deadtime_register(rising_ticks, falling_ticks);
    if (g_dcdc_config.pwm.deadtime_enable != 0U) {
        reg_set_bits(timer->OUTxR, hr::outr::DTEN);
    } else {
        reg_clear_bits(timer->OUTxR, hr::outr::DTEN);
    }
}

void hrtim1_outputs_enable(bool enable)
{
    if (enable) {
        HRTIM1->sCommonRegs.OENR = kOutputsEnable;
    } else {
        HRTIM1->sCommonRegs.ODISR = kOutputsDisable;
    }
}

bool hrtim1_wait_dll_ready()
{
    return reg_poll_mask_value(HRTIM1->sCommonRegs.ISR, hr::isr::DLLRDY, hr::isr::DLLRDY, kHrtimPollBudget);
}

bool hrtim1_timer_c_init()
{
    HRTIM_Timerx_TypeDef *const timer = timer_c();

    reg_set_bits(RCC->APB2ENR, bits::rcc::apb2enr::HRTIM1EN);
    reg_read_back(RCC->APB2ENR);
    reg_set_bits(RCC->APB2RSTR, bits::rcc::apb2rstr::HRTIM1RST);
    reg_clear_bits(RCC->APB2RSTR, bits::rcc::apb2rstr::HRTIM1RST);

    HRTIM1->sCommonRegs.ODISR = kOutputsDisable;
    // Known before calibration, so the boot report shows it even on failure.
    s_period_ticks = hrtim_period_from_frequency(g_dcdc_config.pwm.frequency_hz);

    HRTIM1->sCommonRegs.ICR = hr::icr::DLLRDYC;
    HRTIM1->sCommonRegs.DLLCR = kDllCalibration;
    if (!hrtim1_wait_dll_ready()) {
        HRTIM1->sCommonRegs.ODISR = kOutputsDisable;
        reg_clear_bits(HRTIM1->sMasterRegs.MCR, hr::mcr::TCCEN);
        return false;
    }

    // Continuous mode, no preload: period and compare writes act at once.
    timer->TIMxCR = hr::timcr::CONT;
    timer->PERxR = s_period_ticks;
    timer->REPxR = 0U;
    timer->CMP1xR = 0U;
    timer->CMP2xR = hrtim_max_duty_ticks();
    timer->CMP3xR = kAdcTriggerTicks;
    // Output 1 active from the period start to compare 1; output 2 the complement.
    timer->SETx1R = hr::setr::PER;
    timer->RSTx1R = hr::setr::CMP1;
    timer->SETx2R = hr::setr::CMP1;
    timer->RSTx2R = hr::setr::PER;
    timer->OUTxR = 0U;
    hrtim1_apply_pwm_config();
    HRTIM1->sCommonRegs.ADC1R = hr::adc1r::AD1TCC3;
    reg_clear_bits(HRTIM1->sMasterRegs.MCR, hr::mcr::TCCEN);
    return true;
}

void timer_c_counter_start()
{
    reg_set_bits(HRTIM1->sMasterRegs.MCR, hr::mcr::TCCEN);
}

void timer_c_counter_stop()
{
    reg_clear_bits(HRTIM1->sMasterRegs.MCR, hr::mcr::TCCEN);
}

// ---------------------------------------------------------------------------
// Supervisor helpers
// ---------------------------------------------------------------------------

void power_down()
{
    hrtim1_outputs_enable(false);
    hrtim1_set_duty(0U);
    timer_c_counter_stop();
    set_usbpd_input_switch(false);
}

void latch_fault(DCDC_Fault fault)
{
    power_down();
    s_fault = fault;
    s_state = DCDC_STATE_FAULT;
}

}  // namespace

// ---------------------------------------------------------------------------
// Supervisor
// ---------------------------------------------------------------------------

void DCDC_Init(void)
{
    gpio_init_for_dcdc();
    set_usbpd_input_switch(false);
    set_loads_off();
    adc1_init();
    s_hrtim_ready = hrtim1_timer_c_init();
    if (s_hrtim_ready) {
        hrtim1_outputs_enable(false);
    }
    s_state = DCDC_STATE_READY;
    s_fault = DCDC_FAULT_NONE;
}

void DCDC_Service1ms(void)
{
    DCDC_Mode const mode = DCDC_GetMode();
    DCDC_ApplyRuntimeConfig();

    switch (mode) {
    case DCDC_MODE_PWM_TEST:
        if (s_state != DCDC_STATE_PWM_TEST) {
            DCDC_StartPwmTest();
        }
        break;
    case DCDC_MODE_CLOSED_LOOP:
        if (s_state != DCDC_STATE_RUNNING) {
            DCDC_Start();
        }
        if (s_state == DCDC_STATE_RUNNING) {
            DCDC_ControlStep();
        }
        break;
    case DCDC_MODE_MONITOR:
    default:
        if (s_state == DCDC_STATE_PWM_TEST || s_state == DCDC_STATE_RUNNING) {
            DCDC_Stop();
        }
        break;
    }
}

void DCDC_ApplyRuntimeConfig(void)
{
    if (!s_hrtim_ready) {
        return;
    }
    hrtim1_apply_pwm_config();
    if (s_state == DCDC_STATE_PWM_TEST) {
        hrtim1_set_duty(permille_to_ticks(g_dcdc_config.pwm.test_duty_permille));
    }
}

DCDC_Mode DCDC_GetMode(void)
{
    uint32_t const requested = g_dcdc_config.mode;
    switch (requested) {
    case DCDC_MODE_PWM_TEST:
        return DCDC_MODE_PWM_TEST;
    case DCDC_MODE_CLOSED_LOOP:
        return DCDC_MODE_CLOSED_LOOP;
    default:
        return DCDC_MODE_MONITOR;
    }
}

void DCDC_Start(void)
{
    if (s_fault != DCDC_FAULT_NONE) {
        return;
    }
    if (!s_hrtim_ready) {
        latch_fault(DCDC_FAULT_HRTIM);
        return;
    }
    set_usbpd_input_switch(g_dcdc_config.connect_usbpd_input != 0U);
    s_integrator_ticks = 0;
    hrtim1_apply_pwm_config();
    hrtim1_set_duty(kStartDutyTicks);
    timer_c_counter_start();
    hrtim1_outputs_enable(true);
    s_state = DCDC_STATE_RUNNING;
}

void DCDC_StartPwmTest(void)
{
    if (s_fault != DCDC_FAULT_NONE) {
        return;
    }
    if (!s_hrtim_ready) {
        latch_fault(DCDC_FAULT_HRTIM);
        return;
    }
    hrtim1_apply_pwm_config();
    uint32_t test_duty_ticks = permille_to_ticks(g_dcdc_config.pwm.test_duty_permille);
    if (test_duty_ticks == 0U) {
        test_duty_ticks = 1U;
    }
    set_usbpd_input_switch(false);
    s_integrator_ticks = 0;
    hrtim1_set_duty(test_duty_ticks);
    timer_c_counter_start();
    hrtim1_outputs_enable(true);
    s_state = DCDC_STATE_PWM_TEST;
}

void DCDC_Stop(void)
{
    power_down();
    s_state = DCDC_STATE_STOPPED;
}

DCDC_State DCDC_GetState(void)
{
    return s_state;
}

DCDC_Fault DCDC_GetFault(void)
{
    return s_fault;
}

bool DCDC_IsHrtimReady(void)
{
    return s_hrtim_ready;
}

uint32_t DCDC_GetDutyTicks(void)
{
    return s_duty_ticks;
}

uint32_t DCDC_GetPeriodTicks(void)
{
    return s_period_ticks;
}

const char *DCDC_StateText(DCDC_State state)
{
    switch (state) {
    case DCDC_STATE_STOPPED:
        return "stopped";
    case DCDC_STATE_READY:
        return "ready";
    case DCDC_STATE_PWM_TEST:
        return "pwm-test";
    case DCDC_STATE_RUNNING:
        return "running";
    case DCDC_STATE_FAULT:
        return "fault";
    default:
        return "unknown";
    }
}

const char *DCDC_ModeText(DCDC_Mode mode)
{
    switch (mode) {
    case DCDC_MODE_MONITOR:
        return "monitor";
    case DCDC_MODE_PWM_TEST:
        return "pwm-test";
    case DCDC_MODE_CLOSED_LOOP:
        return "closed-loop";
    default:
        return "unknown";
    }
}

const char *DCDC_FaultText(DCDC_Fault fault)
{
    switch (fault) {
    case DCDC_FAULT_NONE:
        return "none";
    case DCDC_FAULT_UNDERVOLTAGE:
        return "vin undervoltage";
    case DCDC_FAULT_OVERVOLTAGE:
        return "vout overvoltage";
    case DCDC_FAULT_OVERCURRENT:
        return "input overcurrent";
    case DCDC_FAULT_HRTIM:
        return "hrtim dll timeout";
    default:
        return "unknown";
    }
}

// ---------------------------------------------------------------------------
// Measurement chain
// ---------------------------------------------------------------------------

void DCDC_ReadMeasurements(DCDC_Measurements *out)
{
    out->vin_raw = adc1_read_channel(kChannelVin);
    out->iin_raw = adc1_read_channel(kChannelIin);
    out->vout_raw = adc1_read_channel(kChannelVout);
    uint32_t const vin_sense_mv = adc_raw_to_mv(out->vin_raw);
    uint32_t const iin_sense_mv = adc_raw_to_mv(out->iin_raw);
    uint32_t const vout_sense_mv = adc_raw_to_mv(out->vout_raw);
    out->vin_mv = sense_mv_to_voltage_mv(vin_sense_mv, kVoltageSenseScalePpm);
    out->iin_ma = sense_mv_to_current_ma(iin_sense_mv);
    out->vout_mv = sense_mv_to_voltage_mv(vout_sense_mv, kVoltageSenseScalePpm);
}

// ---------------------------------------------------------------------------
// Regulator
// ---------------------------------------------------------------------------

void DCDC_ControlStep(void)
{
    DCDC_Measurements m;
    DCDC_ReadMeasurements(&m);
    if (s_state != DCDC_STATE_RUNNING) {
        return;
    }

    if (m.vin_mv < g_dcdc_config.limits.min_vin_mv) {
        latch_fault(DCDC_FAULT_UNDERVOLTAGE);
        return;
    }
    if (m.vout_mv > g_dcdc_config.limits.max_vout_mv) {
        latch_fault(DCDC_FAULT_OVERVOLTAGE);
        return;
    }
    if (m.iin_ma > g_dcdc_config.limits.hard_current_ma) {
        latch_fault(DCDC_FAULT_OVERCURRENT);
        return;
    }

    int32_t const feed_forward = feed_forward_ticks(g_dcdc_config.limits.target_vout_mv, s_period_ticks, m.vin_mv);
    // Exact difference: a target above 2^31 mV must not wrap to a negative error.
    int64_t const error_mv = static_cast<int64_t>(g_dcdc_config.limits.target_vout_mv) - m.vout_mv;

    s_integrator_ticks = integrate(s_integrator_ticks, gain_term(error_mv, g_dcdc_config.loop.ki_ticks_per_100mv));

    int32_t const proportional = gain_term(error_mv, g_dcdc_config.loop.kp_ticks_per_100mv);
    int32_t duty = saturate_i32(static_cast<int64_t>(feed_forward) + proportional + s_integrator_ticks);

    if (m.iin_ma > g_dcdc_config.limits.current_limit_ma) {
        uint32_t const excess_ma = m.iin_ma - g_dcdc_config.limits.current_limit_ma;
        duty = saturate_i32(static_cast<int64_t>(duty) - foldback_ticks(excess_ma, g_dcdc_config.loop.current_limit_kp));
    }

    hrtim1_set_duty(clamp_duty(duty, hrtim_max_duty_ticks()));
}
