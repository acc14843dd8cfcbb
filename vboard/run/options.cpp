/*
 * Translates the command line into a CommandLine: what is requested, the scenario's path and a
 * RunPlan with the settings given. parse_command_line draws one argument at a time from an
 * ArgumentCursor, matches it by name, and converts or checks its value on the spot; a mistake
 * throws a UsageError that names the option. Settings that need the scenario file or a board to be
 * judged are only recorded here. checked_web_token is also used by the caller for a token from the
 * environment, and help_text describes the options by hand.
 */
#include "run/options.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "cli/argument_cursor.h"
#include "cli/numbers.h"
#include "cli/file_checks.h"
#include "cli/sim_time.h"
#include "core/peripheral.h"
#include "cli/usage_error.h"

namespace vboard {
namespace {

// Splits at the first colon: 1s:1.0002s gives a start of 1 and an end of 1.0002 seconds. The
// origin is the option as typed and opens the error messages.
TimeWindow parse_window(const std::string& text, const std::string& origin) {
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        throw UsageError(origin + ": expected START:END, e.g. --vcd-window 1s:1.0002s");
    TimeWindow w{parse_sim_time(text.substr(0, colon)), parse_sim_time(text.substr(colon + 1))};
    // Written as a negated comparison so that an empty window, a reversed one and a NaN are all
    // refused.
    if (!(w.end_s > w.start_s)) throw UsageError(origin + ": the window's end must come after its start");
    return w;
}

// Builds a bit mask of report kinds. The words all and none count only as the whole text, so
// "all,misuse" is refused at its first item.
uint8_t parse_report_kinds(const std::string& text) {
    if (text == "all") return kAllReportKinds;
    if (text == "none") return 0;
    uint8_t kinds = 0;
    // Bits are joined with OR, so the order of the kinds does not matter and naming one twice has
    // no further effect.
    for (const std::string& kind : split_at_commas(text)) {
        if (kind == "unmodelled") kinds |= static_cast<uint8_t>(ReportKind::unmodelled);
        else if (kind == "misuse") kinds |= static_cast<uint8_t>(ReportKind::misuse);
        else throw UsageError("--board-log " + text + ": '" + kind +
                              "' is not a kind of report; give all, none, or unmodelled and/or misuse");
    }
    return kinds;
}

}  // namespace

// Returns the token unchanged, so that a caller can check and store it in one expression. The
// error names where the token came from but does not repeat the token, unlike the messages for
// other options, which quote the value.
std::string checked_web_token(const std::string& token, const std::string& origin) {
    // The empty token needs its own test, because find_first_not_of finds nothing wrong in an
    // empty string. For "ab+c" the search stops at index 2 and the token is refused.
    if (token.empty() || token.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") != std::string::npos)
        throw UsageError(origin + ": a token is letters, digits, '-' and '_' only (it goes into a URL)");
    return token;
}

// Goes through all the arguments before returning. An option with a single value keeps the last
// one given, while --set, --at, --plant and --fault append in the order typed. The scan does not
// stop at --help or a listing, so an unknown option after it is still an error, and of several
// requests the last one wins.
CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine cl;
    // An alias: whatever is stored in plan below is already part of the result.
    RunPlan& plan = cl.plan;
    ArgumentCursor cursor(args);
    while (const auto next = cursor.next()) {
        const std::string& arg = next->text;
        if (next->positional) {
            // A bare argument is the firmware image. The continue skips the check at the end of
            // the loop, which is meant for options only.
            take_firmware_argument(plan.firmware, arg);
            continue;
        }
        // Called only in the branches whose option takes a value. A flag never calls it, so in
        // --stats=1 the value stays unclaimed and the check at the end of the loop refuses it. A
        // new flag needs no code of its own for that.
        auto value = [&] { return cursor.value(); };

        if (arg == "--help" || arg == "-h") {
            cl.request = CommandLine::Request::Help;
        } else if (arg == "--version") {
            cl.request = CommandLine::Request::Version;
        } else if (arg == "--list-faults") {
            cl.request = CommandLine::Request::ListFaults;
        } else if (arg == "--list-plant") {
            cl.request = CommandLine::Request::ListPlant;
        } else if (arg == "--duration") {
            const std::string text = value();
            plan.duration_s = parse_sim_time(text);
            // The negated form refuses zero, negative times and NaN alike. The text is kept in a
            // variable because the message quotes it as typed.
            if (!(*plan.duration_s > 0)) throw UsageError("--duration " + text + ": give a time above 0, e.g. 2s");
        } else if (arg == "--realtime") {
            // Both pace options write the same field, so the later of --realtime and --fast
            // decides.
            plan.pacing = Pacing::Realtime;
        } else if (arg == "--fast") {
            plan.pacing = Pacing::Fast;
        } else if (arg == "--set") {
            const std::string text = value();
            const std::string origin = "--set " + text;
            // For --set g_dcdc_config.mode=2 this yields the path g_dcdc_config.mode and the value
            // 2, still as text.
            const auto [path, v] = split_assignment(text, origin);
            // Has to come before the std::get below, which accepts a FieldEdit only. Any other
            // kind of action would make it throw std::bad_variant_access, which the caller reports
            // as a failed run instead of a usage error with advice.
            if (path.starts_with("plant."))
                throw UsageError(origin + ": plant parameters are set with --plant NAME=VALUE, plant events with "
                                          "--at TIME " + path + "=VALUE");
            plan.sets.push_back(std::get<FieldEdit>(parse_action(path, v, origin)));
        } else if (arg == "--at") {
            const std::string time = value();
            // This option uses two arguments, the time and then the assignment, as in --at 1.5s
            // plant.load_r=5. The cursor must be asked whether anything is left before take_raw
            // fetches the second one.
            if (cursor.done()) throw UsageError("--at " + time + " needs an assignment, e.g. --at 1.5s g_dcdc_config.mode=0");
            const std::string text = cursor.take_raw();
            const std::string origin = "--at " + time + " " + text;
            TimedAction t;
            // The time is converted before the assignment is split, so when both are wrong the
            // time is the one reported.
            t.time_s = parse_sim_time(time);
            const auto [path, v] = split_assignment(text, origin);
            t.action = parse_action(path, v, origin);
            // Actions are stored in the order typed, not by time: --at 2s before --at 1s leaves
            // the 2 s action first in the list.
            plan.timed.push_back(std::move(t));
        } else if (arg == "--plant") {
            const std::string text = value();
            const auto [name, v] = split_assignment(text, "--plant " + text);
            // Name and value stay text here, and neither is judged yet. The option as typed
            // travels with them as the third member, so its source is still known when the setting
            // is used.
            plan.plant.push_back(PlantSetting{name, v, "--plant " + text});
        } else if (arg == "--stage") {
            // Any name is accepted at this point; it is not compared with the presets here.
            plan.stage = value();
        } else if (arg == "--fault") {
            const std::string text = value();
            plan.faults.push_back(parse_fault(text, "--fault " + text));
        } else if (arg == "--scenario") {
            // Only the path is noted. The caller loads the file after the whole command line is
            // parsed, so options override it whether they stand before or after --scenario.
            cl.scenario_path = value();
        } else if (arg == "--csv") {
            plan.outputs.csv = output_file_name(value(), "--csv");
        } else if (arg == "--vcd") {
            plan.outputs.vcd = output_file_name(value(), "--vcd");
        } else if (arg == "--vcd-window") {
            const std::string text = value();
            // The window is independent of --vcd: either option may come first, and the window may
            // add to a file name set in the scenario.
            plan.outputs.vcd_window = parse_window(text, "--vcd-window " + text);
        } else if (arg == "--trace-period") {
            const std::string text = value();
            const double period = parse_sim_time(text);
            // The lower limit is 1e-6 s and is itself allowed: 10us passes, 0.5us (5e-7 s) does
            // not. NaN fails the comparison and is refused as well.
            if (!(period >= 1e-6)) throw UsageError("--trace-period " + text + ": must be at least 1us");
            plan.outputs.trace_period_s = period;
        } else if (arg == "--plot-window") {
            const std::string text = value();
            plan.outputs.plot_window = parse_window(text, "--plot-window " + text);
        } else if (arg == "--plot") {
            plan.outputs.plot = output_file_name(value(), "--plot");
        } else if (arg == "--stats") {
            plan.stats = true;
        } else if (arg == "--progress") {
            plan.progress = true;
        } else if (arg == "--board-log") {
            // With none the stored mask is 0, which differs from leaving the option out: the field
            // is then unset and the default applies.
            plan.board_log = parse_report_kinds(value());
        } else if (arg == "--gdb") {
            // Port 0 asks for any free port and still counts as given, because later code tests
            // whether the optional holds a value, not whether the number is nonzero. The same goes
            // for --web.
            plan.gdb_port = parse_tcp_port(value(), "--gdb");
        } else if (arg == "--jtag") {
            plan.jtag_port = parse_tcp_port(value(), "--jtag");
        } else if (arg == "--blank") {
            plan.blank = true;
        } else if (arg == "--uart-pty") {
            plan.uart_pty = true;
        } else if (arg == "--web") {
            plan.web_port = parse_tcp_port(value(), "--web");
        } else if (arg == "--web-address") {
            plan.web_address = value();
            // Checked here so a mistyped address is a usage error, not a failed run.
            unsigned char parsed[16];
            // inet_pton returns 1 only for a numeric address of the given family, so host names
            // such as localhost are refused. The parsed bytes are thrown away; the buffer has 16
            // because an IPv6 address needs that many, an IPv4 one 4.
            if (inet_pton(AF_INET, plan.web_address.c_str(), parsed) != 1 &&
                inet_pton(AF_INET6, plan.web_address.c_str(), parsed) != 1)
                throw UsageError("--web-address " + plan.web_address +
                                 ": not an IP address to listen on (e.g. 127.0.0.1, 0.0.0.0, ::1)");
        } else if (arg == "--web-token") {
            plan.web_token = checked_web_token(value(), "--web-token");
            // Lets run_tool print its note about the process list. The flag stays set even if a
            // later --web-token-file replaces the token, since the argument can be seen all the
            // same.
            cl.web_token_in_arguments = true;
        } else if (arg == "--web-token-file") {
            const std::string path = value();
            std::ifstream in(path);
            std::string first_line;
            // Covers a file that cannot be opened and one with no content. A blank first line gets
            // past this test, but is empty after the trimming below and is then refused by
            // checked_web_token.
            if (!in || !std::getline(in, first_line))
                throw UsageError("--web-token-file " + path + ": cannot read a token from it");
            while (!first_line.empty() && std::isspace(static_cast<unsigned char>(first_line.back()))) first_line.pop_back();
            // Only whitespace at the end has been removed, including the carriage return of a file
            // with CRLF line ends. A space at the front or in the middle remains and is refused
            // here. Further lines of the file are not read.
            plan.web_token = checked_web_token(first_line, "--web-token-file " + path);
        } else if (arg == "--speed") {
            const std::string text = value();
            char* end = nullptr;
            const double speed = std::strtod(text.c_str(), &end);
            // The whole text must be a number: "1.5x" leaves end at the x. Empty text needs its
            // own test, since strtod then leaves end at the terminating zero. The negated range
            // also refuses NaN, and infinity is above 1000.
            if (text.empty() || *end != '\0' || !(speed >= 0 && speed <= 1000))
                throw UsageError("--speed " + text + ": a multiple of real time, 0 to 1000 (0: as fast as it goes)");
            // A stored 0 means no pacing and is not the same as an absent value, for which the
            // live view takes 1, or 0 with --fast.
            plan.speed = speed;
        } else {
            throw UsageError("unknown option '" + arg + "'; see --help for the options");
        }
        if (cursor.unused_value()) throw UsageError(arg + " takes no value");
    }
    // Combinations such as --web with --gdb are not judged here, because the plan is not complete
    // until the scenario file has been merged in.
    return cl;
}

// Nothing ties this text to the comparisons in parse_command_line, so an option added, renamed or
// given another range there must be changed here too. The defaults it quotes are likewise set
// elsewhere, such as the live view's 1 ms trace period.
std::string help_text(const std::string& program, const std::string& default_elf) {
    // Neighbouring literals are joined before any + applies, so the operator is needed only around
    // program and default_elf. The first + has a std::string on its right, which makes the whole
    // expression one.
    return "Usage: " + program + " [options] [FIRMWARE.elf]\n"
           "\n"
           "Boots the firmware on the virtual board (Cortex-M4 core, peripheral models and an\n"
           "switched buck power stage) and shows its console as a serial terminal would.\n"
           "FIRMWARE.elf defaults to the image built with this tool:\n"
           "  " + default_elf + "\n"
           "\n"
           "Running\n"
           "  --duration T        simulated time to run: 3s, 1500ms, 250us (bare number: seconds).\n"
           "                      Without it the run goes on until Ctrl-C (traces are still written).\n"
           "  --realtime          pace simulated time to the wall clock (default without --duration)\n"
           "  --fast              run as fast as possible (default with --duration)\n"
           "  --progress          show progress on stderr even when it is not a terminal\n"
           "  --stats             print a one-line summary of the run on stderr at the end\n"
           "  --version           the tool's version and the default image's SHA-256\n"
           "  --board-log KINDS   which of the board's reports to show on stderr (once each):\n"
           "                      unmodelled (what the firmware touched that the board does not\n"
           "                      model: an address, a mode), misuse (what the device would refuse\n"
           "                      or ignore: reserved or read-only bits written, requests out of\n"
           "                      sequence); a comma list, all (default) or none\n"
           "  --gdb PORT          serve a debugger on 127.0.0.1:PORT (0: any free port) with the core\n"
           "                      halted at reset: gdb-multiarch FIRMWARE.elf -ex 'target remote 127.0.0.1:PORT'.\n"
           "                      --set edits apply when main is reached; --duration ends the run.\n"
           "  --jtag PORT         the board's debug port: OpenOCD's remote_bitbang JTAG on 127.0.0.1:PORT\n"
           "                      (0: any free port, announced on stderr), the reset lines included;\n"
           "                      tools/openocd/virtual-board.cfg connects to it. The core runs from\n"
           "                      reset until the probe halts it; --duration ends the run.\n"
           "  --blank             start with erased flash, as a device fresh from the factory (with\n"
           "                      --jtag: program it through the debug port); FIRMWARE still names the\n"
           "                      symbols once flash holds that image\n"
           "  --uart-pty          USART3 also on a pseudo-terminal (its path announced on stderr),\n"
           "                      which picocom or pyserial opens as a probe's serial port\n"
           "  --web PORT          the live view: serve a page on http://127.0.0.1:PORT/ (0: any free\n"
           "                      port; the URL is printed) with the scope, the watch window, the\n"
           "                      bench's knobs and the console, while the board runs until Ctrl-C\n"
           "  --web-address ADDR  listen on ADDR instead of 127.0.0.1 (e.g. 0.0.0.0); away from\n"
           "                      loopback a token is then always asked for\n"
           "  --web-token-file FILE\n"
           "                      ask for ?token=TOKEN in the URL, TOKEN the file's first line\n"
           "                      (default: none on 127.0.0.1; BRENLOW_WEB_TOKEN in the environment\n"
           "                      gives one too); away from loopback at least 16 characters\n"
           "  --web-token TOKEN   the same, but every local user can read it in the process list\n"
           "  --speed X           the live view's pace: X times real time (default 1; 0: as fast\n"
           "                      as it goes); the page changes it and pauses\n"
           "\n"
           "Editing the firmware's variables, as a debugger does\n"
           "  --set PATH=VALUE    write a variable when the firmware reaches main (its defaults are\n"
           "                      then in place): --set g_dcdc_config.mode=2\n"
           "  --at TIME PATH=VALUE\n"
           "                      write it at a simulated time since reset:\n"
           "                      --at 1.5s g_dcdc_config.limits.target_vout_mv=2500\n"
           "                      VALUE: decimal or 0x hex, in the field's range (its type's width and\n"
           "                      sign; an enum's underlying type, a bool 0 or 1); for an enum also\n"
           "                      one of its names (s_state=DCDC_STATE_READY), for a bool true or\n"
           "                      false. An edit timed before main (--at 0) is applied at main, since\n"
           "                      the start-up's data copy would overwrite it; one after the end of\n"
           "                      the run gets a note.\n"
           "\n"
           "The power stage\n"
           "  --plant NAME=VALUE  set a plant parameter before the run: --plant l=22uH --plant load_r=5\n"
           "  --stage PRESET      start from a named set of plant parameters (default: default)\n"
           "  --list-plant        list the plant parameters with units, defaults and meaning\n"
           "  --at TIME plant.EVENT=VALUE\n"
           "                      change the surroundings during the run:\n"
           "                      --at 2s plant.source_v=4.2     source voltage\n"
           "                      --at 2s plant.source=off       disconnect (on: reconnect) the source\n"
           "                      --at 2.5s plant.load_r=5       resistive load in ohms (SI suffixes, inf)\n"
           "                      --at 3s plant.short=on         short the output (off: remove it)\n"
           "\n"
           "Faults of the board's models\n"
           "  --fault NAME[=VALUE] inject a fault, e.g. --fault hrtim.dll_never_ready\n"
           "  --list-faults       list the fault names\n"
           "\n"
           "Traces\n"
           "  --csv FILE          one row per trace period (1 ms) of simulated time: time_s, vin_v, iin_a,\n"
           "                      vout_v, il_a, duty_ticks, period_ticks, outputs_enabled,\n"
           "                      input_switch, state, fault\n"
           "  --vcd FILE          digital signals for a waveform viewer (GTKWave): PB12/PB13 (PWM)\n"
           "                      edge by edge inside the window, PC3, PC14, PC15 and USART3 TX for\n"
           "                      the whole run\n"
           "  --vcd-window START:END\n"
           "                      the PWM window, e.g. 1s:1.0002s (default: 2 ms from the first PWM\n"
           "                      start, or the first 2 ms when the PWM never starts)\n"
           "  --trace-period T    sampling period of the CSV, the plot and the live view's scope\n"
           "                      (default 1ms; e.g. 10us to see what happens between two control\n"
           "                      steps)\n"
           "  --plot FILE         picture of vout, iin and duty with the converter's state changes,\n"
           "                      drawn by gnuplot; FILE ends in .png or .svg (beyond 4096 samples,\n"
           "                      each sliver of the time axis keeps its first, last, lowest and\n"
           "                      highest samples, so memory stays flat and spikes stay visible)\n"
           "  --plot-window START:END\n"
           "                      draw only that part of the run, e.g. 30ms:40ms\n"
           "\n"
           "Scenario files\n"
           "  --scenario FILE.toml the same settings from a file, so a session can be replayed;\n"
           "                      options on the command line add to and override the file.\n"
           "                      Relative paths in the file are taken from the file's folder.\n"
           "                        duration = \"3s\"\n"
           "                        firmware = \"build/firmware/Brenlow.elf\"   # optional\n"
           "                        stage = \"default\"\n"
           "                        pace = \"fast\"                            # or \"realtime\"\n"
           "                        faults = [\"hrtim.dll_never_ready\"]\n"
           "                        [plant]\n"
           "                        load_r = 11\n"
           "                        [set]\n"
           "                        \"g_dcdc_config.mode\" = 2\n"
           "                        [[at]]\n"
           "                        time = \"1.5s\"\n"
           "                        \"g_dcdc_config.limits.target_vout_mv\" = 2500\n"
           "                        \"plant.load_r\" = 5\n"
           "                        [outputs]\n"
           "                        csv = \"run.csv\"\n"
           "                        vcd = \"run.vcd\"\n"
           "                        vcd_window = [\"1.0s\", \"1.0002s\"]\n"
           "                        plot = \"run.png\"\n"
           "\n"
           "Examples (from the repository's folder; without --duration a run goes on until Ctrl-C)\n"
           "  " + program + " --duration 1s            # boot at the defaults (PWM test)\n"
           "  " + program + " --duration 2s --set g_dcdc_config.mode=2 --set g_dcdc_config.connect_usbpd_input=1 \\\n"
           "      --at 1.5s plant.load_r=5 --csv run.csv --plot run.png\n"
           "  " + program + " --duration=1s --fault hrtim.dll_never_ready\n"
           "  " + program + " --scenario examples/closed-loop-damped.toml --duration 1s\n"
           "\n"
           "Exit status: 0 success, 2 a usage error (nothing was run), 1 a failure during the run\n"
           "(a CPU fault, a trace that could not be written).\n";
}

}  // namespace vboard
