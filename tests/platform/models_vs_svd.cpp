// Every peripheral model's registers and fields against the device
// description. The core blocks (SysTick, SCB) are not in it.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "debug/svd.h"
#include "platform/svd_check.h"

#if __has_include("periph/rcc.h")
#include "periph/rcc.h"
#define HAVE_RCC_MODEL
#endif
#if __has_include("periph/pwr.h")
#include "periph/pwr.h"
#define HAVE_PWR_MODEL
#endif
#if __has_include("periph/flash.h")
#include "periph/flash.h"
#define HAVE_FLASH_MODEL
#endif
#if __has_include("periph/gpio.h")
#include "periph/gpio.h"
#define HAVE_GPIO_MODEL
#endif
#if __has_include("periph/usart.h")
#include "periph/usart.h"
#define HAVE_USART_MODEL
#endif
#if __has_include("periph/adc.h")
#include "periph/adc.h"
#define HAVE_ADC_MODEL
#endif
#if __has_include("periph/hrtim.h")
#include "periph/hrtim.h"
#define HAVE_HRTIM_MODEL
#endif

namespace {

const vboard::SvdDevice& device() {
    static const vboard::SvdDevice svd(BRENLOW_SVD);
    return svd;
}

#ifdef HAVE_RCC_MODEL
TEST(ModelsVsSvd, Rcc) {
    vboard::Clock clock;
    expect_model_matches_svd(vboard::Rcc(clock), device());
}
#endif

#ifdef HAVE_PWR_MODEL
TEST(ModelsVsSvd, Pwr) {
    vboard::Clock clock;
    expect_model_matches_svd(vboard::Pwr(clock), device());
}
#endif

#ifdef HAVE_FLASH_MODEL
TEST(ModelsVsSvd, Flash) {
    vboard::Clock clock;
    expect_model_matches_svd(vboard::Flash(clock), device());
}
#endif

#ifdef HAVE_GPIO_MODEL
TEST(ModelsVsSvd, GpioPorts) {
    vboard::Clock clock;
    for (char port : {'A', 'B', 'C'}) {
        SCOPED_TRACE(std::string("GPIO") + port);
        const vboard::Gpio gpio(clock, port);
        EXPECT_EQ(gpio.name(), std::string("GPIO") + port);
        expect_model_matches_svd(gpio, device());
    }
}
#endif

#ifdef HAVE_USART_MODEL
TEST(ModelsVsSvd, Usart3) {
    vboard::Clock clock;
    const vboard::Usart usart(clock);
    EXPECT_EQ(usart.name(), "USART3");
    expect_model_matches_svd(usart, device());
}
#endif

#ifdef HAVE_ADC_MODEL
TEST(ModelsVsSvd, Adc1AndCommon) {
    vboard::Clock clock;
    vboard::Adc adc(clock);
    const vboard::AdcCommon common(clock, adc);
    expect_model_matches_svd(adc, device());
    expect_model_matches_svd(common, device());
}
#endif

#ifdef HAVE_HRTIM_MODEL
TEST(ModelsVsSvd, Hrtim) {
    vboard::Clock clock;
    expect_model_matches_svd(vboard::Hrtim(clock), device());
}
#endif

}  // namespace
