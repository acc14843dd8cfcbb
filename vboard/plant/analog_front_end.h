// The board's analog sense chain between the power stage and the ADC pins:
// a resistive divider on vin (PA1, channel 2) and on vout (PA3, channel 4),
// and a unidirectional current-sense amplifier on the input current (PA2,
// channel 3). Every pin is held between 0 V and the ADC reference, where the
// amplifier saturates at its rail and the divider's clamp diodes conduct.
#pragma once

#include <cstdint>

#include "plant/buck_plant.h"

namespace vboard {

struct AfeParams {
    double voltage_ratio = 0.198795;   // divider output over measured voltage
    double current_gain = 0.721;       // V per A of input current
    double rail_v = 3.3;               // VREF+ of the ADC, the highest pin voltage
};

class AnalogFrontEnd {
public:
    static constexpr unsigned kVinChannel = 2;
    static constexpr unsigned kIinChannel = 3;
    static constexpr unsigned kVoutChannel = 4;
    static constexpr double kAdcReferenceV = 3.3;
    static constexpr uint16_t kAdcFullScale = 4095;

    explicit AnalogFrontEnd(AfeParams params = {}) : params_(params) {}

    // Voltage at the pin of an ADC1 channel; channels without a sense
    // signal read 0 V.
    double pin_volts(unsigned adc_channel, const PlantState& state) const;

    // Pin voltage for a measured quantity of a channel: volts for the two
    // voltage channels, amperes for the current channel.
    double pin_volts_for(unsigned adc_channel, double quantity) const;

    // The ideal 12-bit conversion of a pin voltage at the 3.3 V reference,
    // rounded to the nearest code and held to 0..4095.
    static uint16_t code_for_volts(double pin_v);

    const AfeParams& params() const { return params_; }

private:
    AfeParams params_;
};

}  // namespace vboard
