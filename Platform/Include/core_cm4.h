/*
 * Cortex-M4 core access: SysTick, SCB, NVIC priority bytes, PRIMASK and
 * the SysTick start-up helper. Addresses and layouts are the architecture's
 * (ARMv7-M system control space).
 */
#ifndef CORE_CM4_H
#define CORE_CM4_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define CM4_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define CM4_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define CM4_CHECK_OFFSET(type, member, offset) \
    CM4_STATIC_ASSERT(offsetof(type, member) == (offset), #type "." #member " offset")

/* Four priority bits are implemented (upper nibble of each priority byte). */
#define __NVIC_PRIO_BITS 4U

/* System exceptions as negative numbers; device interrupts count from 0. */
typedef enum {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
} IRQn_Type;

typedef struct {
    volatile uint32_t CTRL;  /* 0x00 */
    volatile uint32_t LOAD;  /* 0x04 */
    volatile uint32_t VAL;   /* 0x08 */
    volatile uint32_t CALIB; /* 0x0C */
} SysTick_Type;

CM4_CHECK_OFFSET(SysTick_Type, CTRL, 0x00);
CM4_CHECK_OFFSET(SysTick_Type, LOAD, 0x04);
CM4_CHECK_OFFSET(SysTick_Type, VAL, 0x08);
CM4_CHECK_OFFSET(SysTick_Type, CALIB, 0x0C);

typedef struct {
    volatile uint32_t CPUID;   /* 0x00 */
    volatile uint32_t ICSR;    /* 0x04 */
    volatile uint32_t VTOR;    /* 0x08 */
    volatile uint32_t AIRCR;   /* 0x0C */
    volatile uint32_t SCR;     /* 0x10 */
    volatile uint32_t CCR;     /* 0x14 */
    volatile uint8_t SHP[12];  /* 0x18: priorities of exceptions 4..15 */
    volatile uint32_t SHCSR;   /* 0x24 */
    volatile uint32_t CFSR;    /* 0x28 */
    volatile uint32_t HFSR;    /* 0x2C */
    volatile uint32_t DFSR;    /* 0x30 */
    volatile uint32_t MMFAR;   /* 0x34 */
    volatile uint32_t BFAR;    /* 0x38 */
    volatile uint32_t AFSR;    /* 0x3C */
    volatile uint32_t PFR[2];  /* 0x40 */
    volatile uint32_t DFR;     /* 0x48 */
    volatile uint32_t ADR;     /* 0x4C */
    volatile uint32_t MMFR[4]; /* 0x50 */
    volatile uint32_t ISAR[5]; /* 0x60 */
    uint32_t RESERVED0[5];     /* 0x74 */
    volatile uint32_t CPACR;   /* 0x88 */
} SCB_Type;

CM4_CHECK_OFFSET(SCB_Type, CPUID, 0x00);
CM4_CHECK_OFFSET(SCB_Type, ICSR, 0x04);
CM4_CHECK_OFFSET(SCB_Type, VTOR, 0x08);
CM4_CHECK_OFFSET(SCB_Type, AIRCR, 0x0C);
CM4_CHECK_OFFSET(SCB_Type, SCR, 0x10);
CM4_CHECK_OFFSET(SCB_Type, CCR, 0x14);
CM4_CHECK_OFFSET(SCB_Type, SHP, 0x18);
CM4_CHECK_OFFSET(SCB_Type, SHP[11], 0x23);
CM4_CHECK_OFFSET(SCB_Type, SHCSR, 0x24);
CM4_CHECK_OFFSET(SCB_Type, CFSR, 0x28);
CM4_CHECK_OFFSET(SCB_Type, HFSR, 0x2C);
CM4_CHECK_OFFSET(SCB_Type, DFSR, 0x30);
CM4_CHECK_OFFSET(SCB_Type, MMFAR, 0x34);
CM4_CHECK_OFFSET(SCB_Type, BFAR, 0x38);
CM4_CHECK_OFFSET(SCB_Type, AFSR, 0x3C);
CM4_CHECK_OFFSET(SCB_Type, PFR, 0x40);
CM4_CHECK_OFFSET(SCB_Type, DFR, 0x48);
CM4_CHECK_OFFSET(SCB_Type, ADR, 0x4C);
CM4_CHECK_OFFSET(SCB_Type, MMFR, 0x50);
CM4_CHECK_OFFSET(SCB_Type, ISAR, 0x60);
CM4_CHECK_OFFSET(SCB_Type, CPACR, 0x88);

typedef struct {
    volatile uint32_t ISER[8]; /* 0x000 */
    uint32_t RESERVED0[24];
    volatile uint32_t ICER[8]; /* 0x080 */
    uint32_t RESERVED1[24];
    volatile uint32_t ISPR[8]; /* 0x100 */
    uint32_t RESERVED2[24];
    volatile uint32_t ICPR[8]; /* 0x180 */
    uint32_t RESERVED3[24];
    volatile uint32_t IABR[8]; /* 0x200 */
    uint32_t RESERVED4[56];
    volatile uint8_t IP[240];  /* 0x300 */
    uint32_t RESERVED5[644];
    volatile uint32_t STIR;    /* 0xE00 */
} NVIC_Type;

CM4_CHECK_OFFSET(NVIC_Type, ICER, 0x080);
CM4_CHECK_OFFSET(NVIC_Type, ISPR, 0x100);
CM4_CHECK_OFFSET(NVIC_Type, ICPR, 0x180);
CM4_CHECK_OFFSET(NVIC_Type, IABR, 0x200);
CM4_CHECK_OFFSET(NVIC_Type, IP, 0x300);
CM4_CHECK_OFFSET(NVIC_Type, STIR, 0xE00);

#define SCS_BASE     0xE000E000UL
#define SysTick_BASE (SCS_BASE + 0x0010UL)
#define NVIC_BASE    (SCS_BASE + 0x0100UL)
#define SCB_BASE     (SCS_BASE + 0x0D00UL)

#define SysTick ((SysTick_Type *)SysTick_BASE)
#define NVIC    ((NVIC_Type *)NVIC_BASE)
#define SCB     ((SCB_Type *)SCB_BASE)

/* CPACR: access to coprocessors 10 and 11 (the FPU), two bits each. */
#define SCB_CPACR_CP10_Pos 20U
#define SCB_CPACR_CP11_Pos 22U
#define SCB_CPACR_CP_FULL  3UL /* privileged and user access */

#define SysTick_LOAD_RELOAD_Msk 0x00FFFFFFUL
#define SysTick_CTRL_CLKSOURCE_Msk (1UL << 2)
#define SysTick_CTRL_TICKINT_Msk   (1UL << 1)
#define SysTick_CTRL_ENABLE_Msk    (1UL << 0)

/* Priority bytes hold the level in their implemented upper bits. */
static inline void __NVIC_SetPriority(IRQn_Type irqn, uint32_t priority)
{
    uint8_t const encoded = (uint8_t)((priority << (8U - __NVIC_PRIO_BITS)) & 0xFFUL);
    if ((int32_t)irqn < 0) {
        /* Exceptions 4..15 sit in SHP[0..11]; exception number = irqn + 16. */
        SCB->SHP[(((uint32_t)(int32_t)irqn) & 0xFUL) - 4UL] = encoded;
    } else {
        NVIC->IP[(uint32_t)(int32_t)irqn] = encoded;
    }
}

static inline void __disable_irq(void)
{
    __asm volatile("cpsid i" : : : "memory");
}

static inline void __enable_irq(void)
{
    __asm volatile("cpsie i" : : : "memory");
}

/*
 * Starts SysTick with a period of `ticks` processor clocks, interrupt on,
 * lowest priority. Returns 1 without touching SysTick when ticks - 1 does not
 * fit the 24-bit reload field (ticks 0 included), else 0.
 */
uint32_t SysTick_Config(uint32_t ticks);

#ifdef __cplusplus
}
#endif

#endif /* CORE_CM4_H */
