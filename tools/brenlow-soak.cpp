// brenlow-soak: runs the record fuzzer over a range of seeds on all cores
// and prints a summary that merges across machines (--help).
#include <cmath>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/argument_cursor.h"
#include "cli/cpu_count.h"
#include "cli/numbers.h"
#include "cli/sim_time.h"
#include "cli/usage_error.h"
#include "cli/version.h"
#include "fuzz/record_fuzzer.h"

namespace {

// Spreads a range of seeds over worker threads through one atomic counter, runs the fuzzer once
// per seed and adds the results up in atomics, while the main thread draws a progress line if
// stderr is a terminal. Violations are printed as they are found, so their order follows the
// threads and not the seeds. One mutex keeps reports, errors and progress from mixing. The summary
// comes after all workers have been joined, when the totals no longer change.
constexpr int kExitOk = 0, kExitViolations = 1, kExitUsage = 2;

void help() {
    std::printf(
        "Usage: brenlow-soak --seeds A:B [options]\n"
        "\n"
        "Runs the firmware on the virtual board with the plant once per seed in A..B (inclusive),\n"
        "writing random and boundary values into g_dcdc_config at random instants, switching the\n"
        "mode and moving the source and the load, and checks after every service call that the\n"
        "converter keeps its invariants (duty ceiling, period range, outputs only while powered,\n"
        "input switch only as requested, faults latched, integrator bounded, no hang, no CPU fault\n"
        "or undefined-behaviour trap, stack within bound), and after every regulator step that its\n"
        "samples beyond a trip limit latched that trip and that the foldback did not raise the duty.\n"
        "A latched fault is held for a random time, up to seconds, before the seed resets the board.\n"
        "Seeds run in parallel on all CPUs.\n"
        "\n"
        "Options\n"
        "  --seeds A:B       the seeds to run (A alone: one seed)\n"
        "  --duration T      simulated time per seed: 2s (default), 500ms, 250us\n"
        "  -j N, --jobs N    parallel runs (default: one per CPU this process may use, %u here)\n"
        "  --ubsan           run the image built with undefined-behaviour traps\n"
        "  --elf FILE        run this image instead\n"
        "  --verbose         print every seed's result line, and a violation's full edit log\n"
        "  --help            this text\n"
        "  --version         the version and the default image's SHA-256\n"
        "Options take their value as the next argument or after '=' (--duration=500ms).\n"
        "\n"
        "Output: a violation prints the seed, the time, what broke and the edits that led there;\n"
        "the same seed replays it exactly (--seeds N --verbose). A progress line goes to stderr\n"
        "when it is a terminal. The last line on stdout is the summary, one key=value each:\n"
        "  summary seeds=1000 simulated_ms=2000000 service_calls=... powered_calls=... edits=...\n"
        "          violations=0 wall_s=...\n"
        "\n"
        "Examples\n"
        "  brenlow-soak --seeds 0:7 --duration 200ms\n"
        "  brenlow-soak --seeds=42 --duration=500ms --verbose\n"
        "\n"
        "Shard across machines with GNU parallel and add the summaries up:\n"
        "  parallel --sshlogin host1,host2 --tag brenlow-soak --seeds ::: 0:9999 10000:19999 20000:29999 |\n"
        "    awk '/summary/ {for (i = 3; i <= NF; i++) {split($i, kv, \"=\"); sum[kv[1]] += kv[2]}}\n"
        "         END {for (k in sum) printf \"%%s=%%s \", k, sum[k]; print \"\"}'\n"
        "\n"
        "Exit status: 0 no violation, 1 a violation (or an image that cannot run), 2 a usage error.\n",
        vboard::usable_cpus());
}

// Being noreturn, it can end a function or lambda that has a value to return, as in value() in
// main.
[[noreturn]] void usage(const std::string& what) {
    std::fprintf(stderr, "brenlow-soak: %s (see --help)\n", what.c_str());
    std::exit(kExitUsage);
}

uint64_t parse_seed(const std::string& text, const char* what) {
    return vboard::parse_whole_number(text, what, 0, UINT64_MAX);
}

// Simulated time per seed, with its unit (a bare number is seconds).
double parse_duration(const std::string& text) {
    const double v = vboard::parse_sim_time(text);
    if (!(v > 0) || v > 86400) throw vboard::UsageError("--duration " + text + ": give a time above 0 and at most a day, e.g. 2s or 500ms");
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    uint64_t first = 0, last = 0;
    bool have_seeds = false, verbose = false;
    double duration = 2.0;
    unsigned jobs = vboard::usable_cpus();
    std::string elf = BRENLOW_DEFAULT_ELF;
    try {
        vboard::ArgumentCursor cursor(args, {"-j"});
        while (const auto next = cursor.next()) {
            const std::string& a = next->text;
            if (next->positional) vboard::refuse_lone_time_unit(a);
            if (next->positional) throw vboard::UsageError("unknown argument '" + a + "' (the image goes after --elf)");
            if (a == "--help" || a == "-h") {
                help();
                return kExitOk;
            } else if (a == "--version") {
                std::fputs(vboard::version_text("brenlow-soak", BRENLOW_VERSION, elf).c_str(), stdout);
                return kExitOk;
            } else if (a == "--seeds") {
                const std::string v = cursor.value();
                const auto colon = v.find(':');
                first = parse_seed(v.substr(0, colon), "--seeds start");
                last = colon == std::string::npos ? first : parse_seed(v.substr(colon + 1), "--seeds end");
                if (last < first) throw vboard::UsageError("--seeds " + v + ": the end is below the start");
                have_seeds = true;
            } else if (a == "--duration") {
                duration = parse_duration(cursor.value());
            } else if (a == "--jobs" || a == "-j") {
                jobs = static_cast<unsigned>(vboard::parse_whole_number(cursor.value(), a, 1, 1024));
            } else if (a == "--ubsan") {
                elf = BRENLOW_UBSAN_ELF;
            } else if (a == "--elf") {
                elf = cursor.value();
            } else if (a == "--verbose") {
                verbose = true;
            } else {
                throw vboard::UsageError("unknown option '" + a + "'");
            }
            if (cursor.unused_value()) throw vboard::UsageError(a + " takes no value");
        }
    } catch (const vboard::UsageError& e) {
        usage(e.what());
    }
    if (!have_seeds) usage("give the seeds to run, e.g. --seeds 0:999");
    if (!std::filesystem::is_regular_file(elf)) {
        std::fprintf(stderr, "brenlow-soak: %s: no such firmware image\n", elf.c_str());
        return kExitViolations;
    }

    const uint64_t count = last - first + 1;
    std::atomic<uint64_t> next{first}, done{0}, simulated_us{0}, simulated_ms{0}, calls{0}, edits{0}, violations{0};
    std::atomic<uint64_t> powered_calls{0};  // service calls in the PWM test or regulating
    std::atomic<bool> load_failed{false};
    std::mutex out;
    const bool tty = isatty(STDERR_FILENO);
    const auto start = std::chrono::steady_clock::now();
    auto wall = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };

    auto worker = [&] {
        std::optional<vboard::SeedRunner> runner;  // one board for all of this thread's seeds
        for (;;) {
            const uint64_t seed = next.fetch_add(1);
            if (seed > last || seed < first) return;  // also ends on wrap-around at the top of the range
            vboard::FuzzOptions o;
            o.seed = seed;
            o.duration_s = duration;
            vboard::FuzzResult r;
            try {
                if (!runner) runner.emplace(elf);
                r = runner->run(o);
            } catch (const std::exception& e) {
                std::lock_guard lock(out);
                std::fprintf(stderr, "brenlow-soak: %s\n", e.what());
                load_failed = true;
                next = last + 1;
                return;
            }
            simulated_us += static_cast<uint64_t>(r.simulated_s * 1e6);
            // Whole milliseconds a seed, so that shards' summaries add up
            // to the summary of the whole range exactly.
            simulated_ms += static_cast<uint64_t>(std::llround(r.simulated_s * 1e3));
            calls += r.service_calls;
            powered_calls += r.calls_in_state[2] + r.calls_in_state[3];
            edits += r.edits;
            if (r.violated) ++violations;
            ++done;
            if (r.violated || verbose) {
                std::lock_guard lock(out);
                std::string text = r.report();
                if (r.violated && !verbose && r.log.size() > 40) {
                    // The last edits are what matters; the replay shows all.
                    vboard::FuzzResult shown = r;
                    shown.log.assign(r.log.end() - 40, r.log.end());
                    text = shown.report();
                }
                if (tty) std::fprintf(stderr, "\r\033[K");
                std::fputs(text.c_str(), stdout);
                std::fflush(stdout);
            }
        }
    };

    std::vector<std::thread> threads;
    const auto workers = static_cast<unsigned>(std::min<uint64_t>(jobs, count));
    for (unsigned j = 0; j < workers; ++j) threads.emplace_back(worker);
    while (tty && done.load() < count && !load_failed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double w = wall();
        const double sim_s = static_cast<double>(simulated_us.load()) / 1e6;
        const double eta = done ? w / static_cast<double>(done) * static_cast<double>(count - done) : 0;
        std::lock_guard lock(out);
        const double speed = sim_s / std::max(w, 1e-9);
        std::fprintf(stderr, "\r\033[Kseeds %" PRIu64 "/%" PRIu64 ", %.0f s simulated (%.0fx real time, %.0fx per job), %" PRIu64
                             " edits, %" PRIu64 " violations, %.0f s, about %.0f s to go",
                     done.load(), count, sim_s, speed, speed / workers, edits.load(), violations.load(), w, eta);
    }
    for (auto& t : threads) t.join();
    if (tty) std::fprintf(stderr, "\r\033[K");
    if (load_failed) return kExitViolations;

    const double w = wall();
    std::printf("summary seeds=%" PRIu64 " simulated_ms=%" PRIu64 " service_calls=%" PRIu64 " powered_calls=%" PRIu64
                " edits=%" PRIu64 " violations=%" PRIu64 " wall_s=%.1f\n",
                done.load(), simulated_ms.load(), calls.load(), powered_calls.load(), edits.load(),
                violations.load(), w);
    return violations ? kExitViolations : kExitOk;
}
