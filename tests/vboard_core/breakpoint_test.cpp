// Stop addresses as a debugger uses them: several at once, stepping over
// the one the core stands on when resumed, and never missed at a slice end.
#include <gtest/gtest.h>

#include "support/firmware_board.h"

namespace {

TEST(Breakpoints, SeveralAddressesAndResumeStepsOverTheCurrentOne) {
    auto board = firmware_test::make_board();
    const uint32_t tick = board->symbol("SysTick_Handler");
    const uint32_t service = board->symbol("DCDC_Service1ms");
    int ticks = 0, services = 0;
    int64_t last_ms = -1;
    for (int i = 0; i < 100; ++i) {  // the boot report alone spans some 30 ticks
        ASSERT_EQ(board->run_to(std::vector<uint32_t>{tick, service}, 50'000'000).status, vboard::RunStatus::Reached);
        const uint32_t pc = board->cpu().reg(15) & ~1u;
        if (pc == tick) {
            ++ticks;
            EXPECT_EQ(board->cpu().active_exception(), 15u);
        } else {
            ASSERT_EQ(pc, service);
            ++services;
            // One service call per new millisecond value.
            const int64_t ms = board->read("s_ms_ticks");
            EXPECT_GT(ms, last_ms);
            last_ms = ms;
        }
    }
    EXPECT_GT(ticks, 40);
    EXPECT_GT(services, 20);
}

TEST(Breakpoints, AStopInsideABlockIsReachedWhereverTheBlockStarts) {
    // The core looks stops up only in blocks that hold one: each of the
    // first instructions of the service call (a block begins at its entry)
    // is reached, found by stepping a reference board there.
    auto reference = firmware_test::make_board();
    const uint32_t service = reference->symbol("DCDC_Service1ms") & ~1u;
    ASSERT_EQ(reference->run_to(service, 400'000'000).status, vboard::RunStatus::Reached);
    std::vector<uint32_t> inside;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(reference->step_instruction(vboard::StepInterrupts::Auto));
        inside.push_back(reference->cpu().reg(15) & ~1u);
    }
    for (const uint32_t address : inside) {
        auto board = firmware_test::make_board();
        ASSERT_EQ(board->run_to(address, 400'000'000).status, vboard::RunStatus::Reached) << std::hex << address;
        EXPECT_EQ(board->cpu().reg(15) & ~1u, address);
        // Two stops, the later one in the same block: the next resume reaches it.
        if (address != inside.back()) {
            ASSERT_EQ(board->run_to(std::vector<uint32_t>{address, inside.back()}, 1000).status, vboard::RunStatus::Reached);
            EXPECT_EQ(board->cpu().reg(15) & ~1u, inside.back());
        }
    }
}

TEST(Breakpoints, HandlerEntryIsReachedAlthoughItStartsASlice) {
    // The board enters the tick exception between slices, so the handler's
    // first instruction is the first of a slice: each entry must still stop.
    auto board = firmware_test::make_board();
    const uint32_t tick = board->symbol("SysTick_Handler");
    ASSERT_EQ(board->run_to(tick, 50'000'000).status, vboard::RunStatus::Reached);
    const int64_t first = board->read("s_ms_ticks");
    for (int n = 1; n <= 5; ++n) {
        ASSERT_EQ(board->run_to(tick, 1'000'000).status, vboard::RunStatus::Reached);
        EXPECT_EQ(board->read("s_ms_ticks"), first + n);
    }
}

}  // namespace
