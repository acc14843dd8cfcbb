// The converter's integer arithmetic: PWM period and duty conversions, the
// measurement chain from ADC code to mV and mA, and the regulator's terms.
// Pure constexpr functions, so the compiler proves the worked values below
// and host tests compare every form with its 64-bit definition.
//
// The step runs every millisecond, so each quantity is formed in 32-bit
// operations wherever that is exact for the operands it can get (bounds
// stated beside each); the 64-bit definition stays as the fallback for any
// operand outside them, so every result is the same for every input.
#ifndef DCDC_MATH_H
#define DCDC_MATH_H

#include <stdint.h>

#include "stm32g474xx_bits.h"

namespace dcdc_math {

// HRTIM
constexpr uint32_t kDefaultFrequencyHz = 200000U;
constexpr uint32_t kHrtimTicksPerClock = 32U;  // CKPSC = 0: fHRTIM x 32
constexpr uint32_t kMinPeriodTicks = 100U;
constexpr uint32_t kMaxPeriodTicks = 0xFFFFU;
constexpr uint32_t kMaxDeadtimeTicks = 511U;  // width of DTR / DTF
constexpr uint32_t kDeadtimePrescaler =
    stm32g4::hrtim::dtr::DTPRSC(stm32g4::hrtim::dtr::kPrescalerFhrtim);

// ADC1 and the sense dividers
constexpr uint16_t kAdcFullScaleCode = 4095U;
constexpr uint32_t kAdcCodeMask = 0xFFFU;  // 12-bit conversions, right aligned
constexpr uint32_t kAdcReferenceMv = 3300U;
constexpr uint32_t kVoltageSenseScalePpm = 198795U;
constexpr uint32_t kCurrentSenseMvPerA = 721U;

// Regulator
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

// ---------------------------------------------------------------------------
// Period and duty
// ---------------------------------------------------------------------------

// Period for `frequency_hz` at an HRTIM clock of `clock_hz`, to the nearest
// tick (a half going up), held to 100..65535 ticks: the definition.
[[gnu::noinline, gnu::cold]] constexpr uint32_t period_ticks_at_clock_wide(uint32_t clock_hz, uint32_t frequency_hz)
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

// The same with one 32-bit division. The dividend 32 x clock + f / 2 is
// split at H = 16 x clock (below 2^32 for any clock under 2^28 Hz):
//   (2H + f/2) / f = 2 (H / f) + (2 (H % f) + f/2) / f,
// and the last quotient is 0, 1 or 2 since H % f < f (a compare, not a
// division; 2.5 f stays below 2^32 for f under 2^30). A frequency of 2^30 Hz
// or more gives under ten ticks: the 100-tick floor.
constexpr uint32_t kSplitClockLimitHz = 1UL << 28;
constexpr uint32_t kSplitFrequencyLimitHz = 1UL << 30;

constexpr uint32_t period_ticks_at_clock(uint32_t clock_hz, uint32_t frequency_hz)
{
    if (frequency_hz == 0U) [[unlikely]] {
        frequency_hz = kDefaultFrequencyHz;
    }
    if (clock_hz >= kSplitClockLimitHz) [[unlikely]] {
        return period_ticks_at_clock_wide(clock_hz, frequency_hz);
    }
    if (frequency_hz >= kSplitFrequencyLimitHz) [[unlikely]] {
        return kMinPeriodTicks;
    }
    uint32_t const half_dividend = clock_hz * (kHrtimTicksPerClock / 2U);
    uint32_t const q = half_dividend / frequency_hz;
    uint32_t const r = half_dividend - q * frequency_hz;
    if (q > kMaxPeriodTicks / 2U) [[unlikely]] {
        return kMaxPeriodTicks;  // 2q alone is above the ceiling
    }
    uint32_t const rest = 2U * r + frequency_hz / 2U;
    uint32_t ticks = 2U * q;
    if (rest >= frequency_hz) {
        ++ticks;
    }
    if (rest >= 2U * frequency_hz) {
        ++ticks;
    }
    return clamp_u32(ticks, kMinPeriodTicks, kMaxPeriodTicks);
}

// `permille` (held to 1000) of a period (held to 65535 ticks, the longest
// one), truncated: the product stays below 2^26.
constexpr uint32_t permille_of_period(uint32_t period_ticks, uint32_t permille)
{
    period_ticks = clamp_u32(period_ticks, 0U, kMaxPeriodTicks);
    permille = clamp_u32(permille, 0U, 1000U);
    return period_ticks * permille / 1000U;
}

// Duty ceiling: 1..1000 per mille of the period, kept one tick below it.
constexpr uint32_t duty_ceiling_ticks(uint32_t period_ticks, uint32_t max_duty_permille)
{
    uint32_t const max_permille = clamp_u32(max_duty_permille, 1U, 1000U);
    uint32_t const max_ticks = permille_of_period(period_ticks, max_permille);
    if (period_ticks > 10U) [[likely]] {
        return max_ticks < period_ticks - 1U ? max_ticks : period_ticks - 1U;
    }
    return max_ticks;
}

// DTxR with both dead times (each 0..511) and one tick per fHRTIM period.
constexpr uint32_t deadtime_register(uint32_t rising_ticks, uint32_t falling_ticks)
{
    return stm32g4::hrtim::dtr::DTR(rising_ticks) | stm32g4::hrtim::dtr::DTF(falling_ticks) | kDeadtimePrescaler;
}

// ---------------------------------------------------------------------------
// Measurement chain: raw code -> sense mV -> physical value
// ---------------------------------------------------------------------------

// Never defined: reached only when no multiply-and-shift form exists, which
// then stops the build.
uint32_t no_scaled_quotient_fits();

// floor(x * num / den) as (x * m) >> shift: one 32-bit multiply and a shift,
// exact for every x in 0..x_max. Found, and checked for every such x, by the
// compiler.
struct ScaledQuotient {
    uint32_t m;
    uint32_t shift;
    constexpr uint32_t operator()(uint32_t x) const { return (x * m) >> shift; }
};

consteval ScaledQuotient scaled_quotient(uint32_t num, uint32_t den, uint32_t x_max)
{
    for (uint32_t shift = 0U; shift < 32U; ++shift) {
        uint64_t const m = ((uint64_t{num} << shift) + den - 1U) / den;  // rounded up
        if (m * x_max >= (uint64_t{1} << 32)) {
            break;  // x * m would leave 32 bits
        }
        ScaledQuotient const candidate{static_cast<uint32_t>(m), shift};
        bool exact = true;
        for (uint32_t x = 0U; x <= x_max && exact; ++x) {
            exact = candidate(x) == static_cast<uint32_t>(uint64_t{x} * num / den);
        }
        if (exact) {
            return candidate;
        }
    }
    return ScaledQuotient{no_scaled_quotient_fits(), 0U};
}

// For any 16-bit reading.
constexpr uint32_t adc_raw_to_mv(uint16_t raw)
{
    return static_cast<uint32_t>(raw) * kAdcReferenceMv / kAdcFullScaleCode;
}

// The general scaling, for any sense voltage.
constexpr uint32_t sense_mv_to_voltage_mv(uint32_t sense_mv, uint32_t scale_ppm)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(sense_mv) * 1000000U / scale_ppm);
}

constexpr uint32_t sense_mv_to_current_ma(uint32_t sense_mv)
{
    return sense_mv * 1000U / kCurrentSenseMvPerA;
}

// The chain for a 12-bit code: its sense voltage is at most 3300 mV, so
// each step is one multiply and shift (the product with 10^6 would already
// stay below 2^32).
constexpr ScaledQuotient kCodeToSenseMv = scaled_quotient(kAdcReferenceMv, kAdcFullScaleCode, kAdcCodeMask);
constexpr ScaledQuotient kSenseToVoltageMv = scaled_quotient(1000000U, kVoltageSenseScalePpm, kAdcReferenceMv);
constexpr ScaledQuotient kSenseToCurrentMa = scaled_quotient(1000U, kCurrentSenseMvPerA, kAdcReferenceMv);
static_assert(uint64_t{kAdcReferenceMv} * 1000000U < (uint64_t{1} << 32));

constexpr uint32_t code_to_sense_mv(uint16_t code)
{
    return kCodeToSenseMv(code & kAdcCodeMask);
}

constexpr uint32_t code_to_voltage_mv(uint16_t code)
{
    return kSenseToVoltageMv(code_to_sense_mv(code));
}

constexpr uint32_t code_to_current_ma(uint16_t code)
{
    return kSenseToCurrentMa(code_to_sense_mv(code));
}

// ---------------------------------------------------------------------------
// Regulator
// ---------------------------------------------------------------------------

// The step's terms are exact and summed exactly; only the sum is clamped,
// so a term never saturates on its own and flips the duty. Each term's
// magnitude, for every record value (target and input below 2^32, gains
// int32, period below 2^16):
//   feed-forward  below 2^48 (held to kFeedForwardCap, see below)
//   proportional  below 2^57 ((2^32 - 1) x 2^31 / 100)
//   integrator    at most 3000
//   foldback      below 2^44 (the input current reads at most 4576 mA;
//                 any excess below 2^32 stays below 2^63)
// so the sum of the four fits int64 with room to spare.

// A feed-forward quotient beyond this (only with a period above 16 bits)
// is held to it: the sum is then still far above any ceiling, so the
// clamped duty is the same.
constexpr uint64_t kFeedForwardCap = uint64_t{1} << 60;

// Ideal buck duty, target over input, in ticks of the period: the
// definition. A 0 mV input, possible only with the undervoltage trip set
// to 0, gives no feed-forward rather than a division by zero.
[[gnu::noinline, gnu::cold]] constexpr int64_t feed_forward_ticks_wide(uint32_t target_vout_mv, uint32_t period_ticks, uint32_t vin_mv)
{
    if (vin_mv == 0U) {
        return 0;
    }
    uint64_t const ticks = static_cast<uint64_t>(target_vout_mv) * period_ticks / vin_mv;
    return static_cast<int64_t>(ticks > kFeedForwardCap ? kFeedForwardCap : ticks);
}

// The same in 32-bit divisions. While target x period fits 32 bits (any
// target up to 65536 mV) it is one division. Beyond, from the quotient and
// remainder of target / input:
//   t p / v = (t / v) p + ((t % v) p) / v   exactly,
// where (t % v) p < v p < 2^32 while input and period are below 2^16 (the
// input is at most 16600 mV, the period at most 65535 ticks).
constexpr int64_t feed_forward_ticks(uint32_t target_vout_mv, uint32_t period_ticks, uint32_t vin_mv)
{
    if (vin_mv == 0U) [[unlikely]] {
        return 0;
    }
    if (((vin_mv | period_ticks) >> 16) != 0U) [[unlikely]] {
        return feed_forward_ticks_wide(target_vout_mv, period_ticks, vin_mv);
    }
    uint64_t const product = static_cast<uint64_t>(target_vout_mv) * period_ticks;
    if ((product >> 32) == 0U) [[likely]] {
        return static_cast<uint32_t>(product) / vin_mv;
    }
    uint32_t const q = target_vout_mv / vin_mv;
    uint32_t const r = target_vout_mv - q * vin_mv;
    return static_cast<int64_t>(static_cast<uint64_t>(q) * period_ticks + (r * period_ticks) / vin_mv);
}
static_assert(uint64_t{0xFFFFU} * 0xFFFFU < (uint64_t{1} << 32));

// error x gain / 100, truncating toward zero, exact: the definition. The
// error lies within +-(2^32 - 1), so the product stays inside int64.
[[gnu::noinline, gnu::cold]] constexpr int64_t gain_term_wide(int64_t error_mv, int32_t gain_per_100mv)
{
    return error_mv * gain_per_100mv / kGainDivisor;
}

// The same in 32 bits whenever the error and the product fit them (a
// 64-bit multiply shows it), as they do for every error the converter sees
// at sane gains.
constexpr int64_t gain_term(int64_t error_mv, int32_t gain_per_100mv)
{
    if (static_cast<int32_t>(error_mv) != error_mv) [[unlikely]] {
        return gain_term_wide(error_mv, gain_per_100mv);
    }
    int32_t product = 0;
    if (__builtin_mul_overflow(static_cast<int32_t>(error_mv), gain_per_100mv, &product)) [[unlikely]] {
        return gain_term_wide(error_mv, gain_per_100mv);
    }
    return product / static_cast<int32_t>(kGainDivisor);
}

// The integrator plus an exact increment, held to +-3000 ticks.
constexpr int32_t integrate(int32_t integrator_ticks, int64_t increment_ticks)
{
    int64_t const sum = integrator_ticks + increment_ticks;
    if (sum > kIntegratorLimitTicks) {
        return kIntegratorLimitTicks;
    }
    if (sum < -kIntegratorLimitTicks) {
        return -kIntegratorLimitTicks;
    }
    return static_cast<int32_t>(sum);
}

constexpr int64_t foldback_ticks(uint32_t excess_ma, int32_t current_limit_kp)
{
    return static_cast<int64_t>(excess_ma) * current_limit_kp;
}

constexpr uint32_t clamp_duty(int64_t duty, uint32_t ceiling_ticks)
{
    if (duty < 0) {
        return 0U;
    }
    return duty > static_cast<int64_t>(ceiling_ticks) ? ceiling_ticks : static_cast<uint32_t>(duty);
}

// What one regulator step reads of the record, each field once.
struct RegulatorRecord {
    uint32_t target_vout_mv;
    int32_t ki_ticks_per_100mv;
    int32_t kp_ticks_per_100mv;
    uint32_t current_limit_ma;
    int32_t current_limit_kp;
};

struct RegulatorReading {
    uint32_t vin_mv;
    uint32_t iin_ma;
    uint32_t vout_mv;
};

struct RegulatorResult {
    int32_t integrator_ticks;
    uint32_t duty_ticks;
};

// One step past the trips: the feed-forward, the PI terms on the error and
// the foldback above the current limit, summed exactly and clamped once to
// 0..ceiling. The integrator is updated before its term is added.
constexpr RegulatorResult regulate(RegulatorRecord const &record, RegulatorReading const &reading, uint32_t period_ticks,
                                   int32_t integrator_ticks, uint32_t ceiling_ticks)
{
    int64_t const feed_forward = feed_forward_ticks(record.target_vout_mv, period_ticks, reading.vin_mv);
    int64_t const error_mv = static_cast<int64_t>(record.target_vout_mv) - reading.vout_mv;
    int32_t const integrator = integrate(integrator_ticks, gain_term(error_mv, record.ki_ticks_per_100mv));
    int64_t duty = feed_forward + gain_term(error_mv, record.kp_ticks_per_100mv) + integrator;
    if (reading.iin_ma > record.current_limit_ma) {
        duty -= foldback_ticks(reading.iin_ma - record.current_limit_ma, record.current_limit_kp);
    }
    return RegulatorResult{integrator, clamp_duty(duty, ceiling_ticks)};
}

// ---------------------------------------------------------------------------
// Worked values
// ---------------------------------------------------------------------------

// Measurement chain.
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
static_assert(code_to_voltage_mv(0) == 0 && code_to_voltage_mv(1) == 0 && code_to_voltage_mv(2) == 5);
static_assert(code_to_voltage_mv(813) == 3294 && code_to_voltage_mv(815) == 3299);
static_assert(code_to_voltage_mv(816) == 3304 && code_to_voltage_mv(1234) == 5000);
static_assert(code_to_voltage_mv(4094) == 16594 && code_to_voltage_mv(4095) == 16600);
static_assert(code_to_current_ma(0) == 0 && code_to_current_ma(123) == 137 && code_to_current_ma(314) == 350);
static_assert(code_to_current_ma(403) == 449 && code_to_current_ma(4095) == 4576);
static_assert(sense_mv_to_current_ma(0) == 0 && sense_mv_to_current_ma(1) == 1);
static_assert(sense_mv_to_current_ma(218) == 302 && sense_mv_to_current_ma(326) == 452);
static_assert(sense_mv_to_current_ma(655) == 908 && sense_mv_to_current_ma(656) == 909);
static_assert(sense_mv_to_current_ma(657) == 911 && sense_mv_to_current_ma(756) == 1048);
static_assert(sense_mv_to_current_ma(895) == 1241 && sense_mv_to_current_ma(994) == 1378);
static_assert(sense_mv_to_current_ma(1650) == 2288 && sense_mv_to_current_ma(3300) == 4576);
static_assert(sense_mv_to_current_ma(721) == 1000);

// Period at 170 MHz and at the 16 MHz fallback, on both sides of each clamp
// and of the split's limits.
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
static_assert(period_ticks_at_clock(k170MHz, 3U) == period_ticks_at_clock_wide(k170MHz, 3U));
static_assert(period_ticks_at_clock(k170MHz, 170001U) == period_ticks_at_clock_wide(k170MHz, 170001U));
static_assert(period_ticks_at_clock(kSplitClockLimitHz - 1U, 5400000U) ==
              period_ticks_at_clock_wide(kSplitClockLimitHz - 1U, 5400000U));
static_assert(period_ticks_at_clock(kSplitClockLimitHz, 5400000U) ==
              period_ticks_at_clock_wide(kSplitClockLimitHz, 5400000U));
static_assert(period_ticks_at_clock(UINT32_MAX, kSplitFrequencyLimitHz) == 128U);
static_assert(period_ticks_at_clock(kSplitClockLimitHz - 1U, kSplitFrequencyLimitHz - 1U) == 100U);

// Duty conversions and ceiling at the default period.
static_assert(permille_of_period(27200U, 100U) == 2720U);
static_assert(permille_of_period(27200U, 5000U) == permille_of_period(27200U, 1000U));
static_assert(permille_of_period(65535U, 1000U) == 65535U && permille_of_period(65535U, 999U) == 65469U);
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
static_assert(feed_forward_ticks(UINT32_MAX, 65535U, 1U) == 281470681677825);
static_assert(feed_forward_ticks(UINT32_MAX, 65535U, 16600U) == 16956065161);
static_assert(feed_forward_ticks(2147450880U, 1U, 1U) == 2147450880);
static_assert(feed_forward_ticks(INT32_MAX, 65535U, 65535U) == INT32_MAX);
static_assert(feed_forward_ticks(UINT32_MAX, 1U, 2U) == 2147483647);
static_assert(feed_forward_ticks(UINT32_MAX, 1U, 3U) == 1431655765);
static_assert(feed_forward_ticks(100U, 65536U, 3U) == feed_forward_ticks_wide(100U, 65536U, 3U));
static_assert(feed_forward_ticks(UINT32_MAX, UINT32_MAX, 1U) == int64_t{kFeedForwardCap});
static_assert(gain_term(3300, 3) == 99 && gain_term(3300, 90) == 2970);
static_assert(gain_term(6, 3) == 0 && gain_term(6, 90) == 5);
static_assert(gain_term(-497, 3) == -14 && gain_term(-497, 90) == -447);
static_assert(gain_term(33, 3) == 0 && gain_term(34, 3) == 1 && gain_term(-34, 3) == -1);
static_assert(gain_term(1, 90) == 0 && gain_term(-1, 90) == 0 && gain_term(2, 90) == 1 && gain_term(-2, 90) == -1);
static_assert(gain_term(-150, 1) == -1 && gain_term(-99, 1) == 0 && gain_term(99, 1) == 0);
static_assert(gain_term(-4, 90) == -3);
static_assert(gain_term(3300, INT32_MAX) == 70866960351 && gain_term(-16600, INT32_MAX) == -356482285402);
static_assert(gain_term(-16600, INT32_MIN) == 356482285568);
static_assert(gain_term(4294967295LL - 16600, 1) == 42949506 && gain_term(4294967295LL, -1) == -42949672);
static_assert(gain_term(4294967295LL, 100) == 4294967295LL && gain_term(4294967295LL, -200) == -8589934590LL);
static_assert(gain_term(4294967295LL, INT32_MIN) == -92233720347072921LL);
static_assert(gain_term(-4294967295LL, INT32_MIN) == 92233720347072921LL);
static_assert(gain_term(INT32_MAX, 100) == INT32_MAX && gain_term(21474837, 100) == 21474837);
static_assert(gain_term(INT32_MAX, 1) == 21474836 && gain_term(INT32_MIN, 1) == -21474836);
static_assert(gain_term(INT32_MIN, -1) == 21474836);
static_assert(integrate(0, 99) == 99 && integrate(-2990, -14) == -3000);
static_assert(integrate(2999, 2) == 3000 && integrate(3000, 1) == 3000 && integrate(-2999, -2) == -3000);
static_assert(integrate(3000, INT64_MAX / 2) == 3000 && integrate(-3000, INT64_MIN / 2) == -3000);
static_assert(foldback_ticks(50U, 60) == 3000 && foldback_ticks(149U, 60) == 8940);
static_assert(foldback_ticks(4000U, INT32_MAX) == 8589934588000 && foldback_ticks(4000U, INT32_MIN) == -8589934592000);
static_assert(clamp_duty(21021, 24480U) == 21021U && clamp_duty(25907, 24480U) == 24480U);
static_assert(clamp_duty(24480, 24480U) == 24480U && clamp_duty(-6980, 24480U) == 0U);
static_assert(clamp_duty(int64_t{1} << 40, 24480U) == 24480U && clamp_duty(-(int64_t{1} << 40), 24480U) == 0U);

// Whole steps: the worked steps at the defaults, and sums whose terms
// overflow int32 on their own, where only the exact sum gives the duty.
constexpr RegulatorRecord kDefaultLoop{3300U, 3, 90, 300U, 60};
constexpr bool steps_to(RegulatorRecord const &record, RegulatorReading const &reading, uint32_t period_ticks,
                        int32_t integrator_before, int32_t integrator_after, uint32_t duty_ticks)
{
    RegulatorResult const r =
        regulate(record, reading, period_ticks, integrator_before, duty_ceiling_ticks(period_ticks, 900U));
    return r.integrator_ticks == integrator_after && r.duty_ticks == duty_ticks;
}
static_assert(steps_to(kDefaultLoop, {5000U, 0U, 0U}, 27200U, 0, 99, 21021U));
static_assert(steps_to(kDefaultLoop, {5000U, 137U, 3294U}, 27200U, 40, 40, 17997U));
static_assert(steps_to(kDefaultLoop, {5000U, 350U, 3294U}, 27200U, 40, 40, 14997U));
static_assert(steps_to(kDefaultLoop, {4502U, 0U, 0U}, 27200U, 3000, 3000, 24480U));
static_assert(steps_to(kDefaultLoop, {16600U, 449U, 3797U}, 27200U, -2990, -3000, 0U));
static_assert(steps_to(kDefaultLoop, {5000U, 137U, 3294U}, 54400U, 0, 0, 35909U));
// A proportional term just above 2^31 against a foldback just below it:
// each saturated alone they would cancel to 1 tick; the exact sum lies
// far above the ceiling.
static_assert(steps_to({2147485628U, 0, 100, 3879U, 2147483646}, {13900U, 3880U, 2464U}, 6163U, 0, 0, 5546U));
// A proportional term of -2^32 against a feed-forward of 3.1 x 10^10: the
// two saturated alone would sum to -1 tick, the duty 0; the exact sum is
// far above the ceiling.
static_assert(steps_to({2147483648U, 0, -200, 0U, 0}, {4500U, 0U, 0U}, 65535U, 0, 0, 58981U));
// A target above 2^31 mV: the error stays positive, and a negative gain
// with the largest error drives the duty to 0, not to the ceiling.
static_assert(steps_to({UINT32_MAX, 0, INT32_MIN, 0U, 0}, {16600U, 0U, 0U}, 65535U, 0, 0, 0U));
static_assert(steps_to({UINT32_MAX, INT32_MAX, 0, 0U, 0}, {16600U, 0U, 0U}, 65535U, -3000, 3000, 58981U));


}  // namespace dcdc_math

#endif  // DCDC_MATH_H
