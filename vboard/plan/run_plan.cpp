/*
 * Parses the text of options and scenarios into the parts of a run plan and merges one plan over
 * another. parse_action sends names under "plant." to plant events and hands the others to
 * parse_field_edit. Firmware paths and value names are only stored here, because no firmware is at
 * hand to resolve them. Bad text is thrown as a UsageError, while plant_event_problem returns its
 * finding as text for events that were built without parsing.
 */
#include "plan/run_plan.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "plant/plant_params.h"
#include "cli/usage_error.h"

namespace vboard {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Plant events take their numbers in the parameter's own notation
// ("5", "4.7ohm", "inf", "4200mV"), so reuse the parameter parser.
double plant_quantity(std::string_view parameter, std::string_view value, const std::string& origin) {
    PlantParams scratch;
    std::string error;
    if (!scratch.set(parameter, value, &error)) throw UsageError(origin + ": " + error);
    return parameter == "source_v" ? scratch.source_v : scratch.load_r;
}

}  // namespace

// An empty string or unset optional in o means "not given" and leaves base alone, while a port or
// speed of 0 counts as given and replaces it. The plain flags are or-ed, so an overriding plan can
// switch them on but not off.
void merge_plan(RunPlan& base, const RunPlan& o) {
    if (!o.firmware.empty()) base.firmware = o.firmware;
    if (!o.scenario_file.empty()) base.scenario_file = o.scenario_file;
    if (o.duration_s) base.duration_s = o.duration_s;
    if (o.pacing) base.pacing = o.pacing;
    if (o.stage) base.stage = o.stage;
    base.plant.insert(base.plant.end(), o.plant.begin(), o.plant.end());
    base.sets.insert(base.sets.end(), o.sets.begin(), o.sets.end());
    base.timed.insert(base.timed.end(), o.timed.begin(), o.timed.end());
    base.faults.insert(base.faults.end(), o.faults.begin(), o.faults.end());
    if (!o.outputs.csv.empty()) base.outputs.csv = o.outputs.csv;
    if (!o.outputs.vcd.empty()) base.outputs.vcd = o.outputs.vcd;
    if (!o.outputs.plot.empty()) base.outputs.plot = o.outputs.plot;
    if (o.outputs.vcd_window) base.outputs.vcd_window = o.outputs.vcd_window;
    if (o.outputs.trace_period_s) base.outputs.trace_period_s = o.outputs.trace_period_s;
    if (o.outputs.plot_window) base.outputs.plot_window = o.outputs.plot_window;
    base.stats = base.stats || o.stats;
    base.progress = base.progress || o.progress;
    if (o.board_log) base.board_log = o.board_log;
    if (o.gdb_port) base.gdb_port = o.gdb_port;
    if (o.jtag_port) base.jtag_port = o.jtag_port;
    base.blank = base.blank || o.blank;
    base.uart_pty = base.uart_pty || o.uart_pty;
    if (o.web_port) base.web_port = o.web_port;
    if (!o.web_address.empty()) base.web_address = o.web_address;
    if (!o.web_token.empty()) base.web_token = o.web_token;
    if (o.speed) base.speed = o.speed;
}

int64_t parse_integer_value(std::string_view text, std::string_view what) {
    auto fail = [&]() -> int64_t {
        throw UsageError("bad value '" + std::string(text) + "' for " + std::string(what) +
                         ": write a decimal or 0x-hex integer (negative only for signed fields)");
    };
    // The sign is taken off before the prefix, so "-0x10" is read as -16. A leading zero does not
    // mean octal: "010" is ten.
    std::string_view digits = text;
    const bool negative = digits.starts_with('-');
    if (negative) digits.remove_prefix(1);
    int base = 10;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        digits.remove_prefix(2);
        base = 16;
    }
    // Catches empty text as well as a bare "-" or "0x".
    if (digits.empty()) return fail();
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec == std::errc::result_out_of_range)
        throw UsageError("value '" + std::string(text) + "' for " + std::string(what) + " is too large for any field");
    // Parsing must use up the whole text, so "12ab" fails. A second minus sign fails too, because
    // from_chars takes no sign for an unsigned type.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return fail();
    constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // A negative magnitude may reach 2^63, one more than the largest positive value. That case is
    // returned as the minimum directly, because 2^63 itself does not fit in int64_t to be negated.
    if (negative) {
        if (magnitude > kMaxPositive + 1)
            throw UsageError("value '" + std::string(text) + "' for " + std::string(what) + " is too large for any field");
        return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
    }
    // Unsigned 64-bit values above INT64_MAX are out of range of every field
    // the firmware has (all are 32-bit at most); keep the rule simple.
    if (magnitude > kMaxPositive)
        throw UsageError("value '" + std::string(text) + "' for " + std::string(what) + " is too large for any field");
    return static_cast<int64_t>(magnitude);
}

// Upper and lower case are treated alike, so "ON" and "Yes" both count as true; other text,
// including empty text, throws.
bool parse_switch(std::string_view text, std::string_view what) {
    const std::string t = lower(text);
    if (t == "on" || t == "1" || t == "true" || t == "yes") return true;
    if (t == "off" || t == "0" || t == "false" || t == "no") return false;
    throw UsageError("bad value '" + std::string(text) + "' for " + std::string(what) + ": write on or off");
}

std::string plant_event_help() {
    return "plant.source_v=VOLTS (source voltage), plant.source=on|off (connect/disconnect the source), "
           "plant.load_r=OHMS (resistive load, inf removes it), plant.short=on|off (short the output)";
}

Action parse_action(std::string_view path, std::string_view value, const std::string& origin) {
    if (path.empty()) throw UsageError(origin + ": missing the name before '='");
    if (path.starts_with("plant.")) {
        // Six is the length of "plant.". The prefix is reserved for plant events, so a name that
        // starts with it never reaches the field parser.
        const std::string_view event = path.substr(6);
        PlantEvent e;
        e.origin = origin;
        if (event == "source_v") {
            e.kind = PlantEvent::Kind::SourceVoltage;
            e.value = plant_quantity("source_v", value, origin);
        } else if (event == "source") {
            e.kind = PlantEvent::Kind::SourceConnected;
            e.on = parse_switch(value, path);
        } else if (event == "load_r") {
            e.kind = PlantEvent::Kind::LoadOhms;
            e.value = plant_quantity("load_r", value, origin);
        } else if (event == "short") {
            e.kind = PlantEvent::Kind::Short;
            // The short's resistance keeps the event's default of 0.01 ohm, as this notation has
            // no place for one.
            e.on = parse_switch(value, path);
        } else {
            throw UsageError(origin + ": unknown plant event '" + std::string(path) + "'; the plant events are " +
                             plant_event_help() + " (other plant parameters are set before the run with --plant)");
        }
        return e;
    }
    return parse_field_edit(path, value, origin);
}

FieldEdit parse_field_edit(std::string_view path, std::string_view value, const std::string& origin) {
    if (path.empty()) throw UsageError(origin + ": missing the name before '='");
    // parse_action has already taken these names out; the test matters for callers that accept
    // firmware fields only.
    if (path.starts_with("plant."))
        throw UsageError(origin + ": '" + std::string(path) + "' is a plant event, not a firmware field");
    FieldEdit edit;
    edit.path = std::string(path);
    edit.origin = origin;
    // The first character decides: "true" or "_x" is kept as a name to resolve later, while
    // "0x1F", "-3" and empty text go to the integer parser, which rejects the empty one. The cast
    // is needed because isalpha is undefined for negative char values.
    const bool is_name = !value.empty() && (std::isalpha(static_cast<unsigned char>(value[0])) || value[0] == '_');
    if (is_name) edit.value_name = std::string(value);
    else edit.value = parse_integer_value(value, path);
    return edit;
}

FaultRequest parse_fault(const std::string& text, const std::string& origin) {
    FaultRequest f;
    f.origin = origin;
    const auto eq = text.find('=');
    // Without '=' eq is npos, so the whole text becomes the name and the value stays at its
    // default of 1. "NAME=" is different: its empty value is rejected below.
    f.name = text.substr(0, eq);
    if (f.name.empty()) throw UsageError(origin + ": missing the fault name; --list-faults shows them");
    if (eq != std::string::npos) {
        int64_t v = 0;
        try {
            v = parse_integer_value(text.substr(eq + 1), "fault " + f.name);
        } catch (const UsageError& e) {
            // Rethrown so that the message starts with the place the fault was written.
            throw UsageError(origin + ": " + e.what());
        }
        // Must come before the cast, which would turn -1 into the largest 64-bit value.
        if (v < 0) throw UsageError(origin + ": a fault value cannot be negative");
        f.value = static_cast<uint64_t>(v);
    }
    return f;
}

// Turns the number back into text so that the parameter parser applies the same range check as for
// typed values.
std::string plant_event_problem(const PlantEvent& event) {
    const char* parameter = event.kind == PlantEvent::Kind::SourceVoltage ? "source_v"
                            : event.kind == PlantEvent::Kind::LoadOhms    ? "load_r"
                                                                          : nullptr;
    if (!parameter) return "";  // a switch: either way is in range
    char text[40];
    if (std::isinf(event.value) && event.value > 0) std::snprintf(text, sizeof text, "inf");
    else std::snprintf(text, sizeof text, "%.17g", event.value);
    PlantParams scratch;
    std::string error;
    return scratch.set(parameter, text, &error) ? "" : error;
}

// Splits at the first '=', so "a=b=c" gives "a" and "b=c". An empty name or value passes through;
// parse_action is what rejects an empty name.
std::pair<std::string, std::string> split_assignment(std::string_view text, const std::string& origin) {
    const auto eq = text.find('=');
    if (eq == std::string_view::npos)
        throw UsageError(origin + ": expected NAME=VALUE, got '" + std::string(text) + "'");
    return {std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

}  // namespace vboard
