/*
 * Drives the PWR and FLASH register models through a Bus and checks their reset values, settling
 * times, injected faults, lock, erase and programming rules. Fixtures own a clock, a model and a
 * bus, so each test starts from freshly constructed state. Timing tests step the clock by hand,
 * while the read-bound tests count bus reads made by bounded_poll. The programming tests hang a
 * memory array behind the flash model's callbacks, send control writes over the bus and stores
 * straight to the model, then inspect the array itself. CR must be unlocked with the two keys
 * before a register-driven erase or program can work.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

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
    // The clock is declared before the model that is built on it, because members are constructed
    // in declaration order.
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
    // 16 cycles per microsecond times 5 gives 80: the flag must still read set after 79 cycles and
    // clear on the 80th. next_event() is compared as an absolute cycle count, hence the addition
    // of clock.cycles().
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
    bus.write(kPwrCr1, 0x200, 4);  // the firmware requests the range it is in
    // One full second at 16 MHz, far beyond the 80-cycle settling time, so a flag still set cannot
    // be a slow one. No event is pending either, since nothing will ever clear it.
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

TEST_P(PwrReadBound, VosfClearsOnTheNthRead) {
    const auto [n, succeeds] = GetParam();
    ASSERT_TRUE(pwr.set_fault("vosf_clears_on_read", n));
    // 0x200 is the range already in force after reset, which normally raises no flag, so it is the
    // injected fault that gives the poll something to wait for.
    bus.write(kPwrCr1, 0x200, 4);
    // Counting restarts after the setup so that the total holds the poll's own reads alone.
    bus.clear_counts();
    EXPECT_EQ(test::bounded_poll(bus, kPwrSr2, kVosf, 0), succeeds) << "N = " << n;
    EXPECT_EQ(bus.count(kPwrSr2).reads, std::min<uint64_t>(n, 1000001));
}

// The three values straddle the poll's limit. Clearing on read 1000000 leaves its counter at 1,
// which is success. Clearing on read 1000001 finds the counter at 0, so the poll reports failure
// although the condition holds on that very read.
INSTANTIATE_TEST_SUITE_P(Bounds, PwrReadBound, ::testing::Values(
    ReadBound{1, true}, ReadBound{1000000, true}, ReadBound{1000001, false}), test_support::CaseName{});

class FlashTest : public ::testing::Test {
protected:
    FlashTest() {
        flash.report = [](const std::string&) {};
        bus.attach(flash);
    }
    // Replaces the low four bits and keeps the rest, so 0x600 with latency 4 becomes 0x604. The
    // argument is not masked: a value above 15 would spill into the other ACR bits. The helper
    // itself reads ACR once.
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
    // Latency 0 is what the register has been showing all along, so this poll can succeed with the
    // fault still active.
    set_latency(0);
    EXPECT_TRUE(test::bounded_poll(bus, kAcr, 0xF, 0)) << "the old value reads back";
}

class FlashReadBound : public FlashTest, public ::testing::WithParamInterface<ReadBound> {};

TEST_P(FlashReadBound, LatencyReadsBackOnTheNthRead) {
    const auto [n, succeeds] = GetParam();
    ASSERT_TRUE(flash.set_fault("latency_reads_back_on_read", n));
    set_latency(4);
    // Must follow set_latency, whose own read of ACR would otherwise make the count one too high.
    bus.clear_counts();
    EXPECT_EQ(test::bounded_poll(bus, kAcr, 0xF, 4), succeeds) << "N = " << n;
    EXPECT_EQ(bus.count(kAcr).reads, std::min<uint64_t>(n, 1000001));
}

INSTANTIATE_TEST_SUITE_P(Bounds, FlashReadBound, ::testing::Values(
    ReadBound{1, true}, ReadBound{1000000, true}, ReadBound{1000001, false}), test_support::CaseName{});

TEST_F(FlashTest, KeySequenceUnlocksCrAndAWrongKeyLocksUntilReset) {
    bus.write(kFlashCr, 0, 4);
    EXPECT_EQ(bus.read(kFlashCr, 4), 0xC0000000u) << "locked CR ignores writes";
    // The keys count only in this order. Accepting them clears bit 31, the CR lock, and leaves bit
    // 30, the separate option lock, so 0xC0000000 becomes 0x40000000.
    bus.write(kKeyr, 0x45670123, 4);
    bus.write(kKeyr, 0xCDEF89AB, 4);
    EXPECT_EQ(bus.read(kFlashCr, 4), 0x40000000u);
    bus.write(kFlashCr, 0x80000000u, 4);  // lock again
    // One wrong key spoils the sequence: the correct pair that follows is refused, and only after
    // reset() does the same pair unlock CR.
    bus.write(kKeyr, 0x12345678, 4);
    bus.write(kKeyr, 0x45670123, 4);
    bus.write(kKeyr, 0xCDEF89AB, 4);
    EXPECT_TRUE(flash.cr_locked());
    flash.reset();
    bus.write(kKeyr, 0x45670123, 4);
    bus.write(kKeyr, 0xCDEF89AB, 4);
    EXPECT_FALSE(flash.cr_locked());
}

// The controller as a probe's or a loader's code drives it, on a memory
// array of its own.
class FlashProgramming : public FlashTest {
protected:
    static constexpr uint32_t kSr = 0x40022010, kOptr = 0x40022020;
    static constexpr uint32_t kPg = 1u << 0, kPer = 1u << 1, kMer1 = 1u << 2, kBker = 1u << 11, kStrt = 1u << 16,
                              kEopie = 1u << 24;
    static constexpr uint32_t kEop = 1u << 0, kProgerr = 1u << 3, kPgaerr = 1u << 5, kSizerr = 1u << 6,
                              kPgserr = 1u << 7;
    // The array starts as zeros, not in the erased state of 0xFF, so an erase shows up and
    // untouched neighbours can be told apart. The callbacks receive offsets into this array,
    // whereas store() takes addresses that include kMemoryBase.
    FlashProgramming() : memory(Flash::kMemorySize, 0x00) {
        flash.read_array = [this](uint32_t at, void* out, size_t n) { std::memcpy(out, memory.data() + at, n); };
        flash.write_array = [this](uint32_t at, const void* in, size_t n) { std::memcpy(memory.data() + at, in, n); };
        flash.on_programming_mode = [this](bool on) { modes.push_back(on); };
    }
    void unlock() {
        bus.write(kKeyr, 0x45670123, 4);
        bus.write(kKeyr, 0xCDEF89AB, 4);
    }
    // Selects the page first, then repeats the same bits with STRT to start. Page 1 gives
    // 0x0100000A, then 0x0101000A. EOPIE is included because the device raises EOP only with that
    // interrupt enabled. The page number is not masked, and 256 would already land on BKER. CR has
    // to be unlocked beforehand or both writes are ignored.
    void erase_page(uint32_t page, bool bank2 = false) {
        bus.write(kFlashCr, kPer | (page << 3) | (bank2 ? kBker : 0) | kEopie, 4);
        bus.write(kFlashCr, kPer | (page << 3) | (bank2 ? kBker : 0) | kEopie | kStrt, 4);
    }
    // Reads the backing array directly, so a check does not depend on the model's own read path.
    // The offset must leave four bytes before the end; nothing checks it.
    uint32_t word(uint32_t offset) const {
        uint32_t v;
        std::memcpy(&v, memory.data() + offset, 4);
        return v;
    }
    uint32_t sr() { return bus.read(kSr, 4); }
    std::vector<uint8_t> memory;
    std::vector<bool> modes;
};

TEST_F(FlashProgramming, ErasesA2KiBPageOfEitherBankAndProgramsDoubleWords) {
    EXPECT_TRUE(flash.dual_bank()) << "two banks as the device leaves the factory (OPTR.DBANK)";
    EXPECT_NE(bus.read(kOptr, 4) & (1u << 22), 0u);
    unlock();
    // Page 1 spans 0x800 to 0xFFF, so the checks take its first and last words and the words just
    // outside at 0x7FC and 0x1000.
    erase_page(1);
    EXPECT_EQ(word(0x800), 0xFFFFFFFFu);
    EXPECT_EQ(word(0xFFC), 0xFFFFFFFFu);
    EXPECT_EQ(word(0x7FC), 0u) << "page 0 untouched";
    EXPECT_EQ(word(0x1000), 0u) << "page 2 untouched";
    EXPECT_EQ(sr(), kEop);
    EXPECT_EQ(bus.read(kFlashCr, 4) & kStrt, 0u) << "STRT clears when the erase ends";
    // Status flags are cleared by writing ones to them.
    bus.write(kSr, kEop, 4);
    erase_page(0, true);
    EXPECT_EQ(word(Flash::kBankSize), 0xFFFFFFFFu) << "BKER selects bank 2";

    bus.write(kFlashCr, kPg, 4);
    // A single entry also shows that the two erases before it did not report programming mode.
    EXPECT_EQ(modes, std::vector<bool>{true});
    flash.store(Flash::kMemoryBase + 0x800, 0x11111111, 4);
    EXPECT_EQ(word(0x800), 0xFFFFFFFFu) << "the first word is only latched";
    flash.store(Flash::kMemoryBase + 0x804, 0x22222222, 4);
    EXPECT_EQ(word(0x800), 0x11111111u);
    EXPECT_EQ(word(0x804), 0x22222222u);
    // EOP is masked out because the bank 2 erase left it set.
    EXPECT_EQ(sr() & ~kEop, 0u);
    bus.write(kFlashCr, 0, 4);
    EXPECT_EQ(modes, (std::vector<bool>{true, false}));
}

// Each way a store breaks the programming rules: the flag the device sets,
// and nothing written.
TEST_F(FlashProgramming, StoresThatBreakTheRulesSetTheirErrorFlagAndProgramNothing) {
    struct Case {
        const char* what;
        bool pg;
        std::vector<std::pair<uint32_t, unsigned>> stores;  // offset, size
        uint32_t flag;
    };
    // Only 0x800 to 0xFFF is erased when a case runs, so stores there can fail only for the rule
    // under test, while offset 0 holds 0x5A bytes. 0x80C is word-aligned but lies beyond the
    // double word 0x800 to 0x807 opened by the first store.
    const std::vector<Case> cases{
        {"a store without PG", false, {{0x800, 4}}, kPgserr},
        {"a half-word store", true, {{0x800, 2}}, kSizerr},
        {"a word not at a double-word address", true, {{0x804, 4}}, kPgaerr},
        {"a second word outside the double word", true, {{0x800, 4}, {0x80C, 4}}, kPgaerr},
        {"a double word that is not erased", true, {{0x000, 4}, {0x004, 4}}, kProgerr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left behind: the case without PG ends with PGSERR still
        // set, and the next one expects SIZERR alone. It also locks CR again, hence the unlock in
        // each pass.
        flash.reset();
        std::fill(memory.begin(), memory.end(), 0x5A);
        std::fill(memory.begin() + 0x800, memory.begin() + 0x1000, 0xFF);
        // Taken after both fills, so the comparison covers the whole array, erased page included.
        const std::vector<uint8_t> before = memory;
        unlock();
        bus.write(kFlashCr, c.pg ? kPg : 0, 4);
        for (auto [offset, size] : c.stores) flash.store(Flash::kMemoryBase + offset, 0x12345678, size);
        EXPECT_EQ(sr(), c.flag);
        EXPECT_EQ(memory, before);
        // Until the flag is cleared, the next programming is a sequence error.
        if (c.pg) {
            flash.store(Flash::kMemoryBase + 0x808, 0, 4);
            EXPECT_NE(sr() & kPgserr, 0u);
            bus.write(kSr, 0xFFFF, 4);
            flash.store(Flash::kMemoryBase + 0x808, 0, 4);
            flash.store(Flash::kMemoryBase + 0x80C, 0, 4);
            EXPECT_EQ(sr(), 0u) << "cleared: programming works again";
            EXPECT_EQ(word(0x808), 0u);
        }
    }
}

TEST_F(FlashProgramming, ZerosProgramOverAnythingAsOnTheDevice) {
    std::fill(memory.begin(), memory.end(), 0x5A);
    unlock();
    bus.write(kFlashCr, kPg, 4);
    // The target holds 0x5A, where a nonzero double word would raise PROGERR. An all-zero one is
    // accepted, since programming only has to clear bits.
    flash.store(Flash::kMemoryBase + 0x10, 0, 4);
    flash.store(Flash::kMemoryBase + 0x14, 0, 4);
    EXPECT_EQ(sr(), 0u);
    EXPECT_EQ(word(0x10), 0u);
}

TEST_F(FlashProgramming, LockedOrMisdrivenEraseChangesNothing) {
    std::fill(memory.begin(), memory.end(), 0x5A);
    const std::vector<uint8_t> before = memory;
    erase_page(0);  // locked: CR ignores the writes
    EXPECT_EQ(memory, before);
    EXPECT_EQ(bus.read(kFlashCr, 4), 0xC0000000u);
    unlock();
    bus.write(kFlashCr, kPg | kPer, 4);
    // PG and PER together make the start a sequence error, so the erase is refused with PGSERR and
    // that flag is cleared before the mass erase below.
    bus.write(kFlashCr, kPg | kPer | kStrt, 4);
    EXPECT_EQ(memory, before) << "an erase started in programming mode";
    EXPECT_EQ(sr(), kPgserr);
    bus.write(kSr, kPgserr, 4);
    bus.write(kFlashCr, kMer1, 4);
    bus.write(kFlashCr, kMer1 | kStrt, 4);
    EXPECT_EQ(word(0), 0xFFFFFFFFu);
    EXPECT_EQ(word(Flash::kBankSize - 4), 0xFFFFFFFFu);
    EXPECT_EQ(word(Flash::kBankSize), 0x5A5A5A5Au) << "MER1 erases bank 1 only";
}

TEST_F(FlashProgramming, ADebuggersProgrammingFollowsTheMemorysRules) {
    std::fill(memory.begin(), memory.end(), 0x5A);
    // Takes an address, unlike the fixture's helper of the same name, which takes a page number.
    // No unlock comes first: these direct calls work while CR is locked.
    EXPECT_EQ(flash.erase_page(Flash::kMemoryBase + 0x900), Flash::Result::Ok);
    EXPECT_EQ(word(0x800), 0xFFFFFFFFu) << "the whole page holding the address";
    const std::vector<uint8_t> data(16, 0xA5);
    EXPECT_EQ(flash.program(Flash::kMemoryBase + 0x800, data), Flash::Result::Ok);
    EXPECT_EQ(word(0x80C), 0xA5A5A5A5u);
    // The same data again is refused, because the 0xA5 bytes from the first call are no longer
    // erased.
    EXPECT_EQ(flash.program(Flash::kMemoryBase + 0x800, data), Flash::Result::NotErased);
    EXPECT_EQ(flash.program(Flash::kMemoryBase + 0x804, std::vector<uint8_t>(8, 0)), Flash::Result::Misaligned);
    // The start is aligned and inside the memory, but 16 bytes from there run 8 past the end.
    EXPECT_EQ(flash.program(Flash::kMemoryBase + Flash::kMemorySize - 8, data), Flash::Result::OutOfRange);
    EXPECT_EQ(sr(), 0u) << "SR is the registers' business";
}

}  // namespace
}  // namespace vboard
