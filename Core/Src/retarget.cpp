// Console on USART3 behind the C library's stdout: 8N1, no FIFO, polled,
// a carriage return before every line feed.
#include "retarget.h"

#include <stdio.h>

#include "register_access.h"
#include "stm32g474xx.h"
#include "system_stm32g4xx.h"

// False until Retarget_Init has enabled the USART. A disabled USART never
// raises TXE, so output is dropped instead of waiting for it for ever.
static bool s_console_enabled = false;

namespace {

constexpr uint32_t RCC_AHB2_GPIOC = 1UL << 2;
constexpr uint32_t RCC_APB1ENR1_USART3 = 1UL << 18;
constexpr uint32_t USART_CR1_UE_RE_TE = 0xDU;
constexpr uint32_t USART_ISR_TXE = 1UL << 7;

void gpio_pc10_pc11_to_usart3()
{
    reg_set_bits(RCC->AHB2ENR, RCC_AHB2_GPIOC);
    reg_read_back(RCC->AHB2ENR);
    reg_clear_bits(GPIOC->MODER, 0xF00000U);
    reg_set_bits(GPIOC->MODER, 0xA00000U);
    reg_clear_bits(GPIOC->OTYPER, 0xC00U);
    reg_set_bits(GPIOC->OSPEEDR, 0xF00000U);
    reg_clear_bits(GPIOC->PUPDR, 0xF00000U);
    reg_clear_bits(GPIOC->AFR[1], 0xFF00U);
    reg_set_bits(GPIOC->AFR[1], 0x7700U);  // AF7 on PC10, PC11
}

// The library's character output for every stream it writes.
int console_put(char ch, FILE *stream)
{
    (void)stream;
    if (ch == '\n') {
        Retarget_PutChar('\r');
    }
    Retarget_PutChar(ch);
    return static_cast<unsigned char>(ch);
}

}  // namespace

// Unbuffered stream: each character reaches TDR before printf returns.
FILE __stdout = FDEV_SETUP_STREAM(console_put, nullptr, nullptr, _FDEV_SETUP_WRITE);
FILE *const stdout = &__stdout;
FILE *const stderr = &__stdout;

void Retarget_Init(uint32_t baudrate)
{
    gpio_pc10_pc11_to_usart3();
    reg_set_bits(RCC->APB1ENR1, RCC_APB1ENR1_USART3);
    reg_read_back(RCC->APB1ENR1);
    USART3->CR1 = 0U;
    USART3->CR2 = 0U;
    USART3->CR3 = 0U;
    if (baudrate == 0U) {
        // No divisor exists for 0 baud: the console stays off and silent.
        s_console_enabled = false;
        return;
    }
    // Kernel clock = APB1 = core clock; nearest divisor, a half going up.
    USART3->BRR = (SystemCoreClock + baudrate / 2U) / baudrate;
    USART3->CR1 = USART_CR1_UE_RE_TE;
    s_console_enabled = true;
}

void Retarget_PutChar(char ch)
{
    if (!s_console_enabled) {
        return;
    }
    while ((USART3->ISR & USART_ISR_TXE) == 0U) {
    }
    USART3->TDR = static_cast<unsigned char>(ch);
}

// The library's exit path ends here (the application never leaves main).
extern "C" __attribute__((used)) void _sys_exit(int return_code)
{
    (void)return_code;
    for (;;) {
        __asm volatile("");
    }
}

extern "C" __attribute__((used, noreturn)) void _exit(int status)
{
    _sys_exit(status);
}
