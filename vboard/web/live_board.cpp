/*
 * Runs the simulated board on a thread of its own while other threads steer it and read its
 * results. Requests are checked on the caller's thread and queued; the board thread takes them
 * between slices of at most 1 ms, runs a slice, copies what it gathered into the published state
 * and waits for real time to catch up. queue_mutex_ guards the requests and pub_mutex_ the
 * published state; where both are held, pub_mutex_ is taken first. Once started, the board thread
 * uses board_ and the pending_ members without a lock. Readers hold cursors of absolute positions,
 * which keep rising across resets.
 */
#include "web/live_board.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "board/virtual_board.h"
#include "image/debug_info.h"
#include "trace/converter_probe.h"
#include "trace/csv_trace.h"
#include "models/gpio.h"
#include "models/hrtim.h"
#include "plan/apply.h"
#include "plan/plan_check.h"
#include "plan/scenario.h"
#include "plan/timed_actions.h"

namespace vboard {
namespace {

using WallClock = std::chrono::steady_clock;

// Actions land on the grid of slice ends: whole milliseconds of simulated
// time since reset, which a scenario file writes back exactly.
constexpr uint64_t kSlicePs = 1'000'000'000;
constexpr size_t kMaxSamples = 1u << 18;       // ~4 min at 1 ms, ~2.6 s at 10 us
constexpr size_t kMaxConsole = 1u << 20;       // bytes of console kept for late readers
constexpr size_t kMaxLog = 10'000;             // actions in one segment

double wall_now() { return std::chrono::duration<double>(WallClock::now().time_since_epoch()).count(); }

// Gives the name itself if the debug information resolves it, else the first variable whose
// qualified name ends in "::" and that name. An empty result is not an error: the callers then
// skip reading that variable, and the published state or fault stays at -1.
std::string locate(const DebugInfo& debug, const char* name) {
    try {
        debug.resolve(name);
        return name;
    } catch (const std::exception&) {
        for (const std::string& v : debug.variables())
            if (v.size() > std::string(name).size() && v.ends_with(std::string("::") + name)) return v;
    }
    return {};
}

// A variable's value straight from RAM, its place looked up once.
int64_t read_variable(Board& b, const Variable& v) {
    // Starts at zero because a variable shorter than 8 bytes fills only the low ones.
    uint64_t raw = 0;
    b.cpu().read_memory(v.address, &raw, std::min<uint32_t>(v.size, 8));
    // Sign extension: a signed one-byte 0xFE has bit 7 set, so the bits above the low 8 are filled
    // and the result is -2. Size 8 is left out because it needs no extension and a shift by 64
    // bits is undefined.
    if (v.is_signed && v.size < 8 && (raw >> (v.size * 8 - 1)) & 1) raw |= ~((uint64_t{1} << (v.size * 8)) - 1);
    return static_cast<int64_t>(raw);
}

// Joins several lambdas into one visitor. A variant alternative that none of them accepts stops
// the build, so a new kind of action cannot be forgotten at the places that visit it.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Arming a fault, a reset and a change of stage start a new segment.
bool starts_a_segment(const LiveAction& a) { return !std::holds_alternative<FieldEdit>(a) && !std::holds_alternative<PlantEvent>(a); }

}  // namespace

std::string describe(const LiveAction& action) {
    return std::visit(Overloaded{
                          [](const FieldEdit& e) { return describe(Action{e}); },
                          [](const PlantEvent& p) { return describe(Action{p}); },
                          [](const FaultRequest& f) {
                              return "fault " + f.name + (f.value == 0 ? " cleared" : " = " + std::to_string(f.value)) +
                                     ", reset";
                          },
                          [](const LiveReset&) { return std::string("reset"); },
                          [](const StageChange& c) { return "stage " + c.stage + ", reset"; },
                      },
                      action);
}

// Builds and boots the first board on the caller's thread, so a firmware that does not reach main
// throws here and not on the board thread. The armed faults, the sampling period and the sorted
// plan must be set before build_board, which already uses them while booting. The closing publish
// gives readers a complete state before start() is called.
LiveBoard::LiveBoard(LiveSetup setup) : setup_(std::move(setup)) {
    if (!setup_.make_board) throw std::invalid_argument("LiveBoard needs a board factory");
    debug_ = std::make_unique<DebugInfo>(setup_.elf_path);
    state_path_ = locate(*debug_, "s_state");
    fault_path_ = locate(*debug_, "s_fault");
    speed_ = setup_.speed;
    sample_period_ps_ = static_cast<uint64_t>(std::llround(setup_.trace_period_s * 1e12));
    paused_ = setup_.start_paused;
    armed_faults_ = setup_.plan.faults;
    const std::string stage = setup_.plan.stage.value_or("default");
    if (std::find(setup_.stages.begin(), setup_.stages.end(), stage) == setup_.stages.end())
        setup_.stages.insert(setup_.stages.begin(), stage);
    timed_in_order_ = setup_.plan.timed;
    // Stable, so that actions planned for the same instant keep the order the plan gives them.
    std::stable_sort(timed_in_order_.begin(), timed_in_order_.end(),
                     [](const TimedAction& a, const TimedAction& b) { return a.time_s < b.time_s; });
    record_fields_ = debug_->leaf_paths("g_dcdc_config");
    watch_lists_[kSharedViewer] = WatchList{{"g_dcdc_config"}, record_fields_};
    build_board(stage);
    // Kept as a copy because submit() checks fault names on other threads, which must not touch
    // board_.
    fault_names_ = board_->fault_names();
    publish();
}

// Joins the thread before the members it uses are destroyed; destroying a std::thread that is
// still joinable would also end the program.
LiveBoard::~LiveBoard() { stop(); }

void LiveBoard::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { thread_main(); });
}

void LiveBoard::stop() {
    {
        // The flag is set under the lock so that the board thread cannot miss the notification
        // between testing its wait condition and going to sleep. A slice already running is
        // finished first, so the join can take that long.
        std::lock_guard lock(queue_mutex_);
        stop_requested_ = true;
    }
    queue_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// A fresh board (power-on), booted to main with the start-up edits applied,
// its samplers and console hooked up; the log starts a new segment.
void LiveBoard::build_board(const std::string& stage) {
    // The new board stays in a local until it has reached main. Anything that throws before then
    // leaves board_, stage_ and the published segment as they were.
    std::unique_ptr<Board> board = setup_.make_board(stage);
    for (const FaultRequest& f : armed_faults_)
        if (!board->set_fault(f.name, f.value)) throw std::runtime_error("unknown fault '" + f.name + "'");
    board->set_report(setup_.on_report ? setup_.on_report : [](const std::string&) {});
    board->set_report_kinds(setup_.report_kinds);
    // The clock is captured from the new board because board_ still means the old one while this
    // one boots. For the first byte of each line, the offset within the pending text and the
    // simulated time are noted; publish() turns the offset into an absolute position.
    board->on_console_byte = [this, clock = &board->clock()](uint8_t byte) {
        if (at_line_start_) pending_line_times_.emplace_back(pending_console_.size(), clock->seconds());
        at_line_start_ = byte == '\n';
        pending_console_ += static_cast<char>(byte);
        if (setup_.on_console_byte) setup_.on_console_byte(byte);
    };
    // The reference outlives the move into board_ below: the pointer changes hands, the board
    // itself stays where it is.
    Board& b = *board;
    std::optional<Variable> state_var, fault_var;
    if (!state_path_.empty()) state_var = b.variable(state_path_);
    if (!fault_path_.empty()) fault_var = b.variable(fault_path_);
    // One sample now and then one per sampling period, on its grid: the
    // period may change while the board runs (the page's choice).
    auto sample = std::make_shared<std::function<void()>>();
    // The planned actions run as the run tool runs them; their state lives
    // as long as this board (kept only once the board is in place: a failed
    // build leaves the old board running with its own).
    auto planned = std::make_shared<TimedActions>();
    // Counts the planned actions already handed to this board. Each build makes its own counter,
    // so the plan runs again from its beginning after every reset.
    auto planned_next = std::make_shared<size_t>(0);
    *sample = [this, &b, state_var, fault_var, planned, planned_next, weak = std::weak_ptr<std::function<void()>>(sample)] {
        LiveSample s;
        const PlantState p = b.plant_state();
        s.t = b.seconds();
        s.vin = p.vin;
        s.iin = p.iin;
        s.vout = p.vout;
        s.il = p.il;
        const PwmChannelState pwm = b.hrtim().timer_c_state();
        s.duty_ticks = pwm.cmp1_ticks;
        s.period_ticks = pwm.period_ticks;
        s.outputs_enabled = pwm.counter_running && (pwm.out1_enabled || pwm.out2_enabled);
        s.input_switch = b.gpio('C').pin_level(3);
        if (state_var) s.state = static_cast<uint8_t>(read_variable(b, *state_var));
        if (fault_var) s.fault = static_cast<uint8_t>(read_variable(b, *fault_var));
        for (size_t k = 0; k < kTraceSlots; ++k)
            s.vars[k] = trace_vars_[k] ? static_cast<double>(read_variable(b, *trace_vars_[k]))
                                       : std::numeric_limits<double>::quiet_NaN();
        pending_samples_.push_back(s);
        const uint64_t period = sample_period_ps_.load();
        // The first grid point strictly after now: with a period of 1,000,000,000 ps, a sample at
        // 2,500,000,000 is followed by one at 3,000,000,000, and one at exactly 3,000,000,000 by
        // 4,000,000,000. Counting from zero and not from the last sample brings the samples back
        // onto the grid after a change of period.
        const uint64_t next = (b.clock().picoseconds() / period + 1) * period;
        // The function refers to itself only weakly, because a strong reference among its own
        // captures would form a cycle that is never freed. The scheduled event holds the strong
        // one.
        if (auto self = weak.lock()) b.at(static_cast<double>(next) * 1e-12, [self] { (*self)(); });
        // Planned actions up to the next sample are put in after it, so a
        // sample at an action's instant shows the state before it, as the
        // board's own trace does.
        std::vector<TimedAction> due;
        // The counter moves on with each action taken, so none is scheduled twice. With a 1 ms
        // period, the sample at 0 hands over everything up to and including 1 ms, and the sample
        // at 1 ms what lies after that up to 2 ms.
        for (; *planned_next < timed_in_order_.size() &&
               timed_in_order_[*planned_next].time_s * 1e12 <= static_cast<double>(next);
             ++*planned_next)
            due.push_back(timed_in_order_[*planned_next]);
        if (!due.empty()) planned->schedule(b, due);
    };
    sampler_ = sample;  // keeps it alive as long as this board
    b.at(0, [sample] { (*sample)(); });
    // Leftovers of the previous board must not enter the new segment. This has to come before the
    // boot, whose own samples and console output are to be kept.
    pending_samples_.clear();
    pending_console_.clear();
    pending_line_times_.clear();
    at_line_start_ = true;
    // Runs the firmware up to main and puts in the plan's start-up values. The sampler is already
    // scheduled, so the boot is sampled too.
    if (start_at_main(b, setup_.plan.sets).status != RunStatus::Reached)
        throw std::runtime_error("the firmware did not reach main after reset");
    planned->at_main(b);
    planned_ = std::move(planned);
    stage_ = stage;
    // Keep the old board alive until the new one is in place: readers
    // never see it, but its callbacks capture `this` only.
    board_ = std::move(board);
    std::lock_guard lock(pub_mutex_);
    status_.generation += board_ ? 1 : 0;
    // The new segment is sampled with them from its start.
    for (TraceSlot& slot : trace_slots_) slot.since = -std::numeric_limits<double>::infinity();
    halted_ = false;
    status_.faulted = false;
    status_.fault_report.clear();
    // The base grows by what is cleared, so an absolute sample index is never used twice. The
    // console text is not cleared: only the start of its segment moves, and readers begin there.
    samples_base_ += samples_.size();
    samples_.clear();
    console_segment_start_ = console_base_ + console_.size();
    log_base_ += log_.size();
    log_.clear();
    // The plan's actions enter the log at once, with times still to come. scenario_toml()
    // therefore compares each entry's time with the present before it counts one as done.
    for (const TimedAction& planned : setup_.plan.timed) {
        const LiveAction action = std::visit([](const auto& a) { return LiveAction{a}; }, planned.action);
        log_.push_back({static_cast<uint64_t>(std::llround(planned.time_s * 1e12)), action, describe(action) + " (planned)"});
    }
    std::stable_sort(log_.begin(), log_.end(), [](const auto& a, const auto& b) { return a.time_ps < b.time_ps; });
}

// On the board thread, between two instructions.
void LiveBoard::apply_live(const LiveAction& action) {
    // Edits and plant events act on the running board; the other kinds replace it through
    // build_board. An exception from either is caught in thread_main, which logs the action as
    // failed.
    std::visit(Overloaded{
                   [&](const FieldEdit& e) { apply(*board_, e); },
                   [&](const PlantEvent& p) { apply(*board_, p); },
                   [&](const FaultRequest& f) {
                       // The list is changed before the rebuild, since build_board arms whatever
                       // it holds. A fault set to 1 and then to 3 keeps one entry with value 3,
                       // and setting it to 0 removes the entry, so the new board starts without
                       // it.
                       auto it = std::find_if(armed_faults_.begin(), armed_faults_.end(),
                                              [&](const FaultRequest& armed) { return armed.name == f.name; });
                       if (f.value == 0) {
                           if (it != armed_faults_.end()) armed_faults_.erase(it);
                       } else if (it != armed_faults_.end()) {
                           it->value = f.value;
                       } else {
                           armed_faults_.push_back(f);
                       }
                       build_board(stage_);
                   },
                   [&](const LiveReset&) { build_board(stage_); },
                   [&](const StageChange& c) { build_board(c.stage); },
               },
               action);
}

// Returns an empty string once the action is queued, otherwise the reason it was refused. Queued
// does not mean applied: the board thread may still fail on it, which shows in the log, and
// wait_applied() waits until it has been dealt with.
std::string LiveBoard::submit(const LiveAction& action) {
    LiveAction a = action;
    const std::string problem = std::visit(
        Overloaded{
            // The board's own rule, on this thread's copy of the debug information.
            [&](FieldEdit& e) { return field_edit_problem(*debug_, e); },
            [](PlantEvent& p) { return plant_event_problem(p); },
            [&](FaultRequest& f) {
                return std::find(fault_names_.begin(), fault_names_.end(), f.name) == fault_names_.end()
                           ? "unknown fault '" + f.name + "'"
                           : std::string();
            },
            [](LiveReset&) { return std::string(); },
            [&](StageChange& c) {
                return std::find(setup_.stages.begin(), setup_.stages.end(), c.stage) == setup_.stages.end()
                           ? "unknown stage preset '" + c.stage + "'"
                           : std::string();
            },
        },
        a);
    if (!problem.empty()) return problem;
    const bool rebuilds = std::holds_alternative<LiveReset>(a) || std::holds_alternative<StageChange>(a) ||
                          std::holds_alternative<FaultRequest>(a);
    // status() takes pub_mutex_, so it has to be called before queue_mutex_ is locked: publish()
    // takes the two in the order pub, queue, and the reverse order here could deadlock.
    if (!rebuilds && status().faulted)
        return "the core stopped on a fault and the board waits: Reset (or a stage, or an armed fault) rebuilds it";
    {
        std::lock_guard lock(queue_mutex_);
        if (queue_.size() >= 10'000) return "too many actions waiting; the board is paused or far behind";
        queue_.push_back(a);
        // A running total that never goes down. wait_applied() compares it with applied_ to tell
        // when a given action has been handled.
        ++queued_;
    }
    queue_cv_.notify_all();
    return "";
}

void LiveBoard::set_paused(bool paused) {
    {
        std::lock_guard lock(queue_mutex_);
        paused_ = paused;
    }
    queue_cv_.notify_all();
}

std::string LiveBoard::set_speed(double speed) {
    // Written as a negated range so that NaN, for which every comparison is false, is refused as
    // well.
    if (!(speed >= 0 && speed <= 1000)) return "speed must be 0 (as fast as it goes) to 1000 times real time";
    {
        std::lock_guard lock(queue_mutex_);
        speed_ = speed;
    }
    queue_cv_.notify_all();
    return "";
}

std::string LiveBoard::set_sample_period(double seconds) {
    // The lower bound also keeps the stored period above zero, since the sampler divides by it; 1
    // us becomes 1,000,000 ps. NaN fails the test too. A new period counts from the next sample
    // on, because the one already scheduled stays where it is.
    if (!(seconds >= 1e-6 && seconds <= 0.1)) return "the sampling period is 1 us to 100 ms";
    sample_period_ps_ = static_cast<uint64_t>(std::llround(seconds * 1e12));
    return "";
}

double LiveBoard::sample_period_s() const { return static_cast<double>(sample_period_ps_.load()) * 1e-12; }

LiveBoard::ViewerId LiveBoard::open_viewer() {
    std::lock_guard lock(pub_mutex_);
    const ViewerId id = next_viewer_++;
    watch_lists_[id] = WatchList{{"g_dcdc_config"}, record_fields_};
    // A new version tells read_watch() to build its union of all lists again. Every change to a
    // list has to raise it, or the board thread goes on reading the old set of fields.
    ++watch_lists_version_;
    return id;
}

void LiveBoard::close_viewer(ViewerId viewer) {
    if (viewer == kSharedViewer) return;
    std::lock_guard lock(pub_mutex_);
    watch_lists_.erase(viewer);
    ++watch_lists_version_;
}

// The fields under every root, once each, in the order the roots came.
std::vector<std::string> LiveBoard::fields_under(const std::vector<std::string>& roots) const {
    // A field found under two roots is kept at its first place, so the order of the roots decides
    // the order of the rows. The search is linear, which suits lists bounded by kMaxWatch.
    std::vector<std::string> fields;
    for (const std::string& root : roots)
        for (const std::string& leaf : debug_->leaf_paths(root))
            if (std::find(fields.begin(), fields.end(), leaf) == fields.end()) fields.push_back(leaf);
    return fields;
}

// Adds a root to one viewer's list and returns an empty string on success, or the reason for
// refusing. The path is resolved before the lock is taken, so a wrong name costs the other threads
// nothing. Adding a root the list already has succeeds without a change.
std::string LiveBoard::watch(const std::string& path, ViewerId viewer) {
    std::vector<std::string> leaves;
    try {
        leaves = debug_->leaf_paths(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    if (leaves.empty()) return "'" + path + "' has no integer fields to show";
    std::lock_guard lock(pub_mutex_);
    const auto list = watch_lists_.find(viewer);
    if (list == watch_lists_.end()) return "this page's watch list is closed";
    WatchList& mine = list->second;
    if (std::find(mine.roots.begin(), mine.roots.end(), path) != mine.roots.end()) return "";
    std::vector<std::string> roots = mine.roots;
    roots.push_back(path);
    std::vector<std::string> fields = fields_under(roots);
    // All or nothing: a list half filled would hold fields no row shows.
    if (fields.size() > kMaxWatch)
        return "'" + path + "' would bring the watch window to " + std::to_string(fields.size()) +
               " fields, above the " + std::to_string(kMaxWatch) + " it holds; nothing was added";
    mine = WatchList{std::move(roots), std::move(fields)};
    ++watch_lists_version_;
    return "";
}

void LiveBoard::unwatch(const std::string& path, ViewerId viewer) {
    std::lock_guard lock(pub_mutex_);
    const auto list = watch_lists_.find(viewer);
    if (list == watch_lists_.end()) return;
    WatchList& mine = list->second;
    // Only what was added as `path` goes: a field another root also holds
    // (the record's own limits under an added g_dcdc_config.limits) stays.
    if (std::erase(mine.roots, path) == 0) return;
    // The fields are derived again from the remaining roots, which keeps those that another root
    // still covers.
    mine.fields = fields_under(mine.roots);
    ++watch_lists_version_;
}

std::string LiveBoard::trace(const std::string& path, bool on) {
    if (on) {
        std::vector<std::string> leaves;
        try {
            leaves = debug_->leaf_paths(path);
        } catch (const std::exception& e) {
            return e.what();
        }
        // A structure expands to several leaves, or to one with a longer path, and is refused;
        // only a path that is its own single leaf has one value to plot.
        if (leaves.size() != 1 || leaves[0] != path) return "'" + path + "' is not one integer field to trace";
    }
    std::lock_guard lock(pub_mutex_);
    const auto held = std::find_if(trace_slots_.begin(), trace_slots_.end(), [&](const TraceSlot& s) { return s.path == path; });
    if (!on) {
        if (held != trace_slots_.end()) *held = TraceSlot{};
    } else if (held == trace_slots_.end()) {
        const auto free = std::find_if(trace_slots_.begin(), trace_slots_.end(), [](const TraceSlot& s) { return s.path.empty(); });
        if (free == trace_slots_.end())
            return "the scope traces at most " + std::to_string(kTraceSlots) + " variables; take one off first";
        *free = TraceSlot{path, std::numeric_limits<double>::infinity()};  // valid once the board has it
    }
    // Raised even when no slot changed. That is harmless, because sync_traces() compares each slot
    // with what it already reads and leaves an unchanged one alone.
    ++trace_version_;
    return "";
}

std::array<TraceSlot, kTraceSlots> LiveBoard::traces() const {
    std::lock_guard lock(pub_mutex_);
    return trace_slots_;
}

std::string LiveBoard::window_csv(double from_s, double to_s) const {
    std::vector<LiveSample> window;
    {
        // The samples are copied under the lock and formatted after it is released, so a long
        // export does not hold up the board thread. Times rise within a segment, which allows the
        // binary search; both ends of the window are included.
        std::lock_guard lock(pub_mutex_);
        const auto first = std::lower_bound(samples_.begin(), samples_.end(), from_s,
                                            [](const LiveSample& s, double t) { return s.t < t; });
        for (auto it = first; it != samples_.end() && it->t <= to_s; ++it) window.push_back(*it);
    }
    const int decimals = csv_time_decimals(sample_period_s());
    std::string out = std::string(CsvTrace::kHeader) + "\n";
    TraceSample row;
    std::vector<char> line;
    for (const LiveSample& s : window) {
        row.time_s = s.t;
        row.vin_v = s.vin;
        row.iin_a = s.iin;
        row.vout_v = s.vout;
        row.il_a = s.il;
        row.duty_ticks = s.duty_ticks;
        row.period_ticks = s.period_ticks;
        row.outputs_enabled = s.outputs_enabled;
        row.input_switch = s.input_switch;
        row.state = s.state == 0xFF ? "" : converter_state_text(s.state);
        row.fault = s.fault == 0xFF ? "" : converter_fault_text(s.fault);
        // The formatter writes through raw pointers, so the buffer is brought to the row's upper
        // bound before each call. Only the length it returns is appended.
        line.resize(csv_row_bound(row));
        out.append(line.data(), format_csv_row(line.data(), line.data() + line.size(), row, decimals));
    }
    return out;
}

std::vector<std::string> LiveBoard::watch_list(ViewerId viewer) const {
    std::lock_guard lock(pub_mutex_);
    const auto list = watch_lists_.find(viewer);
    return list == watch_lists_.end() ? std::vector<std::string>{} : list->second.fields;
}

const Variable& LiveBoard::resolved_variable(const std::string& path) {
    auto it = resolved_.find(path);
    // Looks the variable up on first use and keeps it. Called from publish() alone, so the cache
    // needs no lock.
    if (it == resolved_.end()) it = resolved_.emplace(path, board_->variable(path)).first;
    return it->second;
}

void LiveBoard::read_watch() {
    {
        // Every page's fields, each read once; the union is made again only
        // when a list has changed.
        std::lock_guard lock(pub_mutex_);
        if (watch_read_version_ != watch_lists_version_) {
            watch_read_version_ = watch_lists_version_;
            watched_.clear();
            for (const auto& [viewer, list] : watch_lists_)
                watched_.insert(watched_.end(), list.fields.begin(), list.fields.end());
            std::sort(watched_.begin(), watched_.end());
            watched_.erase(std::unique(watched_.begin(), watched_.end()), watched_.end());
        }
    }
    std::map<std::string, WatchValue> values;
    // The board's memory is read without the lock: watched_ and resolved_ are used only by
    // publishing, and readers see the finished map that replaces the old one below. A field that
    // cannot be resolved carries its error text and is tried again on the next pass.
    for (const std::string& p : watched_) {
        WatchValue w;
        w.path = p;
        auto known = resolved_.find(p);
        if (known == resolved_.end()) {
            // The image never changes, so a place found once stays right.
            try {
                known = resolved_.emplace(p, board_->variable(p)).first;
            } catch (const std::exception& e) {
                w.error = e.what();
            }
        }
        if (known != resolved_.end()) {
            w.value = read_variable(*board_, known->second);
            w.ok = true;
        }
        values.emplace(p, std::move(w));
    }
    std::lock_guard lock(pub_mutex_);
    watch_values_ = std::move(values);
}

// The scope's traced slots as the page last set them, resolved once each;
// a slot newly filled is valid after now (a sample at this instant was taken
// before the change).
void LiveBoard::sync_traces() {
    std::lock_guard lock(pub_mutex_);
    if (trace_read_version_ == trace_version_) return;
    trace_read_version_ = trace_version_;
    for (size_t k = 0; k < kTraceSlots; ++k) {
        TraceSlot& slot = trace_slots_[k];
        if (slot.path.empty()) {
            trace_vars_[k].reset();
            continue;
        }
        const Variable v = board_->variable(slot.path);
        // A slot that already reads this variable keeps its start time, so changing one slot does
        // not blank the others. For a slot filled when the board stands at 2.0 s, read() blanks
        // the samples up to and including 2.0 s, which still hold what the slot read before.
        if (!trace_vars_[k] || trace_vars_[k]->address != v.address || trace_traced_[k] != slot.path) {
            trace_vars_[k] = v;
            trace_traced_[k] = slot.path;
            slot.since = board_->seconds();
        }
    }
}

// Moves what the last slice gathered into the state that readers see. The traces are synchronised
// while the pending samples are still waiting: those were taken with the old slots, and the new
// start time marks them so. The board is read before the lock is taken, which keeps readers
// waiting only for the copying.
void LiveBoard::publish() {
    sync_traces();
    read_watch();
    pending_state_ = -1;
    pending_fault_ = -1;
    if (!state_path_.empty()) pending_state_ = static_cast<int>(read_variable(*board_, resolved_variable(state_path_)));
    if (!fault_path_.empty()) pending_fault_ = static_cast<int>(read_variable(*board_, resolved_variable(fault_path_)));
    std::lock_guard lock(pub_mutex_);
    for (LiveSample& s : pending_samples_) {
        samples_.push_back(s);
        if (samples_.size() > kMaxSamples) {
            samples_.pop_front();
            ++samples_base_;
        }
    }
    pending_samples_.clear();
    // The offsets count from the start of the pending text, so they must be converted before that
    // text is appended. With a base of 1000 and 200 bytes held, offset 5 becomes position 1205.
    for (const auto& [offset, t] : pending_line_times_)
        console_line_times_.emplace_back(console_base_ + console_.size() + offset, t);
    pending_line_times_.clear();
    console_ += pending_console_;
    pending_console_.clear();
    if (console_.size() > kMaxConsole) {
        // Cuts down to half the limit and not just below it, so that the costly erase at the front
        // happens once per half megabyte of output and not at every publish.
        const size_t drop = console_.size() - kMaxConsole / 2;
        console_.erase(0, drop);
        console_base_ += drop;
        while (!console_line_times_.empty() && console_line_times_.front().first < console_base_)
            console_line_times_.pop_front();
    }
    status_.time_s = board_->seconds();
    const BuckPlant& plant = board_->plant();
    status_.source_v = plant.source_voltage();
    status_.source_connected = plant.source_connected();
    status_.load_r = plant.load_ohms();
    status_.shorted = plant.output_shorted();
    status_.stage = stage_;
    status_.time_ps = board_->clock().picoseconds();
    status_.faults = armed_faults_;
    status_.state = pending_state_;
    status_.fault = pending_fault_;
    {
        // Taken while pub_mutex_ is held, which is the only nesting of the two locks here. Code
        // that holds queue_mutex_ must therefore not reach for pub_mutex_.
        std::lock_guard q(queue_mutex_);
        status_.paused = paused_;
        // Tells thread_main that readers have been shown this state of the pause, so a paused
        // board publishes it once and then sleeps.
        published_paused_ = paused_;
        status_.speed = speed_;
    }
}

void LiveBoard::thread_main() {
    double anchor_wall = wall_now();
    double anchor_sim = board_->seconds();
    double measure_wall = anchor_wall, measure_sim = anchor_sim;
    // No speed that set_speed() accepts is negative, so the first pass always sets the pacing
    // anchors.
    double last_speed = -1;
    uint64_t last_generation = 0;
    for (;;) {
        std::deque<LiveAction> actions;
        double speed = 0;
        {
            std::unique_lock lock(queue_mutex_);
            // A pause not yet published goes through once more to say so.
            // A faulted core waits for the action that rebuilds the board.
            queue_cv_.wait(lock, [&] {
                return stop_requested_ || (!paused_ && !halted_) || !queue_.empty() || !published_paused_;
            });
            if (stop_requested_) break;
            // The whole queue is taken in one step and worked off without the lock, so callers can
            // go on submitting during a rebuild. Actions are taken during a pause as well, since a
            // filled queue also ends the wait.
            actions.swap(queue_);
            speed = speed_;
        }
        // Apply at this instant, in the order they came, and log them.
        for (const LiveAction& a : actions) {
            std::string error;
            try {
                apply_live(a);
            } catch (const std::exception& e) {
                error = e.what();
            }
            std::lock_guard lock(pub_mutex_);
            LoggedAction entry{board_->clock().picoseconds(), a, describe(a)};
            // A rebuilt board has already run to main, so its clock no longer stands at the start.
            // The action that opened the segment is logged at 0, ahead of all that follows it.
            if (starts_a_segment(a)) entry.time_ps = 0;
            if (!error.empty()) {
                entry.text += " (failed: " + error + ")";
                entry.failed = true;
            }
            if (log_.size() < kMaxLog) log_.push_back(std::move(entry));
        }
        if (!actions.empty()) {
            publish();
            {
                std::lock_guard lock(queue_mutex_);
                // Counted only after publish(), so that a caller released by wait_applied() finds
                // the effect in its next read(). Failed actions count too, or their callers would
                // wait for the whole timeout.
                applied_ += actions.size();
            }
            applied_cv_.notify_all();
        }
        bool paused;
        {
            std::lock_guard lock(queue_mutex_);
            paused = paused_;
        }
        uint64_t generation;
        {
            std::lock_guard lock(pub_mutex_);
            generation = status_.generation;
        }
        if (paused || speed != last_speed || generation != last_generation) {
            // Pacing restarts after a pause, a change of speed or a new board:
            // time spent halted is not caught up.
            anchor_wall = wall_now();
            anchor_sim = board_->seconds();
            last_speed = speed;
            last_generation = generation;
            measure_wall = anchor_wall;
            measure_sim = anchor_sim;
        }
        if (halted_ && !paused) continue;
        if (paused) {
            // Say so once the board has stopped: the time shown stands still.
            bool published;
            {
                std::lock_guard lock(queue_mutex_);
                published = published_paused_;
            }
            if (!published) publish();
            continue;
        }

        const uint64_t now_ps = board_->clock().picoseconds();
        // The next whole millisecond strictly after now: from 2.3 ms the slice ends at 3 ms, from
        // exactly 3 ms at 4 ms. It is never empty, and a board that reached main between two grid
        // points gets back onto the grid with its first slice.
        const uint64_t end_ps = (now_ps / kSlicePs + 1) * kSlicePs;
        const RunResult r = board_->run_seconds(static_cast<double>(end_ps - now_ps) * 1e-12);
        publish();
        if (r.status == RunStatus::Fault) {
            // Shown as the last state; a reset, a stage or an armed fault
            // rebuilds the board and it runs again.
            halted_ = true;
            const std::string report = board_->fault_report();
            {
                std::lock_guard lock(pub_mutex_);
                status_.faulted = true;
                status_.fault_report = report;
            }
            // Called with no lock held, so the handler may itself ask for the status or the log.
            if (setup_.on_fault) setup_.on_fault(report);
            continue;
        }

        const double now_wall = wall_now();
        // Averaged over at least one second of real time: 0.5 s simulated in 1.0 s gives 0.5.
        if (now_wall - measure_wall >= 1.0) {
            std::lock_guard lock(pub_mutex_);
            status_.achieved_speed = (board_->seconds() - measure_sim) / (now_wall - measure_wall);
            measure_wall = now_wall;
            measure_sim = board_->seconds();
        }
        if (speed > 0) {
            // The real time at which the simulated time is due. At speed 2, a board 10 ms past its
            // anchor is due 5 ms after the anchor's real time. A lag of up to 0.2 s keeps the
            // anchor and is made up by not waiting. Speed 0 skips all this and runs without pause.
            const double due = anchor_wall + (board_->seconds() - anchor_sim) / speed;
            if (due < now_wall - 0.2) {
                // Slower than asked: go on from here instead of racing to catch up.
                anchor_wall = now_wall;
                anchor_sim = board_->seconds();
            } else if (due > now_wall) {
                std::unique_lock lock(queue_mutex_);
                const auto until = WallClock::now() + std::chrono::duration_cast<WallClock::duration>(
                                                          std::chrono::duration<double>(due - now_wall));
                // The wait ends early for a stop, an action, a pause or a new speed, so a very low
                // speed does not delay any of them.
                queue_cv_.wait_until(lock, until, [&] { return stop_requested_ || !queue_.empty() || paused_ || speed_ != speed; });
            }
        }
    }
    {
        std::lock_guard lock(pub_mutex_);
        status_.stopped = true;
        status_.stop_reason = "stopped";
    }
    // Releases callers of wait_applied() whose actions will no longer be taken; they also test
    // stop_requested_.
    applied_cv_.notify_all();
}

bool LiveBoard::wait_applied(double timeout_s) const {
    std::unique_lock lock(queue_mutex_);
    // The target is fixed on entry: it covers all that has been queued by anyone up to now, and
    // later actions do not lengthen the wait. False means the time ran out. True can also mean
    // that a stop was requested, with actions left unapplied.
    const uint64_t target = queued_;
    return applied_cv_.wait_for(lock, std::chrono::duration<double>(timeout_s),
                                [&] { return applied_ >= target || stop_requested_; });
}

// Gives one reader what is new since its cursor and moves the cursor on. All parts are copied
// under one lock, so status, samples, console and log belong to the same publish. With max_samples
// of 0 the samples stay waiting and their cursor does not move past them.
LiveBoard::Update LiveBoard::read(Cursor& cursor, size_t max_samples) const {
    Update u;
    std::lock_guard lock(pub_mutex_);
    u.status = status_;
    // The reader last saw another board. Its positions jump to the start of the present segment,
    // so output of the old one that it had not fetched is skipped.
    if (cursor.generation != status_.generation) {
        u.new_generation = true;
        cursor.generation = status_.generation;
        cursor.sample = samples_base_;
        cursor.console = console_segment_start_;
        cursor.log = log_base_;
    }
    const uint64_t end = samples_base_ + samples_.size();
    if (cursor.sample < samples_base_) {
        u.dropped = samples_base_ - cursor.sample;
        cursor.sample = samples_base_;
    }
    const uint64_t waiting = end - std::min(end, cursor.sample);
    if (waiting > 0 && max_samples > 0) {
        // Rounded up, so at most max_samples are returned: 2500 waiting with a limit of 1000 gives
        // 3. From cursor 1000 the first index is then 1002, the next multiple of 3, followed by
        // 1005. The samples in between count as read.
        u.decimation = static_cast<uint32_t>((waiting + max_samples - 1) / max_samples);
        // Thin on a fixed grid of absolute indices so successive reads line up.
        uint64_t i = cursor.sample;
        if (u.decimation > 1) i = (i + u.decimation - 1) / u.decimation * u.decimation;
        for (; i < end; i += u.decimation) {
            LiveSample s = samples_[i - samples_base_];
            // A slot's value from before its variable was put there is another's.
            for (size_t k = 0; k < kTraceSlots; ++k)
                if (trace_slots_[k].path.empty() || s.t <= trace_slots_[k].since)
                    s.vars[k] = std::numeric_limits<double>::quiet_NaN();
            u.samples.push_back(s);
        }
        cursor.sample = end;
    }
    const uint64_t console_end = console_base_ + console_.size();
    // The cursor may lie before text that was trimmed away, or in an earlier segment. Both limits
    // are applied because either can be the later one, and the subtraction below needs a position
    // not before the base.
    if (cursor.console < console_base_) cursor.console = console_base_;
    if (cursor.console < console_segment_start_) cursor.console = console_segment_start_;
    u.traces = trace_slots_;
    u.console = console_.substr(cursor.console - console_base_);
    // Line times are not negative, so the pair with -1 sorts before an entry at the cursor itself
    // and a line starting exactly there is included. The offsets handed out count from the start
    // of this piece of text.
    for (auto it = std::lower_bound(console_line_times_.begin(), console_line_times_.end(),
                                    std::pair<uint64_t, double>(cursor.console, -1.0));
         it != console_line_times_.end(); ++it)
        u.console_lines.emplace_back(static_cast<size_t>(it->first - cursor.console), it->second);
    cursor.console = console_end;
    const uint64_t log_end = log_base_ + log_.size();
    if (cursor.log < log_base_) cursor.log = log_base_;
    for (uint64_t i = cursor.log; i < log_end; ++i) u.log.push_back(log_[i - log_base_]);
    cursor.log = log_end;
    // A viewer that has been closed gets no rows. A field added since the last publish has no
    // value yet and is left out until the next one.
    if (const auto list = watch_lists_.find(cursor.viewer); list != watch_lists_.end())
        for (const std::string& p : list->second.fields)
            if (const auto value = watch_values_.find(p); value != watch_values_.end()) u.watch.push_back(value->second);
    return u;
}

LiveStatus LiveBoard::status() const {
    std::lock_guard lock(pub_mutex_);
    return status_;
}

std::string LiveBoard::console_text() const {
    std::lock_guard lock(pub_mutex_);
    // A long segment may have lost its beginning to trimming; the text then starts at the oldest
    // byte still held.
    const uint64_t from = std::max(console_segment_start_, console_base_);
    return console_.substr(from - console_base_);
}

std::vector<LoggedAction> LiveBoard::log() const {
    std::lock_guard lock(pub_mutex_);
    return log_;
}

std::string LiveBoard::scenario_toml() const {
    // The plan the session started from, in this segment's stage and with
    // its faults, and the actions of the segment that the board took.
    RunPlan plan = setup_.plan;
    plan.pacing.reset();  // a replay runs as fast as it goes
    // Emptied because the log already holds the planned actions; kept here, they would appear
    // twice in the replay.
    plan.timed.clear();
    std::lock_guard lock(pub_mutex_);
    // Stage and faults come from the published status, since stage_ and armed_faults_ belong to
    // the board thread. They also stand for the resets, faults and stage changes in the log, which
    // are not written as timed actions.
    plan.stage = status_.stage;
    plan.faults = status_.faults;
    plan.duration_s = static_cast<double>(status_.time_ps) * 1e-12;
    for (const LoggedAction& e : log_) {
        // Leaves out what the board refused and planned actions it has not reached: one planned
        // for 5 s is missing from a scenario saved at 2 s.
        if (e.failed || e.time_ps > status_.time_ps) continue;
        const double t = static_cast<double>(e.time_ps) * 1e-12;
        if (const auto* edit = std::get_if<FieldEdit>(&e.action)) plan.timed.push_back({t, *edit});
        if (const auto* event = std::get_if<PlantEvent>(&e.action)) plan.timed.push_back({t, *event});
    }
    return write_scenario(plan, "A session of the live view (brenlow-vboard --web), replayed by\n"
                                "  brenlow-vboard --scenario THIS_FILE\n"
                                "up to the moment it was saved.");
}

}  // namespace vboard
