// The whole bring-up: main reporting and regulating, and the pins the
// converter and the console leave set up in either order.
#include <gtest/gtest.h>

#include "firmware_dcdc/converter.h"

using namespace dcdc_test;

namespace {

TEST(DcdcSystem, MainReportsAndRegulates) {
    auto board = make_board();
    firmware_test::run_to_main(*board);
    // Written once main is reached, when start-up has already filled the record with its defaults
    // and can no longer overwrite the mode.
    board->write("g_dcdc_config.mode", kMonitor);
    ASSERT_TRUE(board->run_ms(80));
    const std::string out = board->console();
    EXPECT_NE(out.find("HRTIM DLL: ready"), std::string::npos) << out;
    EXPECT_NE(out.find("Runtime mode: monitor"), std::string::npos) << out;
    EXPECT_EQ(board->read("s_state"), kReady);

    // Changes the mode under a running main. Nothing here calls the service by hand, so the new
    // state appears only if main's own loop picks the mode up.
    board->write("g_dcdc_config.mode", kPwmTestMode);
    ASSERT_TRUE(board->run_ms(5));
    EXPECT_EQ(board->read("s_state"), kPwmTest);
    EXPECT_EQ(board->peek("HRTIM1.HRTIM_TIMC.CMP1CR"), 2720u);
    // Looks at the modelled power stage, not just at the registers that should drive it.
    EXPECT_TRUE(board->stage_drive().switching);
}

// The pins after the bring-ups, run in either order.
class DcdcGpio : public ::testing::TestWithParam<bool> {};

// Both bring-ups set pins of port C: 3, 14 and 15 for the converter, 10 and 11 for the console. If
// either wrote whole registers, the one that ran last would undo the other's pins, which a single
// order could miss.
TEST_P(DcdcGpio, PowerStageAndConsolePins) {
    const bool console_first = GetParam();
    // `false` skips the usual bring-ups, so the test can choose their order; Board_Init still
    // comes first in both.
    Converter c({}, false);
    c.call("Board_Init");
    if (console_first) {
        c.call("Retarget_Init", {115200});
        c.call("DCDC_Init");
    } else {
        c.call("DCDC_Init");
        c.call("Retarget_Init", {115200});
    }
    vboard::Gpio& a = c.board->gpio('A');
    vboard::Gpio& b = c.board->gpio('B');
    vboard::Gpio& pc = c.board->gpio('C');
    for (unsigned pin : {1u, 2u, 3u}) {
        SCOPED_TRACE("PA" + std::to_string(pin));
        EXPECT_EQ(a.mode(pin), vboard::Gpio::kAnalog);
        EXPECT_EQ(a.pull(pin), 0u);
    }
    const uint32_t b_speed = c.reg("GPIOB.OSPEEDR");
    for (unsigned pin : {12u, 13u}) {
        SCOPED_TRACE("PB" + std::to_string(pin));
        EXPECT_EQ(b.mode(pin), vboard::Gpio::kAlternate);
        EXPECT_EQ(b.alternate(pin), 13u);
        EXPECT_FALSE(b.open_drain(pin));
        EXPECT_EQ(b.pull(pin), 0u);
        // OSPEEDR has two bits a pin, so PB12 is read from bits 24 and 25.
        EXPECT_EQ((b_speed >> (2 * pin)) & 3u, 3u);
    }
    const uint32_t c_speed = c.reg("GPIOC.OSPEEDR");
    for (unsigned pin : {3u, 14u, 15u}) {
        SCOPED_TRACE("PC" + std::to_string(pin));
        EXPECT_EQ(pc.mode(pin), vboard::Gpio::kOutput);
        EXPECT_FALSE(pc.open_drain(pin));
        EXPECT_EQ(pc.pull(pin), 0u);
        EXPECT_EQ((c_speed >> (2 * pin)) & 3u, 2u);
        // The output latch and the level at the pin are checked separately; both must be low after
        // bring-up, which keeps the input switch on PC3 off.
        EXPECT_FALSE(pc.output_level(pin));
        EXPECT_FALSE(pc.pin_level(pin));
    }
    for (unsigned pin : {10u, 11u}) {
        SCOPED_TRACE("PC" + std::to_string(pin));
        EXPECT_EQ(pc.mode(pin), vboard::Gpio::kAlternate);
        EXPECT_EQ(pc.alternate(pin), 7u);
    }
    // The console still works after both bring-ups.
    const uint32_t text = c.board->symbol("__heap_start");
    // Little-endian, so memory holds 0x4F, 0x4B and then two zero bytes that end the string.
    c.board->write_u32(text, 0x004B4F);  // "OK"
    c.call("puts", {text});
    EXPECT_NE(c.board->console().find("OK"), std::string::npos) << c.board->console();
}

INSTANTIATE_TEST_SUITE_P(Order, DcdcGpio, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "console_first" : "converter_first"; });

}  // namespace
