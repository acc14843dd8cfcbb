/*
 * Turns the argument list into one action and an exit status. Help, version and the plant list are
 * answered at once; the other requests first build a plan from the scenario file and the command
 * line, then list the faults, run a session or serve the live view. Helpers report a problem by
 * throwing, and run_tool turns the exception into one line on the error stream and a status.
 */
#include "run/cli.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "run/live_view.h"
#include "run/options.h"
#include "plan/scenario.h"
#include "run/session.h"
#include "cli/usage_error.h"
#include "cli/version.h"

namespace vboard {
namespace {

void list_plant(std::ostream& out) {
    out << "Plant parameters (--plant NAME=VALUE, SI prefixes allowed: 22uH, 50m, 4.7k, inf):\n"
        << PlantParams::table();
    out << "Stage presets (--stage NAME):";
    for (const std::string& name : PlantParams::preset_names()) out << ' ' << name;
    out << "\nPlant events (--at TIME EVENT=VALUE): " << plant_event_help() << '\n';
}

void list_faults(std::ostream& out, Board& board) {
    out << "Faults of the board's models (--fault NAME[=VALUE], value 1 when left out):\n";
    for (const std::string& name : board.fault_names()) out << "  " << name << '\n';
}

// Paths in a scenario are taken from its own folder, which need not be
// where the tool runs: say where the files go.
void note_output_folder(std::ostream& err, const std::string& scenario, const OutputFiles& outputs) {
    // Gathers the output names that are set into one comma-separated line; with none set, nothing
    // is printed.
    std::string files;
    for (const std::string* p : {&outputs.csv, &outputs.vcd, &outputs.plot}) {
        if (p->empty()) continue;
        std::error_code ec;
        // The error_code overload does not throw: if the path cannot be made absolute, the note
        // shows it as given. lexically_normal works on the text alone, so /a/b/../run.csv becomes
        // /a/run.csv even before the file exists.
        const auto absolute = std::filesystem::absolute(*p, ec);
        files += (files.empty() ? "" : ", ") + (ec ? *p : absolute.lexically_normal().string());
    }
    if (!files.empty()) err << "note: scenario " << scenario << ": outputs go to " << files << '\n';
}

}  // namespace

int run_tool(const std::vector<std::string>& args, const ToolContext& context) {
    try {
        CommandLine command = parse_command_line(args);
        if (command.request == CommandLine::Request::Help) {
            context.out << help_text(context.program, context.default_elf);
            return kExitOk;
        }
        if (command.request == CommandLine::Request::Version) {
            context.out << version_text(context.program, context.version, context.default_elf);
            return kExitOk;
        }
        // The requests up to here need no scenario or firmware, so they work even when the
        // scenario file is broken.
        if (command.request == CommandLine::Request::ListPlant) {
            list_plant(context.out);
            return kExitOk;
        }
        RunPlan plan;
        if (!command.scenario_path.empty()) plan = load_scenario(command.scenario_path);
        // The command line is merged second, over the file's plan, so that its options add to and
        // override the file. The note below follows the merge and therefore names the files really
        // in use.
        merge_plan(plan, command.plan);
        if (!command.scenario_path.empty()) note_output_folder(context.err, command.scenario_path, plan.outputs);
        const std::string elf = plan.firmware.empty() ? context.default_elf : plan.firmware;

        if (command.request == CommandLine::Request::ListFaults) {
            // The fault names come from a board, so even this listing has to open the firmware
            // image.
            auto board = open_board(elf, BoardOptions{});
            list_faults(context.out, *board);
            return kExitOk;
        }
        // The environment is the last resort: it is read only for a live view whose token is still
        // empty after the merge.
        if (plan.web_port && plan.web_token.empty())
            if (const char* token = std::getenv(kWebTokenVariable))
                plan.web_token = checked_web_token(token, kWebTokenVariable);
        Session session(plan, elf, SessionIo{context.out, context.err, context.err_is_terminal, context.stop});
        if (plan.web_port) {
            // These conflicts are tested on the merged plan, since one option may come from the
            // file and the other from the command line.
            if (plan.gdb_port) throw UsageError("--web and --gdb cannot be used together; choose one");
            if (plan.jtag_port) throw UsageError("--web and --jtag cannot be used together; choose one");
            if (!plan.outputs.csv.empty() || !plan.outputs.vcd.empty() || !plan.outputs.plot.empty())
                throw UsageError("--web writes no trace files (the page's scope shows the run); leave out --csv, "
                                 "--vcd and --plot");
            if (plan.duration_s)
                context.err << context.program << ": note: the live view runs until Ctrl-C; the duration is not used\n";
            if (command.web_token_in_arguments)
                context.err << context.program << ": note: a token on the command line is visible to every local "
                               "user (ps, /proc/PID/cmdline); --web-token-file or " << kWebTokenVariable
                            << " keep it private\n";
            // The live view gets the session's plan, not the local one, and opens its own boards
            // from the same image.
            return run_live_view(session.plan(), elf,
                                 SessionIo{context.out, context.err, context.err_is_terminal, context.stop});
        }
        return session.run();
    } catch (const UsageError& e) {
        // Usage errors have their own handler ahead of the general one, which keeps status 2 apart
        // from the 1 of a failed run.
        context.err << context.program << ": " << e.what() << '\n';
        return kExitUsage;
    } catch (const std::exception& e) {
        context.err << context.program << ": error: " << e.what() << '\n';
        return kExitRunFailed;
    }
}

}  // namespace vboard
