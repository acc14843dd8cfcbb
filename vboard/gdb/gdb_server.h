// A GDB remote-serial-protocol server for the virtual board, so a debugger
// (gdb-multiarch, arm-none-eabi-gdb) attaches to the firmware as to a probe:
// registers, memory (peripheral registers read without side effects),
// breakpoints, data watchpoints, stepping, continue with Ctrl-C, monitor
// commands (monitor_commands.cpp), flash programming. The connection and
// its packets are RspLink's (rsp_link.h, rsp_packet.h). After a detach the
// board runs on and a new debugger may attach (which halts it, as a probe
// does).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/virtual_board.h"
#include "gdb/rsp_link.h"

namespace vboard {

class GdbServer {
public:
    // What the run around the debugger wants: an end time, a stop request
    // (Ctrl-C of the tool), pacing or progress after each run slice, and
    // one-shot actions when execution first reaches an address.
    struct Hooks {
        std::optional<uint64_t> end_ps;           // the run ends at this simulated time
        const std::atomic<bool>* stop = nullptr;  // set: the run ends
        std::function<void()> on_resume;          // the core starts running after a halt
        std::function<void()> after_slice;        // after each slice of running
    };

    enum class End { TimeUp, Stopped, Fault };

    // Binds 127.0.0.1:port (0: a free port) and listens; throws
    // std::runtime_error when the port cannot be had.
    GdbServer(Board& board, uint16_t port);
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    uint16_t port() const { return link_.port(); }

    // Runs `fn` (once) when execution reaches `address`, before the
    // instruction there runs; the debugger does not see it as a stop.
    void at_address(uint32_t address, std::function<void()> fn);

    // Simulated time per run slice, between two looks at the socket.
    void set_slice_ps(uint64_t ps) { slice_ps_ = ps ? ps : 1; }

    // Serves debuggers with the board halted where it is until the run
    // ends: the end time is reached, the stop flag is set, a debugger
    // kills the target, or the core faults and the debugger resumes it.
    End run(const Hooks& hooks);

    // Breakpoints the debugger may set at a time (software and hardware
    // alike; the core checks them by a sorted lookup, so many cost little).
    static constexpr size_t kMaxBreakpoints = 1024;
    // Items a monitor mdw/mww (and the h, b forms) takes at a time.
    static constexpr uint32_t kMaxDumpItems = 4096;

private:
    // Requested: a non-stop vCont;t.
    enum class StopKind { None, Breakpoint, HwBreakpoint, Watch, Step, Interrupt, Requested, Fault, TimeUp, Stopped, Detached };

    bool accept(int timeout_ms);
    void send_packet(const std::string& payload);
    // Answers one packet; a resume request is left in resume_step_.
    void handle(const std::string& packet);
    std::string stop_reply() const;
    StopKind resume(bool step);
    StopKind run_slice();
    void start_running();
    void stop_running(StopKind k);
    void report_stop(StopKind k);
    StopKind step_once();
    StopKind run_free_slice();
    bool stop_requested() const;
    bool time_up() const;
    void fire_address_actions();

    std::string read_memory(uint32_t address, size_t length) const;
    bool write_memory(uint32_t address, const std::string& bytes);
    std::string features_reply(std::string_view annex, std::string_view range) const;
    std::string memory_map_reply(std::string_view range) const;
    void handle_breakpoint(char type, bool insert, std::string_view args);
    void handle_vcont(std::string_view actions);
    void handle_flash(std::string_view packet);
    // Monitor commands (qRcmd): text for the debugger's console, or an
    // error reply ("E..") when the command is not known or malformed.
    std::string monitor(const std::string& command, bool& ok);
    std::string status_line();
    void send_console(const std::string& text);
    void reset_board();

    Board& board_;
    RspLink link_;
    uint64_t slice_ps_ = 1'000'000'000;  // 1 ms

    const Hooks* hooks_ = nullptr;
    std::map<uint32_t, bool> breakpoints_;  // address -> hardware (Z1)
    bool after_watch_ = false;              // the last stop was a watchpoint
    // A load's bytes not yet programmed, by double word (vFlashDone programs them).
    std::map<uint32_t, std::array<uint8_t, 8>> flash_pending_;
    std::map<uint32_t, std::vector<std::function<void()>>> address_actions_;
    StopKind last_stop_ = StopKind::None;
    bool faulted_ = false;
    bool non_stop_ = false;     // gdb's non-stop mode (QNonStop:1)
    bool running_ = false;      // the core runs between packets (non-stop, or after reset run)
    bool gdb_resumed_ = false;  // ... because gdb resumed it
    bool halt_requested_ = false;      // set by monitor commands, acted on after their reply
    bool free_run_requested_ = false;
    bool kill_ = false;
    bool extended_ = false;     // extended-remote ('!'): the session outlives a kill
    uint64_t resumed_at_ = 0;   // instructions when the core last resumed
    StepInterrupts step_interrupts_ = StepInterrupts::Auto;
    std::optional<int> resume_step_;  // set by handle(): 1 step, 0 continue
};

}  // namespace vboard
