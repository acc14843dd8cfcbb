// The virtual board running live for the web view: the board runs on its own
// thread at its own pace (a multiple of real time, or paused); other threads
// only read what it publishes after every slice of simulated time and hand it
// actions through a queue, which it applies between instructions at the end
// of the slice, exactly as a timed edit of a scenario would be applied.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "board/virtual_board.h"
#include "plan/run_plan.h"

namespace vboard {

class DebugInfo;
class TimedActions;

// What only a live session has beside the plan's actions: a power-on reset,
// and a change of the power stage (which resets too).
struct LiveReset {};
struct StageChange {
    std::string stage;
};

// What an operator does to the live board: one of the plan's actions (an
// edit by name, a plant event), a fault armed (or cleared, value 0: the
// board resets with it, as the faults are bring-up faults), a reset, a
// change of stage.
using LiveAction = std::variant<FieldEdit, PlantEvent, FaultRequest, LiveReset, StageChange>;

// "g_dcdc_config.mode = 2", "load 5 ohm", "fault adc.eoc_never_sets = 1, reset", "reset", ...
std::string describe(const LiveAction& action);

// An action with the simulated time it took effect at (picoseconds since the
// last reset, so the replay lands on the same instant).
struct LoggedAction {
    uint64_t time_ps = 0;
    LiveAction action;
    std::string text;     // how the page shows it, e.g. "g_dcdc_config.mode = 2"
    bool failed = false;  // the board refused it: the saved session leaves it out
};

// One point of the scope, taken every trace period of simulated time.
// What a trace file's row holds, so the page's window exports as the board's
// own CSV does, and the variables the scope traces.
constexpr size_t kTraceSlots = 4;
struct LiveSample {
    double t = 0;                          // simulated seconds since the last reset
    double vin = 0, iin = 0, vout = 0, il = 0;  // volts, amperes at the plant
    uint32_t duty_ticks = 0, period_ticks = 0;  // Timer C compare 1 and period
    bool outputs_enabled = false, input_switch = false;
    uint8_t state = 0xFF, fault = 0xFF;    // firmware codes; 0xFF unknown
    std::array<double, kTraceSlots> vars{};  // the traced variables' values (a slot's since: traces())
    // Compare 1 over the period, 0 with the outputs off.
    double duty() const { return outputs_enabled && period_ticks ? double(duty_ticks) / period_ticks : 0; }
};

// A variable the scope traces, in one of the samples' slots after `since`
// (simulated seconds); an empty path: the slot is free.
struct TraceSlot {
    std::string path;
    double since = 0;
};

// A field of the watch window with the value last read from firmware RAM.
struct WatchValue {
    std::string path;
    int64_t value = 0;
    bool ok = false;
    std::string error;  // why it cannot be read
};

// What the board thread publishes; copied out under a short lock.
struct LiveStatus {
    double time_s = 0;
    uint64_t time_ps = 0;
    uint64_t generation = 0;      // counts board rebuilds (reset, stage, fault)
    bool paused = false;
    double speed = 1;             // requested multiple of real time; 0 = as fast as it goes
    double achieved_speed = 0;    // measured over the last second of wall time
    std::string stage;
    std::vector<FaultRequest> faults;  // armed at the last reset
    int state = -1, fault = -1;   // firmware's converter state and fault, -1 unknown
    bool stopped = false;         // the board thread ended (stop)
    std::string stop_reason;
    // The core stopped on a fault: the board waits, showing its last state,
    // until a reset, a stage or an armed fault rebuilds it.
    bool faulted = false;
    std::string fault_report;     // what a plain run prints: where, the registers, the call
    // The bench as the board has it (after a reset, the preset's).
    double source_v = 0;
    bool source_connected = true;
    double load_r = 0;            // infinity: no load
    bool shorted = false;
};

struct LiveSetup {
    std::string elf_path;
    // The run as planned: its stage (none: "default"), plant settings and
    // faults armed from the start, the edits made when main is reached
    // (after every reset too), the actions at fixed times, the firmware
    // (empty: the default image). The saved session is this plan with the
    // session's own actions.
    RunPlan plan;
    // Builds a fresh board for a stage preset (plant parameters of the preset
    // plus the plan's settings); throws std::exception with a message when the
    // preset is unknown.
    std::function<std::unique_ptr<Board>(const std::string& stage)> make_board;
    std::vector<std::string> stages;          // presets offered on the page
    double speed = 1.0;
    bool start_paused = false;
    double trace_period_s = 1e-3;  // the scope's sampling period at the start
    // Every console byte, on the board thread (the terminal's copy).
    std::function<void(uint8_t)> on_console_byte;
    // Called on the board thread with the report when the core faults.
    std::function<void(const std::string&)> on_fault;
    // The board's reports (unmodelled accesses, misuse), of the kinds
    // asked for, on the board thread; unset: none are shown.
    std::function<void(const std::string&)> on_report;
    uint8_t report_kinds = kAllReportKinds;
};

class LiveBoard {
public:
    // Builds the first board and boots it to main; throws std::exception
    // (std::runtime_error) when that fails.
    explicit LiveBoard(LiveSetup setup);
    ~LiveBoard();
    LiveBoard(const LiveBoard&) = delete;
    LiveBoard& operator=(const LiveBoard&) = delete;

    void start();
    void stop();

    // ---- from any thread ------------------------------------------------
    // Checks the action by the rules the run tool checks a plan by (the
    // board's write rule, its faults and presets); queues it and returns ""
    // or says what is wrong (nothing queued then). A value given by name is
    // queued as its number.
    std::string submit(const LiveAction& action);
    void set_paused(bool paused);
    std::string set_speed(double speed);  // "" or the error
    // The scope's sampling period, 1 us to 100 ms; "" or the error.
    std::string set_sample_period(double seconds);
    double sample_period_s() const;

    // Each page (connection) has a watch list of its own, which starts with
    // the record's fields: what one tab adds or removes leaves the others'
    // rows alone. The shared viewer is there from the start (tests, tools).
    using ViewerId = uint64_t;
    static constexpr ViewerId kSharedViewer = 0;
    static constexpr size_t kMaxWatch = 64;  // fields in one list
    ViewerId open_viewer();
    void close_viewer(ViewerId viewer);
    // Adds every integer field under `path`, or none of them: "" or why not
    // (unknown, nothing to show, more than kMaxWatch fields in all).
    std::string watch(const std::string& path, ViewerId viewer = kSharedViewer);
    void unwatch(const std::string& path, ViewerId viewer = kSharedViewer);
    std::vector<std::string> watch_list(ViewerId viewer = kSharedViewer) const;

    // The scope's traced variables, sampled with the plant (shared by every
    // page, as the samples are): "" or why not (not one integer field, all
    // slots taken). Off frees the slot.
    std::string trace(const std::string& path, bool on);
    std::array<TraceSlot, kTraceSlots> traces() const;
    // The samples kept between two simulated times (the page's window), at
    // full rate, as CSV rows of the board's own trace file (header first).
    std::string window_csv(double from_s, double to_s) const;

    struct Cursor {
        uint64_t sample = 0;   // next sample index wanted
        uint64_t console = 0;  // next console byte wanted
        uint64_t log = 0;      // next log entry wanted
        uint64_t generation = 0;
        ViewerId viewer = kSharedViewer;  // whose watch list the updates carry
    };
    struct Update {
        LiveStatus status;
        std::vector<LiveSample> samples;
        uint32_t decimation = 1;  // samples kept 1 in N
        uint64_t dropped = 0;     // samples the reader fell too far behind for
        std::string console;
        // The simulated time each console line began at: (offset in
        // `console`, seconds), for the lines that begin in it.
        std::vector<std::pair<size_t, double>> console_lines;
        std::vector<LoggedAction> log;
        std::vector<WatchValue> watch;  // the viewer's list, read at the last slice
        std::array<TraceSlot, kTraceSlots> traces;  // what the samples' vars hold
        bool new_generation = false;  // the board was rebuilt since the cursor
    };
    // Everything new since `cursor` (which is advanced), with at most
    // `max_samples` samples: when more are waiting they are thinned evenly
    // (the reader never builds a backlog).
    Update read(Cursor& cursor, size_t max_samples) const;

    LiveStatus status() const;
    std::string console_text() const;  // the whole console since the last reset
    std::vector<LoggedAction> log() const;
    // The session since the last reset as a scenario file that replays it
    // up to the present simulated time.
    std::string scenario_toml() const;

    // The record tree and the names the page offers (fixed for the run).
    const DebugInfo& debug_info() const { return *debug_; }
    const std::vector<std::string>& stages() const { return setup_.stages; }
    const std::vector<std::string>& fault_names() const { return fault_names_; }

    // Tests: blocks until the board thread has applied every action queued
    // so far, at most `timeout_s` of wall time; false on timeout.
    bool wait_applied(double timeout_s) const;

private:
    void thread_main();
    void build_board(const std::string& stage);
    void apply_live(const LiveAction& action);
    void publish();
    void read_watch();
    void sync_traces();
    const Variable& resolved_variable(const std::string& path);

    LiveSetup setup_;
    std::unique_ptr<DebugInfo> debug_;
    std::vector<std::string> fault_names_;
    std::unique_ptr<Board> board_;  // touched by the board thread only once started

    // Board-thread state.
    std::vector<LiveSample> pending_samples_;
    std::shared_ptr<std::function<void()>> sampler_;
    std::shared_ptr<TimedActions> planned_;  // the plan's timed actions on this board
    std::atomic<uint64_t> sample_period_ps_{1'000'000'000};
    std::string pending_console_;
    std::vector<std::pair<size_t, double>> pending_line_times_;  // offsets in pending_console_
    bool at_line_start_ = true;
    std::vector<FaultRequest> armed_faults_;
    std::string stage_;
    std::string state_path_, fault_path_;
    std::map<std::string, Variable> resolved_;  // watched paths' places in RAM
    int pending_state_ = -1, pending_fault_ = -1;
    double segment_start_wall_ = 0;

    // Queue into the board thread.
    mutable std::mutex queue_mutex_;
    mutable std::condition_variable queue_cv_;
    std::deque<LiveAction> queue_;
    uint64_t queued_ = 0, applied_ = 0;
    bool paused_ = false;
    bool published_paused_ = false;  // what the last publish said
    double speed_ = 1;
    bool stop_requested_ = false;
    mutable std::condition_variable applied_cv_;

    // Published state.
    mutable std::mutex pub_mutex_;
    LiveStatus status_;
    std::deque<LiveSample> samples_;
    uint64_t samples_base_ = 0;   // absolute index of samples_.front()
    std::string console_;
    uint64_t console_base_ = 0;   // absolute offset of console_[0]
    std::deque<std::pair<uint64_t, double>> console_line_times_;  // absolute offset, seconds
    uint64_t console_segment_start_ = 0;
    std::vector<LoggedAction> log_;  // this segment's entries
    uint64_t log_base_ = 0;
    struct WatchList {
        std::vector<std::string> roots;   // as added: the record, then the page's
        std::vector<std::string> fields;  // every field under them, once each
    };
    std::vector<std::string> fields_under(const std::vector<std::string>& roots) const;
    std::map<ViewerId, WatchList> watch_lists_;
    ViewerId next_viewer_ = kSharedViewer + 1;
    uint64_t watch_lists_version_ = 0;   // bumped on every change of a list
    uint64_t watch_read_version_ = ~uint64_t{0};  // board thread: the lists its paths come from
    std::vector<std::string> watched_;   // board thread: every list's paths, once each
    std::map<std::string, WatchValue> watch_values_;
    std::vector<std::string> record_fields_;  // a new list's start
    std::array<TraceSlot, kTraceSlots> trace_slots_;     // published
    uint64_t trace_version_ = 0, trace_read_version_ = ~uint64_t{0};
    std::array<std::optional<Variable>, kTraceSlots> trace_vars_;  // board thread: resolved slots
    std::array<std::string, kTraceSlots> trace_traced_;            // board thread: their paths
    std::vector<TimedAction> timed_in_order_;  // the plan's timed actions, put on the board a sample ahead
    bool halted_ = false;  // board thread: the core faulted; it runs no more until rebuilt

    std::thread thread_;
};

}  // namespace vboard
