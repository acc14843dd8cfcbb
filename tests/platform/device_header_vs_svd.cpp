// Every register the firmware reaches through the device header lies at the
// address the device description gives it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "support/svd/svd.h"

#include "Platform/Include/stm32g474xx.h"

namespace {

struct HeaderRegister {
    const char* svd_peripheral;
    const char* svd_register;
    uintptr_t address;       // instance pointer + member offset, as the firmware forms it
    const char* expression;
};

#define AT(periph, reg, instance, type, member) \
    HeaderRegister{periph, reg, reinterpret_cast<uintptr_t>(instance) + offsetof(type, member), #instance "->" #member}

const HeaderRegister kUsedRegisters[] = {
    AT("RCC", "RCC_CR", RCC, RCC_TypeDef, CR),
    AT("RCC", "RCC_CFGR", RCC, RCC_TypeDef, CFGR),
    AT("RCC", "RCC_PLLCFGR", RCC, RCC_TypeDef, PLLCFGR),
    AT("RCC", "RCC_AHB2ENR", RCC, RCC_TypeDef, AHB2ENR),
    AT("RCC", "RCC_APB1ENR1", RCC, RCC_TypeDef, APB1ENR1),
    AT("RCC", "RCC_APB2ENR", RCC, RCC_TypeDef, APB2ENR),
    AT("RCC", "RCC_APB2RSTR", RCC, RCC_TypeDef, APB2RSTR),
    AT("PWR", "PWR_CR1", PWR, PWR_TypeDef, CR1),
    AT("PWR", "PWR_SR2", PWR, PWR_TypeDef, SR2),
    AT("PWR", "PWR_CR5", PWR, PWR_TypeDef, CR5),
    AT("FLASH", "ACR", FLASH, FLASH_TypeDef, ACR),
#define GPIO_ROWS(port, name)                                \
    AT(name, "MODER", port, GPIO_TypeDef, MODER),            \
    AT(name, "OTYPER", port, GPIO_TypeDef, OTYPER),          \
    AT(name, "OSPEEDR", port, GPIO_TypeDef, OSPEEDR),        \
    AT(name, "PUPDR", port, GPIO_TypeDef, PUPDR),            \
    AT(name, "IDR", port, GPIO_TypeDef, IDR),                \
    AT(name, "ODR", port, GPIO_TypeDef, ODR),                \
    AT(name, "BSRR", port, GPIO_TypeDef, BSRR),              \
    AT(name, "AFRL", port, GPIO_TypeDef, AFR[0]),            \
    AT(name, "AFRH", port, GPIO_TypeDef, AFR[1]),            \
    AT(name, "BRR", port, GPIO_TypeDef, BRR)
    GPIO_ROWS(GPIOA, "GPIOA"),
    GPIO_ROWS(GPIOB, "GPIOB"),
    GPIO_ROWS(GPIOC, "GPIOC"),
#undef GPIO_ROWS
    AT("ADC1", "ISR", ADC1, ADC_TypeDef, ISR),
    AT("ADC1", "CR", ADC1, ADC_TypeDef, CR),
    AT("ADC1", "CFGR", ADC1, ADC_TypeDef, CFGR),
    AT("ADC1", "SMPR1", ADC1, ADC_TypeDef, SMPR1),
    AT("ADC1", "SQR1", ADC1, ADC_TypeDef, SQR1),
    AT("ADC1", "DR", ADC1, ADC_TypeDef, DR),
    AT("ADC12_Common", "CCR", ADC12_COMMON, ADC_Common_TypeDef, CCR),
    AT("HRTIM_Master", "MCR", HRTIM1, HRTIM_TypeDef, sMasterRegs.MCR),
    AT("HRTIM_TIMC", "TIMCCR", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].TIMxCR),
    AT("HRTIM_TIMC", "PERCR", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].PERxR),
    AT("HRTIM_TIMC", "REPCR", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].REPxR),
    AT("HRTIM_TIMC", "CMP1CR", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].CMP1xR),
    AT("HRTIM_TIMC", "CMP2CR", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].CMP2xR),
    AT("HRTIM_TIMC", "CMP3CR", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].CMP3xR),
    AT("HRTIM_TIMC", "SETC1R", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].SETx1R),
    AT("HRTIM_TIMC", "RSTC1R", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].RSTx1R),
    AT("HRTIM_TIMC", "SETC2R", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].SETx2R),
    AT("HRTIM_TIMC", "RSTC2R", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].RSTx2R),
    AT("HRTIM_TIMC", "DTCR", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].DTxR),
    AT("HRTIM_TIMC", "OUTCR", HRTIM1, HRTIM_TypeDef, sTimerxRegs[2].OUTxR),
    AT("HRTIM_Common", "ISR", HRTIM1, HRTIM_TypeDef, sCommonRegs.ISR),
    AT("HRTIM_Common", "ICR", HRTIM1, HRTIM_TypeDef, sCommonRegs.ICR),
    AT("HRTIM_Common", "OENR", HRTIM1, HRTIM_TypeDef, sCommonRegs.OENR),
    AT("HRTIM_Common", "ODISR", HRTIM1, HRTIM_TypeDef, sCommonRegs.ODISR),
    AT("HRTIM_Common", "ADC1R", HRTIM1, HRTIM_TypeDef, sCommonRegs.ADC1R),
    AT("HRTIM_Common", "DLLCR", HRTIM1, HRTIM_TypeDef, sCommonRegs.DLLCR),
    AT("USART3", "CR1", USART3, USART_TypeDef, CR1),
    AT("USART3", "CR2", USART3, USART_TypeDef, CR2),
    AT("USART3", "CR3", USART3, USART_TypeDef, CR3),
    AT("USART3", "BRR", USART3, USART_TypeDef, BRR),
    AT("USART3", "ISR", USART3, USART_TypeDef, ISR),
    AT("USART3", "TDR", USART3, USART_TypeDef, TDR),
};
#undef AT

TEST(DeviceHeader, RegistersTheFirmwareUsesMatchTheDeviceDescription) {
    const vboard::SvdDevice svd(BRENLOW_SVD);
    for (const auto& r : kUsedRegisters) {
        const auto* periph = svd.find(r.svd_peripheral);
        ASSERT_NE(periph, nullptr) << r.svd_peripheral;
        const auto* reg = periph->find(r.svd_register);
        ASSERT_NE(reg, nullptr) << r.svd_peripheral << "." << r.svd_register;
        EXPECT_EQ(r.address, uintptr_t{periph->base} + reg->offset)
            << std::hex << r.expression << " is at 0x" << r.address << ", the device has " << r.svd_peripheral
            << "." << r.svd_register << " at 0x" << periph->base + reg->offset;
        EXPECT_EQ(reg->size_bits, 32u) << r.expression;
    }
}

}  // namespace
