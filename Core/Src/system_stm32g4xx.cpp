// Reset-time core set-up and the core-clock bookkeeping.
#include "system_stm32g4xx.h"

#include "core_cm4.h"
#include "register_access.h"
#include "stm32g474xx.h"
#include "stm32g474xx_bits.h"

using VectorEntry = void (*)(void);
extern "C" const VectorEntry __Vectors[];

namespace {
constexpr uint32_t kHsi16Hz = 16000000U;
constexpr uint32_t kHseHz = 8000000U;  // assumed crystal; nothing starts one
// The FPU (coprocessors 10 and 11) open to privileged and user code.
constexpr uint32_t kCpacrFpuFull =
    (SCB_CPACR_CP_FULL << SCB_CPACR_CP10_Pos) | (SCB_CPACR_CP_FULL << SCB_CPACR_CP11_Pos);
using namespace stm32g4::rcc;
}  // namespace

uint32_t SystemCoreClock = kHsi16Hz;

const uint8_t AHBPrescTable[16] = {0U, 0U, 0U, 0U, 0U, 0U, 0U, 0U, 1U, 2U, 3U, 4U, 6U, 7U, 8U, 9U};

// Runs before the data are initialised: touches registers only.
void SystemInit(void)
{
    reg_set_bits(SCB->CPACR, kCpacrFpuFull);
    SCB->VTOR = reinterpret_cast<uint32_t>(&__Vectors[0]);
}

void SystemCoreClockUpdate(void)
{
    uint32_t sysclk = kHsi16Hz;
    uint32_t const sws = RCC->CFGR & cfgr::SWS.mask();

    if (sws == cfgr::SWS(cfgr::kClockPll)) {
        uint32_t pllsrc_hz = kHsi16Hz;
        uint32_t const reg = RCC->PLLCFGR;
        uint32_t const pllm = pllcfgr::pllm_divider_of(reg);
        uint32_t const plln = pllcfgr::PLLN.of(reg);
        uint32_t const pllr = pllcfgr::pllr_divider_of(reg);
        if (pllcfgr::PLLSRC.of(reg) == pllcfgr::kSourceHse) {
            pllsrc_hz = kHseHz;
        }
        sysclk = ((pllsrc_hz / pllm) * plln) / pllr;
    } else if (sws == cfgr::SWS(cfgr::kClockHse)) {
        sysclk = kHseHz;
    }

    SystemCoreClock = sysclk >> AHBPrescTable[cfgr::HPRE.of(RCC->CFGR)];
}
