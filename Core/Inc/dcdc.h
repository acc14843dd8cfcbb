// Buck converter control: the live configuration record, the supervisor,
// the measurement chain and the closed-loop regulator.
#ifndef DCDC_H
#define DCDC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Requested operating mode (the record holds it as a 32-bit word).
enum DCDC_Mode : uint8_t {
    DCDC_MODE_MONITOR = 0,
    DCDC_MODE_PWM_TEST = 1,
    DCDC_MODE_CLOSED_LOOP = 2,
};

// PWM settings. Frequency in Hz (0 means 200000); duties in per mille of the
// period; dead times in HRTIM clock periods (0..511 reach the timer).
struct DCDC_PwmRuntimeConfig {
    uint32_t frequency_hz;
    uint32_t test_duty_permille;
    uint32_t max_duty_permille;
    uint32_t deadtime_enable;
    uint32_t deadtime_rising_ticks;
    uint32_t deadtime_falling_ticks;
};

// Set point and protection levels, in mV and mA.
struct DCDC_LimitsRuntimeConfig {
    uint32_t target_vout_mv;
    uint32_t min_vin_mv;
    uint32_t max_vout_mv;
    uint32_t current_limit_ma;
    uint32_t hard_current_ma;
};

// Loop gains: duty ticks per 100 mV of error, and per mA above the soft limit.
struct DCDC_LoopRuntimeConfig {
    int32_t kp_ticks_per_100mv;
    int32_t ki_ticks_per_100mv;
    int32_t current_limit_kp;
};

// Live configuration record, edited through a debugger while the firmware
// runs. Every field is one aligned 32-bit word so an edit is never seen torn.
struct DCDC_RuntimeConfig {
    uint32_t mode;
    uint32_t connect_usbpd_input;
    DCDC_PwmRuntimeConfig pwm;
    DCDC_LimitsRuntimeConfig limits;
    DCDC_LoopRuntimeConfig loop;
};

// One sample of the three sense inputs: raw 12-bit codes and physical values.
struct DCDC_Measurements {
    uint16_t vin_raw;
    uint16_t iin_raw;
    uint16_t vout_raw;
    uint32_t vin_mv;
    uint32_t iin_ma;
    uint32_t vout_mv;
};

enum DCDC_State : uint8_t {
    DCDC_STATE_STOPPED = 0,
    DCDC_STATE_READY = 1,
    DCDC_STATE_PWM_TEST = 2,
    DCDC_STATE_RUNNING = 3,
    DCDC_STATE_FAULT = 4,
};

enum DCDC_Fault : uint8_t {
    DCDC_FAULT_NONE = 0,
    DCDC_FAULT_UNDERVOLTAGE = 1,
    DCDC_FAULT_OVERVOLTAGE = 2,
    DCDC_FAULT_OVERCURRENT = 3,
    DCDC_FAULT_HRTIM = 4,
};

static_assert(sizeof(DCDC_Mode) == 1 && sizeof(DCDC_State) == 1 && sizeof(DCDC_Fault) == 1,
              "enumerations are one byte wide");

// The debugger finds the record by name and writes its fields by offset.
static_assert(offsetof(DCDC_RuntimeConfig, mode) == 0, "record layout");
static_assert(offsetof(DCDC_RuntimeConfig, connect_usbpd_input) == 4, "record layout");
static_assert(offsetof(DCDC_RuntimeConfig, pwm.frequency_hz) == 8, "record layout");
static_assert(offsetof(DCDC_RuntimeConfig, pwm.test_duty_permille) == 12, "record layout");
static_assert(offsetof(DCDC_RuntimeConfig, pwm.max_duty_permille) == 16, "record layout");
static_assert(offsetof(DCDC_RuntimeConfig, pwm.deadtime_enable) == 20, "record layout");
static_assert(offsetof(DCDC_RuntimeConfig, pwm.deadtime_rising_ticks) == 24, "record layout");
static_assert(offsetof(DCDC_RuntimeConfig, pwm.deadtime_falling_ticks) == 28, "record layout");
static_assert(offsetof(DCDC_RuntimeConfig, limits.target_vout_mv) == 32, "record layout");
static_assert(offsetof(DCDC_RuntimeConfig, limits.min_vin_mv) == 36, "record layout");
static_assert(offsetof(DCDC_RuntimeConfig, limits.max_vout_mv) == 40, "record layout");
static_assert(offsetof(DCDC_RuntimeConfig, limits.current_limit_ma) == 44, "record layout");
static_assert(offsetof(DCDC_RuntimeConfig, limits.hard_current_ma) == 48, "record layout");
static_assert(offsetof(DCDC_RuntimeConfig, loop.kp_ticks_per_100mv) == 52, "record layout");
static_assert(offsetof(DCDC_RuntimeConfig, loop.ki_ticks_per_100mv) == 56, "record layout");
static_assert(offsetof(DCDC_RuntimeConfig, loop.current_limit_kp) == 60, "record layout");
static_assert(sizeof(DCDC_RuntimeConfig) == 64 && alignof(DCDC_RuntimeConfig) == 4, "record layout");

extern volatile DCDC_RuntimeConfig g_dcdc_config;

// Supervisor.
void DCDC_Init(void);
void DCDC_Service1ms(void);
void DCDC_ApplyRuntimeConfig(void);
DCDC_Mode DCDC_GetMode(void);
void DCDC_Start(void);
void DCDC_StartPwmTest(void);
void DCDC_Stop(void);
DCDC_State DCDC_GetState(void);
DCDC_Fault DCDC_GetFault(void);
bool DCDC_IsHrtimReady(void);
uint32_t DCDC_GetDutyTicks(void);
uint32_t DCDC_GetPeriodTicks(void);
const char *DCDC_StateText(DCDC_State state);
const char *DCDC_ModeText(DCDC_Mode mode);
const char *DCDC_FaultText(DCDC_Fault fault);

// Regulator step and measurement chain.
void DCDC_ControlStep(void);
void DCDC_ReadMeasurements(DCDC_Measurements *out);

#ifdef __cplusplus
}
#endif

#endif  // DCDC_H
