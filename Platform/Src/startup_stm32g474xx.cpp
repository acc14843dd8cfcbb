// Device start-up: vector table, reset entry, default exception handlers and
// the stack and heap reservations handed to the C library.
#include <stdint.h>

#include "system_stm32g4xx.h"

namespace {
constexpr uint32_t kStackBytes = 1024U;
constexpr uint32_t kHeapBytes = 512U;
constexpr uint32_t kSystemVectors = 16U;
constexpr uint32_t kDeviceVectors = 102U;
}  // namespace

using VectorEntry = void (*)(void);

extern "C" {

// Placed by the linker script: the stack at the top of the used RAM, the
// heap below it; __initial_sp is the end of Stack_Mem, __heap_start and
// __heap_end bound Heap_Mem (the C library's sbrk works between them).
__attribute__((section(".stack"), used, aligned(8))) uint8_t Stack_Mem[kStackBytes];
__attribute__((section(".heap"), used, aligned(8))) uint8_t Heap_Mem[kHeapBytes];
extern uint8_t __initial_sp[];

// C library start-up (crt0): copies .data, zeroes .bss, runs constructors,
// calls main.
[[noreturn]] void _start(void);

[[noreturn]] void Reset_Handler(void);
void Default_Handler(void);
void NMI_Handler(void) __attribute__((weak));
void HardFault_Handler(void) __attribute__((weak));
void MemManage_Handler(void) __attribute__((weak));
void BusFault_Handler(void) __attribute__((weak));
void UsageFault_Handler(void) __attribute__((weak));
void SVC_Handler(void) __attribute__((weak));
void DebugMon_Handler(void) __attribute__((weak));
void PendSV_Handler(void) __attribute__((weak));
void SysTick_Handler(void) __attribute__((weak));

// The loops keep an empty asm so the compiler cannot treat them as finite.
#define ENDLESS_LOOP() for (;;) { __asm volatile(""); }

void Reset_Handler(void)
{
    SystemInit();
    _start();
}

void Default_Handler(void) { ENDLESS_LOOP(); }
void NMI_Handler(void) { ENDLESS_LOOP(); }
void HardFault_Handler(void) { ENDLESS_LOOP(); }
void MemManage_Handler(void) { ENDLESS_LOOP(); }
void BusFault_Handler(void) { ENDLESS_LOOP(); }
void UsageFault_Handler(void) { ENDLESS_LOOP(); }
void SVC_Handler(void) { ENDLESS_LOOP(); }
void DebugMon_Handler(void) { ENDLESS_LOOP(); }
void PendSV_Handler(void) { ENDLESS_LOOP(); }
void SysTick_Handler(void) { ENDLESS_LOOP(); }

#define DEVICE_VECTOR_8                                                                  \
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler, \
        Default_Handler, Default_Handler, Default_Handler

extern const VectorEntry __Vectors[];
__attribute__((section(".isr_vector"), used)) const VectorEntry __Vectors[] = {
    reinterpret_cast<VectorEntry>(__initial_sp),
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SVC_Handler,
    DebugMon_Handler,
    nullptr,
    PendSV_Handler,
    SysTick_Handler,
    // 102 device interrupts (0..101): none is enabled.
    DEVICE_VECTOR_8, DEVICE_VECTOR_8, DEVICE_VECTOR_8, DEVICE_VECTOR_8,  //  0..31
    DEVICE_VECTOR_8, DEVICE_VECTOR_8, DEVICE_VECTOR_8, DEVICE_VECTOR_8,  // 32..63
    DEVICE_VECTOR_8, DEVICE_VECTOR_8, DEVICE_VECTOR_8, DEVICE_VECTOR_8,  // 64..95
    Default_Handler, Default_Handler, Default_Handler,                   // 96..101
    Default_Handler, Default_Handler, Default_Handler,
};
static_assert(sizeof(__Vectors) / sizeof(__Vectors[0]) == kSystemVectors + kDeviceVectors,
              "vector table: 16 system entries and 102 device interrupts");

// The C library's crt0 asks for its own vector table by this name; pointing
// it at ours keeps the library's table (and its handlers) out of the image.
extern const VectorEntry __interrupt_vector[kSystemVectors + kDeviceVectors] __attribute__((alias("__Vectors")));

}  // extern "C"
