// The real debugger (gdb-multiarch in batch mode) against the server on the
// firmware image: watchpoints, monitor commands, the project's command file
// and back-to-back sessions. Every wait is bounded: the server runs with a
// simulated-time budget (a `continue` that never stops ends the run), gdb
// runs under `timeout`, and the server thread is told to stop once gdb has
// exited, whether it attached or not. Addresses are 127.0.0.1, so nothing
// depends on how `localhost` resolves.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gdb/gdb_server.h"
#include "shell_command.h"
#include "support/firmware_board.h"

namespace {

using vboard::GdbServer;

const char kCommandFile[] = BRENLOW_SOURCE_DIR "/tools/gdb/brenlow.gdb";

std::string find_debugger() {
    for (const char* name : {"gdb-multiarch", "arm-none-eabi-gdb"}) {
        const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return name;
    }
    return {};
}

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class GdbBatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        gdb_ = find_debugger();
        if (gdb_.empty()) GTEST_SKIP() << "no gdb-multiarch or arm-none-eabi-gdb installed";
        board_ = firmware_test::make_board();
        server_ = std::make_unique<GdbServer>(*board_, 0);
        hooks_.stop = &stop_;
        hooks_.end_ps = 2'000'000'000'000;  // 2 s of simulated time at most
        thread_ = std::thread([this] { end_ = server_->run(hooks_); });
    }

    void TearDown() override { stop(); }

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // One gdb session in batch mode with the firmware's symbols.
    std::string gdb(const std::vector<std::string>& commands, bool command_file = false) {
        std::string line = "timeout 60 " + gdb_ + " -nx -batch";
        if (command_file) line += " -x " + quote(kCommandFile);
        line += " " BRENLOW_ELF " -ex " + quote("target remote 127.0.0.1:" + std::to_string(server_->port()));
        // Prints only with a target's registers at hand.
        line += " -ex 'printf \"attached at %#x\\n\", $pc'";
        for (const auto& c : commands) line += " -ex " + quote(c);
        const Output out = run_command(line);
        attached_ = out.text.find("attached at 0x") != std::string::npos;
        if (!attached_) stop();  // gdb could not attach: end the server's wait too
        return out.text;
    }

    // A session read from stdin, not in batch mode: gdb's event loop runs
    // between the lines, as between a user's commands, so a background
    // `continue &` is sent at once (in batch mode gdb holds it back).
    std::string gdb_script(const std::vector<std::string>& lines, const std::string& target = "remote",
                           bool non_stop = false) {
        const std::string path = ::testing::TempDir() + "gdb_script_" + std::to_string(server_->port()) + ".gdb";
        FILE* f = std::fopen(path.c_str(), "w");
        if (!f) return "cannot write " + path;
        // Non-stop is chosen before the connection, as gdb wants it.
        std::fprintf(f, "set confirm off\nset pagination off\nset non-stop %s\ntarget %s 127.0.0.1:%u\n",
                     non_stop ? "on" : "off", target.c_str(),
                     static_cast<unsigned>(server_->port()));
        std::fprintf(f, "printf \"attached at %%#x\\n\", $pc\n");
        for (const auto& l : lines) std::fprintf(f, "%s\n", l.c_str());
        std::fclose(f);
        const Output out = run_command("timeout 60 " + gdb_ + " -nx -q " BRENLOW_ELF " < " + quote(path));
        std::remove(path.c_str());
        attached_ = out.text.find("attached at 0x") != std::string::npos;
        if (!attached_) stop();
        return out.text;
    }

    std::string gdb_;
    std::unique_ptr<vboard::Board> board_;
    std::unique_ptr<GdbServer> server_;
    GdbServer::Hooks hooks_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::optional<GdbServer::End> end_;
    bool attached_ = false;
};

TEST_F(GdbBatchTest, WriteWatchpointStopsWhereTheFirmwareChangesTheVariable) {
    // s_state goes from stopped to ready in DCDC_Init; the start-up's
    // zeroing writes the 0 it already held, which gdb passes over.
    const std::string out = gdb({"watch s_state", "continue", "print s_state", "detach"});
    ASSERT_TRUE(attached_) << out;
    EXPECT_NE(out.find("Hardware watchpoint 1: s_state"), std::string::npos) << out;
    EXPECT_NE(out.find("Old value = DCDC_STATE_STOPPED"), std::string::npos) << out;
    EXPECT_NE(out.find("New value = DCDC_STATE_READY"), std::string::npos) << out;
    EXPECT_NE(out.find("DCDC_Init () at"), std::string::npos) << "stopped in the function that wrote it\n" << out;
    EXPECT_NE(out.find("$1 = DCDC_STATE_READY"), std::string::npos) << "stopped right after the write\n" << out;
}

TEST_F(GdbBatchTest, ReadAccessAndRegisterWatchpoints) {
    const std::string out = gdb({
        // USART3 BRR: a peripheral register, written once by the console set-up.
        "watch *(volatile unsigned int *)0x4000480C", "continue", "print/x *(volatile unsigned int *)0x4000480C",
        "delete", "rwatch g_dcdc_config.mode", "continue", "delete", "awatch s_period_ticks", "continue", "detach"});
    ASSERT_TRUE(attached_) << out;
    EXPECT_NE(out.find("Hardware read watchpoint 2: g_dcdc_config.mode"), std::string::npos) << out;
    EXPECT_NE(out.find("Value = 1"), std::string::npos) << "the default mode, as read\n" << out;
    EXPECT_NE(out.find("New value = 1476"), std::string::npos) << "115200 baud at 170 MHz\n" << out;
    EXPECT_NE(out.find("= 0x5c4"), std::string::npos) << out;
    EXPECT_NE(out.find("Hardware access (read/write) watchpoint 3: s_period_ticks"), std::string::npos) << out;
    EXPECT_EQ(count(out, "Could not insert"), 0u) << out;
}

TEST_F(GdbBatchTest, ShowsTheFpuAndTheSystemRegistersAsAProbeDoes) {
    const std::string out = gdb({"break DCDC_Service1ms", "continue", "print $fpscr", "print $primask",
                                 "print $msp == $sp", "set $fpscr = 0x03000000", "set $s5 = 2.5", "set $primask = 1",
                                 "print/x $fpscr", "print $s5", "print $d2", "print $primask", "print $control",
                                 "detach"});
    ASSERT_TRUE(attached_) << out;
    EXPECT_EQ(out.find("void"), std::string::npos) << "every register is known\n" << out;
    for (const char* line : {"$1 = 0\n", "$2 = 0\n", "$3 = true", "$4 = 0x3000000", "$5 = 2.5", "$7 = 1\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find("$6 = 0\n"), std::string::npos) << "d2 holds s5\n" << out;
    stop();
    EXPECT_TRUE(board_->cpu().primask());
    EXPECT_EQ(board_->cpu().debug_reg(vboard::CpuReg::Fpscr), 0x03000000u);
}

TEST_F(GdbBatchTest, NonStopEditsTheRecordWhileTheFirmwareRuns) {
    // Closed loop from main on; then, with the core running all along, the
    // set point goes from 3300 to 2500 mV and the status line follows. The
    // waits poll the board's own time (bounded), never the wall clock.
    stop();
    stop_ = false;
    hooks_.end_ps = 100ull * 1'000'000'000'000;
    int resumes = 0;
    hooks_.on_resume = [&] { ++resumes; };
    thread_ = std::thread([this] { end_ = server_->run(hooks_); });
    const std::string out = gdb_script({
        "break main", "continue", "set var g_dcdc_config.mode = 2", "set var g_dcdc_config.connect_usbpd_input = 1",
        "delete", "continue &",
        "python",
        "import re",
        "def board(after):",
        "    for i in range(100000):",
        "        s = gdb.execute('monitor status', to_string=True)",
        "        t = float(re.search(r't=([0-9.]+)s', s).group(1))",
        "        if t >= after: return t, s",
        "    raise gdb.GdbError('the board did not reach %g s' % after)",
        "t, s = board(0.3)",
        "print('settled: ' + s.strip())",
        "end",
        "print g_dcdc_config.limits.target_vout_mv",
        "set var g_dcdc_config.limits.target_vout_mv = 2500",
        "print g_dcdc_config.limits.target_vout_mv",
        "monitor mdw &g_dcdc_config.limits.target_vout_mv",
        "python t, s = board(t + 0.3); print('followed: ' + s.strip())",
        "info threads",
        "interrupt",
        "detach"}, "remote", true);
    ASSERT_TRUE(attached_) << out;
    EXPECT_NE(out.find("$1 = 3300"), std::string::npos) << out;
    EXPECT_NE(out.find("$2 = 2500"), std::string::npos) << out;
    EXPECT_NE(out.find("(running)"), std::string::npos) << "running while edited\n" << out;
    const auto vout_of = [&](const char* label) {
        const auto at = out.find(label);
        const auto v = at == std::string::npos ? at : out.find("vout=", at);
        return v == std::string::npos ? -1.0 : std::stod(out.substr(v + 5));
    };
    EXPECT_NEAR(vout_of("settled: "), 3.3, 0.15) << out;
    EXPECT_NEAR(vout_of("followed: "), 2.5, 0.15) << out;
    EXPECT_NE(out.find("state=running"), std::string::npos) << out;
    stop();
    EXPECT_EQ(resumes, 3) << "resumed to main, then once, then the detach: no halt in between\n" << out;
    EXPECT_EQ(board_->read("g_dcdc_config.limits.target_vout_mv"), 2500);
}

TEST_F(GdbBatchTest, KillLeavesTheServerUpAndRunRestartsTheBoard) {
    // extended-remote: kill ends the program, run starts it again from the
    // reset vector, in the same session. (The board runs on after the
    // detach: a budget wide enough for the next session to find it.)
    stop();
    stop_ = false;
    hooks_.end_ps = 1000ull * 1'000'000'000'000;
    thread_ = std::thread([this] { end_ = server_->run(hooks_); });
    const std::string out = gdb_script({"break DCDC_Service1ms", "continue", "print s_ms_ticks > 0", "kill",
                                        "print $pc == Reset_Handler", "run", "print s_ms_ticks", "kill",
                                        "monitor reset run", "monitor halt", "detach"},
                                       "extended-remote");
    ASSERT_TRUE(attached_) << out;
    EXPECT_NE(out.find("$1 = true"), std::string::npos) << out;
    EXPECT_EQ(count(out, "Breakpoint 1, DCDC_Service1ms"), 2u) << "booted again under run\n" << out;
    EXPECT_NE(out.find("board reset; core running from the reset vector"), std::string::npos) << out;
    EXPECT_EQ(count(board_->console(), "Brenlow starter project"), 3u) << board_->console();
    // A plain remote session's kill: gdb hangs up, the server waits for the next one.
    const std::string killed = gdb({"kill"});
    ASSERT_TRUE(attached_) << killed;
    const std::string next = gdb({"print $pc == Reset_Handler", "detach"});
    ASSERT_TRUE(attached_) << next;
    EXPECT_NE(next.find("$1 = true"), std::string::npos) << next;
}

TEST_F(GdbBatchTest, MoreWatchpointsThanTheCoreHasAreRefusedAtContinue) {
    std::vector<std::string> commands;
    for (int i = 0; i <= 16; ++i) commands.push_back("watch *(volatile unsigned int *)" + std::to_string(0x20000100 + 4 * i));
    commands.insert(commands.end(), {"continue", "detach"});
    const std::string out = gdb(commands);
    ASSERT_TRUE(attached_) << out;
    EXPECT_NE(out.find("Could not insert hardware watchpoint 17"), std::string::npos) << out;
}

TEST_F(GdbBatchTest, MonitorResetHaltRebootsTheFirmware) {
    // gdb keeps the registers it read before a monitor command: the flush
    // shows the core's own (the command file's brenlow-reset does both).
    const std::string out = gdb({"monitor help", "break DCDC_Service1ms", "continue", "print s_ms_ticks",
                                 "monitor status", "monitor reset halt", "maintenance flush register-cache",
                                 "print $pc == Reset_Handler", "print $sp == __initial_sp", "continue",
                                 "print s_ms_ticks", "monitor halt", "monitor frobnicate", "detach"});
    ASSERT_TRUE(attached_) << out;
    for (const char* text : {"plant load_r OHMS", "reset [halt]", "16 data watchpoints"})
        EXPECT_NE(out.find(text), std::string::npos) << "help names " << text << "\n" << out;
    EXPECT_NE(out.find("mode=pwm-test state=ready fault=none duty=400/27200"), std::string::npos) << out;
    EXPECT_NE(out.find("board reset; core halted at the reset vector"), std::string::npos) << out;
    EXPECT_NE(out.find("$2 = true"), std::string::npos) << "pc at the reset vector\n" << out;
    EXPECT_NE(out.find("$3 = true"), std::string::npos) << "sp from the vector table\n" << out;
    EXPECT_EQ(count(out, "Breakpoint 1, DCDC_Service1ms"), 2u) << "booted again up to the service\n" << out;
    // The first service call comes at the same tick after the second boot.
    const auto first = out.find("$1 = "), again = out.find("$4 = ");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(again, std::string::npos) << out;
    EXPECT_EQ(out.substr(first + 5, 3), out.substr(again + 5, 3)) << "the tick restarted\n" << out;
    EXPECT_NE(out.find("core halted, pc=0x"), std::string::npos) << out;
    EXPECT_NE(out.find("unknown command (monitor help lists the commands)"), std::string::npos) << out;
    EXPECT_EQ(count(board_->console(), "Brenlow starter project"), 2u) << board_->console();
}

TEST_F(GdbBatchTest, LoadProgramsFlashAndTheImageBootsAfterAReset) {
    // Flash first filled with something else: load must write it all back.
    std::vector<uint8_t> junk(0x100, 0xA5);
    board_->cpu().write_memory(vboard::kFlashBase + 0x200, junk.data(), junk.size());
    // A constant is flash: a plain write is refused, the load programs it.
    const std::string out = gdb({"set var AHBPrescTable[8] = 7", "load", "print $pc == Reset_Handler",
                                 "monitor reset halt", "break DCDC_Service1ms", "continue",
                                 "print g_dcdc_config.limits.target_vout_mv", "print AHBPrescTable[8]", "detach"});
    ASSERT_TRUE(attached_) << out;
    EXPECT_NE(out.find("Writing to flash memory forbidden"), std::string::npos) << out;
    EXPECT_NE(out.find("$3 = 1 '\\001'"), std::string::npos) << "the image's value, not 7\n" << out;
    EXPECT_NE(out.find("Loading section .text"), std::string::npos) << out;
    EXPECT_NE(out.find("Start address 0x"), std::string::npos) << out;
    EXPECT_NE(out.find("$1 = true"), std::string::npos) << "gdb set the pc to the entry\n" << out;
    EXPECT_NE(out.find("Breakpoint 1, DCDC_Service1ms"), std::string::npos) << out;
    EXPECT_NE(out.find("$2 = 3300"), std::string::npos) << out;
}

TEST_F(GdbBatchTest, MonitorDrivesThePlantAndTheFaultInjections) {
    const std::string out = gdb({"monitor plant load_r 5", "monitor plant source_v 4.2", "monitor plant short maybe",
                                 "monitor faults", "monitor fault no.such", "detach"});
    ASSERT_TRUE(attached_) << out;
    EXPECT_NE(out.find("plant load_r = 5"), std::string::npos) << out;
    EXPECT_NE(out.find("plant source_v = 4.2"), std::string::npos) << out;
    EXPECT_NE(out.find("bad value 'maybe' for plant.short: write on or off"), std::string::npos) << out;
    EXPECT_NE(out.find("no fault 'no.such'"), std::string::npos) << out;
    const auto names = board_->fault_names();
    ASSERT_FALSE(names.empty());
    EXPECT_NE(out.find(names.front()), std::string::npos) << out;
}

TEST_F(GdbBatchTest, CommandFilePrintsAndSetsWhatItSays) {
    const std::string out = gdb(
        {"break DCDC_ReadMeasurements", "continue", "finish", "brenlow-status", "brenlow-record",
         "brenlow-mode closed-loop", "brenlow-mode turbo", "brenlow-target 3000", "brenlow-target lots",
         "brenlow-target -5", "brenlow-frequency 0x100000000",
         "brenlow-duty 250", "brenlow-deadtime 40 44", "brenlow-current-limit 280", "brenlow-gains 80 2",
         "brenlow-gains 81 2147483648",
         "brenlow-input on", "up 0", "brenlow-status", "detach"},
        true);
    ASSERT_TRUE(attached_) << out;
    // Halted in main's status block, right after the measurement.
    EXPECT_NE(out.find("mode=pwm-test state=pwm-test fault=none hrtim=ready duty=2720/27200 dt=34/34"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("measurements (main's m): vin="), std::string::npos) << out;
    for (const char* line : {"pwm.frequency_hz", "= 200000 Hz", "limits.target_vout_mv", "= 3300 mV",
                             "loop.current_limit_kp", "= 60 duty ticks per mA", "mode", "= 1 (pwm-test)"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_NE(out.find("mode = 2 (closed-loop)"), std::string::npos) << out;
    EXPECT_NE(out.find("'turbo' is no mode"), std::string::npos) << out;
    EXPECT_NE(out.find("limits.target_vout_mv = 3000 mV"), std::string::npos) << out;
    EXPECT_NE(out.find("brenlow-target: give the set point in mV as a whole number"), std::string::npos) << out;
    // Out of range: refused with the field's range, nothing stored (not even the first of two).
    for (const char* refusal :
         {"brenlow-target: value -5 does not fit g_dcdc_config.limits.target_vout_mv (unsigned 32-bit: 0 to 4294967295)",
          "brenlow-gains: value 2147483648 does not fit g_dcdc_config.loop.ki_ticks_per_100mv (signed 32-bit: "
          "-2147483648 to 2147483647)",
          "brenlow-frequency: value 4294967296 does not fit"})
        EXPECT_NE(out.find(refusal), std::string::npos) << refusal << "\n" << out;
    EXPECT_NE(out.find("mode=closed-loop"), std::string::npos) << "status follows the edit\n" << out;
    stop();
    EXPECT_EQ(board_->read("g_dcdc_config.mode"), 2);
    EXPECT_EQ(board_->read("g_dcdc_config.limits.target_vout_mv"), 3000);
    EXPECT_EQ(board_->read("g_dcdc_config.pwm.test_duty_permille"), 250);
    EXPECT_EQ(board_->read("g_dcdc_config.pwm.deadtime_rising_ticks"), 40);
    EXPECT_EQ(board_->read("g_dcdc_config.pwm.deadtime_falling_ticks"), 44);
    EXPECT_EQ(board_->read("g_dcdc_config.limits.current_limit_ma"), 280);
    EXPECT_EQ(board_->read("g_dcdc_config.limits.hard_current_ma"), 450) << "left as it was";
    EXPECT_EQ(board_->read("g_dcdc_config.loop.kp_ticks_per_100mv"), 80);
    EXPECT_EQ(board_->read("g_dcdc_config.loop.ki_ticks_per_100mv"), 2);
    EXPECT_EQ(board_->read("g_dcdc_config.connect_usbpd_input"), 1);
}

TEST_F(GdbBatchTest, FiftyBackToBackSessionsAllConnect) {
    // As a script runs gdb again and again: each session attaches, reads
    // the record and detaches; the board runs on in between (fast, so the
    // budget is wide; three failed sessions end the test).
    stop();
    stop_ = false;
    hooks_.end_ps = 100'000 * 1'000'000'000'000ull;
    thread_ = std::thread([this] { end_ = server_->run(hooks_); });
    const std::string line = "timeout 10 " + gdb_ + " -nx -batch " BRENLOW_ELF " -ex " +
                             quote("target remote 127.0.0.1:" + std::to_string(server_->port())) +
                             " -ex 'printf \"attached at %#x\\n\", $pc' -ex detach";
    int connected = 0;
    std::string failures;
    for (int i = 0, failed = 0; i < 50 && failed < 3; ++i) {
        const Output out = run_command(line);
        if (out.text.find("attached at 0x") != std::string::npos) {
            ++connected;
        } else {
            ++failed;
            failures += "session " + std::to_string(i) + ":\n" + out.text + "\n";
        }
    }
    EXPECT_EQ(connected, 50) << failures;
}

TEST_F(GdbBatchTest, ASecondDebuggerIsToldWhyItIsRefused) {
    // The first session holds the board while a second one tries.
    const std::string second = "timeout 30 " + gdb_ + " -nx -batch " BRENLOW_ELF " -ex " +
                               quote("target remote 127.0.0.1:" + std::to_string(server_->port()));
    const std::string out = gdb({"shell " + second, "print $pc == Reset_Handler", "detach"});
    ASSERT_TRUE(attached_) << out;
    EXPECT_NE(out.find("another debugger is attached to this board"), std::string::npos) << out;
    EXPECT_NE(out.find("$1 = true"), std::string::npos) << "the first one goes on\n" << out;
}

TEST_F(GdbBatchTest, FailsWhenGdbCannotAttach) {
    // Nothing listens there: gdb gives up, and the wait for a debugger ends
    // too instead of holding the test until ctest's timeout. Without
    // auto-retry gdb gives up at the first refusal instead of retrying for
    // its connect timeout.
    const std::string line = "timeout 60 " + gdb_ + " -nx -batch " BRENLOW_ELF
                             " -ex 'set tcp auto-retry off' -ex 'target remote 127.0.0.1:1'";
    const Output out = run_command(line);
    EXPECT_EQ(out.text.find("Remote debugging using"), std::string::npos) << out.text;
    stop();
    EXPECT_EQ(end_, GdbServer::End::Stopped);
}

}  // namespace
