#include "bench/bench.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "bench/m4_timing.h"
#include "bench/run_tool.h"
#include "board/virtual_board.h"
#include "debug_port/remote_bitbang_server.h"
#include "models/adc.h"
#include "trace/converter_probe.h"
#include "plan/apply.h"
#include "trace/csv_trace.h"

namespace vboard {
namespace {

constexpr uint64_t kBudget = 200'000'000;  // cycles to reach a call or a return after main: a second and more
constexpr uint32_t kAdcIsr = 0x00, kAdcCr = 0x08;
// Both masks are bit 2 but belong to different registers: ADSTART is tested in CR, EOC in ISR.
constexpr uint32_t kAdstart = 1u << 2, kEoc = 1u << 2;

// The closed-loop stage: the damped preset with a 200 mOhm inductor, which
// regulates from the record's defaults (examples/closed-loop-damped.toml).
PlantParams closed_loop_plant() {
    PlantParams p = *PlantParams::preset("damped");
    p.dcr = 0.2;
    return p;
}

std::unique_ptr<Board> make_board(const std::string& elf, const PlantParams& plant) {
    BoardOptions options;
    options.plant = plant;
    auto board = std::make_unique<Board>(elf, options);
    board->set_report([](const std::string&) {});
    return board;
}

void start_closed_loop(Board& board) {
    if (start_at_main(board, closed_loop_start()).status != RunStatus::Reached)
        throw std::runtime_error("main was not reached");
}

// Takes the first "model name" line, so a machine with mixed cores is named after the first one
// listed. Where /proc/cpuinfo is absent or has no such line, the text stays "unknown CPU".
std::string machine() {
    std::ifstream in("/proc/cpuinfo");
    std::string line, model = "unknown CPU";
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            if (colon != std::string::npos) model = line.substr(colon + 2);
            break;
        }
    }
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " threads";
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

enum class Speed { PwmTest, ClosedLoop, ClosedLoopCsv };

// In this process: the board built and run, its stream profiled when
// `stream` is given.
SpeedFigures speed_run(const BenchOptions& o, Speed what, uint32_t& stack_peak, unsigned breakpoints = 0,
                       StreamProfile* stream = nullptr) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool closed = what != Speed::PwmTest;
    auto board = make_board(o.elf, closed ? closed_loop_plant() : PlantParams{});
    if (stream) board->cpu().set_block_profile(true);
    std::unique_ptr<ConverterProbe> probe;
    std::unique_ptr<CsvTrace> csv;
    const auto csv_path = std::filesystem::temp_directory_path() /
                          ("brenlow-bench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".csv");
    if (what == Speed::ClosedLoopCsv) {
        probe = std::make_unique<ConverterProbe>(*board);
        csv = std::make_unique<CsvTrace>(csv_path.string());
        board->observe_every(1e-3, [&] { csv->write(take_sample(*board, *probe)); });
    }
    if (closed) start_closed_loop(*board);
    const double seconds = breakpoints ? o.breakpoint_seconds : closed ? o.closed_loop_seconds : o.pwm_seconds;
    if (breakpoints == 0) {
        if (!board->run_seconds(std::max(0.0, seconds - board->seconds())))
            throw std::runtime_error("the speed run stopped on a fault");
    } else {
        // At the top of flash, above the image: never reached.
        std::vector<uint32_t> stops;
        for (unsigned i = 0; i < breakpoints; ++i) stops.push_back(kFlashBase + kFlashSize - 2 * (i + 1));
        while (board->seconds() < seconds) {
            const RunResult r = board->run_to(stops, board->clock().hclk_hz() / 100);  // 10 ms slices
            if (r.status == RunStatus::Fault) throw std::runtime_error("the speed run stopped on a fault");
            if (r.status == RunStatus::Reached) throw std::runtime_error("a breakpoint of the speed run was reached");
        }
    }
    if (csv) csv->close();
    SpeedFigures f;
    f.wall_s = since(t0);
    f.simulated_s = board->seconds();
    f.instructions = board->cpu().instructions();
    f.emulated = f.instructions - board->cpu().skipped_instructions();
    stack_peak = std::max(stack_peak, board->stack_peak_bytes());
    if (stream) *stream = profile_stream(board->cpu(), board->seconds() * 1e3);
    std::error_code ignored;
    std::filesystem::remove(csv_path, ignored);
    return f;
}

// The run tool as a user starts it, the best of the repeats.
ProcessSpeed process_run(const BenchOptions& o, Speed what, double seconds) {
    std::vector<std::string> argv = {o.run_tool};
    if (what != Speed::PwmTest) argv.insert(argv.end(), kClosedLoopArguments.begin(), kClosedLoopArguments.end());
    char duration[32];
    std::snprintf(duration, sizeof duration, "%gs", seconds);
    argv.insert(argv.end(), {"--duration", duration});
    const auto csv_path = std::filesystem::temp_directory_path() /
                          ("brenlow-bench-" + std::to_string(getpid()) + "-process.csv");
    if (what == Speed::ClosedLoopCsv) argv.insert(argv.end(), {"--csv", csv_path.string()});
    argv.push_back(o.elf);
    ProcessSpeed best;
    best.simulated_s = seconds;
    for (unsigned r = 0; r < std::max(1u, o.repeats); ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        const ChildProcess child = start_process(argv, false);
        wait_for_peak_rss(child.pid, "speed run");
        const double wall = since(t0);
        if (best.wall_s == 0 || wall < best.wall_s) best.wall_s = wall;
    }
    std::error_code ignored;
    std::filesystem::remove(csv_path, ignored);
    return best;
}

void measure_scenario(const BenchOptions& o, Speed what, ScenarioSpeed& s, uint32_t& stack_peak) {
    const double seconds = what == Speed::PwmTest ? o.pwm_seconds : o.closed_loop_seconds;
    if (!o.run_tool.empty()) s.process = process_run(o, what, seconds);
    s.in_process = speed_run(o, what, stack_peak, 0, &s.stream);
    s.floor = measure_floor(s.stream, s.stream.simulated_ms / 1e3, o.repeats);
}

// Takes a copy because it sorts. With an even count it returns the upper of the two middle values:
// 10, 20, 30, 40 gives v[2] = 30. An empty list gives 0.
uint64_t median(std::vector<uint64_t> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Mode {
    const char* name;
    bool closed_loop;
    uint32_t record_mode;     // g_dcdc_config.mode, written before the first call
    const char* fault;        // injected before boot
    unsigned warm_up;         // calls run before measuring
    double load_ohms;         // set after the warm-up, 0: keep the stage's
};

ServiceFigures measure_service(const BenchOptions& o, const Mode& mode, uint32_t& stack_peak) {
    auto board = make_board(o.elf, mode.closed_loop ? closed_loop_plant() : PlantParams{});
    if (mode.fault && !board->set_fault(mode.fault)) throw std::runtime_error(std::string("no fault ") + mode.fault);
    if (board->run_to_main().status != RunStatus::Reached) throw std::runtime_error("main was not reached");
    board->write("g_dcdc_config.mode", mode.record_mode);
    if (mode.closed_loop) board->write("g_dcdc_config.connect_usbpd_input", 1);
    const uint32_t entry = board->symbol("DCDC_Service1ms");

    Board& b = *board;
    auto next_call = [&] {
        if (b.run_to(entry, kBudget).status != RunStatus::Reached)
            throw std::runtime_error(std::string("no service call in mode ") + mode.name);
    };
    for (unsigned i = 0; i < mode.warm_up; ++i) next_call();
    if (mode.load_ohms > 0) {
        PlantEvent step;
        step.kind = PlantEvent::Kind::LoadOhms;
        step.value = mode.load_ohms;
        apply(b, step);
        // The limit cycle of the foldback can reach the hard limit after the
        // steps a status line holds back, and with the ESR ripple sampled
        // the overvoltage level; the cost measured is the foldback's, so
        // those trips are moved out of reach.
        b.write("g_dcdc_config.limits.hard_current_ma", 2000);
        b.write("g_dcdc_config.limits.max_vout_mv", 6000);
    }

    M4CycleModel model([&b](unsigned n) { return b.cpu().reg(n); },
                       [&b](uint32_t a) {
                           const uint32_t w = b.read_u32(a & ~3u);
                           return static_cast<uint16_t>((a & 2) ? w >> 16 : w);
                       });
    const Adc& adc = b.adc1();
    uint64_t n = 0, waiting = 0, cycles = 0, compute_cycles = 0;
    std::vector<uint64_t> total, wait, compute, m4, m4_all;
    for (unsigned call = 0; call < o.calls; ++call) {
        next_call();
        const uint32_t back = b.cpu().reg(14) & ~1u;
        n = waiting = cycles = compute_cycles = 0;
        model.restart();
        b.cpu().on_instruction = [&](uint32_t pc, uint32_t size) {
            uint32_t cr = 0, isr = 0;
            adc.regs().peek(kAdcCr, cr);
            adc.regs().peek(kAdcIsr, isr);
            // From the start of a conversion to the read of its result.
            const bool in_wait = (cr & kAdstart) || (isr & kEoc);
            const uint64_t c = model.step(pc, size);
            ++n;
            cycles += c;
            if (in_wait) ++waiting;
            else compute_cycles += c;
        };
        const RunResult r = b.run_to(back, kBudget);
        b.cpu().on_instruction = nullptr;
        if (r.status != RunStatus::Reached) throw std::runtime_error(std::string("a service call did not return in mode ") + mode.name);
        total.push_back(n);
        wait.push_back(waiting);
        compute.push_back(n - waiting);
        m4.push_back(compute_cycles);
        m4_all.push_back(cycles);
    }
    if (!mode.fault && b.read("s_fault") != 0)
        throw std::runtime_error(std::string("the converter tripped while measuring mode ") + mode.name);
    stack_peak = std::max(stack_peak, b.stack_peak_bytes());
    ServiceFigures f;
    f.mode = mode.name;
    f.calls = o.calls;
    f.instructions_min = total.empty() ? 0 : *std::min_element(total.begin(), total.end());
    f.instructions_max = total.empty() ? 0 : *std::max_element(total.begin(), total.end());
    f.instructions_median = median(total);
    f.adc_wait_instructions = median(wait);
    f.compute_instructions = median(compute);
    f.m4_cycles_estimate = median(m4);
    f.m4_cycles_estimate_max = m4.empty() ? 0 : *std::max_element(m4.begin(), m4.end());
    f.m4_cycles_with_waits = median(m4_all);
    return f;
}

// Boot: reset to the first service call. Status line: the print of the
// first one, from the call into printf to its return.
void measure_held(const BenchOptions& o, BenchReport& report) {
    auto board = make_board(o.elf, PlantParams{});
    if (board->run_to("DCDC_Service1ms", kBudget).status != RunStatus::Reached)
        throw std::runtime_error("the first service call was not reached");
    // Both counters start at reset, so their values at this point are the boot's cost; loading the
    // image takes wall time only and does not show.
    report.boot = {board->cpu().instructions(), board->seconds() * 1e3};
    if (board->run_to("printf", kBudget).status != RunStatus::Reached)
        throw std::runtime_error("no status line was printed");
    const uint64_t i0 = board->cpu().instructions();
    const double t0 = board->seconds();
    const uint32_t back = board->cpu().reg(14) & ~1u;
    if (board->run_to(back, kBudget).status != RunStatus::Reached)
        throw std::runtime_error("the status line's print did not return");
    report.status_line = {board->cpu().instructions() - i0, (board->seconds() - t0) * 1e3};
    report.stack_peak_bytes = std::max(report.stack_peak_bytes, board->stack_peak_bytes());
}

void measure_footprint(const BenchOptions& o, BenchReport& report) {
    auto board = make_board(o.elf, PlantParams{});
    const ElfImage& image = board->image();
    // Selects by load address, not run address: the initial values of .data are used in RAM but
    // stored in flash, and have to count. The range is 512 KiB from 0x08000000.
    for (const auto& s : image.segments())
        if (s.paddr >= 0x08000000u && s.paddr < 0x08080000u) report.flash_bytes += static_cast<uint32_t>(s.bytes.size());
    // Initialised and zeroed data; the heap and stack reservations follow.
    const auto data = image.symbol("__data_start"), bss_end = image.symbol("__bss_end");
    if (data && bss_end) report.static_ram_bytes = bss_end->address() - data->address();
    report.stack_reserved_bytes = board->stack_size_bytes();
    // Keyed by address, so names that share one function body are counted once, under the name met
    // first, and the list comes out in address order.
    std::map<uint32_t, FunctionSize> functions;
    for (const auto& s : image.symbols())
        if (s.is_function && s.size > 0) functions.emplace(s.address(), FunctionSize{s.name, s.size});
    std::vector<FunctionSize> all;
    for (auto& [address, f] : functions) all.push_back(f);
    // Stable, so functions of equal size keep their address order and the report is the same from
    // run to run.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.bytes > b.bytes; });
    if (all.size() > 5) all.resize(5);
    report.largest_functions = all;
}

std::string number(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Escapes only the quote and the backslash; control characters pass through, so s must not contain
// them if the JSON is to be valid.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Debian's OpenOCD programs and verifies the image on a blank board behind
// the debug port, with the virtual board's configuration; none when
// OpenOCD is not installed or the run fails.
std::optional<ProgramFigures> measure_program(const std::string& elf) {
    if (std::system("command -v openocd >/dev/null 2>&1") != 0) return std::nullopt;
    const std::filesystem::path config =
        std::filesystem::path(BRENLOW_SOURCE_TOOLS) / "openocd" / "virtual-board.cfg";
    BoardOptions options;
    options.blank = true;
    Board board(elf, options);
    board.set_report([](const std::string&) {});
    RemoteBitbangServer server(board, 0);
    std::atomic<bool> stop{false};
    std::thread serving([&] {
        RemoteBitbangServer::Hooks hooks;
        hooks.stop = &stop;
        server.run(hooks);
    });
    const std::string command = "openocd -c 'set VBOARD_PORT " + std::to_string(server.port()) + "' -f '" +
                                config.string() +
                                "' -c 'gdb_port disabled' -c 'telnet_port disabled' -c 'tcl_port disabled'"
                                " -c 'program {" + elf + "} verify reset exit' >/dev/null 2>&1";
    const auto t0 = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double wall = since(t0);
    stop = true;
    serving.join();
    if (status != 0 || !board.image_in_flash()) return std::nullopt;
    ProgramFigures f;
    f.wall_s = wall;
    for (const auto& seg : board.image().segments())
        if (!seg.bytes.empty() && seg.paddr >= kFlashBase) f.image_bytes += static_cast<uint32_t>(seg.bytes.size());
    return f;
}

}  // namespace

double ScenarioSpeed::distance_to_floor() const {
    const double board = process ? process->realtime_factor() : in_process.realtime_factor();
    return board > 0 ? floor.realtime_factor() / board : 0;
}

double BenchReport::csv_cost() const {
    const bool whole = pwm_test.process && closed_loop.process && closed_loop_csv.process;
    const double plain = whole ? closed_loop.process->wall_s : closed_loop.in_process.wall_s;
    const double with_csv = whole ? closed_loop_csv.process->wall_s : closed_loop_csv.in_process.wall_s;
    return plain > 0 ? with_csv / plain - 1 : 0;
}

BenchReport run_benchmark(const BenchOptions& o) {
    auto say = [&](const std::string& s) {
        if (o.progress) o.progress(s);
    };
    BenchReport r;
    r.options = o;
    r.machine = machine();
    if (!o.run_tool.empty()) {
        say("start-up, 1 ms simulated");
        r.startup = process_run(o, Speed::PwmTest, 1e-3);
    }
    say("pwm test, " + number(o.pwm_seconds, 1) + " s simulated: whole process, in process, floor");
    measure_scenario(o, Speed::PwmTest, r.pwm_test, r.stack_peak_bytes);
    say("closed loop, " + number(o.closed_loop_seconds, 1) + " s simulated: whole process, in process, floor");
    measure_scenario(o, Speed::ClosedLoop, r.closed_loop, r.stack_peak_bytes);
    say("closed loop with a CSV at 1 ms, " + number(o.closed_loop_seconds, 1) + " s simulated: whole process, in process, floor");
    measure_scenario(o, Speed::ClosedLoopCsv, r.closed_loop_csv, r.stack_peak_bytes);
    say("the emulator's store path, " + std::to_string(o.store_path_laps) + " laps of each loop");
    r.store_path = measure_store_path(o.store_path_laps, o.repeats);
    say("the board's core, per item of a stream");
    r.core_costs = measure_core_costs(10ull * o.store_path_laps, o.repeats);
    say("closed loop with 1 and 1024 breakpoints, " + number(o.breakpoint_seconds, 1) + " s simulated each");
    r.closed_loop_1_breakpoint = speed_run(o, Speed::ClosedLoop, r.stack_peak_bytes, 1);
    r.closed_loop_1024_breakpoints = speed_run(o, Speed::ClosedLoop, r.stack_peak_bytes, 1024);
    if (!o.run_tool.empty()) r.memory = measure_memory(o.run_tool, o.elf, o.memory_seconds, o.progress);
    const Mode modes[] = {
        {"monitor", false, 0, nullptr, 0, 0},
        {"pwm_test", false, 1, nullptr, 0, 0},
        {"closed_loop", true, 2, nullptr, 0, 0},
        // Above the soft current limit (300 mA in): 7 ohm after the start-up.
        {"closed_loop_foldback", true, 2, nullptr, 300, 7.0},
        // Latched at the first call: the timer never calibrated.
        {"fault", true, 2, "hrtim.dll_never_ready", 0, 0},
    };
    for (const Mode& m : modes) {
        say(std::string("service calls, ") + m.name + ", " + std::to_string(o.calls) + " calls");
        r.service.push_back(measure_service(o, m, r.stack_peak_bytes));
    }
    say("boot and status line");
    measure_held(o, r);
    measure_footprint(o, r);
    say("program and verify through the debug port (OpenOCD)");
    r.program = measure_program(o.elf);
    return r;
}

std::string bench_json(const BenchReport& r) {
    std::ostringstream j;
    const std::pair<const char*, const ScenarioSpeed*> scenarios[] = {
        {"pwm_test", &r.pwm_test}, {"closed_loop", &r.closed_loop}, {"closed_loop_csv", &r.closed_loop_csv}};
    auto speeds = [&](const char* key, auto get, int decimals) {
        j << "  " << quoted(key) << ": {";
        for (size_t i = 0; i < 3; ++i)
            j << (i ? ", " : "") << quoted(scenarios[i].first) << ": " << number(get(*scenarios[i].second), decimals);
        j << "},\n";
    };
    j << "{\n";
    j << "  \"machine\": " << quoted(r.machine) << ",\n";
    j << "  \"durations_s\": {\"pwm_test\": " << number(r.options.pwm_seconds, 3)
      << ", \"closed_loop\": " << number(r.options.closed_loop_seconds, 3)
      << ", \"closed_loop_csv\": " << number(r.options.closed_loop_seconds, 3) << "},\n";
    // Whole process: the run tool from fork to exit (absent without one).
    if (r.pwm_test.process && r.closed_loop.process && r.closed_loop_csv.process) {
        speeds("process_realtime_factor", [](const ScenarioSpeed& f) { return f.process->realtime_factor(); }, 1);
        speeds("process_wall_s", [](const ScenarioSpeed& f) { return f.process->wall_s; }, 3);
    }
    if (r.startup) j << "  \"startup_wall_s\": " << number(r.startup->wall_s, 3) << ",\n";
    j << "  \"csv_cost\": " << number(r.csv_cost(), 4) << ",\n";
    speeds("floor_realtime_factor", [](const ScenarioSpeed& f) { return f.floor.realtime_factor(); }, 1);
    speeds("floor_wall_s", [](const ScenarioSpeed& f) { return f.floor.wall_s; }, 3);
    speeds("distance_to_floor", [](const ScenarioSpeed& f) { return f.distance_to_floor(); }, 2);
    j << "  \"stream_per_ms\": {";
    for (size_t i = 0; i < 3; ++i) {
        const StreamProfile& p = scenarios[i].second->stream;
        j << (i ? ", " : "") << quoted(scenarios[i].first) << ": {\"instructions\": " << number(p.per_ms(p.instructions), 1)
          << ", \"blocks\": " << number(p.per_ms(p.blocks), 1)
          << ", \"ram_store_words\": " << number(p.per_ms(p.ram_store_words), 1)
          << ", \"ram_load_words\": " << number(p.per_ms(p.ram_load_words), 1)
          << ", \"stack_moves\": " << number(p.per_ms(p.stack_moves), 1)
          << ", \"register_reads\": " << number(p.per_ms(p.register_reads), 1)
          << ", \"register_writes\": " << number(p.per_ms(p.register_writes), 1)
          << ", \"exceptions\": " << number(p.per_ms(p.exceptions), 2) << "}";
    }
    j << "},\n";
    j << "  \"store_path\": [";
    for (size_t i = 0; i < r.store_path.size(); ++i)
        j << (i ? ", " : "") << "{\"engine\": " << quoted(r.store_path[i].engine)
          << ", \"store_ns\": " << number(r.store_path[i].store_ns, 2) << ", \"load_ns\": "
          << number(r.store_path[i].load_ns, 2) << ", \"instruction_ns\": " << number(r.store_path[i].instruction_ns, 2)
          << "}";
    j << "],\n";
    const CoreCosts& c = r.core_costs;
    j << "  \"core_costs_ns\": {\"instruction\": " << number(c.instruction_ns, 2) << ", \"block\": " << number(c.block_ns, 2)
      << ", \"ram_store\": " << number(c.ram_store_ns, 2) << ", \"ram_load\": " << number(c.ram_load_ns, 2)
      << ", \"register_read\": " << number(c.register_read_ns, 2) << ", \"register_write\": "
      << number(c.register_write_ns, 2) << ", \"exception\": " << number(c.exception_ns, 1) << "},\n";
    // In this process, board construction included, the stream profiled.
    speeds("realtime_factor", [](const ScenarioSpeed& f) { return f.in_process.realtime_factor(); }, 1);
    speeds("mips", [](const ScenarioSpeed& f) { return f.in_process.mips(); }, 1);
    speeds("wall_s", [](const ScenarioSpeed& f) { return f.in_process.wall_s; }, 3);
    speeds("instructions", [](const ScenarioSpeed& f) { return static_cast<double>(f.in_process.instructions); }, 0);
    j << "  \"breakpoints_realtime_factor\": {\"0\": " << number(r.closed_loop.in_process.realtime_factor(), 1)
      << ", \"1\": " << number(r.closed_loop_1_breakpoint.realtime_factor(), 1)
      << ", \"1024\": " << number(r.closed_loop_1024_breakpoints.realtime_factor(), 1) << "},\n";
    j << "  \"service\": {\n";
    for (size_t i = 0; i < r.service.size(); ++i) {
        const ServiceFigures& s = r.service[i];
        j << "    " << quoted(s.mode) << ": {\"calls\": " << s.calls << ", \"instructions_min\": " << s.instructions_min
          << ", \"instructions_median\": " << s.instructions_median << ", \"instructions_max\": " << s.instructions_max
          << ", \"adc_wait_instructions\": " << s.adc_wait_instructions
          << ", \"compute_instructions\": " << s.compute_instructions
          << ", \"m4_cycles_estimate\": " << s.m4_cycles_estimate
          << ", \"m4_cycles_estimate_max\": " << s.m4_cycles_estimate_max
          << ", \"m4_cycles_with_waits\": " << s.m4_cycles_with_waits << "}"
          << (i + 1 < r.service.size() ? "," : "") << "\n";
    }
    j << "  },\n";
    j << "  \"status_line\": {\"instructions\": " << r.status_line.instructions
      << ", \"simulated_ms\": " << number(r.status_line.simulated_ms, 3) << "},\n";
    j << "  \"boot\": {\"instructions\": " << r.boot.instructions << ", \"simulated_ms\": " << number(r.boot.simulated_ms, 3)
      << "},\n";
    j << "  \"flash_bytes\": " << r.flash_bytes << ",\n";
    j << "  \"static_ram_bytes\": " << r.static_ram_bytes << ",\n";
    j << "  \"stack_peak_bytes\": " << r.stack_peak_bytes << ",\n";
    j << "  \"stack_reserved_bytes\": " << r.stack_reserved_bytes << ",\n";
    j << "  \"largest_functions\": [";
    for (size_t i = 0; i < r.largest_functions.size(); ++i)
        j << (i ? ", " : "") << "{\"name\": " << quoted(r.largest_functions[i].name)
          << ", \"bytes\": " << r.largest_functions[i].bytes << "}";
    j << "],\n";
    j << "  \"memory\": [";
    for (size_t i = 0; i < r.memory.size(); ++i)
        j << (i ? ", " : "") << "{\"run\": " << quoted(r.memory[i].run)
          << ", \"simulated_s\": " << number(r.memory[i].simulated_s, 3) << ", \"max_rss_kib\": " << r.memory[i].max_rss_kib
          << ", \"wall_s\": " << number(r.memory[i].wall_s, 3) << "}";
    j << "],\n";
    if (r.program)
        j << "  \"program_verify\": {\"image_bytes\": " << r.program->image_bytes << ", \"wall_s\": "
          << number(r.program->wall_s, 3) << ", \"kib_per_s\": " << number(r.program->kib_per_s(), 1) << "},\n";
    j << "  \"cycle_model\": " << quoted(std::string("the board counts 1 cycle per instruction; m4_cycles_estimate: ") +
                                          M4CycleModel::kModelText)
      << "\n}\n";
    return j.str();
}

std::string bench_table(const BenchReport& r) {
    std::ostringstream t;
    char buf[256];
    t << "brenlow-bench on " << r.machine << "\n\n";
    const std::pair<const char*, const ScenarioSpeed*> scenarios[] = {
        {"pwm test (default run)", &r.pwm_test},
        {"closed loop, damped stage", &r.closed_loop},
        {"closed loop, damped stage, CSV at 1 ms", &r.closed_loop_csv}};
    std::snprintf(buf, sizeof buf, "speed, whole process (brenlow-vboard, best of %u)   simulated     wall   real time"
                  "   floor: wall  real time   board/floor\n", std::max(1u, r.options.repeats));
    t << buf;
    for (const auto& [name, s] : scenarios) {
        if (s->process)
            std::snprintf(buf, sizeof buf, "  %-45s %7.1f s  %6.3f s  %8.1fx", name, s->process->simulated_s,
                          s->process->wall_s, s->process->realtime_factor());
        else
            std::snprintf(buf, sizeof buf, "  %-45s %7.1f s  %8s  %9s", name, s->in_process.simulated_s, "-", "-");
        t << buf;
        std::snprintf(buf, sizeof buf, "     %6.3f s  %8.1fx   %8.1fx\n", s->floor.wall_s, s->floor.realtime_factor(),
                      s->distance_to_floor());
        t << buf;
    }
    std::snprintf(buf, sizeof buf, "  the CSV at 1 ms costs %+.1f %% over the plain closed loop%s\n", r.csv_cost() * 100,
                  r.closed_loop.process ? "" : " (in process: no run tool)");
    t << buf;
    if (r.startup) {
        std::snprintf(buf, sizeof buf, "  start-up and exit (1 ms simulated): %.3f s of each whole-process wall time;"
                      " the floor has none\n", r.startup->wall_s);
        t << buf;
    }
    t << "\nstream per simulated ms (emulated; the floor runs its like)\n";
    std::snprintf(buf, sizeof buf, "  %-45s %7s %7s %7s %7s %7s %7s %7s %7s\n", "", "instr", "blocks", "stores", "loads",
                  "sp", "reg rd", "reg wr", "except");
    t << buf;
    for (const auto& [name, s] : scenarios) {
        const StreamProfile& p = s->stream;
        std::snprintf(buf, sizeof buf, "  %-45s %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %7.2f\n", name,
                      p.per_ms(p.instructions), p.per_ms(p.blocks), p.per_ms(p.ram_store_words),
                      p.per_ms(p.ram_load_words), p.per_ms(p.stack_moves), p.per_ms(p.register_reads),
                      p.per_ms(p.register_writes), p.per_ms(p.exceptions));
        t << buf;
    }
    t << "\nthe emulator's store path: per access over a loop of no-ops      store      load   no-op instruction\n";
    for (const StorePathRow& row : r.store_path) {
        std::snprintf(buf, sizeof buf, "  %-60s %+7.1f ns %+7.1f ns   %6.2f ns\n", row.engine.c_str(), row.store_ns,
                      row.load_ns, row.instruction_ns);
        t << buf;
    }
    {
        const CoreCosts& c = r.core_costs;
        std::snprintf(buf, sizeof buf,
                      "\nthe board's core (the floor's engine), per item: instruction %.1f ns, block %.1f ns, RAM store %.1f ns,\n"
                      "  RAM load %.1f ns, register read %.1f ns, register write %.1f ns, exception %.0f ns\n",
                      c.instruction_ns, c.block_ns, c.ram_store_ns, c.ram_load_ns, c.register_read_ns,
                      c.register_write_ns, c.exception_ns);
        t << buf;
    }
    t << "\nspeed in this process (board construction included)   simulated   wall     real time   emulated instr/s\n";
    auto speed = [&](const char* name, const SpeedFigures& f) {
        std::snprintf(buf, sizeof buf, "  %-50s %7.1f s  %6.2f s  %8.1fx   %7.1f M\n", name, f.simulated_s, f.wall_s,
                      f.realtime_factor(), f.mips());
        t << buf;
    };
    for (const auto& [name, s] : scenarios) speed(name, s->in_process);
    speed("closed loop, 1 breakpoint (not reached)", r.closed_loop_1_breakpoint);
    speed("closed loop, 1024 breakpoints", r.closed_loop_1024_breakpoints);
    t << "\nDCDC_Service1ms per call (instructions; M4 cycles estimated, ADC waits excluded)\n";
    std::snprintf(buf, sizeof buf, "  %-22s %6s %8s %8s %8s %9s %9s %10s %10s\n", "mode", "calls", "min", "median", "max",
                  "adc wait", "compute", "M4 cycles", "M4 max");
    t << buf;
    for (const ServiceFigures& s : r.service) {
        std::snprintf(buf, sizeof buf, "  %-22s %6u %8llu %8llu %8llu %9llu %9llu %10llu %10llu\n", s.mode.c_str(), s.calls,
                      static_cast<unsigned long long>(s.instructions_min),
                      static_cast<unsigned long long>(s.instructions_median),
                      static_cast<unsigned long long>(s.instructions_max),
                      static_cast<unsigned long long>(s.adc_wait_instructions),
                      static_cast<unsigned long long>(s.compute_instructions),
                      static_cast<unsigned long long>(s.m4_cycles_estimate),
                      static_cast<unsigned long long>(s.m4_cycles_estimate_max));
        t << buf;
    }
    std::snprintf(buf, sizeof buf, "\nmain loop held: boot %llu instructions, %.1f ms; status line %llu instructions, %.1f ms\n",
                  static_cast<unsigned long long>(r.boot.instructions), r.boot.simulated_ms,
                  static_cast<unsigned long long>(r.status_line.instructions), r.status_line.simulated_ms);
    t << buf;
    std::snprintf(buf, sizeof buf, "footprint: flash %u bytes, static RAM %u bytes, stack peak %u of %u bytes\n",
                  r.flash_bytes, r.static_ram_bytes, r.stack_peak_bytes, r.stack_reserved_bytes);
    t << buf;
    t << "largest functions:";
    for (const auto& f : r.largest_functions) t << " " << f.name << " " << f.bytes << ";";
    t << "\n";
    if (!r.memory.empty()) {
        t << "\nmemory (whole process, closed loop, damped stage)   simulated   max RSS    wall\n";
        for (const MemoryFigures& m : r.memory) {
            std::snprintf(buf, sizeof buf, "  %-48s %7.0f s  %6.1f MiB  %5.1f s\n", m.title.c_str(), m.simulated_s,
                          static_cast<double>(m.max_rss_kib) / 1024.0, m.wall_s);
            t << buf;
        }
    }
    if (r.program) {
        std::snprintf(buf, sizeof buf,
                      "\nprogram ... verify through the debug port (OpenOCD, remote_bitbang JTAG): %u bytes in %.2f s, "
                      "%.1f KiB/s\n",
                      r.program->image_bytes, r.program->wall_s, r.program->kib_per_s());
        t << buf;
    }
    t << "\ncycle model: " << M4CycleModel::kModelText << ".\n";
    return t.str();
}

}  // namespace vboard
