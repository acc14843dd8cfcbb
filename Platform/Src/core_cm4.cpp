// Out-of-line core helpers, kept as real symbols so a test harness can call
// them by name.
#include "core_cm4.h"

extern "C" __attribute__((used, noinline)) uint32_t SysTick_Config(uint32_t ticks)
{
    // ticks == 0 wraps to 0xFFFFFFFF here and is refused with the rest.
    if ((ticks - 1UL) > SysTick_LOAD_RELOAD_Msk) {
        return 1UL;
    }
    SysTick->LOAD = ticks - 1UL;
    __NVIC_SetPriority(SysTick_IRQn, (1UL << __NVIC_PRIO_BITS) - 1UL);
    SysTick->VAL = 0UL;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    return 0UL;
}
