// Board support: clock tree, millisecond time base, fatal stop.
#ifndef BOARD_H
#define BOARD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Clock tree to 170 MHz (or the 16 MHz fallback), then the 1 kHz tick.
void Board_Init(void);

// Milliseconds since the tick started; wraps after 2^32 ms.
uint32_t Board_Millis(void);

// Busy-waits until delay_ms ticks have passed. Needs the tick running.
void Board_DelayMs(uint32_t delay_ms);

// Masks interrupts and stops for good.
[[noreturn]] void Board_FatalError(void);

// SysTick exception: advances the millisecond counter.
void SysTick_Handler(void);

#ifdef __cplusplus
}
#endif

#endif  // BOARD_H
