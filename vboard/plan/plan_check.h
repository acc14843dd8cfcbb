// The checks of a run plan against the firmware and the board, made before
// anything runs: a plan that cannot work is a usage error that says why.
#pragma once

#include <memory>
#include <string>

#include "board/virtual_board.h"
#include "plan/run_plan.h"

namespace vboard {

// Plant parameters from the plan's stage and settings; throws UsageError.
PlantParams plant_params_for(const RunPlan& plan);

// Opens the firmware image; a missing or unreadable one is a UsageError.
std::unique_ptr<Board> open_board(const std::string& elf_path, const BoardOptions& options);

// The plan's output files by what they are and by identity (see
// cli/file_checks.h): none is the firmware image, the scenario the plan
// came from or another output. Throws UsageError.
void check_outputs(const RunPlan& plan, const std::string& elf_path);

// One edit by the board's write rule for its field (FieldRule): "" when it
// may be made, a value given by name then turned into `edit.value`; else
// what is wrong.
std::string field_edit_problem(const DebugInfo& debug, FieldEdit& edit);

// Every field path, value and fault name of the plan against this firmware
// and board (values given by name become numbers); sets the faults. Throws
// UsageError naming what is wrong.
void check_plan_against(Board& board, RunPlan& plan);

}  // namespace vboard
