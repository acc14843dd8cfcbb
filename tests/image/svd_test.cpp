/*
 * Checks that SvdDevice turns an SVD description into registers with absolute addresses, fields
 * and access rights. The first tests share one parsed copy of the board's device file and compare
 * it with known addresses and bit positions. The later ones write small documents to a scratch
 * directory, to reach forms the device file lacks and input that must be refused. Inheritance is
 * the common thread: values come from a derived-from peripheral or from the enclosing level unless
 * overridden.
 */
#include "support/svd/svd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/scratch_dir.h"

namespace {

using vboard::SvdDevice;

// Parsed on the first call and then shared as const by the tests in this process, so none can
// alter what another sees. If parsing throws, the static stays unset and the next call tries
// again.
const SvdDevice& device() {
    static const SvdDevice d(BRENLOW_SVD);
    return d;
}

TEST(Svd, AbsoluteAddressesOfKnownRegisters) {
    // An address is the peripheral's base plus the register's offset: GPIOD.ODR is 0x4800'0C00 +
    // 0x14 = 0x4800'0C14.
    const std::pair<const char*, uint32_t> cases[] = {
        {"RCC.CR", 0x4002'1000},          // named RCC_CR in the description
        {"RCC.RCC_APB1ENR1", 0x4002'1058},
        {"PWR.CR5", 0x4000'7080},
        {"FLASH.ACR", 0x4002'2000},
        {"GPIOB.BSRR", 0x4800'0418},
        {"GPIOC.BRR", 0x4800'0828},
        {"GPIOD.ODR", 0x4800'0C14},       // derived from GPIOC
        {"USART3.TDR", 0x4000'4828},      // derived from USART1
        {"ADC1.DR", 0x5000'0040},
        {"ADC12_Common.CCR", 0x5000'0308},
        {"HRTIM_Master.MCR", 0x4001'6800},
        {"HRTIM_TIMC.OUTCR", 0x4001'69E4},
        {"HRTIM_Common.DLLCR", 0x4001'6BCC},
    };
    for (const auto& [name, address] : cases) {
        const auto found = device().address_of(name);
        ASSERT_TRUE(found) << name;
        EXPECT_EQ(*found, address) << name;
    }
    // An unknown register, an unknown peripheral and a peripheral with no register named all give
    // an empty result, not an exception or a bare base address.
    for (const char* missing : {"RCC.NOPE", "NOPE.CR", "RCC", "GPIOA.CR"}) {
        EXPECT_FALSE(device().address_of(missing)) << missing;
    }
}

TEST(Svd, DerivedPeripheralsCopyTheirModelsRegisters) {
    const auto* gpioc = device().find("GPIOC");
    const auto* gpiod = device().find("GPIOD");
    ASSERT_TRUE(gpioc && gpiod);
    EXPECT_EQ(gpiod->derived_from, "GPIOC");
    EXPECT_EQ(gpiod->base, 0x4800'0C00u);
    // Must stop the test on a mismatch: the loop indexes both lists by GPIOC's count and would run
    // past the end of a shorter GPIOD list.
    ASSERT_EQ(gpiod->registers.size(), gpioc->registers.size());
    for (size_t i = 0; i < gpioc->registers.size(); ++i) {
        EXPECT_EQ(gpiod->registers[i].name, gpioc->registers[i].name);
        // Offsets are relative to the base, so they are copied unchanged and only the base moves
        // the registers.
        EXPECT_EQ(gpiod->registers[i].offset, gpioc->registers[i].offset);
    }
}

TEST(Svd, FieldsWithPositionsAndInheritedAccess) {
    const auto* cr = device().find("RCC")->find("CR");
    ASSERT_TRUE(cr);
    EXPECT_EQ(cr->size_bits, 32u);
    const auto* pllrdy = cr->field("PLLRDY");
    ASSERT_TRUE(pllrdy);
    EXPECT_EQ(pllrdy->bit_offset, 25u);
    EXPECT_EQ(pllrdy->bit_width, 1u);
    EXPECT_EQ(pllrdy->access, SvdDevice::Access::ReadOnly);
    EXPECT_EQ(cr->field("PLLON")->access, SvdDevice::Access::ReadWrite);

    const auto* dtcr = device().find("HRTIM_TIMC")->find("DTCR");
    ASSERT_TRUE(dtcr);
    const auto* falling = dtcr->field("DTFx");
    ASSERT_TRUE(falling);
    // Offset 16 and width 9 cover bits 24 down to 16.
    EXPECT_EQ(falling->bit_offset, 16u);
    EXPECT_EQ(falling->bit_width, 9u);

    // No access on the field: it takes the register's.
    const auto* dllrdy = device().find("HRTIM_Common")->find("ISR")->field("DLLRDY");
    ASSERT_TRUE(dllrdy);
    EXPECT_EQ(dllrdy->bit_offset, 16u);
    EXPECT_EQ(dllrdy->access, SvdDevice::Access::ReadOnly);
}

// The forms the device's own file does not use: clusters, overriding
// derivation, inherited sizes and reset values, binary numbers, bit ranges.
TEST(Svd, ParsesClustersDerivationAndDefaults) {
    const firmware_test::ScratchDir scratch;
    const auto path = scratch / "small.svd";
    std::ofstream(path) << R"(<?xml version="1.0"?>
<device><name>SMALL</name><size>16</size><resetValue>0x5</resetValue><access>read-only</access>
 <peripherals>
  <peripheral derivedFrom="BASE"><name>LATER</name><baseAddress>0x2000</baseAddress>
   <registers><register><name>B</name><addressOffset>0x4</addressOffset><resetValue>#1010</resetValue></register></registers>
  </peripheral>
  <peripheral><name>BASE</name><baseAddress>0x1000</baseAddress>
   <registers>
    <register><name>A</name><addressOffset>0</addressOffset>
     <fields><field><name>F</name><bitRange>[7:4]</bitRange><access>read-write</access></field>
             <field><name>G</name><lsb>9</lsb><msb>11</msb></field></fields></register>
    <register><name>B</name><addressOffset>4</addressOffset></register>
    <cluster><name>CH</name><addressOffset>0x40</addressOffset><size>32</size>
     <register><name>CH_CR</name><addressOffset>0x8</addressOffset></register>
    </cluster>
   </registers>
  </peripheral>
 </peripherals>
</device>)";
    const SvdDevice small(path.string());
    // The parsed device must stand on its own: the file is gone before the first lookup.
    std::filesystem::remove(path);

    const auto* base = small.find("BASE");
    ASSERT_TRUE(base);
    const auto* a = base->find("A");
    ASSERT_TRUE(a);
    // A gives no size, reset value or access, so all three come from the device element at the
    // top.
    EXPECT_EQ(a->size_bits, 16u);
    EXPECT_EQ(a->reset, 5u);
    EXPECT_EQ(a->access, SvdDevice::Access::ReadOnly);
    ASSERT_EQ(a->fields.size(), 2u);
    EXPECT_EQ(a->fields[0].bit_offset, 4u);
    // The range [7:4] includes both ends: 7 - 4 + 1 = 4 bits.
    EXPECT_EQ(a->fields[0].bit_width, 4u);
    EXPECT_EQ(a->fields[0].access, SvdDevice::Access::ReadWrite);
    EXPECT_EQ(a->fields[1].bit_offset, 9u);
    // The lsb and msb form is inclusive too: 11 - 9 + 1 = 3 bits.
    EXPECT_EQ(a->fields[1].bit_width, 3u);
    // Neither G nor its register states an access, so the device's read-only reaches the field,
    // while F's own read-write wins.
    EXPECT_EQ(a->fields[1].access, SvdDevice::Access::ReadOnly);
    // The cluster's offset is added in: 0x1000 + 0x40 + 0x8 = 0x1048.
    EXPECT_EQ(small.address_of("BASE.CH_CR"), 0x1048u);
    // The cluster's size of 32 is nearer than the device's 16 and takes precedence.
    EXPECT_EQ(base->find("CH_CR")->size_bits, 32u);

    // Derived before its model appears; its own B replaces the model's.
    const auto* later = small.find("LATER");
    ASSERT_TRUE(later);
    // A, B and CH_CR: a B that was added instead of replaced would make four.
    EXPECT_EQ(later->registers.size(), 3u);
    EXPECT_EQ(small.address_of("LATER.A"), 0x2000u);
    // The # prefix marks binary, so #1010 is 10; the inherited default would have been 5.
    EXPECT_EQ(later->find("B")->reset, 0b1010u);
}

TEST(Svd, RejectsUnreadableFiles) {
    EXPECT_THROW(SvdDevice("/nonexistent/device.svd"), std::runtime_error);
    const firmware_test::ScratchDir scratch;
    const auto path = scratch / "not_xml.svd";
    std::ofstream(path) << "<device><name>broken";
    EXPECT_THROW(SvdDevice(path.string()), std::runtime_error);
    // Opening the stream again truncates the file, replacing the unclosed XML with a well-formed
    // document whose root is not a device.
    std::ofstream(path) << "<html/>";
    EXPECT_THROW(SvdDevice(path.string()), std::runtime_error);
}

}  // namespace
