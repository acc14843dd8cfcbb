// Console on USART3 behind the C library's stdout: 8N1, no FIFO, polled,
// a carriage return before every line feed.
#include "retarget.h"

#include <stdio.h>

#include "gpio_setup.h"
#include "register_access.h"
#include "stm32g474xx.h"
#include "stm32g474xx_bits.h"
#include "system_stm32g4xx.h"

// False until Retarget_Init has enabled the USART. A disabled USART never
// raises TXE, so output is dropped instead of waiting for it for ever.
static bool s_console_enabled = false;

namespace {

namespace bits = stm32g4;

constexpr uint32_t kUsart3Pins = bits::gpio::pin_bit(10) | bits::gpio::pin_bit(11);  // PC10 TX, PC11 RX
constexpr uint32_t kUsart3Function = 7U;                                            // AF7

void gpio_pc10_pc11_to_usart3()
{
    reg_set_bits(RCC->AHB2ENR, bits::rcc::ahb2enr::GPIOCEN);
    reg_read_back(RCC->AHB2ENR);
    gpio_setup::to_alternate<kUsart3Pins, kUsart3Function>(GPIOC);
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
    reg_set_bits(RCC->APB1ENR1, bits::rcc::apb1enr1::USART3EN);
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
    USART3->CR1 = bits::usart::cr1::UE | bits::usart::cr1::RE | bits::usart::cr1::TE;
    s_console_enabled = true;
}

void Retarget_PutChar(char ch)
{
    if (!s_console_enabled) {
        return;
    }
    while ((USART3->ISR & bits::usart::isr::TXE) == 0U) {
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
