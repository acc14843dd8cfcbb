// The plan of one run of the virtual board: which firmware, how long and how
// fast, the edits a debugger would make (at main and at given times), plant
// parameters and events, injected faults and the trace files to write.
// Built from command-line options and scenario files, and from a live
// session's log; every front end (the run tool, the live view, the sweep,
// the fuzzer) speaks in these terms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/sim_time.h"

namespace vboard {

enum class Pacing { Realtime, Fast };

// A write of one firmware variable, found by its DWARF path.
struct FieldEdit {
    std::string path;
    int64_t value = 0;
    std::string origin;  // where the user wrote it, for error messages
    // A value given by name (an enum's enumerator, true/false for a bool):
    // check_plan_against turns it into `value` by the field's rule.
    std::string value_name;
};

// A change of the plant's surroundings during the run.
struct PlantEvent {
    enum class Kind { SourceVoltage, SourceConnected, LoadOhms, Short };
    Kind kind = Kind::SourceVoltage;
    double value = 0;  // volts or ohms
    bool on = false;   // source connected, short applied
    std::string origin;
    double short_ohms = 0.01;  // the short's resistance (the fuzzer's own is harder)
};

using Action = std::variant<FieldEdit, PlantEvent>;

struct TimedAction {
    double time_s = 0;
    Action action;
};

struct FaultRequest {
    std::string name;
    uint64_t value = 1;
    std::string origin;
};

struct PlantSetting {
    std::string name;
    std::string value;  // SI text, parsed by PlantParams::set
    std::string origin;
};

struct OutputFiles {
    std::string csv;
    std::string vcd;
    std::string plot;
    std::optional<TimeWindow> vcd_window;  // default: 2 ms from the first PWM start
    std::optional<double> trace_period_s;   // CSV and plot sampling; default 1 ms
    std::optional<TimeWindow> plot_window;  // default: the whole run
};

struct RunPlan {
    std::string firmware;               // empty: the image built with the tool
    std::optional<double> duration_s;   // none: until interrupted
    std::optional<Pacing> pacing;       // none: realtime without a duration, fast with one
    std::optional<std::string> stage;   // plant preset
    std::vector<PlantSetting> plant;
    std::vector<FieldEdit> sets;        // applied when the firmware reaches main
    std::vector<TimedAction> timed;
    std::vector<FaultRequest> faults;
    OutputFiles outputs;
    std::string scenario_file;          // the scenario the plan was read from: no output may overwrite it
    bool stats = false;
    bool progress = false;
    std::optional<uint8_t> board_log;   // ReportKind bits of the board's reports shown (unset: all)
    std::optional<uint16_t> gdb_port;   // serve a debugger (0: any free port), halted at reset
    std::optional<uint16_t> jtag_port;  // serve a probe over remote_bitbang JTAG (0: any free port)
    bool blank = false;                 // flash starts erased, as a device fresh from the factory
    bool uart_pty = false;              // USART3 also on a pseudo-terminal
    std::optional<uint16_t> web_port;   // serve the live view in a browser (0: any free port)
    std::string web_address;            // empty: 127.0.0.1
    std::string web_token;              // empty: none on loopback, a random one elsewhere
    std::optional<double> speed;        // live view: multiple of real time (0: as fast as it goes)

    Pacing effective_pacing() const {
        if (pacing) return *pacing;
        return duration_s ? Pacing::Fast : Pacing::Realtime;
    }
};

// Adds `overrides` on top of `base`: values given there replace those of
// base, lists are appended (so later edits win at the same instant).
void merge_plan(RunPlan& base, const RunPlan& overrides);

// "0x1F", "-3", "42" -> integer; throws UsageError naming `what`.
int64_t parse_integer_value(std::string_view text, std::string_view what);

// "on"/"off" (also 1/0, true/false); throws UsageError naming `what`.
bool parse_switch(std::string_view text, std::string_view what);

// One "PATH=VALUE" assignment: a firmware field, or "plant.EVENT" with
// EVENT one of source_v, source, load_r, short. Throws UsageError.
Action parse_action(std::string_view path, std::string_view value, const std::string& origin);

// "" when the plant takes the event's value (the plant parameter's own
// range, which parse_action applies to text too), else why not.
std::string plant_event_problem(const PlantEvent& event);

// A firmware field's "PATH=VALUE": an integer, or a name of one of its
// values (resolved against the firmware later). Throws UsageError.
FieldEdit parse_field_edit(std::string_view path, std::string_view value, const std::string& origin);

// "NAME" or "NAME=VALUE" (a whole number, 1 when left out) of a board
// fault; throws UsageError (with `origin`).
FaultRequest parse_fault(const std::string& text, const std::string& origin);

// Splits "NAME=VALUE"; throws UsageError (with `origin`) without '='.
std::pair<std::string, std::string> split_assignment(std::string_view text, const std::string& origin);

// The plant events that --at accepts, for help and errors.
std::string plant_event_help();

}  // namespace vboard
