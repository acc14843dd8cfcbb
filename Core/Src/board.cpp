// Board bring-up: clock tree, regulator range, flash wait states, the 1 kHz
// time base and the fatal stop.
#include "board.h"

#include "core_cm4.h"
#include "register_access.h"
#include "stm32g474xx.h"
#include "stm32g474xx_bits.h"
#include "system_stm32g4xx.h"

// Milliseconds since the tick started; written only by SysTick_Handler.
static volatile uint32_t s_ms_ticks = 0U;

namespace {

constexpr uint32_t kPollBudget = 1000000U;

namespace bits = stm32g4;
using namespace stm32g4::rcc;

// All prescalers undivided: HCLK, PCLK1 and PCLK2 run at the system clock.
constexpr uint32_t kCfgrUndivided = cfgr::HPRE(0U) | cfgr::PPRE1(0U) | cfgr::PPRE2(0U);
constexpr uint32_t kCfgrHsi16 = cfgr::SW(cfgr::kClockHsi16) | kCfgrUndivided;
constexpr uint32_t kCfgrPll = cfgr::SW(cfgr::kClockPll) | kCfgrUndivided;

// HSI16 / 4 x 85 / 2 = 170 MHz on the R output only.
constexpr uint32_t kPllHsi16Divider = 4U;
constexpr uint32_t kPllMultiplier = 85U;
constexpr uint32_t kPllRDivider = 2U;
static_assert(16000000U / kPllHsi16Divider * kPllMultiplier / kPllRDivider == 170000000U);
constexpr uint32_t kPllcfgr170MHz = pllcfgr::PLLSRC(pllcfgr::kSourceHsi16) | pllcfgr::pllm_divider(kPllHsi16Divider) |
                                    pllcfgr::PLLN(kPllMultiplier) | pllcfgr::PLLREN |
                                    pllcfgr::pllr_divider(kPllRDivider);

constexpr uint32_t kVosRange1 = bits::pwr::cr1::VOS(bits::pwr::cr1::kRange1);
constexpr uint32_t kFlashLatency170MHz = 4U;
constexpr uint32_t kFlashCaches = bits::flash::acr::PRFTEN | bits::flash::acr::ICEN | bits::flash::acr::DCEN;

bool wait_mask_value(volatile uint32_t *reg, uint32_t mask, uint32_t value)
{
    return reg_poll_mask_value(*reg, mask, value, kPollBudget);
}

bool wait_mask_set(volatile uint32_t *reg, uint32_t mask)
{
    return wait_mask_value(reg, mask, mask);
}

bool wait_mask_clear(volatile uint32_t *reg, uint32_t mask)
{
    return wait_mask_value(reg, mask, 0U);
}

bool Flash_SetLatency(uint32_t latency)
{
    FLASH->ACR = (FLASH->ACR & ~bits::flash::acr::LATENCY.mask()) | bits::flash::acr::LATENCY(latency);
    return wait_mask_value(&FLASH->ACR, bits::flash::acr::LATENCY.mask(), bits::flash::acr::LATENCY(latency));
}

// Fallback and known starting point: HSI16, no wait states. Results are not
// tested; SystemCoreClock follows whatever clock SWS reports.
void Clock_UseHsi16()
{
    reg_set_bits(RCC->CR, cr::HSION);
    (void)wait_mask_set(&RCC->CR, cr::HSIRDY);
    (void)Flash_SetLatency(0U);  // lowered before the switch down
    RCC->CFGR = kCfgrHsi16;
    (void)wait_mask_value(&RCC->CFGR, cfgr::SWS.mask(), cfgr::SWS(cfgr::kClockHsi16));
    SystemCoreClockUpdate();
}

void SystemClock_Config()
{
    Clock_UseHsi16();

    reg_set_bits(RCC->APB1ENR1, apb1enr1::PWREN);
    reg_read_back(RCC->APB1ENR1);
    PWR->CR1 = (PWR->CR1 & ~bits::pwr::cr1::VOS.mask()) | kVosRange1;
    reg_clear_bits(PWR->CR5, bits::pwr::cr5::R1MODE);  // Range 1 boost
    if (!wait_mask_clear(&PWR->SR2, bits::pwr::sr2::VOSF)) {
        Clock_UseHsi16();
        return;
    }

    // Wait states up before the clock goes up.
    if (!Flash_SetLatency(kFlashLatency170MHz)) {
        Clock_UseHsi16();
        return;
    }

    reg_set_bits(RCC->CR, cr::HSION);
    if (!wait_mask_set(&RCC->CR, cr::HSIRDY)) {
        Clock_UseHsi16();
        return;
    }

    reg_clear_bits(RCC->CR, cr::PLLON);
    if (!wait_mask_clear(&RCC->CR, cr::PLLRDY)) {
        Clock_UseHsi16();
        return;
    }

    RCC->PLLCFGR = kPllcfgr170MHz;

    reg_set_bits(RCC->CR, cr::PLLON);
    if (!wait_mask_set(&RCC->CR, cr::PLLRDY)) {
        Clock_UseHsi16();
        return;
    }

    RCC->CFGR = kCfgrPll;
    if (!wait_mask_value(&RCC->CFGR, cfgr::SWS.mask(), cfgr::SWS(cfgr::kClockPll))) {
        Clock_UseHsi16();
        return;
    }

    reg_set_bits(FLASH->ACR, kFlashCaches);
    SystemCoreClockUpdate();
}

}  // namespace

void Board_Init(void)
{
    SystemClock_Config();
    if (SysTick_Config(SystemCoreClock / 1000U) != 0U) {
        Board_FatalError();
    }
}

void SysTick_Handler(void)
{
    s_ms_ticks = s_ms_ticks + 1U;
}

uint32_t Board_Millis(void)
{
    return s_ms_ticks;
}

void Board_DelayMs(uint32_t delay_ms)
{
    uint32_t const start = Board_Millis();
    while ((Board_Millis() - start) < delay_ms) {
    }
}

void Board_FatalError(void)
{
    __disable_irq();
    for (;;) {
        __asm volatile("");
    }
}
