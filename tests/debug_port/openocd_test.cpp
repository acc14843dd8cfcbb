// The board's debug port under Debian's OpenOCD, as a probe on a real
// board: OpenOCD's remote_bitbang adapter, the project's virtual-board
// configuration and the chip's own target file program a blank board,
// verify it, reset it and debug it through its gdb server. The server runs
// in this process, so the test reads the board directly afterwards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board/halting_debug.h"
#include "board/virtual_board.h"
#include "debug_port/remote_bitbang_server.h"
#include "gdb/shell_command.h"

namespace {

using vboard::Board;
using vboard::RemoteBitbangServer;

const std::string kRoot = BRENLOW_SOURCE_DIR;
const std::string kConfig = kRoot + "/tools/openocd/virtual-board.cfg";
const std::string kElf = BRENLOW_ELF;

bool installed(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// What the boot report is: the console up to the line that says the
// service runs.
std::string boot_report(const std::string& console) {
    const std::string end = "Runtime service active.";
    const auto at = console.find(end);
    return at == std::string::npos ? console : console.substr(0, at + end.size());
}

class DebugPort : public ::testing::Test {
protected:
    void SetUp() override {
        if (!installed("openocd")) GTEST_SKIP() << "openocd is not installed (scripts/setup.sh installs it)";
        vboard::BoardOptions options;
        options.blank = true;
        board_ = std::make_unique<Board>(kElf, options);
        board_->set_report([](const std::string&) {});
        server_ = std::make_unique<RemoteBitbangServer>(*board_, 0);
        thread_ = std::thread([this] {
            RemoteBitbangServer::Hooks hooks;
            hooks.stop = &stop_;
            server_->run(hooks);
        });
    }
    void TearDown() override { stop_server(); }
    void stop_server() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // OpenOCD's own ports are off: parallel tests never meet on them.
    std::string openocd_command(const std::string& commands) const {
        return "timeout 60 openocd -c 'set VBOARD_PORT " + std::to_string(server_->port()) + "' -f " + kConfig +
               " -c 'telnet_port disabled' -c 'tcl_port disabled' " + commands;
    }
    Output openocd(const std::string& commands) const {
        return run_command(openocd_command("-c 'gdb_port disabled' " + commands));
    }
    Output program() const { return openocd("-c 'program {" + kElf + "} verify reset exit'"); }

    std::unique_ptr<Board> board_;
    std::unique_ptr<RemoteBitbangServer> server_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(DebugPort, OpenOcdProgramsABlankBoardVerifiesItAndTheConsoleBoots) {
    const Output out = program();
    ASSERT_EQ(out.status, 0) << out.text;
    EXPECT_NE(out.text.find("tap/device found: 0x4ba00477"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("Cortex-M4 r0p1 processor detected"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("6 breakpoints, 4 watchpoints"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("** Verified OK **"), std::string::npos) << out.text;
    EXPECT_EQ(out.text.find("crc algorithm"), std::string::npos) << "verify ran its CRC on the core\n" << out.text;
    stop_server();
    ASSERT_TRUE(board_->image_in_flash());
    ASSERT_TRUE(board_->run_ms(40)) << board_->fault_report();

    // The same image as the board loads it itself: the same boot report.
    Board reference(kElf);
    reference.set_report([](const std::string&) {});
    ASSERT_TRUE(reference.run_ms(40));
    const std::string expected = boot_report(reference.console());
    ASSERT_NE(expected.find("Runtime service active."), std::string::npos) << expected;
    EXPECT_EQ(boot_report(board_->console()), expected);
}

// The trap build over the image the board was given, through the probe:
// after the reset it boots with its own vector table and code range.
TEST_F(DebugPort, AnotherImageProgrammedOverTheFirstBootsAfterTheReset) {
    ASSERT_EQ(program().status, 0);
    const Output out = openocd("-c 'program {" BRENLOW_UBSAN_ELF "} verify reset exit'");
    ASSERT_EQ(out.status, 0) << out.text;
    EXPECT_NE(out.text.find("** Verified OK **"), std::string::npos) << out.text;
    stop_server();
    EXPECT_FALSE(board_->image_in_flash()) << "flash holds the trap build, not the board's image";
    ASSERT_TRUE(board_->run_ms(40)) << board_->fault_report();
    // One boot report after each program's reset.
    const std::string console = board_->console();
    const auto first = console.find("Runtime service active.");
    ASSERT_NE(first, std::string::npos) << console;
    EXPECT_NE(console.find("Runtime service active.", first + 1), std::string::npos) << console;
}

TEST_F(DebugPort, AFlashWriteOverAPageNotErasedFailsAsOnTheDevice) {
    ASSERT_EQ(program().status, 0);
    const uint32_t before = board_->read_u32(0x08000000);
    const Output out = openocd("-c init -c 'reset halt' -c 'flash fillw 0x08000000 0x12345678 2' -c shutdown");
    EXPECT_NE(out.text.find("rror"), std::string::npos) << out.text;
    stop_server();
    EXPECT_EQ(board_->read_u32(0x08000000), before) << "programmed flash keeps its contents";
}

TEST_F(DebugPort, ResetHaltLandsAtTheResetVectorWithTheVectorCaught) {
    ASSERT_EQ(program().status, 0);
    const Output out = openocd("-c init -c 'reset halt' -c 'reg pc' -c 'mdw 0x08000004' -c 'mdw 0xE000ED30' -c shutdown");
    ASSERT_EQ(out.status, 0) << out.text;
    const uint32_t reset_handler = board_->symbol("Reset_Handler");
    char pc[32];
    std::snprintf(pc, sizeof pc, "pc (/32): 0x%08x", reset_handler);
    EXPECT_NE(out.text.find(pc), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("halted due to debug-request"), std::string::npos) << out.text;
}

// gdb through OpenOCD's gdb server, over a pipe.
TEST_F(DebugPort, GdbThroughOpenOcdLoadsBreaksWatchesAndStepsWithInterruptsMasked) {
    if (!installed("gdb-multiarch")) GTEST_SKIP() << "gdb-multiarch is not installed";
    const std::vector<std::string> commands = {
        "load",
        "monitor reset halt",
        "break main",
        "continue",
        "delete",
        "watch s_ms_ticks",
        "continue",
        "print s_ms_ticks",
        "delete",
        "info registers s0 fpscr",
        "print $primask",
        "monitor cortex_m maskisr on",
        "stepi",
        "stepi",
        "print g_dcdc_config.pwm.test_duty_permille = 250",
        "print g_dcdc_config.pwm.test_duty_permille",
        "monitor reset halt",
        "maintenance flush register-cache",  // gdb does not know that a monitor command reset the core
        "print $pc == Reset_Handler",
        "detach",
    };
    // A command file: the pipe's command line keeps its own quoting there.
    char path[] = "/tmp/brenlow-debug-port-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string script = "target extended-remote | " +
                         openocd_command("-c 'gdb_port pipe' -c 'log_output /dev/null'") + "\n";
    for (const auto& c : commands) script += c + "\n";
    ASSERT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    ::close(fd);
    const Output out = run_command("timeout 90 gdb-multiarch -nx -batch -x " + kRoot + "/tools/gdb/brenlow.gdb -x " +
                                   path + " " + kElf);
    ::unlink(path);
    EXPECT_NE(out.text.find("Breakpoint 1, main"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("Hardware watchpoint 2: s_ms_ticks"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("New value = 1"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("fpscr"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("$2 = 0"), std::string::npos) << "primask\n" << out.text;
    EXPECT_NE(out.text.find("= 250"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find(" = true"), std::string::npos) << "pc at the reset handler\n" << out.text;
    EXPECT_EQ(out.text.find("rror"), std::string::npos) << out.text;
}

}  // namespace
