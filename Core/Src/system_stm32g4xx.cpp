// Reset-time core set-up and the core-clock bookkeeping.
#include "system_stm32g4xx.h"

#include "core_cm4.h"
#include "register_access.h"
#include "stm32g474xx.h"

using VectorEntry = void (*)(void);
extern "C" const VectorEntry __Vectors[];

namespace {
constexpr uint32_t kHsi16Hz = 16000000U;
constexpr uint32_t kHseHz = 8000000U;  // assumed crystal; nothing starts one
constexpr uint32_t SCB_CPACR_CP10_CP11_FULL = 0x00F00000U;
constexpr uint32_t RCC_CFGR_SWS = 0xCU;
constexpr uint32_t RCC_CFGR_SWS_HSE = 0x8U;
constexpr uint32_t RCC_CFGR_SWS_PLL = 0xCU;
constexpr uint32_t RCC_PLLCFGR_PLLSRC_HSE = 0x3U;
}  // namespace

uint32_t SystemCoreClock = kHsi16Hz;

const uint8_t AHBPrescTable[16] = {0U, 0U, 0U, 0U, 0U, 0U, 0U, 0U, 1U, 2U, 3U, 4U, 6U, 7U, 8U, 9U};

// Runs before the data are initialised: touches registers only.
void SystemInit(void)
{
    reg_set_bits(SCB->CPACR, SCB_CPACR_CP10_CP11_FULL);
    SCB->VTOR = reinterpret_cast<uint32_t>(&__Vectors[0]);
}

void SystemCoreClockUpdate(void)
{
    uint32_t sysclk = kHsi16Hz;
    uint32_t const sws = RCC->CFGR & RCC_CFGR_SWS;

    if (sws == RCC_CFGR_SWS_PLL) {
        uint32_t pllsrc_hz = kHsi16Hz;
        uint32_t const pllcfgr = RCC->PLLCFGR;
        uint32_t const pllm = ((pllcfgr & 0xFFU) >> 4) + 1U;
        uint32_t const plln = (pllcfgr >> 8) & 0x7FU;
        uint32_t const pllr_bits = (pllcfgr >> 25) & 0x3U;
        uint32_t const pllr = 2U + 2U * pllr_bits;
        if ((pllcfgr & 0x3U) == RCC_PLLCFGR_PLLSRC_HSE) {
            pllsrc_hz = kHseHz;
        }
        sysclk = ((pllsrc_hz / pllm) * plln) / pllr;
    } else if (sws == RCC_CFGR_SWS_HSE) {
        sysclk = kHseHz;
    }

    SystemCoreClock = sysclk >> AHBPrescTable[(RCC->CFGR >> 4) & 0xFU];
}
