/*
 * Puts each action on a board timer; field edits firing before at_main queue in waiting_, which
 * at_main applies in firing order and empties.
 */
#include "plan/timed_actions.h"

#include <utility>

#include "plan/apply.h"

namespace vboard {

void TimedActions::schedule(Board& board, const std::vector<TimedAction>& actions) {
    for (const TimedAction& t : actions) {
        board.at(t.time_s, [this, &board, action = t.action] {
            const auto* edit = std::get_if<FieldEdit>(&action);
            if (edit && !at_main_) waiting_.push_back(*edit);
            else apply(board, action);
        });
    }
}

std::vector<FieldEdit> TimedActions::at_main(Board& board) {
    // Set first, so edits firing from now on are applied directly.
    at_main_ = true;
    for (const FieldEdit& e : waiting_) apply(board, e);
    return std::exchange(waiting_, {});
}

}  // namespace vboard
