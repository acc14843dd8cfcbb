// The measurement chain: ADC codes on the three sense inputs to millivolts
// and milliamperes.
#include <gtest/gtest.h>

#include "firmware_dcdc/converter.h"

using namespace dcdc_test;

namespace {

// The same code goes to all three channels, so one row checks both scalings, and vin and vout must
// agree.
TEST(DcdcMeasurements, WorkedCodes) {
    struct Case {
        uint16_t code;
        uint32_t mv, ma;
    };
    // The rows fit two truncating steps, first to pin millivolts over a 3300 mV range, then to the
    // input scale. Code 1234 gives 994 mV at the pin, hence 5000 mV and 1378 mA; a single step
    // would give 5002 mV. Codes 813 and 814 both truncate to 655 mV and so share 3294 mV.
    const Case cases[] = {
        {0, 0, 0},           {1, 0, 0},           {2, 5, 1},           {271, 1096, 302},   {405, 1639, 452},
        {813, 3294, 908},    {814, 3294, 908},    {815, 3299, 909},    {816, 3304, 911},   {939, 3802, 1048},
        {1111, 4502, 1241},  {1234, 5000, 1378},  {2048, 8300, 2288},  {4095, 16600, 4576},
    };
    Converter c;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.code);
        c.set_codes(k.code, k.code, k.code);
        const Measurements m = c.measure();
        EXPECT_EQ(m.vin_raw, k.code);
        EXPECT_EQ(m.iin_raw, k.code);
        EXPECT_EQ(m.vout_raw, k.code);
        EXPECT_EQ(m.vin_mv, k.mv);
        EXPECT_EQ(m.iin_ma, k.ma);
        EXPECT_EQ(m.vout_mv, k.mv);
    }
}

// Each channel read on its own, and saturated inputs: the pins clamp at the
// rail and read full scale.
TEST(DcdcMeasurements, DistinctAndSaturatedInputs) {
    struct Case {
        const char* what;
        std::function<void(Converter&)> inputs;
        Measurements expected;
    };
    // Three different codes expose swapped channels, which the equal codes of the test above
    // cannot.
    const Case cases[] = {
        {"channels are read separately", [](Converter& c) { c.set_codes(1234, 123, 813); },
         {1234, 123, 813, 5000, 137, 3294}},
        {"full scale on every channel", [](Converter& c) { c.board->set_manual_analog(40.0, 10.0, 40.0); },
         {4095, 4095, 4095, 16600, 4576, 16600}},
    };
    Converter c;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        k.inputs(c);
        const Measurements m = c.measure();
        EXPECT_EQ(m.vin_raw, k.expected.vin_raw);
        EXPECT_EQ(m.iin_raw, k.expected.iin_raw);
        EXPECT_EQ(m.vout_raw, k.expected.vout_raw);
        EXPECT_EQ(m.vin_mv, k.expected.vin_mv);
        EXPECT_EQ(m.iin_ma, k.expected.iin_ma);
        EXPECT_EQ(m.vout_mv, k.expected.vout_mv);
    }
}

// Both voltage channels must scale identically and never step down as the code rises.
TEST(DcdcMeasurements, EqualCodesOnTheVoltageChannelsGiveEqualValues) {
    Converter c;
    uint32_t previous = 0;
    // A step of 13 divides 4095 exactly, so the sweep ends on full scale itself.
    for (uint32_t code = 0; code <= 4095; code += 13) {
        c.set_codes(static_cast<uint16_t>(code), kI0, static_cast<uint16_t>(code));
        const Measurements m = c.measure();
        ASSERT_EQ(m.vin_raw, code);
        ASSERT_EQ(m.vout_raw, code);
        ASSERT_EQ(m.vin_mv, m.vout_mv) << code;
        // Equality is allowed because neighbouring codes can truncate to the same millivolt value.
        ASSERT_GE(m.vin_mv, previous) << code;
        previous = m.vin_mv;
    }
}

}  // namespace
