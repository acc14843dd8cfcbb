/*
 * Checks the PWR and FLASH models with the readiness polls that wait on their flags. Each fixture
 * attaches one model to a bus with a 16 MHz clock, and injected faults hold a condition back
 * either for good or until a chosen read. The read-bound tests count bus reads to show exactly
 * where a poll gives up.
 */
#include <gtest/gtest.h>

#include "bounded_poll.h"
#include "core/bus.h"
#include "models/flash.h"
#include "models/pwr.h"
#include "support/case_name.h"

namespace vboard {
namespace {

constexpr uint32_t kPwrCr1 = 0x40007000, kPwrSr2 = 0x40007014, kPwrCr5 = 0x40007080;
constexpr uint32_t kVosf = 1u << 10;
constexpr uint32_t kAcr = 0x40022000, kFlashCr = 0x40022014, kKeyr = 0x40022008;

class PwrTest : public ::testing::Test {
protected:
    PwrTest() { bus.attach(pwr); }
    Clock clock{16'000'000};
    Pwr pwr{clock};
    Bus bus;
};

TEST_F(PwrTest, ResetIsRange1NormalMode) {
    EXPECT_EQ(bus.read(kPwrCr1, 4), 0x200u);
    EXPECT_EQ(bus.read(kPwrCr5, 4), 0x100u);
    EXPECT_EQ(bus.read(kPwrSr2, 4) & kVosf, 0u);
}

TEST_F(PwrTest, VosfSetsOnARangeChangeAndClearsOnceSettled) {
    bus.write(kPwrCr1, 0x400, 4);  // Range 2
    EXPECT_TRUE(bus.read(kPwrSr2, 4) & kVosf);
    // 5 us at 16 MHz is 80 cycles. The flag has to hold through cycle 79 and drop at cycle 80, the
    // instant next_event() announces.
    const uint64_t settle = 80;  // 5 us at 16 MHz
    EXPECT_EQ(pwr.next_event(), clock.cycles() + settle);
    clock.step(settle - 1);
    EXPECT_TRUE(bus.read(kPwrSr2, 4) & kVosf);
    clock.step(1);
    EXPECT_FALSE(bus.read(kPwrSr2, 4) & kVosf);
    EXPECT_EQ(pwr.next_event(), kNever);

    bus.write(kPwrCr1, 0x400, 4);  // same range again: nothing to settle
    EXPECT_FALSE(bus.read(kPwrSr2, 4) & kVosf);
}

TEST_F(PwrTest, VosfNeverClearsFault) {
    ASSERT_TRUE(pwr.set_fault("vosf_never_clears", 1));
    // Without the fault, a write of the current range leaves VOSF clear; with it, even this write
    // leaves the flag set.
    bus.write(kPwrCr1, 0x200, 4);  // the firmware requests the range it is in
    clock.step(16'000'000);
    EXPECT_TRUE(bus.read(kPwrSr2, 4) & kVosf);
    EXPECT_FALSE(test::bounded_poll(bus, kPwrSr2, kVosf, 0));
    EXPECT_EQ(pwr.next_event(), kNever);
}

struct ReadBound {
    uint64_t clears_on_read;
    bool poll_succeeds;
};

void PrintTo(const ReadBound& c, std::ostream* os) { *os << "clears on read " << c.clears_on_read; }

class PwrReadBound : public PwrTest, public ::testing::WithParamInterface<ReadBound> {};

// After k failed reads the poll's timeout is 1000000 - k. Success on read 1000000 leaves it at 1
// and counts; success on read 1000001 finds it at 0, so the poll reports failure although the flag
// has cleared.
TEST_P(PwrReadBound, VosfClearsOnTheNthRead) {
    const auto [n, succeeds] = GetParam();
    ASSERT_TRUE(pwr.set_fault("vosf_clears_on_read", n));
    bus.write(kPwrCr1, 0x200, 4);
    // Clears the counters so that only the poll's own reads are compared below.
    bus.clear_counts();
    EXPECT_EQ(test::bounded_poll(bus, kPwrSr2, kVosf, 0), succeeds) << "N = " << n;
    // The poll ends at the Nth read or after 1000001 reads, whichever comes first.
    EXPECT_EQ(bus.count(kPwrSr2).reads, std::min<uint64_t>(n, 1000001));
}

INSTANTIATE_TEST_SUITE_P(Bounds, PwrReadBound, ::testing::Values(
    ReadBound{1, true}, ReadBound{1000000, true}, ReadBound{1000001, false}), test_support::CaseName{});

class FlashTest : public ::testing::Test {
protected:
    FlashTest() {
        flash.report = [](const std::string&) {};
        bus.attach(flash);
    }
    // Replaces the low four bits and keeps the rest, so the cache bits survive: 0x600 becomes
    // 0x604 for latency 4.
    void set_latency(uint32_t latency) { bus.write(kAcr, (bus.read(kAcr, 4) & ~0xFu) | latency, 4); }
    Clock clock{16'000'000};
    Flash flash{clock};
    Bus bus;
};

TEST_F(FlashTest, AcrResetsWithCachesOnAndReadsBackLatency) {
    EXPECT_EQ(bus.read(kAcr, 4), 0x600u);
    EXPECT_EQ(bus.read(kFlashCr, 4), 0xC0000000u);
    set_latency(4);
    EXPECT_EQ(bus.read(kAcr, 4), 0x604u);
}

TEST_F(FlashTest, LatencyNeverReadsBackFault) {
    ASSERT_TRUE(flash.set_fault("latency_never_reads_back", 1));
    set_latency(4);
    EXPECT_FALSE(test::bounded_poll(bus, kAcr, 0xF, 4));
    EXPECT_EQ(flash.latency(), 4u) << "the wait states are in force all the same";
    // The readback is stuck at 0, the value from before the fault, so a poll for 0 succeeds while
    // one for 4 runs out.
    set_latency(0);
    EXPECT_TRUE(test::bounded_poll(bus, kAcr, 0xF, 0)) << "the old value reads back";
}

class FlashReadBound : public FlashTest, public ::testing::WithParamInterface<ReadBound> {};

TEST_P(FlashReadBound, LatencyReadsBackOnTheNthRead) {
    const auto [n, succeeds] = GetParam();
    ASSERT_TRUE(flash.set_fault("latency_reads_back_on_read", n));
    set_latency(4);
    bus.clear_counts();
    EXPECT_EQ(test::bounded_poll(bus, kAcr, 0xF, 4), succeeds) << "N = " << n;
    EXPECT_EQ(bus.count(kAcr).reads, std::min<uint64_t>(n, 1000001));
}

INSTANTIATE_TEST_SUITE_P(Bounds, FlashReadBound, ::testing::Values(
    ReadBound{1, true}, ReadBound{1000000, true}, ReadBound{1000001, false}), test_support::CaseName{});

TEST_F(FlashTest, KeySequenceUnlocksCrAndAWrongKeyLocksUntilReset) {
    bus.write(kFlashCr, 0, 4);
    EXPECT_EQ(bus.read(kFlashCr, 4), 0xC0000000u) << "locked CR ignores writes";
    bus.write(kKeyr, 0x45670123, 4);
    bus.write(kKeyr, 0xCDEF89AB, 4);
    // Unlocking clears bit 31 alone; bit 30 stays set.
    EXPECT_EQ(bus.read(kFlashCr, 4), 0x40000000u);
    bus.write(kFlashCr, 0x80000000u, 4);  // lock again
    // One wrong key blocks the correct pair that follows. Only after the model's reset does the
    // same pair unlock CR again.
    bus.write(kKeyr, 0x12345678, 4);
    bus.write(kKeyr, 0x45670123, 4);
    bus.write(kKeyr, 0xCDEF89AB, 4);
    EXPECT_TRUE(flash.cr_locked());
    flash.reset();
    bus.write(kKeyr, 0x45670123, 4);
    bus.write(kKeyr, 0xCDEF89AB, 4);
    EXPECT_FALSE(flash.cr_locked());
}

}  // namespace
}  // namespace vboard
