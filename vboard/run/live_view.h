// brenlow-vboard --web: the run shown live in a browser while it goes on.
#pragma once

#include <string>

#include "plan/run_plan.h"
#include "run/session.h"

namespace vboard {

// Serves the live view of the plan's run until io.stop is set or the board
// stops on a CPU fault. 0 after a clean stop, 1 on a fault or when the
// server cannot start (reported on io.diagnostics). A session saved from
// the page names the firmware only when the plan does.
int run_live_view(const RunPlan& plan, const std::string& elf_path, const SessionIo& io);

}  // namespace vboard
