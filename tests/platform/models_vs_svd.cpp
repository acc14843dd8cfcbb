// Every peripheral model's registers and fields against the device
// description. The core blocks (SysTick, SCB) are not in it.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "support/svd/svd.h"
#include "platform/svd_check.h"

#include "models/rcc.h"
#include "models/pwr.h"
#include "models/flash.h"
#include "models/gpio.h"
#include "models/usart.h"
#include "models/adc.h"
#include "models/hrtim.h"

namespace {

const vboard::SvdDevice& device() {
    static const vboard::SvdDevice svd(BRENLOW_SVD);
    return svd;
}

TEST(ModelsVsSvd, Rcc) {
    vboard::Clock clock;
    expect_model_matches_svd(vboard::Rcc(clock), device());
}

TEST(ModelsVsSvd, Pwr) {
    vboard::Clock clock;
    expect_model_matches_svd(vboard::Pwr(clock), device());
}

TEST(ModelsVsSvd, Flash) {
    vboard::Clock clock;
    expect_model_matches_svd(vboard::Flash(clock), device());
}

TEST(ModelsVsSvd, GpioPorts) {
    vboard::Clock clock;
    for (char port : {'A', 'B', 'C'}) {
        SCOPED_TRACE(std::string("GPIO") + port);
        const vboard::Gpio gpio(clock, port);
        EXPECT_EQ(gpio.name(), std::string("GPIO") + port);
        expect_model_matches_svd(gpio, device());
    }
}

TEST(ModelsVsSvd, Usart3) {
    vboard::Clock clock;
    const vboard::Usart usart(clock);
    EXPECT_EQ(usart.name(), "USART3");
    expect_model_matches_svd(usart, device());
}

TEST(ModelsVsSvd, Adc1AndCommon) {
    vboard::Clock clock;
    vboard::Adc adc(clock);
    const vboard::AdcCommon common(clock, adc);
    expect_model_matches_svd(adc, device());
    expect_model_matches_svd(common, device());
}

TEST(ModelsVsSvd, Hrtim) {
    vboard::Clock clock;
    expect_model_matches_svd(vboard::Hrtim(clock), device());
}

}  // namespace
