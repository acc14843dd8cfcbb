// The idle detector skips laps of loops that only wait (fixed points and
// bounded polls), and the board services the models' events without
// stopping the core. Both must be exact: the firmware has to behave the
// same, byte for byte, tick for tick and access for access, with and
// without them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "models/rcc.h"
#include "plant/plant_params.h"
#include "support/case_name.h"
#include "support/firmware_board.h"
#include "trace/converter_probe.h"
#include "trace/csv_trace.h"
#include "support/scratch_dir.h"

namespace {

// Every observable of a run: what the firmware printed and counted, the
// instructions and cycles it took, every register access, the trace.
struct Outcome {
    std::string console;
    int64_t ms_ticks = 0;
    uint64_t cycles = 0;
    uint64_t instructions = 0;
    std::vector<std::pair<uint32_t, vboard::AccessCount>> accesses;  // every word of every model
    std::string csv;
    std::vector<std::pair<uint64_t, uint64_t>> sampled_at;  // each sample's cycle and instruction count
    uint64_t idle_jumps = 0;
    uint64_t poll_skips = 0;
    uint64_t exceptions_in_place = 0;  // ticks entered without the core stopping
    uint64_t register_audit_misses = 0;  // looks at registers kept that the core had changed
};

struct SkipCase {
    const char* name;
    double seconds;
    const char* stage;        // plant preset
    double dcr_ohms;          // inductor resistance, 0: the preset's
    bool closed_loop;
    const char* fault;        // injected before boot, or nullptr
    const char* shows;        // a piece of the console the run must reach
    bool polls;               // bounded polls are on its path
};
void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// With `shortcuts` off the reference: every lap run, and every event of a
// model ends the core's run to be serviced between runs.
Outcome run_case(const SkipCase& c, bool shortcuts) {
    const bool idle_skip = shortcuts;
    vboard::BoardOptions options;
    options.idle_skip = idle_skip;
    options.plant = *vboard::PlantParams::preset(c.stage);
    if (c.dcr_ohms > 0) options.plant.dcr = c.dcr_ohms;
    auto board = firmware_test::make_board(options);
    if (c.fault) {
        EXPECT_TRUE(board->set_fault(c.fault)) << c.fault;
    }
    if (!shortcuts) board->cpu().service_due = nullptr;
    board->cpu().set_register_audit(true);
    const firmware_test::ScratchDir scratch;
    const std::string csv_path = scratch.file(std::string(c.name) + (idle_skip ? "_on" : "_off") + ".csv");
    Outcome o;
    {
        vboard::ConverterProbe probe(*board);
        vboard::CsvTrace csv(csv_path);
        board->observe_every(1e-3, [&] {
            csv.write(vboard::take_sample(*board, probe));
            o.sampled_at.emplace_back(board->cycles(), board->cpu().instructions());
        });
        if (c.closed_loop) {
            firmware_test::run_to_main(*board);
            board->write("g_dcdc_config.mode", 2);
            board->write("g_dcdc_config.connect_usbpd_input", 1);
        }
        EXPECT_TRUE(board->run_seconds(c.seconds));
        csv.close();
    }
    o.console = board->console();
    o.ms_ticks = board->read("s_ms_ticks");
    o.cycles = board->cycles();
    o.instructions = board->cpu().instructions();
    for (const vboard::Peripheral* p : board->bus().peripherals())
        for (uint32_t off = 0; off < p->size(); off += 4) {
            const vboard::AccessCount n = board->bus().count(p->base() + off);
            if (n.reads || n.writes) o.accesses.emplace_back(p->base() + off, n);
        }
    o.csv = read_file(csv_path);
    o.idle_jumps = board->cpu().idle_jumps();
    o.poll_skips = board->cpu().poll_skips();
    o.exceptions_in_place = board->cpu().exceptions_in_place();
    o.register_audit_misses = board->cpu().register_audit_misses();
    return o;
}

class IdleSkipRun : public ::testing::TestWithParam<SkipCase> {};

TEST_P(IdleSkipRun, FirmwareRunsIdenticallyWithAndWithoutIt) {
    const SkipCase& c = GetParam();
    const Outcome skipped = run_case(c, true);
    const Outcome stepped = run_case(c, false);
    EXPECT_GT(skipped.idle_jumps, 10u);
    if (c.polls) {
        EXPECT_GT(skipped.poll_skips, 0u);
    }
    EXPECT_EQ(stepped.idle_jumps, 0u);
    EXPECT_EQ(skipped.register_audit_misses, 0u);
    EXPECT_GT(skipped.exceptions_in_place, 0u);
    EXPECT_EQ(stepped.exceptions_in_place, 0u);
    EXPECT_EQ(skipped.console, stepped.console);
    EXPECT_NE(skipped.console.find(c.shows), std::string::npos) << skipped.console;
    EXPECT_EQ(skipped.ms_ticks, stepped.ms_ticks);
    EXPECT_EQ(skipped.cycles, stepped.cycles);
    EXPECT_EQ(skipped.instructions, stepped.instructions);
    ASSERT_EQ(skipped.accesses.size(), stepped.accesses.size());
    for (size_t i = 0; i < skipped.accesses.size(); ++i) {
        const auto& [address, n] = skipped.accesses[i];
        EXPECT_EQ(address, stepped.accesses[i].first);
        EXPECT_EQ(n.reads, stepped.accesses[i].second.reads) << std::hex << "reads at 0x" << address;
        EXPECT_EQ(n.writes, stepped.accesses[i].second.writes) << std::hex << "writes at 0x" << address;
    }
    EXPECT_GT(std::count(skipped.csv.begin(), skipped.csv.end(), '\n'), 40);
    EXPECT_EQ(skipped.csv, stepped.csv);
    // The samples, taken inside skips, at the very cycle and instruction.
    EXPECT_EQ(skipped.sampled_at, stepped.sampled_at);
}

// A trace's sample falls inside an idle skip and runs there: sampling
// every 0.37 ms (off the tick's phase) leaves the skips as they are.
TEST(IdleSkip, ObserversDoNotCutSkips) {
    auto jumps = [](bool observed) {
        vboard::BoardOptions options;
        options.plant = *vboard::PlantParams::preset("damped");
        auto board = firmware_test::make_board(options);
        uint64_t samples = 0;
        if (observed) board->observe_every(0.37e-3, [&] { ++samples; });
        firmware_test::run_to_main(*board);
        EXPECT_TRUE(board->run_seconds(0.03));
        if (observed) EXPECT_EQ(samples, 81u);
        return board->cpu().idle_jumps();
    };
    const uint64_t plain = jumps(false);
    EXPECT_GT(plain, 20u);
    EXPECT_EQ(jumps(true), plain);
}

// Past the first status line, so boot, tick, console polling and the
// service loop are all crossed; in closed loop the three conversions of
// every step; with a dead conversion or a DLL that never locks, the waits
// that run to the end of their budget.
INSTANTIATE_TEST_SUITE_P(
    Runs, IdleSkipRun,
    ::testing::Values(
        SkipCase{"pwm_test", 0.52, "default", 0, false, nullptr, "mode=pwm-test state=pwm-test", true},
        SkipCase{"closed_loop_damped", 0.52, "damped", 0.2, true, nullptr, "mode=closed-loop state=running", true},
        SkipCase{"dead_conversion", 0.06, "damped", 0.2, true, "adc.eoc_never_sets", "Runtime mode: closed-loop", true},
        SkipCase{"dll_never_locks", 0.06, "default", 0, false, "hrtim.dll_never_ready", "not ready", true}),
    test_support::CaseName{});

// Thumb code written over main (which these tests never run: the board
// faults on code outside the image), run with the return address on the
// board's trap.
// `over`: the function whose code the snippet replaces (main by default;
// a boot-only function when the firmware is to keep running).
void load_snippet(vboard::Board& board, const std::vector<uint16_t>& code, const char* over = "main") {
    const uint32_t at = board.symbol(over);
    for (size_t i = 0; i < code.size(); ++i) {
        const uint32_t a = at + 2 * static_cast<uint32_t>(i);
        const uint32_t word = board.read_u32(a & ~3u);
        const unsigned shift = (a & 2u) * 8;
        board.write_u32(a & ~3u, (word & ~(0xFFFFu << shift)) | (uint32_t{code[i]} << shift));
    }
}

vboard::RunResult run_snippet(vboard::Board& board, std::vector<uint32_t> args, uint64_t max_cycles,
                              const char* over = "main") {
    for (unsigned i = 0; i < args.size(); ++i) board.cpu().set_reg(i, args[i]);
    board.cpu().set_reg(14, vboard::CortexM4::kReturnTrap | 1u);
    board.cpu().set_reg(15, board.symbol(over));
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

// Loops of other shapes than the firmware's: counting up or down, ending on
// an equal, unsigned, signed or overflow compare; and one whose counter also
// feeds the tested value, which is not a poll and must run lap by lap. The
// flag they poll (PLLRDY with the PLL off) never sets, so each runs to the
// end of its count: the skip must stop exactly where the compare changes.
struct LoopCase {
    const char* name;
    std::vector<uint16_t> code;
    uint32_t counter;  // r3 at the start
    bool skippable;
};
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

// B<cond> from instruction `from` to instruction `to` (halfword indices).
constexpr uint16_t b(unsigned cond, int from, int to) {
    return static_cast<uint16_t>(0xD000 | (cond << 8) | ((to - from - 2) & 0xFF));
}
constexpr unsigned kEq = 0, kNe = 1, kCc = 3, kVc = 7, kGe = 10;
constexpr uint16_t kLdrR1R0 = 0x6801, kTstR1R2 = 0x4211, kBxLr = 0x4770;

class PollShapes : public ::testing::TestWithParam<LoopCase> {};

TEST_P(PollShapes, SkippedExactlyToTheEndOfTheCount) {
    const LoopCase& c = GetParam();
    struct End {
        uint64_t cycles, instructions, skips;
        uint32_t r3;
    };
    auto run = [&](bool idle_skip) {
        vboard::BoardOptions options;
        options.idle_skip = idle_skip;
        auto board = firmware_test::make_board(options);
        load_snippet(*board, c.code);
        const vboard::RunResult r = run_snippet(*board, {vboard::Rcc::kBase, 0, 1u << 25, c.counter}, 2'000'000);
        EXPECT_EQ(r.status, vboard::RunStatus::Reached);
        return End{board->cycles(), board->cpu().instructions(), board->cpu().poll_skips(), board->cpu().reg(3)};
    };
    const End skipped = run(true), stepped = run(false);
    EXPECT_EQ(skipped.cycles, stepped.cycles);
    EXPECT_EQ(skipped.instructions, stepped.instructions);
    EXPECT_EQ(skipped.r3, stepped.r3);
    EXPECT_EQ(skipped.skips > 0, c.skippable);
}

INSTANTIATE_TEST_SUITE_P(
    Loops, PollShapes,
    ::testing::Values(
        // ldr; tst; bne out; adds r3, #1; cmp r3, #200; bne loop; out: bx lr
        LoopCase{"up_to_equal", {kLdrR1R0, kTstR1R2, b(kNe, 2, 6), 0x3301, 0x2BC8, b(kNe, 5, 0), kBxLr}, 0, true},
        // ldr; tst; bne out; subs r3, #1; bne loop; out: bx lr
        LoopCase{"down_to_zero", {kLdrR1R0, kTstR1R2, b(kNe, 2, 5), 0x3B01, b(kNe, 4, 0), kBxLr}, 5000, true},
        // ldr; tst; bne out; subs r3, #1; bge loop; out: bx lr (ends at -1)
        LoopCase{"down_past_zero_signed", {kLdrR1R0, kTstR1R2, b(kNe, 2, 5), 0x3B01, b(kGe, 4, 0), kBxLr}, 3000, true},
        // ldr; tst; bne out; adds r3, #4; cmp r3, #255; bcc loop; out: bx lr
        LoopCase{"up_by_four_unsigned", {kLdrR1R0, kTstR1R2, b(kNe, 2, 6), 0x3304, 0x2BFF, b(kCc, 5, 0), kBxLr}, 0, true},
        // ldr; tst; bne out; adds r3, #1; bvc loop; out: bx lr (ends on the signed overflow)
        LoopCase{"up_to_overflow", {kLdrR1R0, kTstR1R2, b(kNe, 2, 5), 0x3301, b(kVc, 4, 0), kBxLr}, 0x7FFFF000u, true},
        // ldr; adds r1, r1, r3; tst; bne out; subs r3, #1; bne loop; out: bx lr
        LoopCase{"counter_in_the_test", {kLdrR1R0, 0x18C9, kTstR1R2, b(kNe, 3, 6), 0x3B01, b(kNe, 5, 0), kBxLr}, 2000,
                 false}),
    test_support::CaseName{});

// A lap that stores is no fixed point even when the registers come back
// the same: here a count kept in RAM runs down while r1 is cleared each lap.
TEST(IdleSkip, ALapThatStoresToRamRunsLapByLap) {
    constexpr uint32_t kCount = 0x20008000;
    // loop: ldr r1, [r0]; subs r1, #1; str r1, [r0]; beq out; movs r1, #0; b loop; out: bx lr
    const std::vector<uint16_t> code = {kLdrR1R0, 0x3901, 0x6001, b(kEq, 3, 6), 0x2100, 0xE7F9, kBxLr};
    auto run = [&](bool idle_skip) {
        vboard::BoardOptions options;
        options.idle_skip = idle_skip;
        auto board = firmware_test::make_board(options);
        load_snippet(*board, code);
        board->write_u32(kCount, 3000);
        EXPECT_EQ(run_snippet(*board, {kCount}, 1'000'000).status, vboard::RunStatus::Reached);
        EXPECT_EQ(board->read_u32(kCount), 0u);
        return board->cycles();
    };
    const uint64_t stepped = run(false);
    EXPECT_EQ(stepped, 6u * 3000 - 1);
    EXPECT_EQ(run(true), stepped);
}

// The tick is entered from the code hook without leaving the emulator,
// except where the instruction at the deadline may lie in an IT block (a
// hook does not see the IT state): then the run ends and the board enters
// it between runs, after the block. Loops of six to ten instructions with
// an ITE in them put the tick at every phase of a loop (the handler and the
// millisecond leave a shift that differs with the loop's length); an entry
// inside the block would return into it with the condition lost and run
// both arms.
TEST(ExceptionEntry, TheTickEnteredInPlaceNeverLandsInAnItBlock) {
    uint64_t in_place = 0;
    for (unsigned nops = 1; nops <= 5; ++nops) {
        SCOPED_TRACE(nops);
        // loop: adds r0, #1; lsls r1, r0, #31; ite eq; addeq r2, #1; addne r3, #1; nop x N; b loop
        std::vector<uint16_t> code = {0x3001, 0x07C1, 0xBF0C, 0x3201, 0x3301};
        code.insert(code.end(), nops, 0xBF00);
        const int at = static_cast<int>(code.size());
        code.push_back(static_cast<uint16_t>(0xE000 | ((0 - at - 2) & 0x7FF)));
        struct End {
            uint64_t cycles, instructions, in_place;
            uint32_t r0, r2, r3;
            int64_t ticks;
        };
        auto run = [&](bool placed) {
            auto board = firmware_test::make_board();
            EXPECT_TRUE(board->run_ms(40));  // the tick runs at 170 MHz
            if (!placed) board->cpu().service_due = nullptr;
            load_snippet(*board, code, "DCDC_Init");
            const uint64_t start = board->cycles(), entered = board->cpu().exceptions_in_place();
            EXPECT_EQ(run_snippet(*board, {0, 0, 0, 0}, 170'000 * 30, "DCDC_Init").status,
                      vboard::RunStatus::Timeout);
            return End{board->cycles() - start, board->cpu().instructions(),
                       board->cpu().exceptions_in_place() - entered, board->cpu().reg(0), board->cpu().reg(2),
                       board->cpu().reg(3), board->read("s_ms_ticks")};
        };
        const End placed = run(true), between = run(false);
        in_place += placed.in_place;
        EXPECT_EQ(between.in_place, 0u);
        EXPECT_EQ(placed.r2 + placed.r3, placed.r0) << "an arm of the ITE ran with its condition lost";
        EXPECT_EQ(placed.r0, between.r0);
        EXPECT_EQ(placed.r2, between.r2);
        EXPECT_EQ(placed.cycles, between.cycles);
        EXPECT_EQ(placed.instructions, between.instructions);
        EXPECT_EQ(placed.ticks, between.ticks);
    }
    EXPECT_GT(in_place, 20u);
}

// A pin handed to Timer C follows its output, which switches every few
// microseconds with no event of the board's: a loop waiting for PB12 to
// change is not a fixed point and must see the first edge.
TEST(IdleSkip, APollOfAPinTheTimerDrivesSeesItsEdge) {
    constexpr uint32_t kGpiobIdr = 0x48000400 + 0x10;
    // ldr r4, [r0]; ands r4, r2; loop: ldr r1, [r0]; ands r1, r2; cmp r1, r4; beq loop; bx lr
    const std::vector<uint16_t> code = {0x6804, 0x4014, kLdrR1R0, 0x4011, 0x42A1, b(kEq, 5, 2), kBxLr};
    auto run = [&](bool idle_skip) {
        vboard::BoardOptions options;
        options.idle_skip = idle_skip;
        auto board = firmware_test::make_board(options);
        EXPECT_TRUE(board->run_ms(40));  // the PWM test switches PB12 at 200 kHz
        load_snippet(*board, code, "DCDC_Init");  // boot only: the firmware runs on around it
        const uint64_t start = board->cycles();
        EXPECT_EQ(run_snippet(*board, {kGpiobIdr, 0, 1u << 12}, 1'000'000, "DCDC_Init").status,
                  vboard::RunStatus::Reached);
        return board->cycles() - start;
    };
    const uint64_t stepped = run(false);
    EXPECT_LT(stepped, 850u);  // within a period (5 us at 170 MHz)
    EXPECT_EQ(run(true), stepped);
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

// The core keeps S0-S15 for the exception frame and reads them again only
// after a block that may write them: a loop that moves its count into s0
// has every tick stack what s0 holds then, and return leaves it.
TEST(ExceptionEntry, TheFrameStacksTheFloatingPointRegistersTheLoopWrote) {
    // loop: adds r0, #1; vmov s0, r0; b loop
    std::vector<uint16_t> code = {0x3001, 0xEE00, 0x0A10};
    const int at = static_cast<int>(code.size());
    code.push_back(static_cast<uint16_t>(0xE000 | ((0 - at - 2) & 0x7FF)));
    auto board = firmware_test::make_board();
    ASSERT_TRUE(board->run_ms(40));
    board->cpu().set_register_audit(true);
    load_snippet(*board, code, "DCDC_Init");
    const uint64_t entered = board->cpu().stream_counts().exceptions;
    EXPECT_EQ(run_snippet(*board, {0}, 170'000 * 5, "DCDC_Init").status, vboard::RunStatus::Timeout);
    EXPECT_GE(board->cpu().stream_counts().exceptions - entered, 4u);
    EXPECT_EQ(board->cpu().register_audit_misses(), 0u);
    EXPECT_EQ(board->cpu().debug_reg(vboard::CpuReg::S0), board->cpu().reg(0));
    EXPECT_GT(board->cpu().reg(0), 1000u);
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
