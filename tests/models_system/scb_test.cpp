/*
 * Drives the system control block model through the bus, as firmware would, and checks both what
 * reads back and what the model's accessors say. The fixture joins the block to a SysTick model
 * with callbacks, so an ICSR write changes the timer's pending state and an ICSR read reflects it.
 * Bus reports are collected, which lets a test tell a write that breaks a register's rules from
 * one in order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/bus.h"
#include "models/scb.h"
#include "models/systick.h"

namespace vboard {
namespace {

constexpr uint32_t kIcsr = 0xE000ED04, kAircr = 0xE000ED0C, kShpr3 = 0xE000ED20, kCpacr = 0xE000ED88;

class ScbTest : public ::testing::Test {
protected:
    ScbTest() {
        scb.systick_pending = [this] { return systick.exception_pending(); };
        scb.set_systick_pending = [this](bool on) { on ? systick.set_pending() : systick.clear_pending(); };
        // The block's own messages are dropped, so `reports` holds just what the bus says.
        scb.report = [](const std::string&) {};
        bus.attach(scb);
        bus.attach(systick);
        bus.report = [this](const std::string& s) { reports.push_back(s); };
    }
    // Declared before the models because their initialisers use it, and members are built in
    // declaration order.
    Clock clock;
    Scb scb{clock};
    SysTick systick{clock};
    Bus bus;
    std::vector<std::string> reports;  // writes that break a register's rules
};

TEST_F(ScbTest, IdentityAndResetValues) {
    EXPECT_EQ(bus.read(0xE000ED00, 4), 0x410FC241u);
    EXPECT_EQ(bus.read(0xE000ED14, 4), 0x200u);
    EXPECT_EQ(bus.read(kAircr, 4), 0xFA050000u);
}

TEST_F(ScbTest, ByteStoreToShpr3SetsSysTickPriorityAndKeepsTheOtherBytes) {
    bus.write(kShpr3, 0x00A00000, 4);  // PendSV priority
    bus.write(kShpr3 + 3, 0xFF, 1);    // SysTick byte; only the top nibble exists
    EXPECT_EQ(scb.systick_priority(), 0xF0);
    EXPECT_EQ(bus.read(kShpr3, 4), 0xF0A00000u);
    EXPECT_EQ(bus.read(kShpr3 + 3, 1), 0xF0u);
    ASSERT_EQ(reports.size(), 1u) << "the byte sets reserved bits 27:24";
    EXPECT_NE(reports[0].find("SCB.SHPR3"), std::string::npos) << reports[0];
}

TEST_F(ScbTest, AircrNeedsTheVectorKey) {
    std::vector<int> resets;
    scb.on_system_reset_request = [&] { resets.push_back(1); };
    // Asks for PRIGROUP 5 and a reset, so both checks below would fail if the key were ignored.
    bus.write(kAircr, 0x00000504, 4);  // no key
    EXPECT_EQ(bus.read(kAircr, 4), 0xFA050000u);
    EXPECT_TRUE(resets.empty());
    bus.write(kAircr, 0x05FA0304, 4);  // PRIGROUP 3, SYSRESETREQ
    // 0x05FA is written but 0xFA05 reads back, and the request bit does not stay: 0x0304 leaves
    // 0x0300.
    EXPECT_EQ(bus.read(kAircr, 4), 0xFA050300u);
    EXPECT_EQ(resets.size(), 1u);
}

TEST_F(ScbTest, IcsrSetsAndClearsTheSysTickPendingState) {
    scb.active_vector = [] { return 15u; };
    bus.write(kIcsr, 1u << 26, 4);
    EXPECT_TRUE(systick.exception_pending());
    const uint32_t icsr = bus.read(kIcsr, 4);
    EXPECT_TRUE(icsr & (1u << 26));
    // 15 is SysTick's exception number: here as the active vector from the callback, and from bit
    // 12 up as the pending one.
    EXPECT_EQ(icsr & 0x1FF, 15u);
    EXPECT_EQ((icsr >> 12) & 0x1FF, 15u);
    bus.write(kIcsr, 1u << 25, 4);
    EXPECT_FALSE(systick.exception_pending());
    EXPECT_FALSE(bus.read(kIcsr, 4) & (1u << 26));
    // The message is built on failure alone, so front() is not called on an empty vector.
    EXPECT_TRUE(reports.empty()) << "writing 0 over the live state fields is in order: " << reports.front();
}

TEST_F(ScbTest, CpacrHoldsOnlyTheFpuCoprocessors) {
    bus.write(kCpacr, 0xFFFFFFFF, 4);
    EXPECT_EQ(scb.cpacr(), 0x00F00000u);
    EXPECT_TRUE(scb.fpu_enabled());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("SCB.CPACR"), std::string::npos) << reports[0];
}

}  // namespace
}  // namespace vboard
