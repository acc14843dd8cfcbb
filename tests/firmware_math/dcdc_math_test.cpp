// The converter's 32-bit arithmetic against the 64-bit definitions it
// replaces, over every operand the firmware can give it where that is
// enumerable (every ADC code, every period with every per-mille value,
// every input voltage of the chain) and over tables of the boundaries
// elsewhere: each place where a quotient steps, a product leaves 32 bits, a
// clamp or a saturation starts, or the form switches to its fallback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "Core/Inc/dcdc_math.h"
#include "firmware_math/reference_math.h"
#include "support/exact_regulator.h"

namespace {

namespace m = dcdc_math;
namespace ref = reference;

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr uint32_t kMaxVinMv = 16600;  // the chain's full scale

// Every 12-bit code, through the whole chain.
TEST(DcdcMath, MeasurementChainForEveryCode) {
    for (uint32_t code = 0; code <= 4095; ++code) {
        const auto c = static_cast<uint16_t>(code);
        const uint32_t sense = ref::adc_raw_to_mv(c);
        ASSERT_EQ(m::code_to_sense_mv(c), sense) << "code " << code;
        ASSERT_EQ(m::code_to_voltage_mv(c), ref::sense_mv_to_voltage_mv(sense, ref::kVoltageSenseScalePpm))
            << "code " << code;
        ASSERT_EQ(m::code_to_current_ma(c), ref::sense_mv_to_current_ma(sense)) << "code " << code;
        // The general forms, kept for other callers, are the definitions.
        ASSERT_EQ(m::sense_mv_to_voltage_mv(sense, m::kVoltageSenseScalePpm),
                  ref::sense_mv_to_voltage_mv(sense, ref::kVoltageSenseScalePpm));
    }
    // A reading is 12 bits: the chain uses only those.
    EXPECT_EQ(m::code_to_voltage_mv(0x1000 | 813), m::code_to_voltage_mv(813));
    EXPECT_EQ(m::code_to_current_ma(0xF000 | 403), m::code_to_current_ma(403));
}

// Every period a timer can hold with every per-mille value, then the
// clamped ones.
TEST(DcdcMath, PermilleOfEveryPeriod) {
    for (uint32_t period = 0; period <= 0xFFFF; ++period) {
        for (uint32_t permille = 0; permille <= 1000; ++permille) {
            if (m::permille_of_period(period, permille) != ref::permille_of_period(period, permille)) {
                FAIL() << "period " << period << ", " << permille << " per mille";
            }
        }
        for (uint32_t permille : {1001u, 5000u, 0x10000u, kU32Max}) {
            ASSERT_EQ(m::permille_of_period(period, permille), ref::permille_of_period(period, permille))
                << "period " << period << ", " << permille << " per mille";
        }
    }
}

TEST(DcdcMath, DutyCeilingOfEveryPeriod) {
    for (uint32_t period = 0; period <= 0xFFFF; ++period) {
        for (uint32_t permille : {0u, 1u, 2u, 500u, 899u, 900u, 901u, 998u, 999u, 1000u, 1001u, 7000u, kU32Max}) {
            ASSERT_EQ(m::duty_ceiling_ticks(period, permille), ref::duty_ceiling_ticks(period, permille))
                << "period " << period << ", " << permille << " per mille";
        }
    }
}

struct ClockCase {
    const char* name;
    uint32_t clock_hz;
};
void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class PeriodAtClock : public testing::TestWithParam<ClockCase> {};

// Every frequency up to 2^22 Hz, then around every step of the result up to
// the 100-tick floor, around the split's limits, and a spread of random
// frequencies over the whole 32-bit range.
TEST_P(PeriodAtClock, MatchesTheDefinition) {
    const uint32_t clock = GetParam().clock_hz;
    auto check = [clock](uint32_t f) {
        ASSERT_EQ(m::period_ticks_at_clock(clock, f), ref::period_ticks_at_clock(clock, f))
            << "clock " << clock << " Hz, " << f << " Hz";
    };
    for (uint32_t f = 0; f <= (1u << 22); ++f) {
        check(f);
        if (testing::Test::HasFatalFailure()) return;
    }
    // The result steps where 32 clock / f crosses p + 1/2, for each p.
    const double ticks_per_hz = 32.0 * clock;
    for (uint32_t p = m::kMinPeriodTicks - 1; p <= m::kMaxPeriodTicks + 1; ++p) {
        const double edge = ticks_per_hz / (p + 0.5);
        if (edge > 4.0e9) continue;
        const auto f0 = static_cast<uint32_t>(edge);
        for (uint32_t f = f0 > 3 ? f0 - 3 : 0; f <= f0 + 3; ++f) check(f);
        if (testing::Test::HasFatalFailure()) return;
    }
    for (uint32_t f : {m::kSplitFrequencyLimitHz - 1, m::kSplitFrequencyLimitHz, m::kSplitFrequencyLimitHz + 1,
                       kU32Max - 1, kU32Max}) {
        check(f);
    }
    std::mt19937 random(clock);
    for (int i = 0; i < 200000; ++i) check(static_cast<uint32_t>(random()));
}

INSTANTIATE_TEST_SUITE_P(Clocks, PeriodAtClock,
                         testing::Values(ClockCase{"hse_8MHz", 8000000}, ClockCase{"hsi16", 16000000},
                                         ClockCase{"pll_170MHz", 170000000},
                                         ClockCase{"split_limit_less_1", m::kSplitClockLimitHz - 1},
                                         ClockCase{"split_limit", m::kSplitClockLimitHz},
                                         ClockCase{"u32_max", kU32Max}),
                         [](const auto& info) { return std::string(info.param.name); });

// The exact values the regulator's pieces must give (128-bit, which no
// operand can leave).
using exact::Wide;
int64_t exact_feed_forward(uint32_t target, uint32_t period, uint32_t vin) {
    if (vin == 0) return 0;
    const Wide q = Wide{target} * period / vin;
    return static_cast<int64_t>(std::min<Wide>(q, m::kFeedForwardCap));
}
int64_t exact_gain_term(int64_t error, int32_t gain) { return static_cast<int64_t>(Wide{error} * gain / 100); }

// Targets at which a form changes: the quotient's steps, the product
// leaving 32 bits (t p >= 2^32), the quotient leaving int32, the ends.
std::vector<uint32_t> feed_forward_targets(uint32_t period, uint32_t vin) {
    std::vector<uint32_t> t = {0, 1, 2, 3299, 3300, 3301, vin - 1, vin, vin + 1, 2 * vin - 1, 2 * vin,
                               65535, 65536, 65537, 65538, static_cast<uint32_t>(kI32Max), kU32Max - 1, kU32Max};
    const uint64_t wide_from = ((uint64_t{1} << 32) + period - 1) / period;
    const uint64_t past_int32_from = (uint64_t{1} << 31) * vin / period;
    for (uint64_t edge : {wide_from, past_int32_from}) {
        for (int d = -2; d <= 2; ++d) {
            const int64_t v = static_cast<int64_t>(edge) + d;
            if (v >= 0 && v <= kU32Max) t.push_back(static_cast<uint32_t>(v));
        }
    }
    return t;
}

// Every input voltage of the chain with the periods the timer takes at its
// ends and at the usual frequencies, at every boundary target.
TEST(DcdcMath, FeedForwardForEveryInputVoltage) {
    const uint32_t periods[] = {100, 101, 2560, 27199, 27200, 54400, 65534, 65535};
    for (uint32_t vin = 0; vin <= kMaxVinMv; ++vin) {
        for (uint32_t period : periods) {
            for (uint32_t target : feed_forward_targets(period, vin)) {
                if (m::feed_forward_ticks(target, period, vin) != exact_feed_forward(target, period, vin)) {
                    FAIL() << "target " << target << " mV, period " << period << ", input " << vin << " mV";
                }
            }
        }
    }
}

// Operands outside the 16-bit bounds take the 64-bit fallback (held to its
// cap beyond 2^60); random operands everywhere.
TEST(DcdcMath, FeedForwardOutsideTheChainsBounds) {
    for (uint32_t vin : {1u, 2u, 65535u, 65536u, 100000u, kU32Max}) {
        for (uint32_t period : {1u, 65535u, 65536u, kU32Max}) {
            for (uint32_t target : feed_forward_targets(period, vin)) {
                ASSERT_EQ(m::feed_forward_ticks(target, period, vin), exact_feed_forward(target, period, vin))
                    << "target " << target << ", period " << period << ", input " << vin;
            }
        }
    }
    std::mt19937 random(7);
    for (int i = 0; i < 1000000; ++i) {
        const uint32_t target = random(), period = random() >> (random() % 32), vin = random() >> (random() % 32);
        ASSERT_EQ(m::feed_forward_ticks(target, period, vin), exact_feed_forward(target, period, vin))
            << "target " << target << ", period " << period << ", input " << vin;
    }
}

// The error the step forms (any target, an output up to the chain's full
// scale) against gains at the ends and where the product leaves 32 bits,
// and every small error with every small gain.
TEST(DcdcMath, GainTermAtItsBoundaries) {
    std::vector<int64_t> errors = {-16600, -16599, -101, -100, -99, -34, -33, -1, 0, 1, 33, 34, 99, 100, 101, 3300,
                                   kI32Max - 1, kI32Max, int64_t{kI32Max} + 1, int64_t{kU32Max} - 16600,
                                   int64_t{kU32Max}, -int64_t{kU32Max}};
    const std::vector<int32_t> gains = {kI32Min, kI32Min + 1, -21474837, -100, -90, -3, -1, 0, 1, 3, 60, 90, 100,
                                        21474836, 21474837, kI32Max - 1, kI32Max};
    // Errors whose product with a gain sits at the edge of 32 bits.
    for (int32_t g : gains) {
        if (g == 0) continue;
        const int64_t edge = (int64_t{1} << 31) / (g < 0 ? -int64_t{g} : int64_t{g});
        for (int64_t e : {edge - 1, edge, edge + 1, -edge - 1, -edge, -edge + 1}) {
            if (e >= -16600 && e <= kU32Max) errors.push_back(e);
        }
    }
    for (int64_t e : errors) {
        for (int32_t g : gains) {
            ASSERT_EQ(m::gain_term(e, g), exact_gain_term(e, g)) << "error " << e << ", gain " << g;
        }
    }
    for (int64_t e = -16600; e <= 16600 + 3300; ++e) {
        for (int32_t g = -300; g <= 300; ++g) {
            if (m::gain_term(e, g) != exact_gain_term(e, g)) FAIL() << "error " << e << ", gain " << g;
        }
    }
}

TEST(DcdcMath, IntegratorFoldbackAndClamp) {
    const std::vector<int32_t> values = {kI32Min, kI32Min + 1, -1000000, -6001, -6000, -3001, -3000, -2999, -1, 0,
                                         1, 2999, 3000, 3001, 6000, 1000000, kI32Max - 1, kI32Max};
    std::vector<int64_t> increments(values.begin(), values.end());
    for (int64_t wide : {int64_t{kI32Min} - 1, int64_t{kI32Max} + 1, int64_t{1} << 56, -(int64_t{1} << 56)})
        increments.push_back(wide);
    for (int32_t integrator : values) {
        if (integrator < -3000 || integrator > 3000) continue;  // never held between steps
        for (int64_t increment : increments) {
            const int32_t want = static_cast<int32_t>(std::clamp<Wide>(Wide{integrator} + increment, -3000, 3000));
            ASSERT_EQ(m::integrate(integrator, increment), want) << integrator << " + " << increment;
        }
    }
    for (uint32_t excess : {0u, 1u, 150u, 4576u, kU32Max}) {
        for (int32_t kp : values) {
            ASSERT_EQ(m::foldback_ticks(excess, kp), static_cast<int64_t>(Wide{excess} * kp)) << excess << " x " << kp;
        }
    }
    for (int64_t duty : {int64_t{kI32Min} - 1, int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{24480}, int64_t{24481},
                         int64_t{kI32Max}, int64_t{kU32Max}, int64_t{kU32Max} + 1, int64_t{1} << 60}) {
        for (uint32_t ceiling : {0u, 1u, 24480u, 27199u, 65535u, 0x7FFFFFFFu, 0x80000000u, kU32Max}) {
            const uint32_t want = duty < 0 ? 0u : static_cast<uint32_t>(std::min<int64_t>(duty, ceiling));
            ASSERT_EQ(m::clamp_duty(duty, ceiling), want) << duty << " under " << ceiling;
        }
    }
}

// Pins a design decision (docs/design-decisions.md, "the step sums its exact
// terms and clamps once").
// The whole step against its exact arithmetic over the extreme domain:
// every period the timer takes, targets up to 2^32 - 1 mV, gains and
// limits at the int32 and uint32 ends and random, readings across the
// chain's range. The duty must be the clamp of the exact sum everywhere.
TEST(DcdcMath, WholeStepIsTheClampOfTheExactSum) {
    const uint32_t targets[] = {0, 1, 3300, 65536, kI32Max, 0x80000000u, 2147485628u, kU32Max - 1, kU32Max};
    const int32_t gains[] = {kI32Min, kI32Min + 1, -200, -1, 0, 1, 3, 60, 90, 100, kI32Max - 1, kI32Max};
    const uint32_t limits[] = {0, 1, 300, 3879, 4576, kU32Max};
    std::mt19937_64 random(22);
    auto pick_u32 = [&](const auto& table) {
        return random() % 3 == 0 ? static_cast<uint32_t>(random() >> (random() % 33)) : table[random() % std::size(table)];
    };
    auto pick_gain = [&] { return random() % 3 == 0 ? static_cast<int32_t>(random()) : gains[random() % std::size(gains)]; };
    uint64_t differing_from_a_per_term_saturation = 0;
    for (uint32_t period = m::kMinPeriodTicks; period <= m::kMaxPeriodTicks; ++period) {
        for (int i = 0; i < 16; ++i) {
            exact::Record r;
            r.target_vout_mv = pick_u32(targets);
            r.ki = pick_gain();
            r.kp = pick_gain();
            r.current_limit_ma = pick_u32(limits);
            r.current_limit_kp = pick_gain();
            r.max_duty_permille = static_cast<uint32_t>(random() % 1100);
            const exact::Reading reading{static_cast<uint32_t>(random() % (kMaxVinMv + 1)),
                                         static_cast<uint32_t>(random() % 4577),
                                         static_cast<uint32_t>(random() % (kMaxVinMv + 1))};
            const auto integrator = static_cast<int32_t>(random() % 6001) - 3000;
            const exact::Step want = exact::step(r, reading, period, integrator);
            const m::RegulatorResult got = m::regulate(
                {r.target_vout_mv, r.ki, r.kp, r.current_limit_ma, r.current_limit_kp},
                {reading.vin_mv, reading.iin_ma, reading.vout_mv}, period, integrator,
                m::duty_ceiling_ticks(period, r.max_duty_permille));
            if (got.integrator_ticks != want.integrator || got.duty_ticks != want.duty) {
                FAIL() << "period " << period << " target " << r.target_vout_mv << " ki " << r.ki << " kp " << r.kp
                       << " limit " << r.current_limit_ma << " kp_c " << r.current_limit_kp << " permille "
                       << r.max_duty_permille << " vin " << reading.vin_mv << " iin " << reading.iin_ma << " vout "
                       << reading.vout_mv << " integrator " << integrator << ": duty " << got.duty_ticks
                       << " integrator " << got.integrator_ticks << ", exact " << want.duty << " / " << want.integrator;
            }
            // The earlier form saturated each term to int32 on its own.
            const int64_t error = int64_t{r.target_vout_mv} - reading.vout_mv;
            const int32_t p = ref::saturate_i32(exact_gain_term(error, r.kp));
            const int32_t ff = ref::saturate_i32(exact_feed_forward(r.target_vout_mv, period, reading.vin_mv));
            int32_t per_term = ref::saturate_i32(int64_t{ff} + p + want.integrator);
            if (reading.iin_ma > r.current_limit_ma)
                per_term = ref::saturate_i32(int64_t{per_term} -
                                             ref::saturate_i32(int64_t{reading.iin_ma - r.current_limit_ma} *
                                                               r.current_limit_kp));
            if (ref::clamp_duty(per_term, m::duty_ceiling_ticks(period, r.max_duty_permille)) != want.duty)
                ++differing_from_a_per_term_saturation;
        }
    }
    // The domain reaches the sums where saturating each term gives another duty.
    EXPECT_GT(differing_from_a_per_term_saturation, 1000u);
}

}  // namespace
