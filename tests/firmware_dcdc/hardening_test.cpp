// The converter beyond the plain arithmetic: bounded ADC waits, a 0 mV
// input with the undervoltage trip off, and gains large enough to overflow
// 32 bits.
#include <gtest/gtest.h>

#include "firmware_dcdc/converter.h"

using namespace dcdc_test;

namespace {

TEST(DcdcHardening, DeadConversionReadsFullScaleAndTripsOvervoltage) {
    Converter c;
    ASSERT_TRUE(c.board->set_fault("adc.eoc_never_sets"));
    const uint64_t polls = c.board->access_count("ADC1.ISR").reads;
    const Measurements m = c.measure();
    // Each of the three waits gives up after its budget of 100000 polls.
    EXPECT_EQ(c.board->access_count("ADC1.ISR").reads - polls, 3u * 100'001u);
    EXPECT_EQ(m.vin_raw, 4095);
    EXPECT_EQ(m.iin_raw, 4095);
    EXPECT_EQ(m.vout_raw, 4095);
    EXPECT_EQ(m.vout_mv, 16600u);

    c.set("mode", kClosedLoop);
    const vboard::CallResult r = c.board->call("DCDC_Service1ms");
    ASSERT_TRUE(r.returned());
    EXPECT_EQ(c.state(), kFault);
    EXPECT_EQ(c.fault(), kOverVoltage);
    EXPECT_EQ(c.fault_text(), "vout overvoltage");
    EXPECT_TRUE(c.outputs_off());
    EXPECT_FALSE(c.counter_on());
    EXPECT_EQ(c.cmp1(), 0u);
}

TEST(DcdcHardening, DeadAdcAtBringUpDoesNotStopTheBoot) {
    for (const char* fault : {"adc.calibration_never_ends", "adc.adrdy_never_sets"}) {
        SCOPED_TRACE(fault);
        {
            Converter c([&](Converter& c) { ASSERT_TRUE(c.board->set_fault(fault)); }, false);
            firmware_test::ExpectedReports dead_adc(*c.board, "conversions started on an ADC that never got ready",
                                                    {"ADSTART ignored"});
            c.call("Board_Init");
            c.call("Retarget_Init", {115200});
            const vboard::CallResult r = c.board->call("DCDC_Init");
            ASSERT_TRUE(r.returned());
            EXPECT_EQ(c.state(), kReady);
            EXPECT_TRUE(c.get("s_hrtim_ready"));
            EXPECT_EQ(c.measure().vout_raw, 4095);
        }
        auto board = make_board();
        firmware_test::run_to_main(*board);
        ASSERT_TRUE(board->set_fault(fault));
        board->write("g_dcdc_config.mode", kMonitor);
        ASSERT_TRUE(board->run_ms(80));
        const std::string out = board->console();
        EXPECT_NE(out.find("Runtime service active."), std::string::npos) << out;
    }
}

TEST(DcdcHardening, ZeroInputWithTheUndervoltageTripOff) {
    Converter c;
    c.set("limits.min_vin_mv", 0);
    c.set_codes(kV0, kI0, kV0);
    c.set("mode", kClosedLoop);
    const vboard::CallResult r = c.board->call("DCDC_Service1ms");
    ASSERT_TRUE(r.returned());
    EXPECT_EQ(c.state(), kRunning);
    EXPECT_EQ(c.fault(), kNone);
    // No feed-forward: 2970 proportional + 99 integrated.
    EXPECT_EQ(c.cmp1(), 3069u);
    EXPECT_EQ(c.integrator(), 99);
    c.step();
    EXPECT_EQ(c.cmp1(), 3168u);
    EXPECT_EQ(c.integrator(), 198);
}

struct GainCase {
    const char* name;
    int32_t kp, ki, current_kp;
    uint16_t iin, vout;  // input 5000 mV throughout
    int32_t integrator_before;
    int32_t integrator_after;
    uint32_t duty;
};

void PrintTo(const GainCase& c, std::ostream* os) { *os << c.name; }

class DcdcHugeGains : public ::testing::TestWithParam<GainCase> {};

TEST_P(DcdcHugeGains, NoWrapThatFlipsTheSign) {
    const GainCase& k = GetParam();
    Converter c;
    c.start_closed_loop();
    c.set("loop.kp_ticks_per_100mv", k.kp);
    c.set("loop.ki_ticks_per_100mv", k.ki);
    c.set("loop.current_limit_kp", k.current_kp);
    c.set_codes(kV5000, k.iin, k.vout);
    c.board->write("s_integrator_ticks", k.integrator_before);
    c.step();
    EXPECT_EQ(c.state(), kRunning);
    EXPECT_EQ(c.integrator(), k.integrator_after);
    EXPECT_EQ(c.cmp1(), k.duty);
}

constexpr int32_t kMax = INT32_MAX, kMin = INT32_MIN;

INSTANTIATE_TEST_SUITE_P(
    Cases, DcdcHugeGains,
    ::testing::Values(
        // Error +3300 mV (output at 0).
        GainCase{"kp_max_positive_error", kMax, 3, 60, kI0, kV0, 0, 99, 24480},
        GainCase{"kp_min_positive_error", kMin, 3, 60, kI0, kV0, 0, 99, 0},
        GainCase{"kp_wraps_in_32_bits", 1'000'000, 0, 60, kI0, kV0, 0, 0, 24480},
        GainCase{"ki_max", 0, kMax, 60, kI0, kV0, 0, 3000, 20952},
        GainCase{"ki_min", 0, kMin, 60, kI0, kV0, 0, -3000, 14952},
        GainCase{"ki_max_from_the_floor", 0, kMax, 60, kI0, kV0, -3000, 3000, 20952},
        // Error -4 mV (output 3304).
        GainCase{"kp_max_negative_error", kMax, 0, 60, kI0, kV3304, 0, 0, 0},
        GainCase{"kp_min_negative_error", kMin, 0, 60, kI0, kV3304, 0, 0, 24480},
        GainCase{"ki_min_negative_error", 0, kMin, 60, kI0, kV3304, 0, 3000, 20952},
        // Foldback, 50 mA over the soft limit (error +6 mV).
        GainCase{"foldback_max", 90, 3, kMax, kI350, kV3294, 40, 40, 0},
        GainCase{"foldback_min", 90, 3, kMin, kI350, kV3294, 40, 40, 24480},
        GainCase{"foldback_wraps_in_32_bits", 90, 3, 50'000'000, kI350, kV3294, 40, 40, 0},
        // Large but representable: the plain results.
        GainCase{"kp_large_exact", 50'000, 0, 60, kI0, kV3294, 0, 0, 20952},
        GainCase{"kp_negative_exact", -90, 0, 60, kI0, kV3294, 0, 0, 17947},
        GainCase{"foldback_large_exact", 0, 0, 300, kI350, kV3294, 0, 0, 2952},
        GainCase{"foldback_negative_exact", 0, 0, -60, kI350, kV3294, 0, 0, 20952}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
