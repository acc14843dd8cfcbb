/*
 * Simulates a grid of converter start-ups on a pool of threads and turns the results into CSV
 * rows, a summary line and, on request, a map and a Markdown table. run_sweep_tool parses the
 * arguments and picks the action: sweeps and dry runs go to run_sweep, while an existing CSV can
 * be redrawn without simulating anything. Workers take run numbers from Shared and hand results
 * back under its mutex; the calling thread alone writes the rows. Edits and output files are
 * checked before the CSV is opened, because opening truncates it.
 */
#include "sweep/sweep.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "cli/file_checks.h"
#include "cli/cpu_count.h"
#include "cli/usage_error.h"
#include "cli/version.h"
#include "plan/apply.h"
#include "plan/plan_check.h"
#include "cli/progress_line.h"
#include "sweep/options.h"
#include "sweep/results_csv.h"
#include "sweep/stage_map.h"

namespace vboard {
namespace {

using WallClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// An absent time gives an empty CSV field, which keeps "never happened" apart from 0.000. With
// `since` the result is a difference: 0.015 s since 0.0123 s gives "2.700".
std::string milliseconds(const std::optional<double>& seconds, double since = 0) {
    if (!seconds) return "";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", (*seconds - since) * 1e3);
    return buf;
}

std::string fixed(double value, int decimals) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

// Rounds to whole seconds before choosing the format, so 59.6 becomes 60 and prints as "1m00s",
// not "60s". From an hour up the seconds are dropped: 3725 gives "1h02m".
std::string duration_text(double seconds) {
    const long s = std::lround(seconds);
    char buf[32];
    if (s >= 3600) std::snprintf(buf, sizeof buf, "%ldh%02ldm", s / 3600, s / 60 % 60);
    else if (s >= 60) std::snprintf(buf, sizeof buf, "%ldm%02lds", s / 60, s % 60);
    else std::snprintf(buf, sizeof buf, "%lds", s);
    return buf;
}

void list_plant(std::ostream& out) {
    out << "Plant parameters (--vary NAME=..., --plant NAME=VALUE; SI prefixes allowed: 22u, 50m, 4.7k, inf):\n"
        << PlantParams::table();
    out << "Stage presets (--stage NAME):";
    for (const std::string& name : PlantParams::preset_names()) out << ' ' << name;
    out << '\n';
}

// plant_params_for takes a plan, so the stage and plant options are wrapped in an otherwise
// default one. The result is the common base that grid.params receives for each run.
PlantParams base_params(const SweepOptions& o) {
    RunPlan plan;
    plan.stage = o.stage;
    plan.plant = o.plant;
    return plant_params_for(plan);
}

// "\r37/100 runs, 12.0 s, about 20s left" at most four times a second.
class Progress {
public:
    Progress(std::ostream& out, bool enabled, size_t total) : line_(out, enabled), total_(total) {}

    void update(size_t done, bool force = false) {
        if (!line_.enabled()) return;
        const double wall = line_.wall_seconds();
        if (!force && wall - last_ < 0.25) return;
        last_ = wall;
        std::string text = std::to_string(done) + "/" + std::to_string(total_) + " runs, " + duration_text(wall) +
                           " so far";
        // The estimate assumes the remaining runs take the average wall time per finished run: 37
        // of 100 after 12 s gives 12 / 37 * 63, about 20 s. With no run done the division would be
        // by zero, and with all done nothing is left to estimate.
        if (done > 0 && done < total_)
            text += ", about " + duration_text(wall / static_cast<double>(done) * static_cast<double>(total_ - done)) +
                    " left";
        // The trailing spaces cover the end of a slightly longer previous text.
        line_.show(text + "  ");
    }

    void clear() { line_.clear(); }

private:
    ProgressLine line_;
    size_t total_;
    // Below any wall time by more than the 0.25 s limit, so the first update is shown at once.
    double last_ = -1;
};

// State shared by the workers and the writing thread. While workers are alive, its fields are read
// and changed with `mutex` held; `changed` is notified after a run ends and when a worker leaves.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<StageResult>> results;  // by run, relative to the shard's first
    size_t next = 0;       // next run to hand out
    size_t finished = 0;   // runs with a result
    // Set to the thread count before the threads start. Zero means no further result can arrive,
    // which is what ends the writing loop.
    size_t workers_left = 0;
    std::string error;     // the first error a worker met; stops the sweep
};

// The sweep's files by identity, before anything runs or is written: the
// CSV (unless on standard output), the map and the table against the image,
// the CSV read back, and each other.
void check_sweep_files(const SweepOptions& o, const std::string& elf) {
    std::vector<NamedFile> outputs;
    if (o.request != SweepOptions::Request::FromCsv && o.csv != "-") outputs.push_back({"the CSV", o.csv});
    if (!o.map.empty()) outputs.push_back({"the map", o.map});
    if (!o.markdown.empty() && o.markdown != "-") outputs.push_back({"the table", o.markdown});
    std::vector<NamedFile> inputs = {{"the firmware image", elf}};
    if (!o.from_csv.empty()) {
        inputs.push_back({"the CSV read back", o.from_csv});
        check_input_kind(inputs.back());
    }
    if (!o.map_compare.empty()) {
        inputs.push_back({"the CSV compared with", o.map_compare});
        check_input_kind(inputs.back());
        // Found out before a long sweep, not after it.
        read_results_csv_file(o.map_compare);
    }
    check_outputs_by_identity(outputs, inputs);
}

void write_markdown(const ResultsCsv& csv, const std::string& path, const SweepContext& context) {
    const std::string table = markdown_table(csv);
    if (path == "-") {
        context.out << table;
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << table;
    // Closing pushes out what is still buffered, so a failure at that late point also shows in the
    // stream state tested next.
    out.close();
    if (!out) throw std::runtime_error("cannot write the table '" + path + "'");
}

// What the map shows, in its title: the firmware's closed-loop start on
// which stage, with the parameters that shape it most.
std::string map_title(const SweepOptions& o, const PlantParams& base) {
    std::string title = "Closed-loop start-up from the firmware defaults, stage '" + o.stage.value_or("default") + "'";
    std::string fixed;
    const struct {
        const char* name;
        double value;
        const char* unit;
    } shown[] = {{"esr", base.esr, "ohm"}, {"dcr", base.dcr, "ohm"}, {"load_r", base.load_r, "ohm"},
                 {"cin", base.cin, "F"}};
    for (const auto& p : shown) {
        // A swept parameter has no single value for the whole map, so only those held constant are
        // named in the title.
        bool swept = false;
        for (const Axis& a : o.axes) swept = swept || a.name == p.name;
        if (!swept) fixed += std::string(fixed.empty() ? "" : ", ") + p.name + " " + engineering(p.value, p.unit);
    }
    if (!fixed.empty()) title += " (" + fixed + ")";
    if (base.saturation != 0) title += ", saturating inductor (l_isat " + engineering(base.l_isat, "A") + ")";
    for (const FieldEdit& e : o.sets) title += ", " + e.path + "=" + (e.value_name.empty() ? std::to_string(e.value) : e.value_name);
    return title;
}

int run_sweep(const SweepOptions& o, const SweepContext& context) {
    const Grid grid(o.axes);
    const PlantParams base = base_params(o);
    const Grid::Range range = grid.shard_range(o.shard);
    // Only the first shard carries the header line, so the shards' outputs joined in order form
    // one CSV.
    const bool header = o.shard.index == 1;

    // Lists the shard's grid points and returns before the firmware image is opened or any file is
    // created.
    if (o.request == SweepOptions::Request::DryRun) {
        std::string line = "run";
        for (const Axis& a : grid.axes()) line += "," + a.name;
        if (header) context.out << line << '\n';
        for (size_t run = range.first; run < range.last; ++run) {
            line = std::to_string(run);
            for (double v : grid.point(run)) line += "," + format_shown(v);
            context.out << line << '\n';
        }
        return 0;
    }

    StageRunSettings settings;
    settings.elf = o.firmware.empty() ? context.default_elf : o.firmware;
    settings.duration_s = o.duration_s;
    settings.sample_period_s = o.sample_period_s;
    settings.band = o.band;
    {
        // The image and every edit checked once, before any run.
        auto board = open_board(settings.elf, BoardOptions{});
        RunPlan plan;
        plan.sets = o.sets;
        check_plan_against(*board, plan);
        // The edits are taken back from the checked plan rather than from the options, so the runs
        // use them as the check left them.
        settings.sets = plan.sets;
    }
    if (!o.map.empty()) check_map_file(o.map);
    // Has to stay ahead of the truncating open below: an output that is also an input would
    // otherwise be emptied before the clash is noticed.
    check_sweep_files(o, settings.elf);
    // Starts with the header in every shard, even where the CSV itself gets none, since this text
    // is parsed as a complete CSV for the table.
    std::string all_rows = sweep_csv_header(grid) + "\n";  // for the table

    std::ofstream file;
    std::ostream* csv = &context.out;
    if (o.csv != "-") {
        file.open(o.csv, std::ios::binary | std::ios::trunc);
        if (!file) throw UsageError("cannot create the CSV file '" + o.csv + "'");
        csv = &file;
    }
    if (header) *csv << sweep_csv_header(grid) << '\n';

    const unsigned cores = usable_cpus();
    // A job count of 0 means one thread per usable CPU. There are never more threads than runs, so
    // 16 CPUs and 5 runs give 5. An empty shard still gets one worker, which finds nothing to do
    // and signs off.
    const size_t jobs = std::min<size_t>(o.jobs ? o.jobs : cores, std::max<size_t>(1, range.size()));
    Shared shared;
    // Sized once before the threads start, so each run keeps a fixed slot however the runs
    // overtake each other.
    shared.results.resize(range.size());
    shared.workers_left = jobs;
    // The flag the runs watch. It starts from the caller's stop flag, and the writing loop below
    // passes on a later request.
    std::atomic<bool> abort{context.stop && context.stop->load()};
    auto worker = [&] {
        for (;;) {
            size_t index;
            {
                std::lock_guard lock(shared.mutex);
                // An error stops new runs from being handed out but does not set `abort`, so runs
                // already under way on other threads go on to their end.
                if (shared.next >= range.size() || !shared.error.empty() || abort.load()) break;
                index = shared.next++;
            }
            std::optional<StageResult> result;
            std::string error;
            try {
                // Runs without the lock, which is what lets the stages proceed in parallel. A
                // stopped run returns no result and leaves its slot empty.
                result = run_stage(grid.params(base, range.first + index), settings, &abort);
            } catch (const std::exception& e) {
                // The exception is turned into text here because one escaping a thread's function
                // would terminate the process. The number is the grid's, not the shard's.
                error = "run " + std::to_string(range.first + index) + ": " + e.what();
            }
            std::lock_guard lock(shared.mutex);
            if (!error.empty() && shared.error.empty()) shared.error = error;
            if (result) {
                shared.results[index] = std::move(result);
                ++shared.finished;
            }
            shared.changed.notify_all();
        }
        std::lock_guard lock(shared.mutex);
        --shared.workers_left;
        shared.changed.notify_all();
    };
    std::vector<std::thread> threads;
    for (size_t i = 0; i < jobs; ++i) threads.emplace_back(worker);

    Progress progress(context.err, o.progress || context.err_is_terminal, range.size());
    const auto started = WallClock::now();
    // Counts the rows written and is also the slot to write next.
    size_t written = 0;
    std::vector<StageResult> for_map;
    {
        // Held through the whole loop, including the CSV writes, and released only inside
        // wait_for; workers can hand in results during that wait.
        std::unique_lock lock(shared.mutex);
        for (;;) {
            if (context.stop && context.stop->load()) abort = true;
            // Stops at the first empty slot to keep grid order. With slots 0, 1 and 3 filled it
            // writes two rows; once 2 arrives, 2 and 3 follow together.
            while (written < range.size() && shared.results[written]) {
                const std::string row = sweep_csv_row(grid, range.first + written, *shared.results[written]) + "\n";
                *csv << row;
                if (!o.markdown.empty()) all_rows += row;
                ++written;
            }
            // Flushing on each pass keeps the finished rows in the output even if the process is
            // killed later.
            csv->flush();
            progress.update(shared.finished);
            // Tested after the rows are written and under the same lock, so the results of the
            // last worker are out before the loop ends.
            if (shared.workers_left == 0) break;
            // Woken by every finished run; the timeout keeps the progress
            // line and a stop request live during long runs.
            const size_t finished = shared.finished;
            // The count was copied under the lock that the wait releases, so a run finishing in
            // between cannot be missed. A worker that met an error does not change the count; its
            // departure or the timeout ends the wait.
            shared.changed.wait_for(lock, std::chrono::milliseconds(250), [&] {
                return shared.workers_left == 0 || shared.finished != finished;
            });
        }
    }
    // After the joins no other thread touches `shared`, so the code below reads it without the
    // lock.
    for (std::thread& t : threads) t.join();
    progress.clear();

    if (!shared.error.empty()) {
        context.err << context.program << ": error: " << shared.error << '\n';
        return 1;
    }
    // With no error recorded, a gap means the sweep was stopped. Results that finished beyond the
    // gap are not written and count as missing. For a shard of grid runs 100 to 149 with 20
    // written, the message names 100 to 119 as written and 120 to 149 as missing.
    if (written < range.size()) {
        context.err << context.program << ": interrupted: " << written << " of " << range.size() << " runs written";
        // Without the guard, zero rows in a shard starting at run 0 would make the unsigned `first
        // + 0 - 1` wrap around.
        if (written > 0) context.err << " (grid runs " << range.first << " to " << range.first + written - 1 << ")";
        context.err << "; grid runs " << range.first + written << " to " << range.last - 1
                    << " are missing (run them again with the same options)\n";
        return 1;
    }
    // What came of it, in one line, and why a run could not go through.
    std::map<std::string, size_t> counts;
    for (size_t i = 0; i < range.size(); ++i) {
        const StageResult& r = *shared.results[i];
        // Trips are counted separately for each fault. The slots can be dereferenced because every
        // row has been written by now.
        ++counts[r.outcome == Outcome::Trip ? "trip (" + r.fault + ")" : outcome_text(r.outcome)];
        // A CPU fault is a result of the run, not a failure of the sweep: its detail is reported,
        // but the exit status is unaffected.
        if (r.outcome == Outcome::CpuFault)
            context.err << context.program << ": run " << range.first + i << ": " << r.detail << '\n';
    }
    char took[64];
    std::snprintf(took, sizeof took, " in %.1f s on %zu threads:",
                  std::chrono::duration<double>(WallClock::now() - started).count(), jobs);
    std::string summary;
    for (const auto& [what, n] : counts) summary += (summary.empty() ? " " : ", ") + std::to_string(n) + " " + what;
    context.err << context.program << ": " << range.size() << " runs" << took << summary << '\n';
    // A stream keeps its error state, so this one test covers all the rows written above. On
    // failure neither map nor table is made.
    if (!*csv) {
        context.err << context.program << ": error: cannot write the CSV '" << o.csv << "'\n";
        return 1;
    }
    if (!o.map.empty()) {
        std::vector<MapCell> cells;
        // Positions of the map's two axes within a grid point, since the axes may have been given
        // in another order.
        size_t x = 0, y = 0;
        for (size_t a = 0; a < grid.axes().size(); ++a) {
            if (grid.axes()[a].name == o.map_axes[0]) x = a;
            if (grid.axes()[a].name == o.map_axes[1]) y = a;
        }
        for (size_t i = 0; i < range.size(); ++i) {
            const auto point = grid.point(range.first + i);
            cells.push_back(map_cell(point[x], point[y], *shared.results[i]));
        }
        if (!o.map_compare.empty()) mark_differences(cells, o.map_compare, o.map_axes[0], o.map_axes[1]);
        draw_stage_map(cells, o.map_axes[0], o.map_axes[1], o.map_title.empty() ? map_title(o, base) : o.map_title, o.map,
                       std::filesystem::path(o.map_compare).filename().string());
    }
    if (!o.markdown.empty()) {
        // The table is built by parsing the rows as CSV text, so its numbers carry the same
        // rounding as the CSV's.
        std::istringstream rows(all_rows);
        write_markdown(read_results_csv(rows, "the sweep"), o.markdown, context);
    }
    return 0;
}

}  // namespace

// The column order has to match sweep_csv_row, which builds its fields separately.
std::string sweep_csv_header(const Grid& grid) {
    std::string line = "run";
    for (const Axis& a : grid.axes()) line += "," + a.name;
    return line + ",outcome,fault,target_v,start_ms,trip_ms,settle_ms,vout_final_v,vout_peak_v,iin_peak_a,il_peak_a";
}

// Start is given from reset, but trip and settle are relative to the start: a start at 0.0123 s
// and a trip at 0.015 s give "12.300" and "2.700". A run that never started has them from reset
// instead. Fields are joined without quoting, so the outcome and fault texts must not contain
// commas.
std::string sweep_csv_row(const Grid& grid, size_t run, const StageResult& r) {
    std::string line = std::to_string(run);
    for (double v : grid.point(run)) line += "," + format_shown(v);
    const double start = r.start_s.value_or(0);
    line += "," + outcome_text(r.outcome) + "," + r.fault + "," + fixed(r.target_v, 3) + "," + milliseconds(r.start_s) +
            "," + milliseconds(r.trip_s, start) + "," + milliseconds(r.settle_s, start) + "," + fixed(r.vout_final_v, 4) +
            "," + fixed(r.vout_peak_v, 4) + "," + fixed(r.iin_peak_a, 4) + "," + fixed(r.il_peak_a, 4);
    return line;
}

int run_sweep_tool(const std::vector<std::string>& args, const SweepContext& context) {
    try {
        const SweepOptions o = parse_sweep_command_line(args);
        switch (o.request) {
            case SweepOptions::Request::Help:
                context.out << sweep_help_text(context.program, context.default_elf);
                return 0;
            case SweepOptions::Request::Version:
                context.out << version_text(context.program, context.version, context.default_elf);
                return 0;
            case SweepOptions::Request::ListPlant:
                list_plant(context.out);
                return 0;
            case SweepOptions::Request::FromCsv:
                if (!o.map.empty()) check_map_file(o.map);
                // The image is not loaded in this mode; its path matters only so that no output
                // overwrites it.
                check_sweep_files(o, o.firmware.empty() ? context.default_elf : o.firmware);
                if (!o.map.empty()) {
                    // The CSV does not say which stage its runs were on; --stage does.
                    draw_stage_map_from_csv(o.from_csv, o.map_axes, o.map,
                                            !o.map_title.empty() || !o.stage ? o.map_title
                                            : "Closed-loop start-up from the firmware defaults, stage '" + *o.stage +
                                                  "' (" + std::filesystem::path(o.from_csv).filename().string() + ")",
                                            o.map_compare);
                    context.err << context.program << ": map of " << o.from_csv << " drawn into " << o.map << '\n';
                }
                if (!o.markdown.empty()) write_markdown(read_results_csv_file(o.from_csv), o.markdown, context);
                return 0;
            case SweepOptions::Request::DryRun:
            case SweepOptions::Request::Sweep:
                return run_sweep(o, context);
        }
        return 0;
    } catch (const UsageError& e) {
        // Status 2 also covers a CSV file that cannot be created, which run_sweep reports as a
        // usage error.
        context.err << context.program << ": " << e.what() << '\n';
        return 2;
    } catch (const std::exception& e) {
        // Failures while drawing the map or writing the table end here. Errors inside a run do
        // not: the worker records them and run_sweep returns 1 itself.
        context.err << context.program << ": error: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace vboard
