/*
 * Converts between user-written times and seconds: parsing strips one unit suffix, reads the rest
 * as a number and scales it, while formatting picks the unit from the size of the value.
 */
#include "cli/sim_time.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "cli/usage_error.h"

namespace vboard {

double parse_sim_time(std::string_view text) {
    const std::string shown(text);
    // Always throws; the double return type only lets it stand in a return statement.
    auto fail = [&]() -> double {
        throw UsageError("bad time '" + shown +
                         "': write a number of seconds with an optional unit s, ms, us or ns (e.g. 1.5s, 1500ms, 250us)");
    };
    struct Unit {
        std::string_view suffix;
        double scale;
    };
    // Longest suffixes first, so "ms" is not read as "m" + "s".
    static constexpr Unit kUnits[] = {{"ms", 1e-3}, {"us", 1e-6}, {"ns", 1e-9}, {"s", 1.0}};
    double scale = 1.0;
    std::string_view number = text;
    for (const Unit& u : kUnits) {
        // The text must be longer than the suffix, so a lone "s" stays whole and then fails as a
        // number.
        if (number.size() > u.suffix.size() && number.ends_with(u.suffix)) {
            number.remove_suffix(u.suffix.size());
            scale = u.scale;
            break;
        }
    }
    double value = 0;
    // "1.5ms" leaves "1.5" here and returns 0.0015. from_chars also accepts "inf" and "nan", hence
    // the isfinite test.
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (number.empty() || ec != std::errc{} || end != number.data() + number.size() || !std::isfinite(value))
        return fail();
    if (value < 0) throw UsageError("bad time '" + shown + "': times count from reset and cannot be negative");
    // The limit applies after scaling: "2e9ms" is 2e6 s and passes, "2e10ms" is 2e7 s and does
    // not.
    if (value * scale > kMaxSimTimeS)
        throw UsageError("time '" + shown + "' is beyond the longest run the board can count (" +
                         std::to_string(static_cast<long long>(kMaxSimTimeS)) + " s, about 115 days of simulated time)");
    return value * scale;
}

std::string format_sim_time(double seconds) {
    char buf[64];
    // Zero is sent here so that it prints as "0 s" and not "0 ns"; 0.25 falls to the next branch
    // and prints as "250 ms".
    if (seconds == 0 || seconds >= 1.0) std::snprintf(buf, sizeof buf, "%.6g s", seconds);
    else if (seconds >= 1e-3) std::snprintf(buf, sizeof buf, "%.6g ms", seconds * 1e3);
    else if (seconds >= 1e-6) std::snprintf(buf, sizeof buf, "%.6g us", seconds * 1e6);
    else std::snprintf(buf, sizeof buf, "%.6g ns", seconds * 1e9);
    return buf;
}

}  // namespace vboard
