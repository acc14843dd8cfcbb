#include "plan/plan_check.h"

#include <filesystem>
#include <utility>
#include <vector>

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
        return e.what();
    }
    if (!edit.value_name.empty()) {
        const auto value = rule.value_of(edit.value_name);
        if (!value)
            return "bad value '" + edit.value_name + "' for " + edit.path + ": write " +
                   (rule.names.empty() ? "a decimal or 0x-hex integer" : "one of its names or an integer") + " (" +
                   rule.range_text() + ")";
        edit.value = *value;
        edit.value_name.clear();
    }
    return rule.problem(edit.value);
}

void check_outputs(const OutputFiles& outputs, const std::string& elf_path) {
    namespace fs = std::filesystem;
    struct Output {
        const char* what;
        const std::string& path;
    };
    const Output all[] = {{"the CSV trace", outputs.csv}, {"the VCD trace", outputs.vcd}, {"the plot", outputs.plot}};
    std::vector<std::pair<const char*, fs::path>> seen;
    std::error_code ec;
    const fs::path image = fs::weakly_canonical(elf_path, ec);
    for (const Output& o : all) {
        if (o.path.empty()) continue;
        const fs::path p(o.path);
        if (fs::is_directory(p, ec))
            throw UsageError(std::string(o.what) + " '" + o.path + "' is a folder; give a file name in it");
        fs::path folder = p.parent_path();
        if (folder.empty()) folder = ".";
        if (!fs::exists(folder, ec))
            throw UsageError(std::string(o.what) + " '" + o.path + "': the folder '" + folder.string() +
                             "' does not exist; create it first (nothing was run)");
        if (!fs::is_directory(folder, ec))
            throw UsageError(std::string(o.what) + " '" + o.path + "': '" + folder.string() + "' is not a folder");
        const fs::path canonical = fs::weakly_canonical(p, ec);
        if (!image.empty() && canonical == image)
            throw UsageError(std::string(o.what) + " '" + o.path + "' is the firmware image itself");
        for (const auto& [other, other_path] : seen)
            if (other_path == canonical)
                throw UsageError(std::string(other) + " and " + o.what + " are both '" + o.path +
                                 "'; give each output its own file");
        seen.emplace_back(o.what, canonical);
    }
}

PlantParams plant_params_for(const RunPlan& plan) {
    PlantParams params;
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
    if (const auto problem = params.problem()) throw UsageError("plant parameters: " + *problem);
    return params;
}

std::unique_ptr<Board> open_board(const std::string& elf_path, const BoardOptions& options) {
    if (elf_path.empty())
        throw UsageError("no firmware image: give the path of Brenlow.elf as the last argument");
    std::error_code ec;
    if (std::filesystem::is_directory(elf_path, ec))
        throw UsageError("firmware image '" + elf_path + "' is a folder; give the ELF file in it (e.g. " +
                         (std::filesystem::path(elf_path) / "Brenlow.elf").string() + ")");
    if (!std::filesystem::is_regular_file(elf_path, ec))
        throw UsageError("firmware image '" + elf_path +
                         "' not found: build it first (cmake --build <build dir>) or give the path of an ELF file");
    try {
        return std::make_unique<Board>(elf_path, options);
    } catch (const std::exception& e) {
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
    for (FieldEdit& e : plan.sets) check(e);
    for (TimedAction& t : plan.timed)
        if (auto* e = std::get_if<FieldEdit>(&t.action)) check(*e);
    if (!board.has_symbol("main")) throw UsageError("the image '" + board.image().path() + "' has no function main");
}

}  // namespace vboard
