/*
 * Checks a run plan against the firmware image and the board, turning what it finds wrong into a
 * UsageError with a readable reason. plant_params_for and open_board produce the parameters and
 * the board, and check_plan_against then needs that open board to look up fault names, field paths
 * and main. It also changes what it is given: named values in the plan become numbers, and the
 * faults are set on the board.
 */
#include "plan/plan_check.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "cli/file_checks.h"
#include "cli/usage_error.h"

namespace vboard {
namespace {

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace

std::string field_edit_problem(const DebugInfo& debug, FieldEdit& edit) {
    FieldRule rule;
    try {
        rule = FieldRule::of(debug, edit.path);
    } catch (const std::exception& e) {
        // A path for which no rule can be made is reported as text, like the other problems, so
        // the caller can put the edit's origin in front.
        return e.what();
    }
    if (!edit.value_name.empty()) {
        const auto value = rule.value_of(edit.value_name);
        if (!value)
            return "bad value '" + edit.value_name + "' for " + edit.path + ": write " +
                   (rule.names.empty() ? "a decimal or 0x-hex integer" : "one of its names or an integer") + " (" +
                   rule.range_text() + ")";
        // The name is cleared once resolved, so checking the same edit again takes the numeric
        // path. The edit is changed even if the range check below then finds a problem.
        edit.value = *value;
        edit.value_name.clear();
    }
    return rule.problem(edit.value);
}

void check_outputs(const RunPlan& plan, const std::string& elf_path) {
    const OutputFiles& o = plan.outputs;
    std::vector<NamedFile> outputs;
    if (!o.csv.empty()) outputs.push_back({"the CSV trace", o.csv});
    if (!o.vcd.empty()) outputs.push_back({"the VCD trace", o.vcd});
    if (!o.plot.empty()) outputs.push_back({"the plot", o.plot});
    check_outputs_by_identity(outputs, {{"the firmware image", elf_path}, {"the scenario file", plan.scenario_file}});
}

PlantParams plant_params_for(const RunPlan& plan) {
    PlantParams params;
    // The preset replaces the whole parameter set, so it has to come before the single settings,
    // which then override it in plan order.
    if (plan.stage) {
        const auto preset = PlantParams::preset(*plan.stage);
        if (!preset)
            throw UsageError("unknown stage preset '" + *plan.stage + "'; the presets are " +
                             join(PlantParams::preset_names()));
        params = *preset;
    }
    for (const PlantSetting& s : plan.plant) {
        std::string error;
        if (!params.set(s.name, s.value, &error))
            throw UsageError(s.origin + ": " + error + " (--list-plant shows the parameters)");
    }
    // Checked only after all settings are in, so the verdict is on the final combination and not
    // on a half-applied one.
    if (const auto problem = params.problem()) throw UsageError("plant parameters: " + *problem);
    return params;
}

std::unique_ptr<Board> open_board(const std::string& elf_path, const BoardOptions& options) {
    if (elf_path.empty())
        throw UsageError("no firmware image: give the path of Brenlow.elf as the last argument");
    const std::string kind = file_kind(elf_path);
    if (kind == "a folder")
        throw UsageError("firmware image '" + elf_path + "' is a folder; give the ELF file in it (e.g. " +
                         (std::filesystem::path(elf_path) / "Brenlow.elf").string() + ")");
    if (kind == "missing")
        throw UsageError("firmware image '" + elf_path +
                         "' not found: build it first (cmake --build <build dir>) or give the path of an ELF file");
    // An empty kind is the only one that goes on to loading; a folder and a missing file have had
    // their own messages above.
    if (!kind.empty())
        throw UsageError("firmware image '" + elf_path + "' is " + kind + ", not an ELF file; give the path of one");
    try {
        return std::make_unique<Board>(elf_path, options);
    } catch (const std::exception& e) {
        // Whatever standard exception loading raises becomes a usage error that names the image.
        throw UsageError("cannot load the firmware image '" + elf_path + "': " + e.what());
    }
}

void check_plan_against(Board& board, RunPlan& plan) {
    for (const FaultRequest& f : plan.faults)
        if (!board.set_fault(f.name, f.value))
            throw UsageError(f.origin + ": unknown fault '" + f.name + "'; the board's faults are " +
                             join(board.fault_names()));
    auto check = [&](FieldEdit& e) {
        if (const std::string problem = field_edit_problem(board.debug_info(), e); !problem.empty())
            throw UsageError(e.origin + ": " + problem);
    };
    // Taken by reference so that resolved names are stored in the plan itself, where apply and
    // start_at_main read the numeric value.
    for (FieldEdit& e : plan.sets) check(e);
    // Plant events are passed over here, since they need nothing from the firmware; parse_action
    // checks their text when it reads them.
    for (TimedAction& t : plan.timed)
        if (auto* e = std::get_if<FieldEdit>(&t.action)) check(*e);
    if (!board.has_symbol("main")) throw UsageError("the image '" + board.image().path() + "' has no function main");
}

}  // namespace vboard
