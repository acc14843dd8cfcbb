// A plan's timed actions on a board's timers, as every front end runs them:
// each is applied at its instant, except a field edit that falls before
// main, which the start-up's data copy would overwrite: it waits and lands
// when main is reached, after the edits at main, in its order.
#pragma once

#include <vector>

#include "board/virtual_board.h"
#include "plan/run_plan.h"

namespace vboard {

class TimedActions {
public:
    // A timer for each action; the board's timers call back into this
    // object, which must outlive them (or the board).
    void schedule(Board& board, const std::vector<TimedAction>& actions);

    // Main is reached: the edits that waited are applied now, and returned
    // (for a note).
    std::vector<FieldEdit> at_main(Board& board);

private:
    bool at_main_ = false;
    std::vector<FieldEdit> waiting_;
};

}  // namespace vboard
