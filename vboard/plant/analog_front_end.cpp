/*
 * Turns plant quantities into clamped pin voltages, picking the state field and the gain by
 * channel; converting a voltage to an ADC code is a separate step the caller chains on.
 */
#include "plant/analog_front_end.h"

#include <algorithm>
#include <cmath>

namespace vboard {

double AnalogFrontEnd::pin_volts_for(unsigned adc_channel, double quantity) const {
    double volts = 0;
    switch (adc_channel) {
        case kVinChannel:
        case kVoutChannel:
            volts = quantity * params_.voltage_ratio;
            break;
        case kIinChannel:
            // The amplifier senses one direction only: reverse current reads 0.
            volts = quantity * params_.current_gain;
            break;
        default:
            return 0;
    }
    // With the default ratio, 20 V on vin gives 3.976 V and is held at 3.3 V.
    return std::clamp(volts, 0.0, params_.rail_v);
}

double AnalogFrontEnd::pin_volts(unsigned adc_channel, const PlantState& state) const {
    switch (adc_channel) {
        case kVinChannel: return pin_volts_for(adc_channel, state.vin);
        case kIinChannel: return pin_volts_for(adc_channel, state.iin);
        case kVoutChannel: return pin_volts_for(adc_channel, state.vout);
        default: return 0;
    }
}

uint16_t AnalogFrontEnd::code_for_volts(double pin_v) {
    // Halves round away from zero: 1.65 V gives 2047.5, so code 2048.
    const double code = std::round(pin_v / kAdcReferenceV * kAdcFullScale);
    // Clamped before the cast, as converting a double outside the uint16_t range is undefined.
    return static_cast<uint16_t>(std::clamp(code, 0.0, static_cast<double>(kAdcFullScale)));
}

}  // namespace vboard
