// A small image that faults on purpose, one way per case: each fault stops
// the run with a dump naming what happened, the function and its source
// line and the core registers; the run tool exits with its run-failure code
// and prints the same dump. The image is built with undefined-behaviour
// traps, so one case is such a trap. The stack peak of a recursion.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "board/virtual_board.h"
#include "run/cli.h"

namespace vboard {
namespace {

struct FaultCase {
    const char* name;
    uint32_t selector;      // g_case in the image
    const char* function;   // where the report must say it stopped
    const char* what;       // and what it says happened
    const char* exception;  // the exception the device would take
    const char* caller;     // the function the dump says called it
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

const FaultCase kCases[] = {
    {"undefined_instruction", 1, "trap_here", "undefined instruction (udf #255)", "UsageFault UNDEFINSTR", "main"},
    {"read_of_unmapped_memory", 2, "read_unmapped", "read of unmapped memory", "BusFault", "main"},
    {"write_to_flash", 3, "write_flash", "write to read-only memory", "BusFault", "main"},
    {"jump_into_ram", 4, "no function", "jump outside the image's code to 0x20002000", "the board's own rule",
     "jump_to_ram"},
    {"jump_into_erased_flash", 5, "no function", "jump outside the image's code to 0x08008000", "the board's own rule",
     "jump_to_erased_flash"},
    {"supervisor_call", 6, "call_svc", "supervisor call (svc #3)", "SVCall", "main"},
    {"breakpoint", 7, "hit_breakpoint", "breakpoint instruction with no debugger attached (bkpt #7)", "DebugMonitor", "main"},
    {"undefined_behaviour_trap", 9, "overflow_here", "undefined instruction (udf #255); a udf is the trap",
     "UsageFault UNDEFINSTR", "main"},
    {"fault_handler_reached", 8, "HardFault_Handler", "entry of an exception handler", "the board's own rule",
     "call_fault_handler"},
    {"unaligned_exclusive_load", 10, "ldrex_unaligned", "unaligned access", "UsageFault UNALIGNED", "main"},
    {"unaligned_strd", 13, "strd_unaligned", "unaligned access at 0x20000101", "UsageFault UNALIGNED", "main"},
    {"unaligned_ldm", 14, "ldm_unaligned", "unaligned access at 0x20000102", "UsageFault UNALIGNED", "main"},
    {"unaligned_stmdb", 15, "stmdb_unaligned", "unaligned access at 0x200000FE", "UsageFault UNALIGNED", "main"},
    {"fetch_from_the_system_region", 11, "no function", "instruction fetch from the system region, which never executes",
     "MemManage IACCVIOL", "fetch_system_region"},
    {"jump_to_zero", 12, "no function", "jump outside the image's code to 0x00000000", "the board's own rule",
     "jump_to_zero"},
};

class CpuFault : public ::testing::TestWithParam<FaultCase> {};

std::unique_ptr<Board> board_at_main(uint32_t selector) {
    auto board = std::make_unique<Board>(CPU_FAULT_ELF);
    EXPECT_EQ(board->run_to("main", 100'000).status, RunStatus::Reached);
    board->write("g_case", selector);
    return board;
}

TEST_P(CpuFault, StopsTheRunWithADumpOfTheCoreAndTheSourceLine) {
    const FaultCase& c = GetParam();
    auto board = board_at_main(c.selector);
    const RunResult r = board->run_ms(1);
    ASSERT_EQ(r.status, RunStatus::Fault);
    const std::string report = board->fault_report();
    SCOPED_TRACE(report);
    EXPECT_NE(report.find(std::string(" in ") + c.function), std::string::npos);
    EXPECT_NE(report.find(c.what), std::string::npos);
    EXPECT_NE(report.find(c.exception), std::string::npos);
    // The core registers, as a fault handler's dump lists them.
    for (const char* reg : {"r0 ", "r7 ", "r12 ", "sp ", "lr ", "pc ", "xpsr "})
        EXPECT_NE(report.find(std::string("  ") + reg), std::string::npos) << reg;
    EXPECT_EQ(board->fault().regs[15], board->fault().pc);
    // A fault inside a function of the image carries its source line.
    if (std::string(c.function) != "no function") {
        EXPECT_NE(report.find("faults.c:"), std::string::npos);
    }
    EXPECT_NE(report.find(std::string("called from 0x0800")), std::string::npos);
    EXPECT_NE(report.find(std::string(" in ") + c.caller + "+0x"), std::string::npos);
    // A faulted core stays stopped.
    EXPECT_EQ(board->run_ms(1).status, RunStatus::Fault);
}

INSTANTIATE_TEST_SUITE_P(Cases, CpuFault, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CpuFaultReport, AResetVectorWithoutTheThumbBitIsInvstate) {
    Board board(CPU_FAULT_ELF);
    const uint32_t entry = board.read_u32(4);
    ASSERT_TRUE(entry & 1u);
    board.cpu().write_u32(kFlashBase + 4, entry & ~1u);
    board.reset_line();
    ASSERT_EQ(board.run_ms(1).status, RunStatus::Fault);
    const std::string report = board.fault_report();
    EXPECT_NE(report.find("Thumb bit clear"), std::string::npos) << report;
    EXPECT_NE(report.find("UsageFault INVSTATE"), std::string::npos) << report;
    // With the bit back, it boots.
    board.cpu().write_u32(kFlashBase + 4, entry);
    board.reset_line();
    EXPECT_EQ(board.run_to("main", 100'000).status, RunStatus::Reached);
}

TEST(CpuFaultReport, NamesTheSourceLineOfTheOverflowCaught) {
    auto board = board_at_main(9);
    ASSERT_EQ(board->run_ms(1).status, RunStatus::Fault);
    const auto line = board->debug_info().line_at(board->fault().pc);
    ASSERT_TRUE(line.has_value());
    EXPECT_NE(board->fault_report().find(line->file + ":" + std::to_string(line->line)), std::string::npos);
    EXPECT_NE(line->file.find("faults.c"), std::string::npos);
    // The line of `big + 1`.
    const auto overflow = board->image().symbol("overflow_here");
    ASSERT_TRUE(overflow.has_value());
    const auto first = board->debug_info().line_at(overflow->address());
    ASSERT_TRUE(first.has_value());
    EXPECT_GT(line->line, first->line);
    EXPECT_LE(line->line, first->line + 3);
}

TEST(StackPeak, GrowsWithTheDepthOfARecursion) {
    uint32_t peaks[2] = {};
    const uint32_t depths[2] = {4, 12};
    for (int i = 0; i < 2; ++i) {
        auto board = board_at_main(0);
        board->write("g_depth", depths[i]);
        ASSERT_EQ(board->run_ms(1).status, RunStatus::Done);
        peaks[i] = board->stack_peak_bytes();
    }
    EXPECT_EQ(Board(CPU_FAULT_ELF).stack_size_bytes(), 1024u);
    // Each level pushes the same frame: the peak grows by 8 times it.
    ASSERT_GT(peaks[1], peaks[0]);
    const uint32_t frame = (peaks[1] - peaks[0]) / 8;
    EXPECT_EQ(peaks[1] - peaks[0], frame * 8);
    EXPECT_GE(frame, 6u * 4u);  // the six-word pad at least
    EXPECT_LE(peaks[0], 1024u);
}

TEST(StackPeak, ARecursionBeyondTheStackIsAFaultOrAnOverrun) {
    auto board = board_at_main(0);
    board->write("g_depth", 400);  // about 400 x 64 bytes: far beyond 1 KiB
    const RunResult r = board->run_ms(5);
    // Below the stack lie .bss and .data, then the start of RAM: the
    // recursion either runs off the RAM or overruns the variables; the
    // peak shows it either way.
    EXPECT_TRUE(r.status == RunStatus::Fault || board->stack_peak_bytes() >= 1024u)
        << board->stack_peak_bytes();
}

TEST(CpuFaultTool, ExitsWithTheRunFailureCodeAndPrintsTheDump) {
    std::ostringstream out, err;
    const int status = run_tool({"--duration", "10ms", CPU_FAULT_ELF},
                                ToolContext{.default_elf = CPU_FAULT_ELF, .out = out, .err = err});
    EXPECT_EQ(status, kExitRunFailed) << err.str();
    EXPECT_NE(err.str().find("CPU fault"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("in trap_here"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("faults.c:"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace vboard
