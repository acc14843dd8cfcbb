// Buck converter: supervisor, regulator, measurement chain and the drivers of
// its power stage (HRTIM1 Timer C PWM, ADC1, power-stage GPIO).
#include "dcdc.h"

#include "board.h"
#include "dcdc_math.h"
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

using namespace dcdc_math;

// HRTIM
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

// ADC1. Each wait is bounded: a conversion takes a few hundred core cycles,
// so a flag not seen within this many polls means the converter is dead, and
// the firmware must not hang on it.
constexpr uint32_t kAdcPollBudget = 100000U;
constexpr uint32_t kChannelVin = 2U;
constexpr uint32_t kChannelIin = 3U;
constexpr uint32_t kChannelVout = 4U;

namespace ad = stm32g4::adc;

constexpr uint32_t kAdcClockHclkDiv4 = bits::adc_common::ccr::CKMODE(bits::adc_common::ccr::kHclkDiv4);
// The three sense channels sample for 92.5 ADC clock cycles.
constexpr uint32_t kAdcSampleTimes = ad::smpr::smp(kChannelVin, ad::smpr::SampleTime::Cycles92_5) |
                                     ad::smpr::smp(kChannelIin, ad::smpr::SampleTime::Cycles92_5) |
                                     ad::smpr::smp(kChannelVout, ad::smpr::SampleTime::Cycles92_5);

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

[[gnu::always_inline]] inline uint16_t adc1_read_channel(uint32_t channel)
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

void write_duty(uint32_t duty_ticks)
{
    timer_c()->CMP1xR = duty_ticks;
    s_duty_ticks = duty_ticks;
}

// The duty held to the ceiling of the record as it reads now.
[[gnu::always_inline]] inline void hrtim1_set_duty(uint32_t duty_ticks)
{
    uint32_t const ceiling = hrtim_max_duty_ticks();
    if (duty_ticks > ceiling) {
        duty_ticks = ceiling;
    }
    write_duty(duty_ticks);
}

// Every millisecond: inlined into the service.
[[gnu::always_inline]] inline void hrtim1_apply_pwm_config()
{
    HRTIM_Timerx_TypeDef *const timer = timer_c();
    uint32_t const period_ticks = hrtim_period_from_frequency(g_dcdc_config.pwm.frequency_hz);
    uint32_t const rising_ticks = clamp_u32(g_dcdc_config.pwm.deadtime_rising_ticks, 0U, kMaxDeadtimeTicks);
    uint32_t const falling_ticks = clamp_u32(g_dcdc_config.pwm.deadtime_falling_ticks, 0U, kMaxDeadtimeTicks);

    s_period_ticks = period_ticks;
    timer->PERxR = period_ticks;
    timer->DTxR = deadtime_register(rising_ticks, falling_ticks);
    // One read and one write of OUTxR, setting or clearing DTEN.
    bool const deadtime_on = g_dcdc_config.pwm.deadtime_enable != 0U;
    uint32_t const outr = timer->OUTxR;
    timer->OUTxR = (outr & ~hr::outr::DTEN) | (deadtime_on ? hr::outr::DTEN : 0U);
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
// Measurement chain, regulator step and the service's configuration pass:
// bodies inlined where they run every millisecond (the step into
// DCDC_ControlStep, which the service calls; the configuration into the
// service) and behind the public entry points below.
// ---------------------------------------------------------------------------

[[gnu::always_inline]] inline void read_measurements(DCDC_Measurements &out)
{
    out.vin_raw = adc1_read_channel(kChannelVin);
    out.iin_raw = adc1_read_channel(kChannelIin);
    out.vout_raw = adc1_read_channel(kChannelVout);
    out.vin_mv = code_to_voltage_mv(out.vin_raw);
    out.iin_ma = code_to_current_ma(out.iin_raw);
    out.vout_mv = code_to_voltage_mv(out.vout_raw);
}

void latch_fault(DCDC_Fault fault);

[[gnu::always_inline]] inline void control_step()
{
    DCDC_Measurements m;
    read_measurements(m);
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
#ifndef BRENLOW_PLANTED_NO_OVERCURRENT_TRIP  // a planted bug (see DCDC_Service1ms)
    if (m.iin_ma > g_dcdc_config.limits.hard_current_ma) {
        latch_fault(DCDC_FAULT_OVERCURRENT);
        return;
    }
#endif

    // Each field the step uses read once, in the order it uses them, so an
    // edit landing during the step counts wholly in this step or wholly in
    // the next one: never the old value in one term and the new in another.
    RegulatorRecord const record{
        g_dcdc_config.limits.target_vout_mv,   g_dcdc_config.loop.ki_ticks_per_100mv,
        g_dcdc_config.loop.kp_ticks_per_100mv, g_dcdc_config.limits.current_limit_ma,
        g_dcdc_config.loop.current_limit_kp,
    };
    // The step's ceiling, then the one the duty is written under, each from
    // its own read of the record: the written duty never exceeds the
    // ceiling the record holds when it is written, and an unchanged record
    // gives the same ceiling, which the duty already respects.
    uint32_t const max_permille = g_dcdc_config.pwm.max_duty_permille;
    RegulatorResult const step = regulate(record, RegulatorReading{m.vin_mv, m.iin_ma, m.vout_mv}, s_period_ticks,
                                          s_integrator_ticks, duty_ceiling_ticks(s_period_ticks, max_permille));
    s_integrator_ticks = step.integrator_ticks;
    uint32_t duty_ticks = step.duty_ticks;
#ifdef BRENLOW_PLANTED_FOLDBACK_RAISES_THE_DUTY  // a planted bug (see DCDC_Service1ms)
    if (m.iin_ma > record.current_limit_ma) {
        uint32_t const ceiling = duty_ceiling_ticks(s_period_ticks, max_permille);
        uint32_t const raised =
            duty_ticks + 2U * (m.iin_ma - record.current_limit_ma) * static_cast<uint32_t>(record.current_limit_kp);
        duty_ticks = raised > ceiling ? ceiling : raised;
    }
#endif
    uint32_t const write_permille = g_dcdc_config.pwm.max_duty_permille;
    if (write_permille != max_permille) [[unlikely]] {
        uint32_t const ceiling = duty_ceiling_ticks(s_period_ticks, write_permille);
        duty_ticks = duty_ticks > ceiling ? ceiling : duty_ticks;
    }
    write_duty(duty_ticks);
}

[[gnu::always_inline]] inline void apply_runtime_config()
{
    if (!s_hrtim_ready) [[unlikely]] {
        return;
    }
    hrtim1_apply_pwm_config();
    if (s_state == DCDC_STATE_PWM_TEST) [[unlikely]] {
        hrtim1_set_duty(permille_to_ticks(g_dcdc_config.pwm.test_duty_permille));
    }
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

// Closing the input switch charges the input capacitance through the source
// (about 1.3 us on this board), with an inrush current far above the soft
// current limit. The regulator step that follows a start samples the input
// voltage and current, so a start that closes the switch lets them settle
// first; otherwise the first feed-forward and foldback act on a transient,
// and what they do depends on how fast the start runs.
constexpr uint32_t kInputSettleUs = 20U;

[[gnu::noinline]] void wait_input_settled()
{
    // Two instructions a lap: at least one core cycle each.
    uint32_t const laps = (SystemCoreClock / 1000000U) * (kInputSettleUs / 2U);
    for (uint32_t lap = laps; lap != 0U; --lap) {
        __asm volatile("");
    }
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

// Planted bugs: copies of the image the test build makes (never the image
// itself) each define one, so a test can show that the soak catches it.
void DCDC_Service1ms(void)
{
#ifdef BRENLOW_PLANTED_FAULT_CLEARS_AFTER_250_CALLS
    static uint32_t planted_fault_calls = 0U;
    if (s_state == DCDC_STATE_FAULT && ++planted_fault_calls >= 250U) {
        planted_fault_calls = 0U;
        s_fault = DCDC_FAULT_NONE;
        s_state = DCDC_STATE_READY;
    }
#endif
    DCDC_Mode const mode = DCDC_GetMode();
    apply_runtime_config();

    // Closed loop laid out first: it is the mode whose step has a deadline.
    if (mode == DCDC_MODE_CLOSED_LOOP) [[likely]] {
        if (s_state != DCDC_STATE_RUNNING) {
            DCDC_Start();
        }
        if (s_state == DCDC_STATE_RUNNING) [[likely]] {
            DCDC_ControlStep();  // a call: a debugger stops on each step there
        }
    } else if (mode == DCDC_MODE_PWM_TEST) {
        if (s_state != DCDC_STATE_PWM_TEST) {
            DCDC_StartPwmTest();
        }
    } else if (s_state == DCDC_STATE_PWM_TEST || s_state == DCDC_STATE_RUNNING) {
        DCDC_Stop();
    }
}

// The service inlines the same body; the image keeps this entry point for a
// debugger to call by name (see the link options).
void DCDC_ApplyRuntimeConfig(void)
{
    apply_runtime_config();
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
    bool const connect_input = g_dcdc_config.connect_usbpd_input != 0U;
    set_usbpd_input_switch(connect_input);
    if (connect_input) {
        wait_input_settled();
    }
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
// Measurement chain and regulator
// ---------------------------------------------------------------------------

void DCDC_ReadMeasurements(DCDC_Measurements *out)
{
    read_measurements(*out);
}

void DCDC_ControlStep(void)
{
    control_step();
}
