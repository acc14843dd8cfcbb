/*
 * Turns the sweep tool's arguments into a SweepOptions and supplies its help text. One pass over
 * the arguments stores each option and checks what can be judged from its own value; rules that
 * tie options together wait until the loop ends, since options may come in any order. Drawing from
 * an existing CSV has its own short set of rules and returns before those for a real sweep.
 * Whatever does not fit is thrown as a UsageError, so a caller that gets a result has options that
 * passed these checks.
 */
#include "sweep/options.h"

#include <charconv>
#include <cmath>

#include "cli/usage_error.h"
#include "cli/argument_cursor.h"
#include "cli/sim_time.h"
#include "sweep/results_csv.h"
#include "trace/plot.h"

namespace vboard {
namespace {

// The unsigned read accepts no sign and reports overflow, and the end test refuses trailing text,
// so "-1", "8x" and an empty value all fail with the same message as 0 or 4097.
unsigned parse_jobs(const std::string& text) {
    unsigned jobs = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), jobs);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || jobs < 1 || jobs > 4096)
        throw UsageError("-j " + text + ": the number of parallel runs is a whole number from 1 to 4096");
    return jobs;
}

// Returns a fraction, not a percentage: "2" and "2%" both give 0.02. Just one percent sign is
// removed, so "2%%" still has a rest and is refused.
double parse_percent(const std::string& text) {
    std::string number = text;
    if (number.ends_with('%')) number.pop_back();
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Written as !(value > 0) so that "nan", which from_chars can read, is refused as well; a
    // plain value <= 0 would let it through. "inf" is caught by the upper limit.
    if (number.empty() || ec != std::errc{} || end != number.data() + number.size() || !(value > 0) || value >= 100)
        throw UsageError("--band " + text + ": give the band in percent of the target, above 0 and below 100 (e.g. 2)");
    return value / 100.0;
}


}  // namespace

// Options that may be repeated (--vary, --plant, --set) add to their lists in the order given,
// while for single settings such as --band or --csv the last one wins. The order of --vary matters
// later: it decides which axis changes fastest and which two a map shows by default.
SweepOptions parse_sweep_command_line(const std::vector<std::string>& args) {
    SweepOptions o;
    // Remembers that --map-axes was typed. o.map_axes cannot tell this by itself, because the
    // checks after the loop also fill it with default names.
    bool map_requested_axes = false;
    ArgumentCursor cursor(args, {"-j"});
    while (const auto next = cursor.next()) {
        const std::string& arg = next->text;
        if (next->positional) {
            take_firmware_argument(o.firmware, arg);
            continue;
        }
        auto value = [&] { return cursor.value(); };
        const std::string origin = arg;
        // The informational requests return at once, so later arguments are not read and the
        // checks after the loop do not apply: --help works without any --vary. An error in an
        // earlier argument is still thrown first.
        if (arg == "--help" || arg == "-h") {
            o.request = SweepOptions::Request::Help;
            return o;
        } else if (arg == "--version") {
            o.request = SweepOptions::Request::Version;
            return o;
        } else if (arg == "--list-plant") {
            o.request = SweepOptions::Request::ListPlant;
            return o;
        } else if (arg == "--vary") {
            o.axes.push_back(parse_axis(value()));
        } else if (arg == "--stage") {
            // The preset name is stored as typed; nothing in this function checks it.
            o.stage = value();
        } else if (arg == "--plant") {
            const std::string text = value();
            auto [name, v] = split_assignment(text, "--plant " + text);
            // The option as typed is kept beside the name and value, which are not checked against
            // the known plant parameters at this point.
            o.plant.push_back({name, v, "--plant " + text});
        } else if (arg == "--set") {
            const std::string text = value();
            auto [path, v] = split_assignment(text, "--set " + text);
            o.sets.push_back(parse_field_edit(path, v, "--set " + text));
        } else if (arg == "--duration") {
            o.duration_s = parse_sim_time(value());
            // The comparison is negated so that a NaN would be refused too.
            if (!(o.duration_s > 0)) throw UsageError("--duration must be above 0");
        } else if (arg == "--sample-period") {
            const std::string text = value();
            o.sample_period_s = parse_sim_time(text);
            // Both limits are allowed. At the longest period, 50 us, each 100 us mean still rests
            // on about two samples; a longer one could leave a mean with a single sample or none.
            if (!(o.sample_period_s >= 100e-9) || o.sample_period_s > 50e-6)
                throw UsageError("--sample-period " + text + ": give 100ns to 50us (the band is judged on 100 us means)");
        } else if (arg == "--band") {
            o.band = parse_percent(value());
        } else if (arg == "-j" || arg == "--jobs") {
            o.jobs = parse_jobs(value());
        } else if (arg == "--shard") {
            o.shard = parse_shard(value());
        } else if (arg == "--csv") {
            o.csv = value();
            if (o.csv.empty()) throw UsageError("--csv needs a file name ('-' for standard output)");
        } else if (arg == "--map") {
            o.map = value();
            if (o.map.empty()) throw UsageError("--map needs a file name ending in .png or .svg");
        } else if (arg == "--map-axes") {
            const std::string text = value();
            o.map_axes = split_at_commas(text);
            map_requested_axes = true;
            // Only the shape is checked here: two names, neither empty, not the same. Whether they
            // are swept has to wait until the loop is done, because their --vary may come later on
            // the command line.
            if (o.map_axes.size() != 2 || o.map_axes[0].empty() || o.map_axes[1].empty() || o.map_axes[0] == o.map_axes[1])
                throw UsageError("--map-axes " + text + ": name two different swept parameters, X,Y (e.g. l,cout)");
        } else if (arg == "--map-compare") {
            o.map_compare = value();
            if (o.map_compare.empty()) throw UsageError("--map-compare needs the CSV of the sweep to compare with");
        } else if (arg == "--map-title") {
            o.map_title = value();
            gnuplot_quoted(o.map_title);
        } else if (arg == "--from-csv") {
            o.from_csv = value();
            // Switches the whole request, so the checks after the loop take the branch for
            // existing results instead of the one for a sweep.
            o.request = SweepOptions::Request::FromCsv;
        } else if (arg == "--markdown") {
            o.markdown = value();
            if (o.markdown.empty()) throw UsageError("--markdown needs a file name ('-' for standard output)");
        } else if (arg == "--dry-run") {
            o.request = SweepOptions::Request::DryRun;
        } else if (arg == "--progress") {
            o.progress = true;
        } else {
            throw UsageError("unknown option '" + arg + "'; see --help for the options");
        }
        // Comes after the branches because it asks whether the option's value was fetched. An
        // option that never calls value(), such as --progress or --dry-run, is refused here when a
        // value was attached to it. A new option that takes a value must therefore call value() in
        // its branch.
        if (cursor.unused_value()) throw UsageError(arg + " takes no value");
    }
    // Results read from a CSV need no grid, so this branch returns before the rules on --vary,
    // shards and sample period. It also leaves map_axes as it stands: no default is filled in and
    // names from --map-axes are not compared with anything, since there are no axes here to
    // compare them with.
    if (o.request == SweepOptions::Request::FromCsv) {
        if (o.map.empty() && o.markdown.empty())
            throw UsageError("--from-csv draws a map or a table: give --map FILE.png or --markdown FILE.md too");
        if (!o.map_compare.empty() && o.map.empty())
            throw UsageError("--map-compare marks cells of a map: give --map FILE.png too");
        if (!o.axes.empty()) throw UsageError("--from-csv shows runs already made; it takes no --vary");
        return o;
    }
    // Applies to --dry-run as well, which needs a grid to list.
    if (o.axes.empty()) throw UsageError("nothing to sweep: give at least one --vary NAME=FROM:TO:COUNT (see --help)");
    if (!o.map.empty()) {
        if (!map_requested_axes) {
            // Needed only when the axes are defaulted, as the line below reads axes[0] and
            // axes[1]. Names given with --map-axes are two different ones and must both be found
            // among the axes, which already implies two of them.
            if (o.axes.size() < 2)
                throw UsageError("--map draws two swept parameters against each other: give a second --vary");
            o.map_axes = {o.axes[0].name, o.axes[1].name};
        }
        // For defaulted names this passes by itself; it is there for names typed with --map-axes.
        // With --vary l=... and --vary cout=..., "--map-axes l,esr" fails on esr, even if esr is
        // fixed with --plant.
        for (const std::string& name : o.map_axes) {
            bool found = false;
            for (const Axis& a : o.axes) found = found || a.name == name;
            if (!found) throw UsageError("--map-axes: '" + name + "' is not a swept parameter; sweep it with --vary");
        }
    } else if (map_requested_axes) {
        throw UsageError("--map-axes chooses the axes of a map: give --map FILE.png too");
    }
    // The same rule as in the CSV branch above, repeated because that branch has already returned.
    // A change to one belongs in both.
    if (!o.map_compare.empty() && o.map.empty())
        throw UsageError("--map-compare marks cells of a map: give --map FILE.png too");
    // Tests the count and not whether --shard was given, so --shard 1/1, which is the whole grid,
    // may still draw a map or a table.
    if ((!o.map.empty() || !o.markdown.empty()) && o.shard.count > 1)
        throw UsageError("--map and --markdown with --shard would show one shard only: merge the shards' CSVs and give "
                         "them to --from-csv");
    // According to the help text the CSV goes to "-" by default, so "--markdown -" without --csv
    // FILE is refused too. With --from-csv it is allowed, since that branch returned earlier and
    // no CSV of runs is written.
    if (o.markdown == "-" && o.csv == "-")
        throw UsageError("--markdown - and the CSV would both go to standard output; give --csv FILE");
    // Checked last because either value may be given or left at its default. With the 1.7us sample
    // period the help text states, "--duration 1us" alone is refused.
    if (o.sample_period_s >= o.duration_s) throw UsageError("--sample-period must be shorter than --duration");

    return o;
}

// Builds the text around the program name, used in the usage line and the examples, and the path
// of the default image. The limits, defaults and CSV columns are typed in by hand: the 100ns to
// 50us of --sample-period, for one, repeats the check in parse_sweep_command_line, so a change
// there must be made here too. On the default sample period: three samples of 1.7 us take 5.1 us,
// so each third sample lands 0.1 us further into the 5 us switching period.
std::string sweep_help_text(const std::string& program, const std::string& default_elf) {
    return "Usage: " + program + " --vary NAME=RANGE [--vary ...] [options] [FIRMWARE.elf]\n"
           "\n"
           "Which stages does the firmware start? Runs the closed-loop start-up from the firmware's\n"
           "defaults (g_dcdc_config.mode=2 and connect_usbpd_input=1 written when main is reached) on\n"
           "the virtual board over a grid of plant parameters, all CPUs in parallel, and writes one\n"
           "CSV row per stage: the parameters, the outcome (regulates within the band, or the trip and\n"
           "when), the output and input current peaks between the firmware's samples, the settling time.\n"
           "FIRMWARE.elf defaults to the image built with this tool:\n"
           "  " + default_elf + "\n"
           "\n"
           "The grid\n"
           "  --vary NAME=FROM:TO:COUNT[:log]\n"
           "  --vary NAME=V1,V2,...\n"
           "                      sweep a plant parameter over COUNT values from FROM to TO, in\n"
           "                      linear steps or (:log) geometric ones, or over a list. Every\n"
           "                      combination of the --vary axes is run, the last one changing\n"
           "                      fastest: --vary l=10u:100u:5:log --vary cout=47u:470u:5:log\n"
           "  --stage PRESET      the preset the other parameters come from (default: default)\n"
           "  --plant NAME=VALUE  a fixed plant parameter on top of the preset: --plant esr=1\n"
           "  --list-plant        list the plant parameters with units, defaults and meaning\n"
           "  --set PATH=VALUE    also write a firmware variable at main (e.g. a loop gain)\n"
           "\n"
           "Each run\n"
           "  --duration T        simulated time per run from reset (default 1s); a trip ends a\n"
           "                      run early, since the firmware latches it\n"
           "  --sample-period T   how often the plant is looked at for the peaks and the settling\n"
           "                      time (default 1.7us: not a divisor of the 5 us switching period, so\n"
           "                      the samples walk through the ripple; 100ns to 50us)\n"
           "  --band PCT          the regulation band around the target output, in percent (default 2),\n"
           "                      judged on the output's mean over each 100 us\n"
           "\n"
           "Running\n"
           "  -j N, --jobs N      runs at the same time (default: one per CPU this process may use)\n"
           "  --shard K/N         run only the K-th of N equal, contiguous blocks of the grid; shard 1\n"
           "                      writes the CSV header and the others none, so the shards' CSVs\n"
           "                      concatenated in shard order are the CSV of the whole sweep\n"
           "  --dry-run           list the runs (of this shard) without running them\n"
           "  --version           the tool's version and the default image's SHA-256\n"
           "  --progress          show runs done and the time left on stderr even when it is not\n"
           "                      a terminal\n"
           "\n"
           "Output\n"
           "  --csv FILE          the results (default '-': standard output), one row per run:\n"
           "                        run            index of the run in the grid\n"
           "                        NAME...        the swept parameters, in SI units (H, F, ohm, V)\n"
           "                        outcome        regulates (inside the band, no trip, for the last\n"
           "                                       20 ms), trip, out-of-band (running but not settled in\n"
           "                                       the band), no-start, cpu-fault\n"
           "                        fault          the firmware's latched fault (vout overvoltage, ...)\n"
           "                        target_v       the firmware's set point\n"
           "                        start_ms       the converter running, since reset\n"
           "                        trip_ms        the trip, after the start\n"
           "                        settle_ms      inside the band for good, after the start\n"
           "                        vout_final_v   output at the end of the run (or at the trip)\n"
           "                        vout_peak_v    output peak between the firmware's samples\n"
           "                        iin_peak_a     input current peak (the inrush as the switch closes)\n"
           "                        il_peak_a      inductor current peak (magnitude)\n"
           "  --map FILE          a picture of the outcomes over two swept parameters, drawn by\n"
           "                      gnuplot (.png or .svg)\n"
           "  --map-axes X,Y      the parameters of the map (default: the first two --vary)\n"
           "  --map-title TEXT    the map's title (default: what was swept, on which stage)\n"
           "  --map-compare CSV   frame the cells whose outcome differs from that of the runs in\n"
           "                      CSV (another sweep over the same map, e.g. without a change)\n"
           "  --markdown FILE     the results as a Markdown table, one row per run ('-': standard\n"
           "                      output)\n"
           "  --from-csv FILE     draw the --map, or write the --markdown table, from a CSV written\n"
           "                      before (e.g. merged shards) instead of running; --stage names\n"
           "                      the runs' stage in the map's title\n"
           "\n"
           "Examples\n"
           "  " + program + " --vary l=10u:100u:4:log --vary cout=47u:470u:4:log --duration 400ms --csv map.csv --map map.png\n"
           "  " + program + " --stage damped --vary dcr=50m:250m:3 --vary load_r=5,22,inf --duration=500ms\n"
           "  " + program + " --vary l=10u:100u:6:log --vary cout=47u:470u:6:log --duration 400ms --shard 2/4 > part2.csv\n"
           "\n"
           "Exit status: 0 every run went through (whatever its outcome), 2 a usage error (nothing\n"
           "was run), 1 a failure (an output that could not be written, an interrupted sweep).\n";
}

}  // namespace vboard
