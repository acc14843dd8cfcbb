/*
 * Checks the GPIO port model: reset values per port, output writes, input levels and pin modes.
 * The reset tests peek at the register map directly, while the others go through a bus to port C.
 * The fixture records each output change as pin, level and cycle, so tests can check what changed,
 * in which order and when.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "core/bus.h"
#include "models/gpio.h"
#include "support/case_name.h"

namespace vboard {
namespace {

constexpr uint32_t kModer = 0x00, kOtyper = 0x04, kPupdr = 0x0C, kIdr = 0x10, kOdr = 0x14, kBsrr = 0x18,
                   kAfrh = 0x24, kBrr = 0x28;

struct ResetCase {
    char port;
    uint32_t moder, ospeedr, pupdr;
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << "port " << c.port; }

class GpioReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(GpioReset, PortResetsToItsDocumentedState) {
    const auto& c = GetParam();
    Clock clock;
    Gpio gpio(clock, c.port);
    // Ports are 0x400 apart in letter order, so port C sits at 0x48000800.
    EXPECT_EQ(gpio.base(), 0x48000000u + 0x400u * static_cast<uint32_t>(c.port - 'A'));
    uint32_t v = 0;
    gpio.regs().peek(kModer, v);
    EXPECT_EQ(v, c.moder);
    gpio.regs().peek(0x08, v);
    EXPECT_EQ(v, c.ospeedr);
    gpio.regs().peek(kPupdr, v);
    EXPECT_EQ(v, c.pupdr);
}

INSTANTIATE_TEST_SUITE_P(Ports, GpioReset, ::testing::Values(
    ResetCase{'A', 0xABFFFFFF, 0x0C000000, 0x64000000},
    ResetCase{'B', 0xFFFFFEBF, 0x000000C0, 0x00000100},
    ResetCase{'C', 0xFFFFFFFF, 0x00000000, 0x00000000}), test_support::CaseName{});

class GpioTest : public ::testing::Test {
protected:
    GpioTest() {
        gpio.on_output_change = [this](unsigned pin, bool level, uint64_t cycle) {
            changes.emplace_back(pin, level, cycle);
        };
        bus.attach(gpio);
    }
    uint32_t read(uint32_t offset) { return bus.read(gpio.base() + offset, 4); }
    void write(uint32_t offset, uint32_t value) { bus.write(gpio.base() + offset, value, 4); }

    Clock clock;
    Gpio gpio{clock, 'C'};
    Bus bus;
    std::vector<std::tuple<unsigned, bool, uint64_t>> changes;
};

TEST_F(GpioTest, BsrrSetsAndResetsOnlyTheNamedPinsWithSetWinning) {
    write(kOdr, 0x00F0);
    // Drops changes recorded during setup, so that only the write under test is compared.
    changes.clear();
    clock.step(7);
    write(kBsrr, 0x0008u | (0x0018u << 16));  // set 3, reset 3 and 4: set wins on 3
    EXPECT_EQ(read(kOdr), 0x00E8u);
    // Pin 3 rises and pin 4 falls, taking ODR from 0xF0 to 0xE8. The changes come in ascending pin
    // order, stamped with cycle 7.
    const std::vector<std::tuple<unsigned, bool, uint64_t>> expected = {{3, true, 7}, {4, false, 7}};
    EXPECT_EQ(changes, expected);
    EXPECT_EQ(read(kBsrr), 0u) << "write-only";
}

TEST_F(GpioTest, BrrDrivesPinsLowAndReportsOnlyRealChanges) {
    write(kOdr, 0xC008);
    changes.clear();
    write(kBrr, 0xC000);
    EXPECT_EQ(read(kOdr), 0x0008u);
    EXPECT_EQ(changes.size(), 2u);
    // Neither write alters a level, so the count stays at the two changes of pins 14 and 15.
    write(kBrr, 0xC000);  // already low
    write(kBsrr, 0x0008);  // already high
    EXPECT_EQ(changes.size(), 2u);
    EXPECT_EQ(read(kBrr), 0u);
}

TEST_F(GpioTest, IdrShowsOutputsDrivenInputsPullsAndZeroForAnalog) {
    // PC0 output, PC1 input driven high, PC2 input pulled up, PC3 input
    // floating, PC4 analog driven high, PC5 open-drain released and driven low.
    write(kModer, 0xFFFFF000u | (1u << 0) | (0u << 2) | (0u << 4) | (0u << 6) | (3u << 8) | (1u << 10));
    write(kPupdr, 1u << 4);
    write(kOtyper, 1u << 5);
    write(kOdr, (1u << 0) | (1u << 5));
    gpio.drive_input(1, true);
    gpio.drive_input(4, true);
    gpio.drive_input(5, false);
    // Bits 0 to 2 read 1 from the output, the driven input and the pull-up. PC4 reads 0 because it
    // is analog, and PC5 because its released open-drain output is pulled low from outside.
    EXPECT_EQ(read(kIdr) & 0x3F, 0x07u);
    EXPECT_TRUE(gpio.pin_level(4)) << "the pin carries the level even if IDR reads 0";
    // Without a driver or a pull, PC1 floats and reads 0, leaving 0x05.
    gpio.undrive_input(1);
    EXPECT_EQ(read(kIdr) & 0x3F, 0x05u);
}

TEST_F(GpioTest, ModeAndAlternateQueries) {
    write(kModer, 0xFFAFFFFF);  // PC10, PC11 alternate
    // AFRH holds four bits per pin starting at pin 8, so 0x7700 gives function 7 to pins 10 and
    // 11.
    write(kAfrh, 0x7700);
    EXPECT_EQ(gpio.mode(10), Gpio::kAlternate);
    EXPECT_EQ(gpio.mode(9), Gpio::kAnalog);
    EXPECT_EQ(gpio.alternate(10), 7u);
    EXPECT_EQ(gpio.alternate(11), 7u);
    EXPECT_EQ(gpio.alternate(12), 0u);
}

}  // namespace
}  // namespace vboard
