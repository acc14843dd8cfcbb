// A plan's actions applied to a board, one way for every front end: the run
// tool's --set/--at and scenarios, the live view's edits and knobs, the
// sweep's edits at main and the fuzzer's plant events.
#pragma once

#include <string>
#include <vector>

#include "board/virtual_board.h"
#include "plan/run_plan.h"

namespace vboard {

// Between two instructions: a field written by its rule (throws
// std::invalid_argument when it does not fit), or the plant's surroundings
// changed at the present instant.
void apply(Board& board, const Action& action);

// How a log shows it: "g_dcdc_config.mode = 2", "source 4.2 V", "load 5 ohm",
// "load removed", "output shorted", ...
std::string describe(const Action& action);

// The edits that start the converter in closed loop from main: the record's
// mode 2 with the input switch allowed to connect.
std::vector<FieldEdit> closed_loop_start();

// From reset to main (Board::run_to_main), then the edits main is to start
// with, in order. Returns the boot's result; the edits are made only when
// main was reached.
RunResult start_at_main(Board& board, const std::vector<FieldEdit>& edits);

}  // namespace vboard
