// A real debugger against the tool's session with --gdb: the session runs
// on a thread, gdb-multiarch (or arm-none-eabi-gdb) attaches in batch mode,
// breaks in the converter service, reads and edits the live record and a
// peripheral register, and detaches; the run then goes on to its end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include "run/session.h"

namespace {

using namespace std::chrono_literals;

// Diagnostics written by the session's thread, read by the test's.
class SharedText : public std::streambuf {
public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    // Waits, bounded, until the text matches; the match is left in `m`.
    bool wait_for(const std::regex& re, std::smatch& m, std::chrono::seconds budget) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, budget, [&] {
            seen_ = text_;
            return std::regex_search(seen_, m, re);
        });
    }

protected:
    int overflow(int c) override {
        if (c == EOF) return 0;
        std::lock_guard lock(mutex_);
        text_ += static_cast<char>(c);
        changed_.notify_all();
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard lock(mutex_);
        text_.append(s, static_cast<size_t>(n));
        changed_.notify_all();
        return n;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    std::string seen_;  // what the last match ran on (m points into it)
};

std::string find_debugger() {
    for (const char* name : {"gdb-multiarch", "arm-none-eabi-gdb"}) {
        const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return name;
    }
    return {};
}

std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
}

TEST(GdbEndToEnd, DebuggerBreaksReadsAndEditsTheRecordThroughTheTool) {
    const std::string gdb = find_debugger();
    if (gdb.empty()) GTEST_SKIP() << "no gdb-multiarch or arm-none-eabi-gdb installed";

    vboard::RunPlan plan;
    plan.gdb_port = 0;
    plan.duration_s = 0.1;  // the first service call comes after the boot report, at about 32 ms
    plan.pacing = vboard::Pacing::Fast;
    vboard::FieldEdit closed_loop;
    closed_loop.path = "g_dcdc_config.mode";
    closed_loop.value = 2;
    closed_loop.origin = "--set g_dcdc_config.mode=2";
    plan.sets.push_back(closed_loop);
    std::ostringstream console;
    SharedText diagnostics_text;
    std::ostream diagnostics(&diagnostics_text);
    std::atomic<bool> stop{false};
    vboard::Session session(plan, BRENLOW_ELF, vboard::SessionIo{console, diagnostics, false, &stop});
    int status = -1;
    std::thread run([&] { status = session.run(); });

    std::smatch m;
    const std::regex announced(R"(gdb server listening on 127\.0\.0\.1:(\d+) \(target remote 127\.0\.0\.1:(\d+)\))");
    if (!diagnostics_text.wait_for(announced, m, 10s)) {
        stop = true;
        run.join();
        FAIL() << "no announcement: " << diagnostics_text.text();
    }
    const std::string port = m[1];
    EXPECT_EQ(m[2], port);

    const std::string out = run_command(
        "timeout 60 " + gdb + " -nx -batch " BRENLOW_ELF " -ex 'target remote 127.0.0.1:" + port +
        "' -ex 'print $pc == Reset_Handler' -ex 'break DCDC_Service1ms' -ex continue"
        " -ex 'print g_dcdc_config.mode' -ex 'set var g_dcdc_config.mode = 0' -ex 'print g_dcdc_config.mode'"
        " -ex 'print/x *(unsigned int *)0x4000480C' -ex 'print g_dcdc_config.limits.target_vout_mv'"
        " -ex delete -ex detach");
    // A gdb that could not attach leaves the session waiting for one: end
    // it, so the test fails instead of hanging.
    const bool attached = out.find("$1 = true") != std::string::npos;
    if (!attached) stop = true;
    run.join();
    ASSERT_TRUE(attached) << "gdb did not attach\n" << out;

    EXPECT_NE(out.find("$1 = true"), std::string::npos) << "halted at reset\n" << out;
    EXPECT_NE(out.find("Breakpoint 1, DCDC_Service1ms"), std::string::npos) << out;
    EXPECT_NE(out.find("$2 = 2"), std::string::npos) << "the --set edit applied at main\n" << out;
    EXPECT_NE(out.find("$3 = 0"), std::string::npos) << out;
    EXPECT_NE(out.find("$4 = 0x5c4"), std::string::npos) << "USART3 BRR\n" << out;
    EXPECT_NE(out.find("$5 = 3300"), std::string::npos) << out;
    EXPECT_NE(out.find("detached"), std::string::npos) << out;
    // Detached, the run went on to its end.
    EXPECT_EQ(status, 0) << diagnostics_text.text();
    EXPECT_GE(session.board().clock().picoseconds(), 100'000'000'000u);
    EXPECT_NE(console.str().find("Brenlow starter project"), std::string::npos) << console.str();
}

}  // namespace
