// The converter beyond the plain arithmetic: bounded ADC waits, a 0 mV
// input with the undervoltage trip off, and gains large enough to overflow
// 32 bits. The first two pin choices of docs/design-decisions.md ("where
// the behaviour was left open").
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

// Gains large enough to overflow 32 bits: the HugeGains rows of the one-step
// table in regulator_test.cpp.

}  // namespace
