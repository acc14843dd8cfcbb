// The converter's arithmetic as the firmware formed it in 64 bits before its
// 32-bit forms (Core/Inc/dcdc_math.h): the definitions those are held to.
// Taken unchanged from the firmware of commit 5b65ce7. Its regulator pieces
// saturate each term to int32 on its own, which the firmware no longer
// does (it sums the exact terms, see support/exact_regulator.h); the tests
// keep them to show where the two differ.
#pragma once

#include <cstdint>

namespace reference {

constexpr uint32_t kDefaultFrequencyHz = 200000U;
constexpr uint32_t kHrtimTicksPerClock = 32U;
constexpr uint32_t kMinPeriodTicks = 100U;
constexpr uint32_t kMaxPeriodTicks = 0xFFFFU;
constexpr uint16_t kAdcFullScaleCode = 4095U;
constexpr uint32_t kAdcReferenceMv = 3300U;
constexpr uint32_t kVoltageSenseScalePpm = 198795U;
constexpr uint32_t kCurrentSenseMvPerA = 721U;
constexpr int32_t kIntegratorLimitTicks = 3000;
constexpr int64_t kGainDivisor = 100;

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


}  // namespace reference
