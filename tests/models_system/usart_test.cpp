/*
 * Drives the USART model's transmitter by writing its registers over a bus and moving the clock by
 * hand, then compares the status flags, the next scheduled event and the captured frames with
 * cycle counts. The fixture collects frames through a callback, and a second callback supplies the
 * kernel clock so that it can differ from the CPU clock. The baud divisor is written before
 * enabling, because enabling starts an idle frame that delays the first byte. The frame-length
 * suite uses neither the bus nor the fixture: it writes the register map and asks for the computed
 * length.
 */
#include <gtest/gtest.h>

#include "core/bus.h"
#include "models/usart.h"
#include "support/case_name.h"

namespace vboard {
namespace {

constexpr uint32_t kBase = 0x40004800;
constexpr uint32_t kCr1 = kBase + 0x00, kCr2 = kBase + 0x04, kBrr = kBase + 0x0C, kIsr = kBase + 0x1C,
                   kIcr = kBase + 0x20, kTdr = kBase + 0x28;
constexpr uint32_t kTxe = 1u << 7, kTc = 1u << 6;

class UsartTest : public ::testing::Test {
protected:
    UsartTest() {
        usart.kernel_clock_hz = [this] { return kernel_hz; };
        usart.on_frame = [this](const Usart::TxFrame& f) {
            frames.push_back(f);
            seen.push_back(f.byte);
        };
        bus.attach(usart);
    }
    // 8N1 at BRR = 139 from 16 MHz: one frame is 10 * 139 cycles.
    void enable(uint32_t brr = 139) {
        bus.write(kBrr, brr, 4);
        // 0xD sets bits 0, 2 and 3: UE with the receiver and transmitter enables.
        bus.write(kCr1, 0xD, 4);
    }
    uint32_t isr() { return bus.read(kIsr, 4); }

    static constexpr uint64_t kFrame = 1390;
    uint32_t kernel_hz = 16'000'000;
    Clock clock{16'000'000};
    Usart usart{clock};
    Bus bus;
    std::vector<uint8_t> seen;
    std::vector<Usart::TxFrame> frames;
};

TEST_F(UsartTest, ResetFlagsShowAnEmptyTransmitter) {
    EXPECT_EQ(isr() & (kTxe | kTc), kTxe | kTc);
}

TEST_F(UsartTest, EnablingSendsAnIdleFrameBeforeTheFirstByte) {
    enable();
    bus.write(kTdr, 'a', 4);
    EXPECT_FALSE(isr() & kTxe) << "byte waits behind the idle preamble";
    clock.advance_to(kFrame - 1);
    EXPECT_FALSE(isr() & kTxe);
    clock.advance_to(kFrame);
    EXPECT_TRUE(isr() & kTxe);
    // The frame is reported when it starts, at cycle 1390, although it would end at 2780.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].start_cycle, kFrame);
}

TEST_F(UsartTest, TxeAndTcFollowTheShiftRegister) {
    enable();
    clock.advance_to(kFrame);  // preamble done
    const uint64_t t0 = clock.cycles();
    bus.write(kTdr, 'x', 4);
    EXPECT_EQ(isr() & (kTxe | kTc), kTxe) << "first byte goes straight to the shift register";
    bus.write(kTdr, 'y', 4);
    EXPECT_EQ(isr() & (kTxe | kTc), 0u) << "second byte waits in TDR";
    // The first byte leaves the shift register one frame after t0, which is when the second moves
    // in and TXE sets. TC waits for the end of the second, at t0 + 2780.
    EXPECT_EQ(usart.next_event(), t0 + kFrame);

    clock.advance_to(t0 + kFrame - 1);
    EXPECT_FALSE(isr() & kTxe);
    clock.advance_to(t0 + kFrame);
    EXPECT_EQ(isr() & (kTxe | kTc), kTxe);
    clock.advance_to(t0 + 2 * kFrame - 1);
    EXPECT_FALSE(isr() & kTc);
    clock.advance_to(t0 + 2 * kFrame);
    EXPECT_TRUE(isr() & kTc);
    EXPECT_EQ(usart.next_event(), kNever);

    bus.write(kIcr, kTc, 4);
    EXPECT_FALSE(isr() & kTc) << "TCCF clears TC";
}

TEST_F(UsartTest, BytesAreCapturedInOrderWithBackToBackFrames) {
    enable();
    const std::string text = "ok\r\n";
    for (char c : text) {
        // Polling cycle by cycle refills TDR as soon as it empties, which keeps the frames back to
        // back. The bound of 2780 cycles turns a flag that does not set into a failure instead of
        // an endless loop.
        for (uint64_t waited = 0; !(isr() & kTxe); ++waited) {
            ASSERT_LT(waited, 2 * kFrame) << "TXE did not set within two frames";
            clock.step(1);
        }
        bus.write(kTdr, static_cast<uint8_t>(c), 4);
    }
    clock.step(10 * kFrame);
    usart.sync();  // as the board does at next_event()
    EXPECT_EQ(seen, std::vector<uint8_t>(text.begin(), text.end()));
    EXPECT_EQ(usart.frames_sent(), text.size());
    ASSERT_EQ(frames.size(), text.size());
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].start_cycle - frames[i - 1].start_cycle, kFrame);
    EXPECT_EQ(frames[0].bit_cycles, 139u);
    EXPECT_EQ(frames[0].bits, 10u);
}

TEST_F(UsartTest, WritesWhileDisabledAreDropped) {
    bus.write(kBrr, 139, 4);
    bus.write(kTdr, 'a', 4);  // UE = 0
    bus.write(kCr1, 0x1, 4);  // UE only
    // UE is now on but the transmitter enable is not, so this byte is dropped too.
    bus.write(kTdr, 'b', 4);
    clock.step(10 * kFrame);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(isr() & (kTxe | kTc), kTxe | kTc);
}

TEST_F(UsartTest, ClearingUeAbortsAndRestoresResetFlags) {
    enable();
    bus.write(kTdr, 'a', 4);
    bus.write(kTdr, 'b', 4);
    // The clock has not moved since enabling, so the idle frame is still running and no byte has
    // started. Nothing may come out later.
    bus.write(kCr1, 0x0, 4);
    EXPECT_EQ(isr() & (kTxe | kTc), kTxe | kTc);
    clock.step(10 * kFrame);
    EXPECT_TRUE(seen.empty());
}

TEST_F(UsartTest, DivisorBelowSixteenStallsWithoutDividingByZero) {
    // 0 would divide by zero, and 15 is the largest divisor below the limit of 16.
    for (uint32_t brr : {0u, 15u}) {
        usart.reset();
        usart.report = [](const std::string&) {};
        enable(brr);
        bus.write(kTdr, 'a', 4);
        clock.step(1'000'000);
        EXPECT_FALSE(isr() & kTxe) << "BRR " << brr;
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(usart.next_event(), kNever);
    }
}

struct FrameCase {
    const char* what;
    uint32_t cr1_extra, cr2, brr;
    uint32_t hclk, kernel;
    uint64_t cycles;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.what; }

class UsartFrameLength : public ::testing::TestWithParam<FrameCase> {};

TEST_P(UsartFrameLength, FollowsWordLengthStopBitsOversamplingAndClocks) {
    const auto& c = GetParam();
    Clock clock(c.hclk);
    Usart usart(clock);
    usart.kernel_clock_hz = [&] { return c.kernel; };
    usart.regs().write(0x0C, c.brr);
    usart.regs().write(0x04, c.cr2);
    usart.regs().write(0x00, c.cr1_extra);
    EXPECT_EQ(usart.frame_cycles(), c.cycles) << c.what;
}

// Cycles are frame bits times cycles per bit: 9 data bits make 11 * 1476 = 16236, and 1.5 stop
// bits make 10.5 * 1476 = 15498. With oversampling by 8 the divisor's low nibble is stored halved,
// so 0x5C4 (1476) is written as 0x5C2 and a bit lasts 738 cycles. A kernel clock at half HCLK
// doubles the count to 29520.
INSTANTIATE_TEST_SUITE_P(Settings, UsartFrameLength, ::testing::Values(
    FrameCase{"8N1 at 170 MHz, BRR 1476", 0, 0, 1476, 170'000'000, 170'000'000, 14760},
    FrameCase{"9 data bits", 1u << 12, 0, 1476, 170'000'000, 170'000'000, 16236},
    FrameCase{"7 data bits", 1u << 28, 0, 1476, 170'000'000, 170'000'000, 13284},
    FrameCase{"parity takes the top data bit", 1u << 10, 0, 1476, 170'000'000, 170'000'000, 14760},
    FrameCase{"2 stop bits", 0, 2u << 12, 1476, 170'000'000, 170'000'000, 16236},
    FrameCase{"1.5 stop bits", 0, 3u << 12, 1476, 170'000'000, 170'000'000, 15498},
    FrameCase{"oversampling by 8, USARTDIV 1476", 1u << 15, 0, 0x5C2, 170'000'000, 170'000'000, 7380},
    FrameCase{"kernel clock at half HCLK", 0, 0, 1476, 170'000'000, 85'000'000, 29520}), test_support::CaseName{});

}  // namespace
}  // namespace vboard
