// The clock converts cycles to picoseconds and back with 64-bit integer
// arithmetic (10^12 / hz as a reduced fraction). It must give exactly what
// the 128-bit definitions give, at every frequency the firmware or a test
// may set, including ones whose fraction does not reduce well.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "core/clock.h"

namespace {

using vboard::Clock;
using vboard::kPicosPerSecond;

uint64_t ps_def(uint64_t d, uint32_t hz) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(d) * kPicosPerSecond / hz);
}
uint64_t cycles_def(uint64_t ps, uint32_t hz) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(ps) * hz + kPicosPerSecond - 1) / kPicosPerSecond);
}

TEST(Clock, IntegerConversionsEqualThe128BitDefinitions) {
    const uint32_t rates[] = {16'000'000, 170'000'000, 42'500'000, 1, 3, 7, 999'983, 16'000'001,
                              150'000'000, 4'294'967'291u, 4'294'967'295u};
    std::mt19937_64 rng(7);
    for (const uint32_t hz : rates) {
        SCOPED_TRACE(hz);
        Clock c(hz);
        // Edges of the fraction's period and random spans up to ~10^5 s.
        std::vector<uint64_t> spans = {0, 1, 2, 16, 17, 62'500, 99'999, 100'000, 100'001, hz - 1ull, hz, hz + 1ull};
        for (int i = 0; i < 2000; ++i) spans.push_back(rng() % (uint64_t{hz} * 100'000 + 1));
        for (const uint64_t d : spans) {
            ASSERT_EQ(c.ps_at_cycle(d), ps_def(d, hz)) << "cycles " << d;
            const uint64_t ps = ps_def(d, hz) + rng() % 1'000'000;
            ASSERT_EQ(c.cycles_for_ps(ps), cycles_def(ps, hz)) << "ps " << ps;
            ASSERT_EQ(c.cycle_at_ps(ps), cycles_def(ps, hz)) << "ps " << ps;
        }
    }
}

// Time carries on across a change of frequency, and the kept answer of
// picoseconds() follows the clock.
TEST(Clock, TimeIsRebasedAtAFrequencyChange) {
    Clock c(16'000'000);
    c.step(16'000);  // 1 ms
    EXPECT_EQ(c.picoseconds(), 1'000'000'000u);
    c.set_hclk_hz(170'000'000);
    EXPECT_EQ(c.picoseconds(), 1'000'000'000u);
    c.step(17);  // 100 ns at 170 MHz
    EXPECT_EQ(c.picoseconds(), 1'000'100'000u);
    EXPECT_EQ(c.cycle_at_ps(1'000'100'000u), 16'017u);
    EXPECT_EQ(c.cycle_at_ps(1'000'100'001u), 16'018u);
    c.reset(16'000'000);
    EXPECT_EQ(c.picoseconds(), 0u);
}

}  // namespace
