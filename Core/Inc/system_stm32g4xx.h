// Reset-time core set-up and the core-clock bookkeeping.
#ifndef SYSTEM_STM32G4XX_H
#define SYSTEM_STM32G4XX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Core (HCLK) frequency in Hz: 16000000 at reset, 170000000 after a full
// clock bring-up. Written only by SystemCoreClockUpdate.
extern uint32_t SystemCoreClock;

// Right shift applied by the AHB prescaler, indexed by RCC CFGR HPRE.
extern const uint8_t AHBPrescTable[16];

// Runs from Reset_Handler before .data/.bss exist: FPU access, vector base.
void SystemInit(void);

// Recomputes SystemCoreClock from the RCC registers.
void SystemCoreClockUpdate(void);

#ifdef __cplusplus
}
#endif

#endif  // SYSTEM_STM32G4XX_H
