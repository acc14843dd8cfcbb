// The idle detector jumps the clock over loops that only wait. It must be
// exact: the firmware has to behave the same, byte for byte and tick for
// tick, with and without it.
#include <gtest/gtest.h>

#include "support/firmware_board.h"

namespace {

struct Outcome {
    std::string console;
    int64_t ms_ticks;
    uint64_t cycles;
    uint64_t idle_jumps;
};

Outcome run_firmware(bool idle_skip, double seconds) {
    vboard::BoardOptions options;
    options.idle_skip = idle_skip;
    auto board = firmware_test::make_board(options);
    EXPECT_TRUE(board->run_seconds(seconds));
    return {board->console(), board->read("s_ms_ticks"), board->cycles(), board->cpu().idle_jumps()};
}

TEST(IdleSkip, FirmwareRunsIdenticallyWithAndWithoutIt) {
    // Past the first status line, so boot, tick, console polling and the
    // service loop are all crossed.
    const Outcome skipped = run_firmware(true, 0.52);
    const Outcome stepped = run_firmware(false, 0.52);
    EXPECT_GT(skipped.idle_jumps, 100u);
    EXPECT_EQ(stepped.idle_jumps, 0u);
    EXPECT_EQ(skipped.console, stepped.console);
    EXPECT_EQ(skipped.ms_ticks, stepped.ms_ticks);
    EXPECT_NE(skipped.console.find("mode=pwm-test state=pwm-test"), std::string::npos);
}

TEST(IdleSkip, CallReturnsAndRestoresTheCore) {
    auto board = firmware_test::make_board();
    firmware_test::run_to_main(*board);
    const uint32_t sp = board->cpu().reg(13);
    const uint32_t pc = board->cpu().reg(15);
    const auto r = board->call("Board_Millis");
    ASSERT_TRUE(r.returned());
    EXPECT_EQ(r.r0, 0u);
    EXPECT_EQ(board->cpu().reg(13), sp);
    EXPECT_EQ(board->cpu().reg(15) & ~1u, pc & ~1u);
}

TEST(ExceptionEntry, TickHandlerRunsEveryMillisecondAndReturns) {
    auto board = firmware_test::make_board();
    ASSERT_TRUE(board->run_ms(20));
    const int64_t before = board->read("s_ms_ticks");
    ASSERT_TRUE(board->run_ms(10));
    EXPECT_EQ(board->read("s_ms_ticks") - before, 10);
    EXPECT_EQ(board->cpu().active_exception(), 0u);  // back in thread mode
}

}  // namespace
