// Board bring-up: clock tree, regulator range, flash wait states, the 1 kHz
// time base and the fatal stop.
#include "board.h"

#include "core_cm4.h"
#include "register_access.h"
#include "stm32g474xx.h"
#include "system_stm32g4xx.h"

// Milliseconds since the tick started; written only by SysTick_Handler.
static volatile uint32_t s_ms_ticks = 0U;

namespace {

constexpr uint32_t kPollBudget = 1000000U;

constexpr uint32_t RCC_CR_HSION = 1UL << 8;
constexpr uint32_t RCC_CR_HSIRDY = 1UL << 10;
constexpr uint32_t RCC_CR_PLLON = 1UL << 24;
constexpr uint32_t RCC_CR_PLLRDY = 1UL << 25;
constexpr uint32_t RCC_CFGR_SW_HSI16 = 0x1U;  // all prescalers undivided
constexpr uint32_t RCC_CFGR_SW_PLL = 0x3U;    // all prescalers undivided
constexpr uint32_t RCC_CFGR_SWS = 0xCU;
constexpr uint32_t RCC_CFGR_SWS_HSI16 = 0x4U;
constexpr uint32_t RCC_CFGR_SWS_PLL = 0xCU;
// HSI16 / 4 x 85 / 2 = 170 MHz on R only: PLLSRC = 2, PLLM = 3, PLLN = 85, PLLREN.
constexpr uint32_t RCC_PLLCFGR_170MHZ_FROM_HSI16 = 0x01005532U;
constexpr uint32_t RCC_APB1ENR1_PWREN = 1UL << 28;
constexpr uint32_t PWR_CR1_VOS = 0x3UL << 9;
constexpr uint32_t PWR_CR1_VOS_RANGE1 = 0x1UL << 9;
constexpr uint32_t PWR_CR5_R1MODE = 1UL << 8;
constexpr uint32_t PWR_SR2_VOSF = 1UL << 10;
constexpr uint32_t FLASH_ACR_LATENCY = 0xFU;
constexpr uint32_t FLASH_ACR_PRFTEN_ICEN_DCEN = 0x700U;
constexpr uint32_t kFlashLatency170MHz = 4U;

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
    FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY) | latency;
    return wait_mask_value(&FLASH->ACR, FLASH_ACR_LATENCY, latency);
}

// Fallback and known starting point: HSI16, no wait states. Results are not
// tested; SystemCoreClock follows whatever clock SWS reports.
void Clock_UseHsi16()
{
    reg_set_bits(RCC->CR, RCC_CR_HSION);
    (void)wait_mask_set(&RCC->CR, RCC_CR_HSIRDY);
    (void)Flash_SetLatency(0U);  // lowered before the switch down
    RCC->CFGR = RCC_CFGR_SW_HSI16;
    (void)wait_mask_value(&RCC->CFGR, RCC_CFGR_SWS, RCC_CFGR_SWS_HSI16);
    SystemCoreClockUpdate();
}

void SystemClock_Config()
{
    Clock_UseHsi16();

    reg_set_bits(RCC->APB1ENR1, RCC_APB1ENR1_PWREN);
    reg_read_back(RCC->APB1ENR1);
    PWR->CR1 = (PWR->CR1 & ~PWR_CR1_VOS) | PWR_CR1_VOS_RANGE1;
    reg_clear_bits(PWR->CR5, PWR_CR5_R1MODE);  // Range 1 boost
    if (!wait_mask_clear(&PWR->SR2, PWR_SR2_VOSF)) {
        Clock_UseHsi16();
        return;
    }

    // Wait states up before the clock goes up.
    if (!Flash_SetLatency(kFlashLatency170MHz)) {
        Clock_UseHsi16();
        return;
    }

    reg_set_bits(RCC->CR, RCC_CR_HSION);
    if (!wait_mask_set(&RCC->CR, RCC_CR_HSIRDY)) {
        Clock_UseHsi16();
        return;
    }

    reg_clear_bits(RCC->CR, RCC_CR_PLLON);
    if (!wait_mask_clear(&RCC->CR, RCC_CR_PLLRDY)) {
        Clock_UseHsi16();
        return;
    }

    RCC->PLLCFGR = RCC_PLLCFGR_170MHZ_FROM_HSI16;

    reg_set_bits(RCC->CR, RCC_CR_PLLON);
    if (!wait_mask_set(&RCC->CR, RCC_CR_PLLRDY)) {
        Clock_UseHsi16();
        return;
    }

    RCC->CFGR = RCC_CFGR_SW_PLL;
    if (!wait_mask_value(&RCC->CFGR, RCC_CFGR_SWS, RCC_CFGR_SWS_PLL)) {
        Clock_UseHsi16();
        return;
    }

    reg_set_bits(FLASH->ACR, FLASH_ACR_PRFTEN_ICEN_DCEN);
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
