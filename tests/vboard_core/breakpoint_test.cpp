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

TEST(Breakpoints, EveryInstructionOfCodeAlreadyRunIsReachedWhenABreakpointIsSetThere) {
    // The core looks stops up only in blocks that hold one, judged at each
    // block's start. The first run of an instruction always takes the slow
    // path (its effects are decoded), which would hide a lookup that
    // misses: so the service call's blocks are translated and run with no
    // breakpoint first. Then a breakpoint on each of its first instructions
    // in turn (blocks' starts, middles and ends) is reached there, each set
    // while the core stands on the one before, in the same block or not.
    auto board = firmware_test::make_board();
    const uint32_t service = board->symbol("DCDC_Service1ms") & ~1u;
    ASSERT_EQ(board->run_to(service, 400'000'000).status, vboard::RunStatus::Reached);
    std::vector<uint32_t> path{service};
    for (int i = 0; i < 24; ++i) {
        ASSERT_TRUE(board->step_instruction(vboard::StepInterrupts::Auto));
        path.push_back(board->cpu().reg(15) & ~1u);
    }
    ASSERT_TRUE(board->run_ms(3));  // three more service calls, no breakpoint set
    const uint64_t within = board->clock().hclk_hz() / 100;  // 10 ms: the next service call is 1 ms away
    for (const uint32_t address : path) {
        ASSERT_EQ(board->run_to(address, within).status, vboard::RunStatus::Reached) << std::hex << address;
        EXPECT_EQ(board->cpu().reg(15) & ~1u, address);
    }
    // Two set at once, the later in the block of the earlier: the resume
    // from the first reaches the second.
    ASSERT_EQ(board->run_to(std::vector<uint32_t>{path[1], path[3]}, within).status, vboard::RunStatus::Reached);
    ASSERT_EQ(board->cpu().reg(15) & ~1u, path[1]);
    ASSERT_EQ(board->run_to(std::vector<uint32_t>{path[1], path[3]}, within).status, vboard::RunStatus::Reached);
    EXPECT_EQ(board->cpu().reg(15) & ~1u, path[3]);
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
