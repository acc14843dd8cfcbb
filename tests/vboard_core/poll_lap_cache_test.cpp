// The poll analyses the core keeps: whatever a lap looks like, the cache
// must answer exactly what a fresh analysis of the same lap answers, and
// answer from what it kept only where nothing the analysis rests on moved.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu/poll_lap.h"

namespace {

using vboard::LapAnalysis;
using vboard::LapRead;

constexpr uint32_t kHead = 0x0800'0100;
constexpr uint32_t kStatus = 0x4000'0000;  // a bus register, read each lap
constexpr uint32_t kLimit = 0x2000'0000;   // a RAM word, read each lap
constexpr uint32_t kFlags = 0x2100'0000;   // C and the Thumb bit, as a count that stays positive leaves them

// while (!(STATUS) && --r3) { r2 = LIMIT; }, as a compiler lays it out.
const uint16_t kLap[] = {
    0x6801,  // ldr  r1, [r0]
    0x6822,  // ldr  r2, [r4]
    0x2900,  // cmp  r1, #0
    0xD102,  // bne  out
    0x3B01,  // subs r3, #1
    0xD1F9,  // bne  head
};

struct Lap {
    uint32_t before[16] = {};
    uint32_t after[16] = {};
    std::vector<LapRead> reads;
    uint32_t limit = 0x55;  // what RAM holds
};

Lap lap_at(uint32_t count) {
    Lap l;
    l.before[0] = kStatus;
    l.before[2] = l.limit;
    l.before[3] = count;
    l.before[4] = kLimit;
    l.before[5] = 0x1234;  // named by no instruction of the lap
    l.before[15] = kFlags;
    std::memcpy(l.after, l.before, sizeof l.after);
    l.after[3] = count - 1;
    l.reads = {LapRead{kStatus, 4, 0}};
    return l;
}

LapAnalysis analyse(vboard::PollLapCache* cache, const Lap& l, std::vector<uint32_t>& pcs) {
    auto fetch = [&l](uint32_t address, uint32_t size, uint32_t& out) {
        out = 0;
        if (address >= kHead && address + size <= kHead + sizeof kLap) {
            std::memcpy(&out, reinterpret_cast<const uint8_t*>(kLap) + (address - kHead), size);
            return true;
        }
        if (address == kLimit && size == 4) {
            out = l.limit;
            return true;
        }
        return false;
    };
    return cache ? cache->analyse(kHead, 6, l.before, l.after, l.reads, fetch, pcs)
                 : vboard::analyse_poll_lap(kHead, 6, l.before, l.after, l.reads, fetch, pcs);
}

struct CacheCase {
    const char* name;
    Lap lap;
    bool kept;  // answered from the lap analysed first
};
void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.name; }

Lap with(Lap l, void (*edit)(Lap&)) {
    edit(l);
    return l;
}

class PollLapCacheCase : public ::testing::TestWithParam<CacheCase> {};

TEST_P(PollLapCacheCase, AnswersAsAFreshAnalysisDoes) {
    const CacheCase& c = GetParam();
    vboard::PollLapCache cache;
    std::vector<uint32_t> pcs;
    const LapAnalysis first = analyse(&cache, lap_at(1000), pcs);
    ASSERT_TRUE(first.ok) << first.why;
    ASSERT_EQ(first.laps_alike, 998u) << "r3 may count down to 1 and leave the loop at 0";

    std::vector<uint32_t> fresh_pcs, cached_pcs;
    const LapAnalysis fresh = analyse(nullptr, c.lap, fresh_pcs);
    const uint64_t hits = cache.hits();
    const LapAnalysis cached = analyse(&cache, c.lap, cached_pcs);
    EXPECT_EQ(cache.hits() - hits, c.kept ? 1u : 0u);
    EXPECT_EQ(cached.ok, fresh.ok) << fresh.why;
    EXPECT_EQ(cached.counter, fresh.counter);
    EXPECT_EQ(cached.step, fresh.step);
    EXPECT_EQ(cached.laps_alike, fresh.laps_alike);
    if (fresh.ok) {
        EXPECT_EQ(cached_pcs, fresh_pcs);
    }
    cache.clear();
    const uint64_t cleared = cache.hits();
    analyse(&cache, c.lap, cached_pcs);
    EXPECT_EQ(cache.hits(), cleared) << "nothing is kept past a clear";
}

INSTANTIATE_TEST_SUITE_P(
    Laps, PollLapCacheCase,
    ::testing::Values(
        CacheCase{"the_same_lap", lap_at(1000), true},
        CacheCase{"laps_on", lap_at(900), true},
        CacheCase{"at_the_last_lap_alike", lap_at(2), true},
        CacheCase{"a_lap_before", lap_at(1001), false},
        CacheCase{"an_unnamed_register_moved", with(lap_at(900), [](Lap& l) { l.before[5] = l.after[5] = 7; }), true},
        CacheCase{"a_named_register_moved", with(lap_at(900), [](Lap& l) { l.before[4] = l.after[4] = kLimit + 4; }),
                  false},
        CacheCase{"memory_changed", with(lap_at(900), [](Lap& l) { l.limit = l.before[2] = l.after[2] = 0x66; }),
                  false},
        CacheCase{"the_bus_read_another_value", with(lap_at(900), [](Lap& l) { l.reads[0].value = 1; }), false},
        CacheCase{"other_flags", with(lap_at(900), [](Lap& l) { l.before[15] = l.after[15] = kFlags | (1u << 31); }),
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
