// Every peripheral model's registers, fields and reset values against the
// device description. The core blocks (SysTick, SCB) are not in it.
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

// Builds each peripheral model on its own clock and compares it with one device description,
// parsed from BRENLOW_SVD on first use and shared by the tests through a function-local static.
// The matching check goes from the model's registers to the description, the covering check goes
// back from described fields to the model, and the reset check resets the model and peeks its
// registers. The last two skip a register the description lacks and leave the failure to the
// matching check, so the three belong together. Exceptions go by the model's own register names
// and fail when not needed.
const vboard::SvdDevice& device() {
    static const vboard::SvdDevice svd(BRENLOW_SVD);
    return svd;
}

TEST(ModelsVsSvd, Rcc) {
    vboard::Clock clock;
    vboard::Rcc rcc(clock);
    expect_model_matches_svd(rcc, device());
    expect_model_covers_svd(rcc, device());
    // The description's 0x63 sets bits CR has no field at.
    expect_model_resets_match_svd(rcc, device(), {{"CR", 0x500, "HSI16 on and ready out of reset"}});
}

TEST(ModelsVsSvd, Pwr) {
    vboard::Clock clock;
    vboard::Pwr pwr(clock);
    expect_model_matches_svd(pwr, device());
    expect_model_covers_svd(pwr, device());
    expect_model_resets_match_svd(pwr, device());
}

TEST(ModelsVsSvd, Flash) {
    vboard::Clock clock;
    vboard::Flash flash(clock);
    // These entries are consulted only when the description has no field of that name, and each
    // fails if described fields turn out to fill its bits exactly.
    const char* manual = "the reference manual's flash registers have it; the description leaves it out";
    expect_model_matches_svd(flash, device(),
                             {{"CR.BKER", manual}, {"CR.MER2", manual}, {"CR.SEC_PROT2", manual}, {"OPTR.DBANK", manual}});
    expect_model_covers_svd(flash, device());
    // An exception equal to the described reset fails, so the entries of 0 hold only while the
    // description gives those registers something else.
    const char* loaded = "loaded from the option bytes at reset; the description gives no loaded value";
    expect_model_resets_match_svd(flash, device(),
                                  {{"OPTR", 0x7FCF70AA, loaded}, {"PCROP1SR", 0, loaded},
                                   {"PCROP1ER", 0, loaded}, {"SEC1R", 0, loaded}});
}

TEST(ModelsVsSvd, GpioPorts) {
    vboard::Clock clock;
    for (char port : {'A', 'B', 'C'}) {
        SCOPED_TRACE(std::string("GPIO") + port);
        vboard::Gpio gpio(clock, port);
        // The name is also the key for finding the peripheral in the description, so a wrong one
        // would check against another port.
        EXPECT_EQ(gpio.name(), std::string("GPIO") + port);
        expect_model_matches_svd(gpio, device());
        expect_model_covers_svd(gpio, device());
        // The debug pins' pull-ups (PA13, PA15, PB4) hold their inputs high.
        const std::vector<ResetException> idr{
            {"IDR", port == 'A' ? 0xA000u : 0x0010u, "debug pins pulled up out of reset"}};
        // Port C passes an empty list because an unneeded IDR exception would fail; A's 0xA000 is
        // bits 13 and 15, B's 0x0010 is bit 4.
        expect_model_resets_match_svd(gpio, device(), port == 'C' ? std::vector<ResetException>{} : idr);
    }
}

TEST(ModelsVsSvd, Usart3) {
    vboard::Clock clock;
    vboard::Usart usart(clock);
    EXPECT_EQ(usart.name(), "USART3");
    expect_model_matches_svd(usart, device());
    expect_model_covers_svd(usart, device());
    expect_model_resets_match_svd(usart, device(), {{"ISR", 0xC0, "transmitter empty and idle: TXE and TC set"}});
}

TEST(ModelsVsSvd, Adc1AndCommon) {
    vboard::Clock clock;
    vboard::Adc adc(clock);
    vboard::AdcCommon common(clock, adc);
    expect_model_matches_svd(adc, device());
    expect_model_covers_svd(adc, device());
    expect_model_matches_svd(common, device());
    expect_model_covers_svd(common, device());
    expect_model_resets_match_svd(adc, device());
    expect_model_resets_match_svd(common, device());
}

TEST(ModelsVsSvd, Hrtim) {
    vboard::Clock clock;
    vboard::Hrtim hrtim(clock);
    expect_model_matches_svd(hrtim, device());
    expect_model_covers_svd(hrtim, device());
    // Dotted names are split at the dot: HRTIM_TIMC.PERCR looks up register PERCR in peripheral
    // HRTIM_TIMC.
    std::vector<ResetException> periods;
    for (const char* r : {"HRTIM_Master.MPER", "HRTIM_TIMA.PERAR", "HRTIM_TIMB.PERBR", "HRTIM_TIMC.PERCR",
                          "HRTIM_TIMD.PERDR", "HRTIM_TIME.PERER", "HRTIM_TIMF.PERFR"})
        periods.push_back({r, 0xFFDF, "the reference manual's period reset, the largest period allowed"});
    expect_model_resets_match_svd(hrtim, device(), periods);
}

}  // namespace
