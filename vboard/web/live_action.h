// What an operator does to the live board: an edit of a firmware variable or
// a turn of one of the bench's knobs; and the session's log of them, which
// is written back as a scenario file that replays the session.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vboard {

struct LiveAction {
    enum class Kind {
        Edit,             // path = value, as a debugger writes it
        SourceVoltage,    // number volts
        SourceConnected,  // on
        LoadOhms,         // number ohms (infinity: no load)
        Short,            // on
        Fault,            // path = fault name, value; arms it and resets the board
        Reset,            // power-on reset (the armed faults stay armed)
        Stage,            // path = preset name; rebuilds the stage and resets
    };
    Kind kind = Kind::Edit;
    std::string path;
    int64_t value = 0;
    double number = 0;
    bool on = false;
};

// An action with the simulated time it took effect at (picoseconds since the
// last reset, so the replay lands on the same instant).
struct LoggedAction {
    uint64_t time_ps = 0;
    LiveAction action;
    std::string text;  // how the page shows it, e.g. "g_dcdc_config.mode = 2"
};

// "g_dcdc_config.mode = 2", "source 4.2 V", "load 5 ohm", ...
std::string describe(const LiveAction& action);

// A time that reads back to the same picosecond: "1.234s", "12.5us".
std::string scenario_time(uint64_t ps);

struct ScenarioParts {
    std::string firmware;  // "" for the default image
    std::string stage;
    std::vector<std::pair<std::string, uint64_t>> faults;
    std::vector<std::pair<std::string, std::string>> plant_settings;
    std::vector<std::pair<std::string, int64_t>> sets_at_main;
    std::vector<LoggedAction> timed;  // in the order they apply
    uint64_t duration_ps = 0;
};

// The scenario file (TOML) for --scenario.
std::string write_scenario(const ScenarioParts& parts);

}  // namespace vboard
