// Simulated times as users write them: "3s", "1500ms", "250us", "20ns" or a
// bare number of seconds.
#pragma once

#include <string>
#include <string_view>

namespace vboard {

// The board counts time in 64-bit picoseconds (2^64 ps is about 213 days);
// runs and event times stay below this with room to add one to the other.
inline constexpr double kMaxSimTimeS = 1e7;

// Seconds; throws UsageError naming the text and the accepted forms, or a
// time beyond kMaxSimTimeS.
double parse_sim_time(std::string_view text);

// Shortest readable form: "1.5 s", "250 ms", "20 us".
std::string format_sim_time(double seconds);

// A stretch of simulated time that a trace or a plot covers.
struct TimeWindow {
    double start_s = 0;
    double end_s = 0;
};

}  // namespace vboard
