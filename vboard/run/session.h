// One run of the virtual board as a RunPlan describes it: the board built
// and the plan checked against the firmware before anything runs, then the
// boot to main, the edits, the run itself (paced or fast, interruptible)
// and the trace files at the end.
#pragma once

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "board/virtual_board.h"
#include "plan/plan_check.h"
#include "plan/run_plan.h"
#include "plan/timed_actions.h"

namespace vboard {

struct SessionIo {
    std::ostream& console;      // the firmware's console text
    std::ostream& diagnostics;  // progress, statistics and errors
    bool diagnostics_is_terminal = false;
    const std::atomic<bool>* stop = nullptr;  // set (e.g. by SIGINT) to end the run cleanly
};

class Session {
public:
    // Throws UsageError for anything in the plan that cannot work.
    Session(const RunPlan& plan, const std::string& elf_path, SessionIo io);
    ~Session();

    // 0 when the run went through, 1 on a CPU fault or a trace file that
    // could not be written (reported on diagnostics).
    int run();

    Board& board() { return *board_; }
    // The plan as checked against the board.
    const RunPlan& plan() const { return plan_; }

private:
    struct Recorders;
    bool boot_to_main();
    void apply_at_main();
    void schedule_timed_actions();
    bool run_main_loop();
    int finish(bool ok);
    void report_cpu_fault();

    RunPlan plan_;
    SessionIo io_;
    std::unique_ptr<Board> board_;
    std::unique_ptr<Recorders> recorders_;
    TimedActions timed_;  // --at actions; edits before main wait for it
};

}  // namespace vboard
