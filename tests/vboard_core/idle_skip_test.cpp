// The idle detector jumps the clock over loops that only wait. It must be
// exact: the firmware has to behave the same, byte for byte and tick for
// tick, with and without it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "models/rcc.h"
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

// Thumb code written over main (which these tests never run: the board
// faults on code outside the image), run with the return address on the
// board's trap.
void load_snippet(vboard::Board& board, const std::vector<uint16_t>& code) {
    const uint32_t at = board.symbol("main");
    for (size_t i = 0; i < code.size(); ++i) {
        const uint32_t a = at + 2 * static_cast<uint32_t>(i);
        const uint32_t word = board.read_u32(a & ~3u);
        const unsigned shift = (a & 2u) * 8;
        board.write_u32(a & ~3u, (word & ~(0xFFFFu << shift)) | (uint32_t{code[i]} << shift));
    }
}

vboard::RunResult run_snippet(vboard::Board& board, std::vector<uint32_t> args, uint64_t max_cycles) {
    for (unsigned i = 0; i < args.size(); ++i) board.cpu().set_reg(i, args[i]);
    board.cpu().set_reg(14, vboard::CortexM4::kReturnTrap | 1u);
    board.cpu().set_reg(15, board.symbol("main"));
    return board.run_to(vboard::CortexM4::kReturnTrap, max_cycles);
}

// A poll of PLLRDY whose lap is long after the read: when the lock lands
// between the read and the next lap, the detector must not compare the new
// lap with one seen before the flag changed.
TEST(IdleSkip, AFlagChangeBetweenTheReadAndTheNextLapEndsThePollOnTime) {
    constexpr uint32_t kRccCr = vboard::Rcc::kBase + 0x00;
    constexpr uint32_t kRccPllcfgr = vboard::Rcc::kBase + 0x0C;
    constexpr uint32_t kPllon = 1u << 24, kPllrdy = 1u << 25;
    // delay: subs r3, #1; bne delay
    // poll:  ldr r1, [r0]; 20 x nop; tst r1, r2; beq poll; bx lr
    std::vector<uint16_t> code = {0x3B01, 0xD1FD, 0x6801};
    for (int i = 0; i < 20; ++i) code.push_back(0xBF00);
    code.push_back(0x4211);
    // beq back to the ldr (index 2): the offset counts halfwords from pc + 4.
    const int at = static_cast<int>(code.size());
    code.push_back(static_cast<uint16_t>(0xD000 | ((2 - at - 2) & 0xFF)));
    code.push_back(0x4770);

    auto run = [&](vboard::Board& board, uint32_t delay) {
        board.reset();
        load_snippet(board, code);
        board.bus().write(kRccPllcfgr, 0x01005532, 4);  // HSI16 into the PLL
        board.bus().write(kRccCr, board.bus().peek(kRccCr) | kPllon, 4);
        const uint64_t start = board.cycles();
        const vboard::RunResult r = run_snippet(board, {kRccCr, 0, kPllrdy, delay}, 100'000);
        EXPECT_EQ(r.status, vboard::RunStatus::Reached) << "delay " << delay;
        return board.cycles() - start;
    };
    vboard::BoardOptions stepped_options;
    stepped_options.idle_skip = false;
    auto skipping = firmware_test::make_board();
    auto stepped = firmware_test::make_board(stepped_options);
    // The lock (20 us, 320 cycles at 16 MHz) falls at every phase of the
    // first laps of the poll as the delay before it grows.
    for (uint32_t delay = 1; delay <= 160; ++delay) {
        const uint64_t expected = run(*stepped, delay);
        ASSERT_EQ(run(*skipping, delay), expected) << "delay " << delay;
    }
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
