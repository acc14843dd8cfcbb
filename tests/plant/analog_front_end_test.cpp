/*
 * Checks the path from plant quantities to ADC codes: a channel picks one quantity, scales it to a
 * pin voltage and limits it to the range from 0 to the rail, and a separate step turns volts into
 * a 12-bit code. The table cases use the default parameters and a whole plant state; the last test
 * changes the parameters and passes the quantity directly.
 */
#include "plant/analog_front_end.h"

#include <gtest/gtest.h>

#include <ostream>
#include "support/case_name.h"

namespace vboard {
namespace {

struct PinCase {
    const char* what;
    unsigned channel;
    PlantState state;
    double pin_v;
};
void PrintTo(const PinCase& c, std::ostream* os) { *os << c.what; }

// Sets one quantity and leaves the rest at their defaults, so a channel that senses the wrong one
// misses its expected voltage.
PlantState with_vin(double v) { PlantState s; s.vin = v; return s; }
PlantState with_iin(double a) { PlantState s; s.iin = a; return s; }
PlantState with_vout(double v) { PlantState s; s.vout = v; return s; }
// Gives the quantities a signal together, so 0 V on a channel shows that it is unconnected, not
// that its input was zero.
PlantState everything(double x) {
    PlantState s;
    s.vin = s.iin = s.il = s.vout = s.iout = x;
    return s;
}

class PinVolts : public testing::TestWithParam<PinCase> {};

TEST_P(PinVolts, MatchesTheSenseChain) {
    EXPECT_NEAR(AnalogFrontEnd().pin_volts(GetParam().channel, GetParam().state), GetParam().pin_v, 1e-9)
        << GetParam().what;
}

// The voltage channels scale by 0.198795 (5 V gives 0.993975 V) and the current channel by 0.721 V
// per ampere (0.3 A gives 0.2163 V). 16.5 V gives about 3.28 V, still under the 3.3 V rail, while
// 20 V would give 3.98 V and is cut.
INSTANTIATE_TEST_SUITE_P(
    Cases, PinVolts,
    testing::Values(PinCase{"5 V input", 2, with_vin(5.0), 0.993975},
                    PinCase{"3.3 V output", 4, with_vout(3.3), 0.6560235},
                    PinCase{"300 mA input", 3, with_iin(0.3), 0.2163},
                    PinCase{"output does not leak into the vin pin", 2, with_vout(3.3), 0},
                    PinCase{"inductor current is not what is sensed", 3, [] { PlantState s; s.il = 1; return s; }(), 0},
                    PinCase{"reverse input current reads 0", 3, with_iin(-0.2), 0},
                    PinCase{"negative output reads 0", 4, with_vout(-0.5), 0},
                    PinCase{"20 V saturates at the rail", 2, with_vin(20), 3.3},
                    PinCase{"10 A saturates at the rail", 3, with_iin(10), 3.3},
                    PinCase{"just below the vout rail", 4, with_vout(16.5), 16.5 * 0.198795},
                    PinCase{"channel 0 has no signal", 0, everything(5), 0},
                    PinCase{"channel 1 has no signal", 1, everything(5), 0},
                    PinCase{"channel 5 has no signal", 5, everything(5), 0}),
    test_support::CaseName{});

// The code is volts / 3.3 * 4095, rounded. The limits keep a voltage outside the range from
// wrapping in the 16-bit result.
TEST(AdcCode, RoundsToNearestAndClamps) {
    struct Case {
        double volts;
        uint16_t code;
    };
    const Case cases[] = {
        {0.993975, 1233},                 // 5 V on the vin pin: 1233.43
        {0.2163, 268},                    // 300 mA: 268.42
        {1234.6 / 4095 * 3.3, 1235},      // rounds up above the half
        {1234.4 / 4095 * 3.3, 1234},
        {1.65, 2048},                     // 2047.5 rounds up
        {0, 0},     {-0.1, 0},
        {3.3, 4095}, {4.0, 4095},
    };
    for (const Case& c : cases) EXPECT_EQ(AnalogFrontEnd::code_for_volts(c.volts), c.code) << c.volts << " V";
}

TEST(AnalogFrontEnd, ParametersScaleTheChannels) {
    AfeParams p;
    p.voltage_ratio = 0.1;
    p.current_gain = 1.0;
    p.rail_v = 3.0;
    const AnalogFrontEnd afe(p);
    EXPECT_NEAR(afe.pin_volts_for(2, 12.0), 1.2, 1e-12);
    EXPECT_NEAR(afe.pin_volts_for(3, 2.5), 2.5, 1e-12);
    // 3.5 A at a gain of 1 would be 3.5 V; the limit is the configured rail of 3.0 V, not the
    // default 3.3 V.
    EXPECT_NEAR(afe.pin_volts_for(3, 3.5), 3.0, 1e-12);
}

}  // namespace
}  // namespace vboard
