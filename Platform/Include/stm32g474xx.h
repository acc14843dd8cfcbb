/*
 * STM32G474 device header: register blocks used by Brenlow.
 *
 * Layouts and base addresses follow the device's register map; every member
 * offset is checked at compile time. The header is plain C/C++ with only
 * <stdint.h> and <stddef.h>, so the host build can include it too; core
 * (Cortex-M4) registers and intrinsics live in core_cm4.h.
 */
#ifndef STM32G474XX_H
#define STM32G474XX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/* C++ has static_assert as a keyword and C11 spells it _Static_assert, so one macro lets the same
   checks build in both languages. The expansion has no semicolon, so the caller writes it. A
   failed check stops the build and emits no code either way. */
#define STM32G4_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define STM32G4_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Turns a member's position into a build error when it is not at the stated byte offset. The #
   operator spells the arguments into the message and adjacent literals join, so a failure on
   AFR[1] reads "GPIO_TypeDef.AFR[1] offset". The member argument may be an element such as AFR[1],
   because it is passed straight to offsetof. */
#define STM32G4_CHECK_OFFSET(type, member, offset) \
    STM32G4_STATIC_ASSERT(offsetof(type, member) == (offset), #type "." #member " offset")

/* ------------------------------------------------------------------------ */
/* Base addresses                                                           */
/* ------------------------------------------------------------------------ */
#define PWR_BASE          0x40007000UL
/* The base values are plain unsigned long integers, not pointers. They can therefore be added to
   below, and they are cast to a block type only by the pointer macros at the end of the header. */
#define USART3_BASE       0x40004800UL
#define HRTIM1_BASE       0x40016800UL
/* The HRTIM blocks sit 0x80 bytes apart: the master block first, then timers A to F, then the
   common block. Timer C is 0x40016800 + 0x180 = 0x40016980. These literal offsets and the
   HRTIM_TypeDef layout describe the same addresses but are written separately, so change them
   together. */
#define HRTIM1_TIMA_BASE  (HRTIM1_BASE + 0x080UL)
#define HRTIM1_TIMB_BASE  (HRTIM1_BASE + 0x100UL)
#define HRTIM1_TIMC_BASE  (HRTIM1_BASE + 0x180UL)
#define HRTIM1_TIMD_BASE  (HRTIM1_BASE + 0x200UL)
#define HRTIM1_TIME_BASE  (HRTIM1_BASE + 0x280UL)
#define HRTIM1_TIMF_BASE  (HRTIM1_BASE + 0x300UL)
#define HRTIM1_COMMON_BASE (HRTIM1_BASE + 0x380UL)
#define RCC_BASE          0x40021000UL
/* Start of the flash controller's registers, not of the flash memory that holds the program. */
#define FLASH_R_BASE      0x40022000UL
/* GPIO ports are 0x400 bytes apart: A at 0x48000000, B at 0x48000400, C at 0x48000800. */
#define GPIOA_BASE        0x48000000UL
#define GPIOB_BASE        0x48000400UL
#define GPIOC_BASE        0x48000800UL
#define ADC1_BASE         0x50000000UL
/* The common block lies 0x300 above ADC1 and is separate from the ADC_TypeDef layout, which is why
   it has its own type and pointer. */
#define ADC12_COMMON_BASE 0x50000300UL

/* ------------------------------------------------------------------------ */
/* RCC                                                                      */
/* ------------------------------------------------------------------------ */
typedef struct {
    /* volatile makes the compiler perform each read and write as written, so a loop polling HSIRDY
       or PLLRDY really rereads the register after HSION or PLLON is set. It does not make a |=
       atomic: that is still a load followed by a store, and an interrupt changing the same
       register in between loses its change. */
    volatile uint32_t CR;         /* 0x00 */
    volatile uint32_t ICSCR;      /* 0x04 */
    /* SW requests a system clock and SWS reports the one in use; the switch takes time, so code
       should wait for SWS before relying on it. For the PLL, SW is written as 3 in bits 0 and 1,
       and the finished switch shows as 0xC, since 3 << 2 = 0xC and SWS.of(0xC) gives 3. */
    volatile uint32_t CFGR;       /* 0x08 */
    /* Change the dividers only while the PLL is off. The field coding is not the divider itself:
       pllm_divider(4) stores 3, giving 0x30, and pllr_divider(2) stores 0. pllr_divider uses
       integer division, so an odd divider is rounded down: 5 gives 5 / 2 - 1 = 1, the same code as
       4. */
    volatile uint32_t PLLCFGR;    /* 0x0C */
    /* Reserved words are placeholders that keep the following registers at their hardware offsets.
       Two words cover 0x10 to 0x17, so CIER lands at 0x18. They are not volatile because they are
       not meant to be accessed. */
    uint32_t RESERVED0[2];        /* 0x10 */
    volatile uint32_t CIER;       /* 0x18 */
    volatile uint32_t CIFR;       /* 0x1C */
    volatile uint32_t CICR;       /* 0x20 */
    uint32_t RESERVED1;           /* 0x24 */
    /* A peripheral stays in reset for as long as its bit in a reset register is set, so a reset is
       a pair of writes: set the bit, then clear it. HRTIM1RST in APB2RSTR and HRTIM1EN in APB2ENR
       are both bit 26, so the constants have equal values but belong to different registers. */
    volatile uint32_t AHB1RSTR;   /* 0x28 */
    volatile uint32_t AHB2RSTR;   /* 0x2C */
    volatile uint32_t AHB3RSTR;   /* 0x30 */
    uint32_t RESERVED2;           /* 0x34 */
    volatile uint32_t APB1RSTR1;  /* 0x38 */
    volatile uint32_t APB1RSTR2;  /* 0x3C */
    volatile uint32_t APB2RSTR;   /* 0x40 */
    uint32_t RESERVED3;           /* 0x44 */
    /* A peripheral's clock must be on before its registers are used; accesses made earlier do not
       take effect. The clock needs a few cycles to start after the bit is set, and reading the
       enable register back is the usual way to wait. Of the blocks here, GPIOA to GPIOC and ADC12
       are enabled in AHB2ENR, USART3 and PWR in APB1ENR1, and HRTIM1 in APB2ENR. */
    volatile uint32_t AHB1ENR;    /* 0x48 */
    volatile uint32_t AHB2ENR;    /* 0x4C */
    volatile uint32_t AHB3ENR;    /* 0x50 */
    uint32_t RESERVED4;           /* 0x54 */
    volatile uint32_t APB1ENR1;   /* 0x58 */
    volatile uint32_t APB1ENR2;   /* 0x5C */
    volatile uint32_t APB2ENR;    /* 0x60 */
    uint32_t RESERVED5;           /* 0x64 */
    volatile uint32_t AHB1SMENR;  /* 0x68 */
    volatile uint32_t AHB2SMENR;  /* 0x6C */
    volatile uint32_t AHB3SMENR;  /* 0x70 */
    uint32_t RESERVED6;           /* 0x74 */
    volatile uint32_t APB1SMENR1; /* 0x78 */
    volatile uint32_t APB1SMENR2; /* 0x7C */
    volatile uint32_t APB2SMENR;  /* 0x80 */
    uint32_t RESERVED7;           /* 0x84 */
    volatile uint32_t CCIPR;      /* 0x88 */
    uint32_t RESERVED8;           /* 0x8C */
    volatile uint32_t BDCR;       /* 0x90 */
    volatile uint32_t CSR;        /* 0x94 */
    volatile uint32_t CRRCR;      /* 0x98 */
    volatile uint32_t CCIPR2;     /* 0x9C */
} RCC_TypeDef;

/* The gaps have no check of their own, but a wrong gap shows up at the next register: with
   RESERVED0 one word long, CIER would fall at 0x14 and its check against 0x18 would fail. When
   adding a register, shrink the gap by the same number of words and add a check for it. */
STM32G4_CHECK_OFFSET(RCC_TypeDef, CR, 0x00);
STM32G4_CHECK_OFFSET(RCC_TypeDef, ICSCR, 0x04);
STM32G4_CHECK_OFFSET(RCC_TypeDef, CFGR, 0x08);
STM32G4_CHECK_OFFSET(RCC_TypeDef, PLLCFGR, 0x0C);
STM32G4_CHECK_OFFSET(RCC_TypeDef, CIER, 0x18);
STM32G4_CHECK_OFFSET(RCC_TypeDef, CIFR, 0x1C);
STM32G4_CHECK_OFFSET(RCC_TypeDef, CICR, 0x20);
STM32G4_CHECK_OFFSET(RCC_TypeDef, AHB1RSTR, 0x28);
STM32G4_CHECK_OFFSET(RCC_TypeDef, AHB2RSTR, 0x2C);
STM32G4_CHECK_OFFSET(RCC_TypeDef, AHB3RSTR, 0x30);
STM32G4_CHECK_OFFSET(RCC_TypeDef, APB1RSTR1, 0x38);
STM32G4_CHECK_OFFSET(RCC_TypeDef, APB1RSTR2, 0x3C);
STM32G4_CHECK_OFFSET(RCC_TypeDef, APB2RSTR, 0x40);
STM32G4_CHECK_OFFSET(RCC_TypeDef, AHB1ENR, 0x48);
STM32G4_CHECK_OFFSET(RCC_TypeDef, AHB2ENR, 0x4C);
STM32G4_CHECK_OFFSET(RCC_TypeDef, AHB3ENR, 0x50);
STM32G4_CHECK_OFFSET(RCC_TypeDef, APB1ENR1, 0x58);
STM32G4_CHECK_OFFSET(RCC_TypeDef, APB1ENR2, 0x5C);
STM32G4_CHECK_OFFSET(RCC_TypeDef, APB2ENR, 0x60);
STM32G4_CHECK_OFFSET(RCC_TypeDef, AHB1SMENR, 0x68);
STM32G4_CHECK_OFFSET(RCC_TypeDef, AHB2SMENR, 0x6C);
STM32G4_CHECK_OFFSET(RCC_TypeDef, AHB3SMENR, 0x70);
STM32G4_CHECK_OFFSET(RCC_TypeDef, APB1SMENR1, 0x78);
STM32G4_CHECK_OFFSET(RCC_TypeDef, APB1SMENR2, 0x7C);
STM32G4_CHECK_OFFSET(RCC_TypeDef, APB2SMENR, 0x80);
STM32G4_CHECK_OFFSET(RCC_TypeDef, CCIPR, 0x88);
STM32G4_CHECK_OFFSET(RCC_TypeDef, BDCR, 0x90);
STM32G4_CHECK_OFFSET(RCC_TypeDef, CSR, 0x94);
STM32G4_CHECK_OFFSET(RCC_TypeDef, CRRCR, 0x98);
STM32G4_CHECK_OFFSET(RCC_TypeDef, CCIPR2, 0x9C);

/* ------------------------------------------------------------------------ */
/* PWR                                                                      */
/* ------------------------------------------------------------------------ */
typedef struct {
    /* VOS selects the voltage range in bits 9 and 10; VOS(kRange1) is 1 << 9 = 0x200. VOS is a
       two-bit field, so clear its mask 0x600 before ORing in a new value, or bits of the old one
       remain. */
    volatile uint32_t CR1;   /* 0x00 */
    volatile uint32_t CR2;   /* 0x04 */
    volatile uint32_t CR3;   /* 0x08 */
    volatile uint32_t CR4;   /* 0x0C */
    volatile uint32_t SR1;   /* 0x10 */
    /* VOSF is set while the regulator output is still moving to the selected range. Wait for it to
       clear before raising the clock to a speed that needs the new voltage. */
    volatile uint32_t SR2;   /* 0x14 */
    volatile uint32_t SCR;   /* 0x18 */
    uint32_t RESERVED0;      /* 0x1C */
    volatile uint32_t PUCRA; /* 0x20 */
    volatile uint32_t PDCRA; /* 0x24 */
    volatile uint32_t PUCRB; /* 0x28 */
    volatile uint32_t PDCRB; /* 0x2C */
    volatile uint32_t PUCRC; /* 0x30 */
    volatile uint32_t PDCRC; /* 0x34 */
    volatile uint32_t PUCRD; /* 0x38 */
    volatile uint32_t PDCRD; /* 0x3C */
    volatile uint32_t PUCRE; /* 0x40 */
    volatile uint32_t PDCRE; /* 0x44 */
    volatile uint32_t PUCRF; /* 0x48 */
    volatile uint32_t PDCRF; /* 0x4C */
    volatile uint32_t PUCRG; /* 0x50 */
    volatile uint32_t PDCRG; /* 0x54 */
    /* Ten words are 0x28 bytes, which carries the layout from 0x58 to CR5 at 0x80. */
    uint32_t RESERVED1[10];  /* 0x58 */
    /* R1MODE has inverted sense: clearing bit 8 turns range 1 boost mode on, and setting it
       selects the normal mode. Boost is what the highest system clock speeds require, so it must
       be in place before the switch to them. */
    volatile uint32_t CR5;   /* 0x80 */
} PWR_TypeDef;

STM32G4_CHECK_OFFSET(PWR_TypeDef, CR1, 0x00);
STM32G4_CHECK_OFFSET(PWR_TypeDef, CR2, 0x04);
STM32G4_CHECK_OFFSET(PWR_TypeDef, CR3, 0x08);
STM32G4_CHECK_OFFSET(PWR_TypeDef, CR4, 0x0C);
STM32G4_CHECK_OFFSET(PWR_TypeDef, SR1, 0x10);
STM32G4_CHECK_OFFSET(PWR_TypeDef, SR2, 0x14);
STM32G4_CHECK_OFFSET(PWR_TypeDef, SCR, 0x18);
STM32G4_CHECK_OFFSET(PWR_TypeDef, PUCRA, 0x20);
STM32G4_CHECK_OFFSET(PWR_TypeDef, PDCRA, 0x24);
STM32G4_CHECK_OFFSET(PWR_TypeDef, PUCRB, 0x28);
STM32G4_CHECK_OFFSET(PWR_TypeDef, PDCRB, 0x2C);
STM32G4_CHECK_OFFSET(PWR_TypeDef, PUCRC, 0x30);
STM32G4_CHECK_OFFSET(PWR_TypeDef, PDCRC, 0x34);
STM32G4_CHECK_OFFSET(PWR_TypeDef, PUCRD, 0x38);
STM32G4_CHECK_OFFSET(PWR_TypeDef, PDCRD, 0x3C);
STM32G4_CHECK_OFFSET(PWR_TypeDef, PUCRE, 0x40);
STM32G4_CHECK_OFFSET(PWR_TypeDef, PDCRE, 0x44);
STM32G4_CHECK_OFFSET(PWR_TypeDef, PUCRF, 0x48);
STM32G4_CHECK_OFFSET(PWR_TypeDef, PDCRF, 0x4C);
STM32G4_CHECK_OFFSET(PWR_TypeDef, PUCRG, 0x50);
STM32G4_CHECK_OFFSET(PWR_TypeDef, PDCRG, 0x54);
STM32G4_CHECK_OFFSET(PWR_TypeDef, CR5, 0x80);

/* ------------------------------------------------------------------------ */
/* FLASH interface                                                          */
/* ------------------------------------------------------------------------ */
typedef struct {
    /* LATENCY must suit the core clock at every moment: raise the wait states before speeding the
       clock up, and lower them only after slowing it down. In the wrong order the core can fetch
       instructions faster than the flash delivers them. Reading the register back confirms that
       the new value has been taken. */
    volatile uint32_t ACR;      /* 0x00 */
    volatile uint32_t PDKEYR;   /* 0x04 */
    volatile uint32_t KEYR;     /* 0x08 */
    volatile uint32_t OPTKEYR;  /* 0x0C */
    volatile uint32_t SR;       /* 0x10 */
    volatile uint32_t CR;       /* 0x14 */
    volatile uint32_t ECCR;     /* 0x18 */
    uint32_t RESERVED0;         /* 0x1C */
    volatile uint32_t OPTR;     /* 0x20 */
    volatile uint32_t PCROP1SR; /* 0x24 */
    volatile uint32_t PCROP1ER; /* 0x28 */
    volatile uint32_t WRP1AR;   /* 0x2C */
    volatile uint32_t WRP1BR;   /* 0x30 */
    /* Fifteen words are 0x3C bytes, so 0x34 + 0x3C puts SEC1R at 0x70. */
    uint32_t RESERVED1[15];     /* 0x34 */
    volatile uint32_t SEC1R;    /* 0x70 */
} FLASH_TypeDef;

STM32G4_CHECK_OFFSET(FLASH_TypeDef, ACR, 0x00);
STM32G4_CHECK_OFFSET(FLASH_TypeDef, PDKEYR, 0x04);
STM32G4_CHECK_OFFSET(FLASH_TypeDef, KEYR, 0x08);
STM32G4_CHECK_OFFSET(FLASH_TypeDef, OPTKEYR, 0x0C);
STM32G4_CHECK_OFFSET(FLASH_TypeDef, SR, 0x10);
STM32G4_CHECK_OFFSET(FLASH_TypeDef, CR, 0x14);
STM32G4_CHECK_OFFSET(FLASH_TypeDef, ECCR, 0x18);
STM32G4_CHECK_OFFSET(FLASH_TypeDef, OPTR, 0x20);
STM32G4_CHECK_OFFSET(FLASH_TypeDef, PCROP1SR, 0x24);
STM32G4_CHECK_OFFSET(FLASH_TypeDef, PCROP1ER, 0x28);
STM32G4_CHECK_OFFSET(FLASH_TypeDef, WRP1AR, 0x2C);
STM32G4_CHECK_OFFSET(FLASH_TypeDef, WRP1BR, 0x30);
STM32G4_CHECK_OFFSET(FLASH_TypeDef, SEC1R, 0x70);

/* ------------------------------------------------------------------------ */
/* GPIO                                                                     */
/* ------------------------------------------------------------------------ */
typedef struct {
    /* Two bits per pin, so pin 12 uses bits 24 and 25, and moder(12, Mode::Alt) is 2 << 24 =
       0x02000000. Clear the pin's mask, 0x03000000, before ORing the value in. Avoid assigning the
       whole word on port A: its reset value keeps the debug pins in alternate function mode, and
       overwriting that disconnects the debugger. */
    volatile uint32_t MODER;   /* 0x00 */
    volatile uint32_t OTYPER;  /* 0x04 */
    volatile uint32_t OSPEEDR; /* 0x08 */
    volatile uint32_t PUPDR;   /* 0x0C */
    volatile uint32_t IDR;     /* 0x10 */
    volatile uint32_t ODR;     /* 0x14 */
    /* A write here changes pins without a read-modify-write of ODR, so an interrupt driving other
       pins of the port cannot be undone by it. The low half sets and the high half resets: for pin
       5, 0x20 sets it and 0x20 << 16 resets it. Zero bits change nothing. */
    volatile uint32_t BSRR;    /* 0x18 */
    volatile uint32_t LCKR;    /* 0x1C */
    /* Four bits per pin, eight pins per word. Pin 12 is in AFR[12 / 8] = AFR[1] at bit 4 * (12 %
       8) = 16. afr() returns only the shifted value, so the caller must pick the word with
       afr_index(); pins 4 and 12 give the same bits. */
    volatile uint32_t AFR[2];  /* 0x20: AFRL, 0x24: AFRH */
    volatile uint32_t BRR;     /* 0x28 */
} GPIO_TypeDef;

STM32G4_CHECK_OFFSET(GPIO_TypeDef, MODER, 0x00);
STM32G4_CHECK_OFFSET(GPIO_TypeDef, OTYPER, 0x04);
STM32G4_CHECK_OFFSET(GPIO_TypeDef, OSPEEDR, 0x08);
STM32G4_CHECK_OFFSET(GPIO_TypeDef, PUPDR, 0x0C);
STM32G4_CHECK_OFFSET(GPIO_TypeDef, IDR, 0x10);
STM32G4_CHECK_OFFSET(GPIO_TypeDef, ODR, 0x14);
STM32G4_CHECK_OFFSET(GPIO_TypeDef, BSRR, 0x18);
STM32G4_CHECK_OFFSET(GPIO_TypeDef, LCKR, 0x1C);
STM32G4_CHECK_OFFSET(GPIO_TypeDef, AFR, 0x20);
/* Checking the second element as well shows that the two words are adjacent, which indexing with
   afr_index() relies on. */
STM32G4_CHECK_OFFSET(GPIO_TypeDef, AFR[1], 0x24);
STM32G4_CHECK_OFFSET(GPIO_TypeDef, BRR, 0x28);

/* ------------------------------------------------------------------------ */
/* ADC                                                                      */
/* ------------------------------------------------------------------------ */
typedef struct {
    /* Flags are cleared by writing 1 to them, so use a plain assignment. With ADRDY and EOC set
       the register reads 0x5, and a |= would write both back as ones and clear both; assigning
       ADRDY alone clears just that flag. */
    volatile uint32_t ISR;     /* 0x00 */
    volatile uint32_t IER;     /* 0x04 */
    /* Start-up has a fixed order: clear DEEPPWD, set ADVREGEN, wait for the regulator, then set
       ADCAL with ADEN still clear and wait until hardware clears ADCAL. Only then set ADEN, wait
       for ADRDY in ISR, and set ADSTART. */
    volatile uint32_t CR;      /* 0x08 */
    volatile uint32_t CFGR;    /* 0x0C */
    volatile uint32_t CFGR2;   /* 0x10 */
    volatile uint32_t SMPR1;   /* 0x14 */
    /* smp() gives only the bits, not the register: channels 2 and 12 both land at bit 6, since 12
       % 10 = 2. For channel 12 with Cycles47_5 the value is 4 << 6 = 0x100, and the caller must
       store it here rather than in SMPR1. */
    volatile uint32_t SMPR2;   /* 0x18 */
    uint32_t RESERVED0;        /* 0x1C */
    volatile uint32_t TR1;     /* 0x20 */
    volatile uint32_t TR2;     /* 0x24 */
    volatile uint32_t TR3;     /* 0x28 */
    uint32_t RESERVED1;        /* 0x2C */
    /* L holds the sequence length minus one, so a single conversion is L = 0 with its channel in
       SQ1. Channel 3 alone is 3 << 6 = 0xC0. */
    volatile uint32_t SQR1;    /* 0x30 */
    volatile uint32_t SQR2;    /* 0x34 */
    volatile uint32_t SQR3;    /* 0x38 */
    volatile uint32_t SQR4;    /* 0x3C */
    /* Reading the result also clears EOC, so a debugger or a stray second read can take the flag
       away from a polling loop. */
    volatile uint32_t DR;      /* 0x40 */
    uint32_t RESERVED2[2];     /* 0x44 */
    volatile uint32_t JSQR;    /* 0x4C */
    uint32_t RESERVED3[4];     /* 0x50 */
    volatile uint32_t OFR1;    /* 0x60 */
    volatile uint32_t OFR2;    /* 0x64 */
    volatile uint32_t OFR3;    /* 0x68 */
    volatile uint32_t OFR4;    /* 0x6C */
    uint32_t RESERVED4[4];     /* 0x70 */
    volatile uint32_t JDR1;    /* 0x80 */
    volatile uint32_t JDR2;    /* 0x84 */
    volatile uint32_t JDR3;    /* 0x88 */
    volatile uint32_t JDR4;    /* 0x8C */
    uint32_t RESERVED5[4];     /* 0x90 */
    volatile uint32_t AWD2CR;  /* 0xA0 */
    volatile uint32_t AWD3CR;  /* 0xA4 */
    uint32_t RESERVED6[2];     /* 0xA8 */
    volatile uint32_t DIFSEL;  /* 0xB0 */
    volatile uint32_t CALFACT; /* 0xB4 */
    uint32_t RESERVED7[2];     /* 0xB8 */
    volatile uint32_t GCOMP;   /* 0xC0 */
} ADC_TypeDef;

STM32G4_CHECK_OFFSET(ADC_TypeDef, ISR, 0x00);
STM32G4_CHECK_OFFSET(ADC_TypeDef, IER, 0x04);
STM32G4_CHECK_OFFSET(ADC_TypeDef, CR, 0x08);
STM32G4_CHECK_OFFSET(ADC_TypeDef, CFGR, 0x0C);
STM32G4_CHECK_OFFSET(ADC_TypeDef, CFGR2, 0x10);
STM32G4_CHECK_OFFSET(ADC_TypeDef, SMPR1, 0x14);
STM32G4_CHECK_OFFSET(ADC_TypeDef, SMPR2, 0x18);
STM32G4_CHECK_OFFSET(ADC_TypeDef, TR1, 0x20);
STM32G4_CHECK_OFFSET(ADC_TypeDef, TR2, 0x24);
STM32G4_CHECK_OFFSET(ADC_TypeDef, TR3, 0x28);
STM32G4_CHECK_OFFSET(ADC_TypeDef, SQR1, 0x30);
STM32G4_CHECK_OFFSET(ADC_TypeDef, SQR2, 0x34);
STM32G4_CHECK_OFFSET(ADC_TypeDef, SQR3, 0x38);
STM32G4_CHECK_OFFSET(ADC_TypeDef, SQR4, 0x3C);
STM32G4_CHECK_OFFSET(ADC_TypeDef, DR, 0x40);
STM32G4_CHECK_OFFSET(ADC_TypeDef, JSQR, 0x4C);
STM32G4_CHECK_OFFSET(ADC_TypeDef, OFR1, 0x60);
STM32G4_CHECK_OFFSET(ADC_TypeDef, OFR2, 0x64);
STM32G4_CHECK_OFFSET(ADC_TypeDef, OFR3, 0x68);
STM32G4_CHECK_OFFSET(ADC_TypeDef, OFR4, 0x6C);
STM32G4_CHECK_OFFSET(ADC_TypeDef, JDR1, 0x80);
STM32G4_CHECK_OFFSET(ADC_TypeDef, JDR2, 0x84);
STM32G4_CHECK_OFFSET(ADC_TypeDef, JDR3, 0x88);
STM32G4_CHECK_OFFSET(ADC_TypeDef, JDR4, 0x8C);
STM32G4_CHECK_OFFSET(ADC_TypeDef, AWD2CR, 0xA0);
STM32G4_CHECK_OFFSET(ADC_TypeDef, AWD3CR, 0xA4);
STM32G4_CHECK_OFFSET(ADC_TypeDef, DIFSEL, 0xB0);
STM32G4_CHECK_OFFSET(ADC_TypeDef, CALFACT, 0xB4);
STM32G4_CHECK_OFFSET(ADC_TypeDef, GCOMP, 0xC0);

typedef struct {
    volatile uint32_t CSR; /* 0x00 */
    uint32_t RESERVED0;    /* 0x04 */
    /* CKMODE sits at bit 16, and its codes are not the divider: kHclkDiv4 is 3, giving 0x30000.
       Change it only while the ADCs sharing this block are disabled. */
    volatile uint32_t CCR; /* 0x08 */
    volatile uint32_t CDR; /* 0x0C */
} ADC_Common_TypeDef;

STM32G4_CHECK_OFFSET(ADC_Common_TypeDef, CSR, 0x00);
STM32G4_CHECK_OFFSET(ADC_Common_TypeDef, CCR, 0x08);
STM32G4_CHECK_OFFSET(ADC_Common_TypeDef, CDR, 0x0C);

/* ------------------------------------------------------------------------ */
/* HRTIM                                                                    */
/* ------------------------------------------------------------------------ */
typedef struct {
    /* The timer counters are started here, not in their own TIMxCR: TCCEN, bit 19, runs Timer C.
       Update it with read-modify-write so that the master settings and the other timers' enables
       are kept. */
    volatile uint32_t MCR;    /* 0x00 */
    volatile uint32_t MISR;   /* 0x04 */
    volatile uint32_t MICR;   /* 0x08 */
    volatile uint32_t MDIER;  /* 0x0C */
    volatile uint32_t MCNTR;  /* 0x10 */
    volatile uint32_t MPER;   /* 0x14 */
    volatile uint32_t MREP;   /* 0x18 */
    volatile uint32_t MCMP1R; /* 0x1C */
    /* This hole sits where the timer blocks have CMP1CxR, so compare 2 to 4 have the same offsets
       in both layouts. */
    uint32_t RESERVED0;       /* 0x20 */
    volatile uint32_t MCMP2R; /* 0x24 */
    volatile uint32_t MCMP3R; /* 0x28 */
    volatile uint32_t MCMP4R; /* 0x2C */
    uint32_t RESERVED1[20];   /* 0x30 */
} HRTIM_Master_TypeDef;

STM32G4_CHECK_OFFSET(HRTIM_Master_TypeDef, MCR, 0x00);
STM32G4_CHECK_OFFSET(HRTIM_Master_TypeDef, MISR, 0x04);
STM32G4_CHECK_OFFSET(HRTIM_Master_TypeDef, MICR, 0x08);
STM32G4_CHECK_OFFSET(HRTIM_Master_TypeDef, MDIER, 0x0C);
STM32G4_CHECK_OFFSET(HRTIM_Master_TypeDef, MCNTR, 0x10);
STM32G4_CHECK_OFFSET(HRTIM_Master_TypeDef, MPER, 0x14);
STM32G4_CHECK_OFFSET(HRTIM_Master_TypeDef, MREP, 0x18);
STM32G4_CHECK_OFFSET(HRTIM_Master_TypeDef, MCMP1R, 0x1C);
STM32G4_CHECK_OFFSET(HRTIM_Master_TypeDef, MCMP2R, 0x24);
STM32G4_CHECK_OFFSET(HRTIM_Master_TypeDef, MCMP3R, 0x28);
STM32G4_CHECK_OFFSET(HRTIM_Master_TypeDef, MCMP4R, 0x2C);
/* The offset checks cannot see the trailing padding, but sTimerxRegs starts where this block ends.
   MCMP4R ends at 0x30 and 20 words add 0x50, giving 0x80. */
STM32G4_STATIC_ASSERT(sizeof(HRTIM_Master_TypeDef) == 0x80, "HRTIM master block size");

/* Timer A..F share one layout; "x" stands for the timer letter. */
typedef struct {
    volatile uint32_t TIMxCR;  /* 0x00 */
    volatile uint32_t ISR;     /* 0x04 */
    volatile uint32_t ICR;     /* 0x08 */
    volatile uint32_t DIER;    /* 0x0C */
    volatile uint32_t CNTxR;   /* 0x10 */
    volatile uint32_t PERxR;   /* 0x14 */
    volatile uint32_t REPxR;   /* 0x18 */
    volatile uint32_t CMP1xR;  /* 0x1C */
    volatile uint32_t CMP1CxR; /* 0x20 */
    volatile uint32_t CMP2xR;  /* 0x24 */
    volatile uint32_t CMP3xR;  /* 0x28 */
    volatile uint32_t CMP4xR;  /* 0x2C */
    volatile uint32_t CPT1xR;  /* 0x30 */
    volatile uint32_t CPT2xR;  /* 0x34 */
    /* Rising and falling dead times are nine-bit tick counts, so 511 is the largest. DTR(100) |
       DTPRSC(kPrescalerFhrtim) | DTF(100) is 0x64 + 0xC00 + 0x640000 = 0x640C64, or 100 fHRTIM
       periods on both edges. The values act only when DTEN is set in OUTxR. */
    volatile uint32_t DTxR;    /* 0x38 */
    /* Each bit is one event that drives output 1 active; RSTx1R uses the same bit positions for
       the events that drive it inactive. With PER here and CMP1 in RSTx1R, the output is high from
       the start of the period until compare 1, so CMP1xR sets the pulse width. */
    volatile uint32_t SETx1R;  /* 0x3C */
    volatile uint32_t RSTx1R;  /* 0x40 */
    volatile uint32_t SETx2R;  /* 0x44 */
    volatile uint32_t RSTx2R;  /* 0x48 */
    volatile uint32_t EEFxR1;  /* 0x4C */
    volatile uint32_t EEFxR2;  /* 0x50 */
    volatile uint32_t RSTxR;   /* 0x54 */
    volatile uint32_t CHPxR;   /* 0x58 */
    volatile uint32_t CPT1xCR; /* 0x5C */
    volatile uint32_t CPT2xCR; /* 0x60 */
    volatile uint32_t OUTxR;   /* 0x64 */
    volatile uint32_t FLTxR;   /* 0x68 */
    volatile uint32_t TIMxCR2; /* 0x6C */
    volatile uint32_t EEFxR3;  /* 0x70 */
    uint32_t RESERVED0[3];     /* 0x74 */
} HRTIM_Timerx_TypeDef;

STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, TIMxCR, 0x00);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, ISR, 0x04);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, ICR, 0x08);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, DIER, 0x0C);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, CNTxR, 0x10);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, PERxR, 0x14);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, REPxR, 0x18);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, CMP1xR, 0x1C);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, CMP1CxR, 0x20);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, CMP2xR, 0x24);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, CMP3xR, 0x28);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, CMP4xR, 0x2C);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, CPT1xR, 0x30);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, CPT2xR, 0x34);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, DTxR, 0x38);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, SETx1R, 0x3C);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, RSTx1R, 0x40);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, SETx2R, 0x44);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, RSTx2R, 0x48);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, EEFxR1, 0x4C);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, EEFxR2, 0x50);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, RSTxR, 0x54);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, CHPxR, 0x58);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, CPT1xCR, 0x5C);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, CPT2xCR, 0x60);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, OUTxR, 0x64);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, FLTxR, 0x68);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, TIMxCR2, 0x6C);
STM32G4_CHECK_OFFSET(HRTIM_Timerx_TypeDef, EEFxR3, 0x70);
/* The size is also the array stride of sTimerxRegs. Were it wrong, timer A would still be right
   but B to F would drift further off with each index. */
STM32G4_STATIC_ASSERT(sizeof(HRTIM_Timerx_TypeDef) == 0x80, "HRTIM timer block size");

typedef struct {
    volatile uint32_t CR1;     /* 0x00 */
    volatile uint32_t CR2;     /* 0x04 */
    /* DLLRDY, bit 16, reports that the delay line calibration started through DLLCR has finished.
       It is cleared by writing DLLRDYC to ICR, not by writing this register. */
    volatile uint32_t ISR;     /* 0x08 */
    volatile uint32_t ICR;     /* 0x0C */
    volatile uint32_t IER;     /* 0x10 */
    /* Writing 1 enables an output and writing 0 does nothing, so a plain assignment leaves the
       other outputs alone. TC1OEN | TC2OEN = 0x30 enables both Timer C outputs; the same bits
       written to ODISR disable them. Set up dead time and the set and reset sources first, since
       the pins become active here. */
    volatile uint32_t OENR;    /* 0x14 */
    volatile uint32_t ODISR;   /* 0x18 */
    volatile uint32_t ODSR;    /* 0x1C */
    volatile uint32_t BMCR;    /* 0x20 */
    volatile uint32_t BMTRG;   /* 0x24 */
    volatile uint32_t BMCMPR;  /* 0x28 */
    volatile uint32_t BMPER;   /* 0x2C */
    volatile uint32_t EECR1;   /* 0x30 */
    volatile uint32_t EECR2;   /* 0x34 */
    volatile uint32_t EECR3;   /* 0x38 */
    /* Selects the events that fire ADC trigger 1. AD1TCC3, bit 21, uses Timer C compare 3, so
       moving CMP3xR of that timer moves the sampling point within the period. */
    volatile uint32_t ADC1R;   /* 0x3C */
    volatile uint32_t ADC2R;   /* 0x40 */
    volatile uint32_t ADC3R;   /* 0x44 */
    volatile uint32_t ADC4R;   /* 0x48 */
    /* The high-resolution delay line must be calibrated before the timers are started. CALEN with
       CALRTE(kCalibrationEvery16384) is 0x2 + (2 << 2) = 0xA, which repeats the calibration
       periodically; CAL alone runs it once. */
    volatile uint32_t DLLCR;   /* 0x4C */
    volatile uint32_t FLTINR1; /* 0x50 */
    volatile uint32_t FLTINR2; /* 0x54 */
    volatile uint32_t BDMUPDR; /* 0x58 */
    volatile uint32_t BDTAUPR; /* 0x5C */
    volatile uint32_t BDTBUPR; /* 0x60 */
    volatile uint32_t BDTCUPR; /* 0x64 */
    volatile uint32_t BDTDUPR; /* 0x68 */
    volatile uint32_t BDTEUPR; /* 0x6C */
    volatile uint32_t BDMADR;  /* 0x70 */
    /* Timer F does not follow the A to E run. Stepping 4 bytes per letter from BDTAUPR at 0x5C
       reaches BDTEUPR at 0x6C, but the next word is BDMADR, so the address cannot be computed from
       the timer index. */
    volatile uint32_t BDTFUPR; /* 0x74 */
    volatile uint32_t ADCER;   /* 0x78 */
    volatile uint32_t ADCUR;   /* 0x7C */
    volatile uint32_t ADCPS1;  /* 0x80 */
    volatile uint32_t ADCPS2;  /* 0x84 */
    volatile uint32_t FLTINR3; /* 0x88 */
    volatile uint32_t FLTINR4; /* 0x8C */
} HRTIM_Common_TypeDef;

STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, CR1, 0x00);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, CR2, 0x04);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, ISR, 0x08);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, ICR, 0x0C);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, IER, 0x10);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, OENR, 0x14);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, ODISR, 0x18);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, ODSR, 0x1C);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, BMCR, 0x20);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, BMTRG, 0x24);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, BMCMPR, 0x28);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, BMPER, 0x2C);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, EECR1, 0x30);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, EECR2, 0x34);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, EECR3, 0x38);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, ADC1R, 0x3C);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, ADC2R, 0x40);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, ADC3R, 0x44);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, ADC4R, 0x48);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, DLLCR, 0x4C);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, FLTINR1, 0x50);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, FLTINR2, 0x54);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, BDMUPDR, 0x58);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, BDTAUPR, 0x5C);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, BDTBUPR, 0x60);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, BDTCUPR, 0x64);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, BDTDUPR, 0x68);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, BDTEUPR, 0x6C);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, BDMADR, 0x70);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, BDTFUPR, 0x74);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, ADCER, 0x78);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, ADCUR, 0x7C);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, ADCPS1, 0x80);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, ADCPS2, 0x84);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, FLTINR3, 0x88);
STM32G4_CHECK_OFFSET(HRTIM_Common_TypeDef, FLTINR4, 0x8C);

/* Timer index in sTimerxRegs: A = 0 ... F = 5. */
#define HRTIM_TIMERINDEX_TIMER_A 0U
/* These values are array subscripts, so they must stay consecutive and in the order of the
   hardware blocks. */
#define HRTIM_TIMERINDEX_TIMER_B 1U
#define HRTIM_TIMERINDEX_TIMER_C 2U
#define HRTIM_TIMERINDEX_TIMER_D 3U
#define HRTIM_TIMERINDEX_TIMER_E 4U
#define HRTIM_TIMERINDEX_TIMER_F 5U

/* Overlays the whole HRTIM with one pointer. sTimerxRegs[HRTIM_TIMERINDEX_TIMER_C] is at 0x080 + 2
   * 0x80 = 0x180, the same place as HRTIM1_TIMC_BASE. The subscript is not range checked: index 6
   would address the common registers. */
typedef struct {
    HRTIM_Master_TypeDef sMasterRegs;    /* 0x000 */
    HRTIM_Timerx_TypeDef sTimerxRegs[6]; /* 0x080: timers A..F */
    HRTIM_Common_TypeDef sCommonRegs;    /* 0x380 */
} HRTIM_TypeDef;

STM32G4_CHECK_OFFSET(HRTIM_TypeDef, sMasterRegs, 0x000);
STM32G4_CHECK_OFFSET(HRTIM_TypeDef, sTimerxRegs, 0x080);
/* Checks on a middle and the last element confirm the stride, not just the start of the array. */
STM32G4_CHECK_OFFSET(HRTIM_TypeDef, sTimerxRegs[2], 0x180);
STM32G4_CHECK_OFFSET(HRTIM_TypeDef, sTimerxRegs[5], 0x300);
STM32G4_CHECK_OFFSET(HRTIM_TypeDef, sCommonRegs, 0x380);

/* ------------------------------------------------------------------------ */
/* USART                                                                    */
/* ------------------------------------------------------------------------ */
typedef struct {
    volatile uint32_t CR1;   /* 0x00 */
    volatile uint32_t CR2;   /* 0x04 */
    volatile uint32_t CR3;   /* 0x08 */
    /* Baud rate divisor, unrelated to the GPIO register of the same name. With 16 times
       oversampling and no prescaling it is the USART clock over the baud rate: 170 MHz / 115200 =
       1475.7, rounded to 1476. Write it while UE in CR1 is clear. */
    volatile uint32_t BRR;   /* 0x0C */
    volatile uint32_t GTPR;  /* 0x10 */
    volatile uint32_t RTOR;  /* 0x14 */
    volatile uint32_t RQR;   /* 0x18 */
    volatile uint32_t ISR;   /* 0x1C */
    volatile uint32_t ICR;   /* 0x20 */
    volatile uint32_t RDR;   /* 0x24 */
    /* Wait for TXE in ISR before writing, or a byte that has not yet moved on is overwritten. The
       write itself clears TXE. */
    volatile uint32_t TDR;   /* 0x28 */
    volatile uint32_t PRESC; /* 0x2C */
} USART_TypeDef;

STM32G4_CHECK_OFFSET(USART_TypeDef, CR1, 0x00);
STM32G4_CHECK_OFFSET(USART_TypeDef, CR2, 0x04);
STM32G4_CHECK_OFFSET(USART_TypeDef, CR3, 0x08);
STM32G4_CHECK_OFFSET(USART_TypeDef, BRR, 0x0C);
STM32G4_CHECK_OFFSET(USART_TypeDef, GTPR, 0x10);
STM32G4_CHECK_OFFSET(USART_TypeDef, RTOR, 0x14);
STM32G4_CHECK_OFFSET(USART_TypeDef, RQR, 0x18);
STM32G4_CHECK_OFFSET(USART_TypeDef, ISR, 0x1C);
STM32G4_CHECK_OFFSET(USART_TypeDef, ICR, 0x20);
STM32G4_CHECK_OFFSET(USART_TypeDef, RDR, 0x24);
STM32G4_CHECK_OFFSET(USART_TypeDef, TDR, 0x28);
STM32G4_CHECK_OFFSET(USART_TypeDef, PRESC, 0x2C);

/* ------------------------------------------------------------------------ */
/* Peripheral pointers                                                      */
/* ------------------------------------------------------------------------ */
#define RCC          ((RCC_TypeDef *)RCC_BASE)
/* These are casts of fixed addresses, so they cost no storage, but C++ does not accept them in
   constant expressions. A host build can compile them, yet dereferencing one there does not reach
   a peripheral. As macros they also replace any later identifier spelled the same, such as FLASH
   or PWR. */
#define PWR          ((PWR_TypeDef *)PWR_BASE)
#define FLASH        ((FLASH_TypeDef *)FLASH_R_BASE)
#define GPIOA        ((GPIO_TypeDef *)GPIOA_BASE)
#define GPIOB        ((GPIO_TypeDef *)GPIOB_BASE)
#define GPIOC        ((GPIO_TypeDef *)GPIOC_BASE)
#define ADC1         ((ADC_TypeDef *)ADC1_BASE)
#define ADC12_COMMON ((ADC_Common_TypeDef *)ADC12_COMMON_BASE)
#define HRTIM1       ((HRTIM_TypeDef *)HRTIM1_BASE)
#define USART3       ((USART_TypeDef *)USART3_BASE)

#endif /* STM32G474XX_H */
