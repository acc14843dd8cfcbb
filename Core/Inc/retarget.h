// Console output on USART3 (PC10 TX, PC11 RX), behind the C library's stdout.
#ifndef RETARGET_H
#define RETARGET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Pins and USART3 for 8N1 at `baudrate`. A baud rate of 0 leaves the USART
// disabled and the console silent.
void Retarget_Init(uint32_t baudrate);

// Waits for an empty transmit register, then sends `ch`. Dropped while the
// console is not enabled.
void Retarget_PutChar(char ch);

// Exit hook: never returns.
[[noreturn]] void _sys_exit(int return_code);

#ifdef __cplusplus
}
#endif

#endif  // RETARGET_H
