// How many CPUs this process may run on: its affinity mask (taskset, a
// container's CPU set), not the machine's count, so that a tool does not
// start more workers than it can run at once.
#pragma once

namespace vboard {

// At least 1.
unsigned usable_cpus();

}  // namespace vboard
