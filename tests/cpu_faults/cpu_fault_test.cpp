// A small image that faults on purpose, one way per case: each fault stops
// the run with a dump naming what happened, the function and its source
// line and the core registers; the run tool exits with its run-failure code
// and prints the same dump. The image is built with undefined-behaviour
// traps, so one case is such a trap. The exception is taken by the SCB's
// settings as the device takes it. SP's low bits; the stack peak of a
// recursion.
#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "board/halting_debug.h"
#include "board/virtual_board.h"
#include "debug_port/debug_components.h"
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
    {"ldrexh_at_an_odd_address", 29, "ldrexh_odd", "unaligned access at 0x20000101", "UsageFault UNALIGNED", "main"},
    {"strexh_at_an_odd_address", 30, "strexh_odd", "unaligned access at 0x20000101", "UsageFault UNALIGNED", "main"},
    {"unaligned_strd", 13, "strd_unaligned", "unaligned access at 0x20000101", "UsageFault UNALIGNED", "main"},
    {"unaligned_ldm", 14, "ldm_unaligned", "unaligned access at 0x20000102", "UsageFault UNALIGNED", "main"},
    {"unaligned_stmdb", 15, "stmdb_unaligned", "unaligned access at 0x200000FE", "UsageFault UNALIGNED", "main"},
    {"fetch_from_the_system_region", 11, "no function", "instruction fetch from the system region, which never executes",
     "MemManage IACCVIOL", "fetch_system_region"},
    {"jump_to_zero", 12, "no function", "jump outside the image's code to 0x00000000", "the board's own rule",
     "jump_to_zero"},
    // Interworking to an even address clears the Thumb bit: the branch is
    // made (a BLX's LR is its own), the next instruction faults.
    {"bx_to_an_even_address", 16, "landing", "with bit 0 clear", "UsageFault INVSTATE", "main"},
    // Wherever it goes: the device's fault comes before the board's rules.
    {"bx_to_an_even_address_outside_the_code", 27, "no function", "branch to 0x20002000 with bit 0 clear",
     "UsageFault INVSTATE", "main"},
    {"bx_to_an_even_handler_address", 28, "HardFault_Handler", "with bit 0 clear", "UsageFault INVSTATE", "main"},
    {"blx_to_an_even_address", 17, "landing", "with bit 0 clear", "UsageFault INVSTATE", "blx_even"},
    {"pop_pc_of_an_even_address", 18, "landing", "with bit 0 clear", "UsageFault INVSTATE", "main"},
    {"ldr_pc_of_an_even_address", 19, "landing", "with bit 0 clear", "UsageFault INVSTATE", "main"},
    {"unaligned_vldr", 26, "vldr_unaligned", "unaligned access at 0x20000106", "UsageFault UNALIGNED", "main"},
    {"unaligned_ldrd_that_its_it_block_runs", 25, "ldrd_unaligned_if", "unaligned access at 0x20000101",
     "UsageFault UNALIGNED", "main"},
    // CCR.UNALIGN_TRP set by the image: single loads and stores too.
    {"unaligned_ldr_with_unalign_trp", 21, "ldr_unaligned", "unaligned access at 0x20000101", "UsageFault UNALIGNED",
     "main"},
    {"tbh_table_at_an_odd_address_with_unalign_trp", 32, "tbh_odd_table", "unaligned access at 0x20000101",
     "UsageFault UNALIGNED", "main"},
    {"unaligned_strh_with_unalign_trp", 22, "strh_unaligned", "unaligned access at 0x20000103",
     "UsageFault UNALIGNED", "main"},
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
    std::vector<std::string> notes;
    board->set_report([&](const std::string& s) { notes.push_back(s); });
    const RunResult r = board->run_ms(1);
    ASSERT_EQ(r.status, RunStatus::Fault);
    const std::string report = board->fault_report();
    SCOPED_TRACE(report);
    // The fault explains it all: no access reported besides (a fetch
    // from the system region once showed as an unmodelled read).
    for (const auto& n : notes) ADD_FAILURE() << "reported: " << n;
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

// The exception taken for a branch to an even address, by what the SCB and
// the masks say at the fault; the status registers as the handler would read them.
TEST(CpuFaultReport, TheExceptionIsTakenAsTheSystemControlBlockSays) {
    constexpr uint32_t kUsgFaultEna = 1u << 18, kInvstate = 1u << 17, kForced = 1u << 30;
    struct Setting {
        const char* name;
        uint32_t shcsr;
        CpuReg mask;  // set to 1 before the fault (Count: none)
        const char* exception;
        int forced;  // HFSR.FORCED expected; -1: not asked (lockup)
    } const settings[] = {
        {"disabled", 0, CpuReg::Count, "HardFault (escalated UsageFault INVSTATE: UsageFault is disabled in SHCSR",
         1},
        {"enabled", kUsgFaultEna, CpuReg::Count, "exception: UsageFault INVSTATE (enabled in SHCSR), the device's rule",
         0},
        {"enabled_under_primask", kUsgFaultEna, CpuReg::Primask,
         "HardFault (escalated UsageFault INVSTATE: its priority 0x00 does not preempt the execution priority 0 of "
         "PRIMASK",
         1},
        {"under_faultmask", kUsgFaultEna, CpuReg::Faultmask, "lockup: UsageFault INVSTATE cannot be taken", -1},
    };
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.name);
        auto board = board_at_main(16);
        board->bus().write(board->bus().address_of("SCB.SHCSR"), s.shcsr, 4);
        if (s.mask != CpuReg::Count) board->cpu().set_debug_reg(s.mask, 1);
        ASSERT_EQ(board->run_ms(1).status, RunStatus::Fault);
        const std::string report = board->fault_report();
        EXPECT_NE(report.find(s.exception), std::string::npos) << report;
        EXPECT_EQ(board->peek("SCB.CFSR"), kInvstate);
        if (s.forced >= 0) {
            EXPECT_EQ(board->peek("SCB.HFSR") & kForced, s.forced ? kForced : 0u);
        }
    }
}

// Under halting debug each DEMCR.VC_ bit catches its own class of the
// exception taken: the core halts at that handler's entry with the frame
// pushed, DFSR.VCATCH set; a fault no bit catches leaves the core stopped
// on it (S_LOCKUP), as without a catch.
TEST(VectorCatch, HaltsAtTheEntryOfTheHandlerTakenWhenItsClassIsCaught) {
    constexpr uint32_t kDhcsr = 0xE000EDF0, kDcrsr = 0xE000EDF4, kDcrdr = 0xE000EDF8, kDemcr = 0xE000EDFC,
                       kDfsr = 0xE000ED30;
    constexpr uint32_t kUsgFaultEna = 1u << 18, kSHalt = 1u << 17, kSLockup = 1u << 19;
    using D = HaltingDebug;
    struct Setting {
        const char* name;
        uint32_t selector, shcsr, demcr;
        unsigned exception;  // the handler it halts at; 0: not caught
    } const settings[] = {
        {"invstate_as_usagefault_statErr", 16, kUsgFaultEna, D::kVcStatErr, 6},
        {"invstate_as_usagefault_hardErr_only", 16, kUsgFaultEna, D::kVcHardErr, 0},
        {"invstate_escalated_hardErr", 16, 0, D::kVcHardErr, 3},
        {"invstate_escalated_statErr_only", 16, 0, D::kVcStatErr, 0},
        {"unaligned_chkErr", 29, kUsgFaultEna, D::kVcChkErr, 6},
        {"unaligned_statErr_only", 29, kUsgFaultEna, D::kVcStatErr | D::kVcBusErr | D::kVcMmErr, 0},
        // SP outside memory: the first store faults, and so does the
        // caught fault's frame; the core stops on that.
        {"frame_not_pushed", 0, 0, D::kVectorCatchBits & ~D::kVcCoreReset, 0},
    };
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.name);
        auto board = board_at_main(s.selector);
        board->bus().write(board->bus().address_of("SCB.SHCSR"), s.shcsr, 4);
        if (s.selector == 0) board->cpu().set_reg(13, 0x3000'0000u);
        HaltingDebug debug(*board);
        DebugComponents port(*board, debug);
        ASSERT_TRUE(port.write(kDhcsr, 4, 0xA05F'0001u));  // C_DEBUGEN
        ASSERT_TRUE(port.write(kDemcr, 4, s.demcr));
        const uint32_t faulting_pc = s.selector == 16 ? board->image().symbol("landing")->address() : 0;
        debug.run(200'000);
        uint32_t dhcsr = 0, dfsr = 0;
        ASSERT_TRUE(port.read(kDhcsr, 4, dhcsr));
        ASSERT_TRUE(port.read(kDfsr, 4, dfsr));
        if (s.exception == 0) {
            EXPECT_EQ(dhcsr & (kSHalt | kSLockup), kSLockup);
            EXPECT_EQ(dfsr & HaltingDebug::kVcatch, 0u);
            continue;
        }
        ASSERT_EQ(dhcsr & (kSHalt | kSLockup), kSHalt);
        EXPECT_EQ(dfsr & HaltingDebug::kVcatch, HaltingDebug::kVcatch);
        const auto core = [&](uint32_t regsel) {
            uint32_t v = 0;
            EXPECT_TRUE(port.write(kDcrsr, 4, regsel));
            EXPECT_TRUE(port.read(kDcrdr, 4, v));
            return v;
        };
        const uint32_t handler = board->read_u32(4 * s.exception) & ~1u;
        EXPECT_EQ(core(15), handler);                 // PC: the handler's first instruction
        EXPECT_EQ(core(16) & 0x1FFu, s.exception);    // IPSR
        EXPECT_EQ(core(16) & (1u << 24), 1u << 24);   // Thumb
        EXPECT_EQ(core(14), 0xFFFFFFF9u);             // EXC_RETURN: thread, main stack
        const uint32_t frame = core(13);
        if (faulting_pc) EXPECT_EQ(board->read_u32(frame + 24), faulting_pc);  // the stacked return address
    }
}

TEST(CpuFaultReport, UnalignTrpHoldsOnlyWhileSetAndResetClearsIt) {
    // Without the trap the unaligned word is read (little-endian, across
    // two words); set by the image, it faults; a reset clears it.
    auto board = board_at_main(23);
    const uint32_t bytes = 0x44332211;
    board->cpu().write_u32(0x20000100, bytes);
    board->cpu().write_u32(0x20000104, 0x88776655);
    ASSERT_EQ(board->run_ms(1).status, RunStatus::Done);
    EXPECT_EQ(board->read("g_sink"), 0x55443322);
    board = board_at_main(21);
    ASSERT_EQ(board->run_ms(1).status, RunStatus::Fault);
    board->reset_line();
    ASSERT_EQ(board->run_to("main", 100'000).status, RunStatus::Reached);
    board->write("g_case", 23);
    EXPECT_EQ(board->run_ms(1).status, RunStatus::Done) << board->fault_report();
}

TEST(CpuFaultReport, ExclusivesAlignedToTheirWidthDoNotFault) {
    auto board = board_at_main(31);
    board->write("g_sink", 7);
    ASSERT_EQ(board->run_ms(1).status, RunStatus::Done) << board->fault_report();
    EXPECT_EQ(board->read("g_sink"), 0u);  // the halfword's store-exclusive succeeded
}

TEST(CpuFaultReport, AnUnalignedLdrdItsItBlockSkipsDoesNotFault) {
    auto board = board_at_main(24);
    EXPECT_EQ(board->run_ms(1).status, RunStatus::Done) << board->fault_report();
}

TEST(StackPointer, ItsLowBitsReadAsZeroWhateverWritesIt) {
    // mov, add, sub.w, ldr, msr, a post-indexed load by 1 and subw, each
    // from the same SP with its low bits set; last, PSP by msr while MSP is
    // in use (SP_process keeps its low bits zero as SP_main does).
    auto board = board_at_main(20);
    ASSERT_EQ(board->run_ms(1).status, RunStatus::Done) << board->fault_report();
    const auto base = static_cast<uint32_t>(board->read("g_sp_base"));
    const int32_t written[] = {-7, -6, -5, -9, -10, 1, -14, -6};
    for (size_t k = 0; k < std::size(written); ++k) {
        const auto seen = static_cast<uint32_t>(board->read("g_sp_seen[" + std::to_string(k) + "]"));
        EXPECT_EQ(seen, (base + written[k]) & ~3u) << "write " << k;
    }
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
