// A stretch of simulated time that a trace or a plot covers.
#pragma once

namespace vboard {

struct TimeWindow {
    double start_s = 0;
    double end_s = 0;
};

}  // namespace vboard
