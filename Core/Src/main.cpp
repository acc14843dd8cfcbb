// Application: boot in order, print the boot report, then service the
// converter on every new millisecond and print a status line every 500 ms.
#include <stdint.h>
#include <stdio.h>

#include "board.h"
#include "dcdc.h"
#include "retarget.h"
#include "system_stm32g4xx.h"

namespace {
constexpr uint32_t kConsoleBaud = 115200U;
constexpr uint32_t kStatusPeriodMs = 500U;
constexpr uint32_t kBuiltInPwmFrequencyHz = 200000U;  // the default, not the record's value
}  // namespace

int main(void)
{
    // Starting at zero, the first service waits until the millisecond count leaves 0, and the
    // first status line until it reaches 500.
    uint32_t last_control_ms = 0U;
    uint32_t last_print_ms = 0U;

    // The order matters: console output is dropped until Retarget_Init has run, and DCDC_Init uses
    // the board's millisecond delay while the ADC regulator starts.
    Board_Init();
    Retarget_Init(kConsoleBaud);
    DCDC_Init();

    printf("\nBrenlow starter project\n");
    printf("USART3 retarget printf: %lu baud\n", (unsigned long)kConsoleBaud);
    printf("SystemCoreClock: %lu Hz\n", (unsigned long)SystemCoreClock);
    // The period comes from the record's frequency, so the two figures agree only while the record
    // still holds 200000 Hz.
    printf("PWM: %lu Hz, period=%lu HRTIM ticks\n", (unsigned long)kBuiltInPwmFrequencyHz,
           (unsigned long)DCDC_GetPeriodTicks());
    printf("HRTIM DLL: %s\n", DCDC_IsHrtimReady() ? "ready" : "not ready");
    // Any mode value other than 1 or 2 shows as monitor, so 7 does too.
    printf("Runtime mode: %s; edit g_dcdc_config in Keil Watch.\n", DCDC_ModeText(DCDC_GetMode()));
    printf("Runtime PWM: freq=%luHz duty=%lu/1000 deadtime=%lu rise=%lu fall=%lu ticks\n",
           (unsigned long)g_dcdc_config.pwm.frequency_hz, (unsigned long)g_dcdc_config.pwm.test_duty_permille,
           (unsigned long)g_dcdc_config.pwm.deadtime_enable, (unsigned long)g_dcdc_config.pwm.deadtime_rising_ticks,
           (unsigned long)g_dcdc_config.pwm.deadtime_falling_ticks);
    printf("Runtime service active. mode=0 monitor, 1 pwm-test, 2 closed-loop.\n");

    for (;;) {
        uint32_t const now = Board_Millis();

        // Missed milliseconds are not made up: a 100-character status line blocks for about 8.7 ms
        // at 115200 baud, then the service runs once.
        if (now != last_control_ms) {
            last_control_ms = now;
            DCDC_Service1ms();
        }

        // Unsigned subtraction survives the counter's wrap: from 0xFFFFFF00 to 0x000000F4 is still
        // 500.
        if ((now - last_print_ms) >= kStatusPeriodMs) {
            last_print_ms = now;

            DCDC_Measurements m;
            // Fresh conversions, so the figures can differ from those the last control step acted
            // on.
            DCDC_ReadMeasurements(&m);
            const char *const mode_text = DCDC_ModeText(DCDC_GetMode());
            const char *const state_text = DCDC_StateText(DCDC_GetState());
            const char *const fault_text = DCDC_FaultText(DCDC_GetFault());
            const char *const hrtim_text = DCDC_IsHrtimReady() ? "ready" : "not-ready";
            uint32_t const duty_ticks = DCDC_GetDutyTicks();
            uint32_t const period_ticks = DCDC_GetPeriodTicks();
            // Dead times as requested in the record; the timer gets them clamped, so a large value
            // shown here may not be the one in force.
            uint32_t const rising_ticks = g_dcdc_config.pwm.deadtime_rising_ticks;
            uint32_t const falling_ticks = g_dcdc_config.pwm.deadtime_falling_ticks;

            printf("mode=%s state=%s fault=%s hrtim=%s vin=%lumV iin=%lumA vout=%lumV duty=%lu/%lu dt=%lu/%lu\n",
                   mode_text, state_text, fault_text, hrtim_text, (unsigned long)m.vin_mv, (unsigned long)m.iin_ma,
                   (unsigned long)m.vout_mv, (unsigned long)duty_ticks, (unsigned long)period_ticks,
                   (unsigned long)rising_ticks, (unsigned long)falling_ticks);
        }
    }
}
