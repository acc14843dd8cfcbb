// The millisecond time base on the real image: SysTick_Config's accepted
// range, the tick's pace at both clocks, the delay (also across the wrap of
// the counter) and the fatal stop.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/rcc.h"
#include "models/scb.h"
#include "models/systick.h"
#include "support/firmware_board.h"

namespace {

using firmware_test::make_board;
using firmware_test::run_to_main;
using vboard::Board;
using vboard::RunStatus;

constexpr uint64_t kBootBudget = 400'000'000;
constexpr uint32_t kCountFlag = 1u << 16;

uint32_t ms_ticks(const Board& board) { return static_cast<uint32_t>(board.read_unsigned("s_ms_ticks")); }
uint32_t core_clock(const Board& board) { return static_cast<uint32_t>(board.read_unsigned("SystemCoreClock")); }

// Runs main until Board_Init has returned: the tick has just started.
void boot_through_board_init(Board& board) {
    run_to_main(board);
    ASSERT_EQ(board.run_to("Retarget_Init", kBootBudget).status, RunStatus::Reached);
}

// ---- SysTick_Config -------------------------------------------------------------

struct SysTickRegs {
    uint32_t load, ctrl, shpr3;
    uint64_t writes;  // LOAD, VAL, CTRL and SHPR3 together
};

SysTickRegs snapshot(const Board& board) {
    uint64_t writes = 0;
    for (const char* r : {"SysTick.LOAD", "SysTick.VAL", "SysTick.CTRL", "SCB.SHPR3"})
        writes += board.access_count(r).writes;
    return {board.peek("SysTick.LOAD"), board.peek("SysTick.CTRL") & ~kCountFlag, board.peek("SCB.SHPR3"), writes};
}

TEST(SysTickConfig, AcceptsOneTo2Pow24AndRefusesTheRestUntouched) {
    auto board = make_board();
    run_to_main(*board);
    // Other handlers' priorities, to show that only the SysTick byte is written.
    board->scb().regs().set("SHPR3", 0x00300020);

    struct Step {
        uint32_t ticks;
        uint32_t result;
    };
    // Refusals come both at reset and after an accepted call, so that
    // "untouched" is seen against reset values and against programmed ones.
    const Step steps[] = {{0, 1}, {16'777'217, 1}, {0xFFFFFFFF, 1}, {16'777'216, 0},
                          {16'777'217, 1}, {0, 1}, {1, 0}, {170'000, 0}};
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "ticks " << s.ticks);
        const SysTickRegs before = snapshot(*board);
        const uint64_t val_writes = board->access_count("SysTick.VAL").writes;

        const auto r = board->call("SysTick_Config", {s.ticks});
        ASSERT_TRUE(r.returned());
        EXPECT_EQ(r.r0, s.result);

        const SysTickRegs after = snapshot(*board);
        if (s.result != 0) {
            EXPECT_EQ(after.writes, before.writes);
            EXPECT_EQ(after.load, before.load);
            EXPECT_EQ(after.ctrl, before.ctrl);
            EXPECT_EQ(after.shpr3, before.shpr3);
            continue;
        }
        EXPECT_EQ(after.load, s.ticks - 1);
        EXPECT_EQ(after.ctrl, 7u) << "processor clock, interrupt, enabled";
        EXPECT_EQ(after.shpr3, 0xF0300020u) << "SysTick at the lowest priority, the others kept";
        EXPECT_EQ(board->scb().systick_priority(), 0xF0u);
        // The count restarted: cleared, then reloaded, a few cycles ago.
        EXPECT_EQ(board->access_count("SysTick.VAL").writes, val_writes + 1);
        const uint32_t val = board->peek("SysTick.VAL");
        EXPECT_LE(val, after.load);
        EXPECT_GE(val + 200u, after.load);
    }
}

// A PLL that reads back a multiplier of 0 makes the bookkeeping report 0 Hz:
// the reload is refused and the board stops before the console starts.
TEST(SysTickConfig, RefusedTickStartEndsInTheFatalStop) {
    auto board = make_board();
    board->rcc().regs().at("PLLCFGR").view = [](uint32_t stored) { return stored & ~0x7F00u; };
    run_to_main(*board);
    ASSERT_EQ(board->run_to("Board_FatalError", kBootBudget).status, RunStatus::Reached);
    EXPECT_EQ(core_clock(*board), 0u);

    board->run_ms(20);
    EXPECT_TRUE(board->cpu().primask());
    EXPECT_FALSE(board->systick().enabled());
    EXPECT_EQ(board->access_count("SysTick.LOAD").writes, 0u);
    EXPECT_EQ(board->access_count("USART3.CR1").writes, 0u);
    EXPECT_TRUE(board->console_bytes().empty());
    EXPECT_EQ(ms_ticks(*board), 0u);
}

// ---- the tick ---------------------------------------------------------------------

class Tick : public ::testing::TestWithParam<const char*> {
protected:
    // The plan, or the HSI16 fallback (a regulator that never settles).
    std::unique_ptr<Board> boot_until_tick_start() {
        auto board = make_board();
        if (GetParam()[0]) {
            EXPECT_TRUE(board->set_fault(GetParam(), 1));
        }
        run_to_main(*board);
        EXPECT_EQ(board->call("Board_Millis").r0, 0u);
        // However long the bring-up took, the count has not begun.
        EXPECT_EQ(board->run_to("SysTick_Config", kBootBudget).status, RunStatus::Reached);
        EXPECT_EQ(ms_ticks(*board), 0u);
        EXPECT_EQ(board->call("Board_Millis").r0, 0u);
        EXPECT_EQ(board->run_to("Retarget_Init", 1'000).status, RunStatus::Reached);
        return board;
    }
};

TEST_P(Tick, CountsOnePerMillisecondFromTheTickStart) {
    auto board = boot_until_tick_start();
    const uint64_t period = core_clock(*board) / 1000;
    ASSERT_EQ(board->peek("SysTick.LOAD"), period - 1);
    const uint64_t t0 = board->cycles();  // a few cycles after the count started

    for (uint32_t k : {0u, 1u, 2u, 3u, 10u, 25u, 60u}) {
        SCOPED_TRACE(testing::Message() << "at " << k << ".5 ms");
        const uint64_t at = t0 + k * period + period / 2;
        ASSERT_TRUE(board->run_cycles(at - board->cycles()));
        EXPECT_EQ(ms_ticks(*board), k);
        EXPECT_EQ(board->call("Board_Millis").r0, k);
    }
}

TEST_P(Tick, DelayEndsOnTheNthTickAfterTheCall) {
    auto board = boot_until_tick_start();
    const uint64_t period = core_clock(*board) / 1000;
    const uint64_t t0 = board->cycles();

    struct Case {
        uint32_t at_ms;      // whole ms since the tick start
        double phase;        // fraction of the ms already gone at the call
        uint32_t delay_ms;
    };
    const Case cases[] = {{1, 0.05, 1}, {3, 0.5, 1}, {5, 0.95, 1}, {8, 0.5, 5}, {20, 0.9, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "DelayMs(" << c.delay_ms << ") at " << c.at_ms + c.phase << " ms");
        const uint64_t at = t0 + c.at_ms * period + static_cast<uint64_t>(c.phase * period);
        ASSERT_TRUE(board->run_cycles(at - board->cycles()));
        ASSERT_EQ(ms_ticks(*board), c.at_ms);

        const auto r = board->call("Board_DelayMs", {c.delay_ms});
        ASSERT_TRUE(r.returned());
        EXPECT_EQ(ms_ticks(*board), c.at_ms + c.delay_ms);
        // The wait lasts more than n - 1 ms and at most n ms: here, up to the tick.
        const double expected = (c.delay_ms - c.phase) * static_cast<double>(period);
        EXPECT_NEAR(static_cast<double>(r.cycles), expected, 300.0);
        EXPECT_GT(r.cycles, (c.delay_ms - 1) * period);
        EXPECT_LE(r.cycles, c.delay_ms * period);
    }
}

INSTANTIATE_TEST_SUITE_P(AtBothClocks, Tick, ::testing::Values("", "pwr.vosf_never_clears"),
                         [](const auto& info) { return std::string(info.param[0] ? "Hsi16Fallback" : "Pll170MHz"); });

TEST(Delay, ZeroReturnsAtOnceEvenWithoutATick) {
    auto board = make_board();
    run_to_main(*board);
    ASSERT_FALSE(board->systick().enabled());
    const auto r = board->call("Board_DelayMs", {0}, 10'000);
    ASSERT_TRUE(r.returned());
    EXPECT_LT(r.cycles, 100u);
}

TEST(Delay, ElapsedTimeIsCountedAcrossTheCounterWrap) {
    struct Case {
        uint32_t start, delay_ms, end;
    };
    const Case cases[] = {{4'294'967'290u, 10, 4}, {4'294'967'295u, 1, 0}, {4'294'967'286u, 10, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " delay " << c.delay_ms);
        auto board = make_board();
        boot_through_board_init(*board);
        const uint64_t period = core_clock(*board) / 1000;
        ASSERT_TRUE(board->run_cycles(period / 2));  // mid-millisecond
        board->write("s_ms_ticks", c.start);

        const auto r = board->call("Board_DelayMs", {c.delay_ms});
        ASSERT_TRUE(r.returned());
        EXPECT_EQ(ms_ticks(*board), c.end);
        EXPECT_GT(r.cycles, (c.delay_ms - 1) * period);
        EXPECT_LE(r.cycles, c.delay_ms * period);
    }
}

TEST(FatalError, MasksInterruptsFreezesTheCounterAndNeverReturns) {
    auto board = make_board();
    boot_through_board_init(*board);
    const uint64_t period = core_clock(*board) / 1000;
    ASSERT_TRUE(board->run_cycles(3 * period + period / 2));
    ASSERT_EQ(ms_ticks(*board), 3u);
    ASSERT_FALSE(board->cpu().primask());

    const auto r = board->call("Board_FatalError", {}, 5 * period);
    EXPECT_EQ(r.status, RunStatus::Timeout);
    EXPECT_TRUE(board->cpu().primask());
    const uint32_t frozen = ms_ticks(*board);
    EXPECT_EQ(frozen, 3u);

    ASSERT_TRUE(board->run_ms(10));
    EXPECT_EQ(ms_ticks(*board), frozen);
    // Masked, not stopped: SysTick itself is left as it was.
    EXPECT_TRUE(board->systick().enabled());
    const uint32_t pc = board->cpu().reg(15);
    const auto fatal = board->image().symbol("Board_FatalError");
    ASSERT_TRUE(fatal.has_value());
    EXPECT_GE(pc, fatal->address());
    EXPECT_LT(pc, fatal->address() + fatal->size);
}

}  // namespace
