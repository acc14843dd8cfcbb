/*
 * Turns live actions into text: describe() gives the wording for people, write_scenario() a
 * scenario file that replays the session. In that file the starting settings come first, then the
 * timed actions as [[at]] tables. The actions are taken in the order of p.timed, not sorted here.
 */
#include "web/live_action.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace vboard {
namespace {

std::string number_text(double v) {
    if (std::isinf(v)) return "inf";
    char buf[40];
    // Fifteen significant digits keep a decimal such as 0.1 from printing as 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// One [[at]] assignment: the key and the value as the scenario reader takes them.
std::pair<std::string, std::string> assignment(const LiveAction& a) {
    // Values are returned ready to paste after the equals sign, so text values carry their own
    // quotes.
    switch (a.kind) {
        case LiveAction::Kind::Edit: return {a.path, std::to_string(a.value)};
        case LiveAction::Kind::SourceVoltage: return {"plant.source_v", number_text(a.number)};
        case LiveAction::Kind::SourceConnected: return {"plant.source", a.on ? "\"on\"" : "\"off\""};
        case LiveAction::Kind::LoadOhms:
            return {"plant.load_r", std::isinf(a.number) ? "\"inf\"" : number_text(a.number)};
        case LiveAction::Kind::Short: return {"plant.short", a.on ? "\"on\"" : "\"off\""};
        // Faults, resets and stage changes have no assignment; the empty key tells write_scenario
        // to skip them.
        default: return {};
    }
}

}  // namespace

std::string describe(const LiveAction& a) {
    switch (a.kind) {
        case LiveAction::Kind::Edit: return a.path + " = " + std::to_string(a.value);
        case LiveAction::Kind::SourceVoltage: return "source " + number_text(a.number) + " V";
        case LiveAction::Kind::SourceConnected: return a.on ? "source connected" : "source disconnected";
        case LiveAction::Kind::LoadOhms:
            return std::isinf(a.number) ? "load removed" : "load " + number_text(a.number) + " ohm";
        case LiveAction::Kind::Short: return a.on ? "output shorted" : "short removed";
        case LiveAction::Kind::Fault:
            return "fault " + a.path + (a.value == 0 ? " cleared" : " = " + std::to_string(a.value)) + ", reset";
        case LiveAction::Kind::Reset: return "reset";
        case LiveAction::Kind::Stage: return "stage " + a.path + ", reset";
    }
    return "?";
}

std::string scenario_time(uint64_t ps) {
    // Whole seconds and up to twelve decimals, trailing zeros dropped: the
    // reader multiplies back by 1e12 and rounds to the same picosecond.
    char buf[48];
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%012" PRIu64, static_cast<uint64_t>(ps / 1'000'000'000'000ull), static_cast<uint64_t>(ps % 1'000'000'000'000ull));
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    // The point stops the loop above, so zeros of the whole seconds survive: 10 s goes from
    // "10.000000000000" to "10." and ends as "10s".
    if (s.back() == '.') s.pop_back();
    return s + "s";
}

std::string write_scenario(const ScenarioParts& p) {
    std::string out;
    out += "# A session of the live view (brenlow-vboard --web), replayed by\n";
    out += "#   brenlow-vboard --scenario THIS_FILE\n";
    out += "# up to the moment it was saved.\n";
    // Top-level keys must precede the first table header, or they would belong to that table.
    out += "duration = " + quoted(scenario_time(p.duration_ps)) + "\n";
    if (!p.firmware.empty()) out += "firmware = " + quoted(p.firmware) + "\n";
    out += "stage = " + quoted(p.stage) + "\n";
    if (!p.faults.empty()) {
        out += "faults = [";
        for (size_t i = 0; i < p.faults.size(); ++i) {
            const auto& [name, value] = p.faults[i];
            // A value of 1 is written as the bare name, any other as name=value.
            out += (i ? ", " : "") + quoted(value == 1 ? name : name + "=" + std::to_string(value));
        }
        out += "]\n";
    }
    if (!p.plant_settings.empty()) {
        out += "\n[plant]\n";
        for (const auto& [name, value] : p.plant_settings) out += quoted(name) + " = " + quoted(value) + "\n";
    }
    if (!p.sets_at_main.empty()) {
        out += "\n[set]\n";
        for (const auto& [path, value] : p.sets_at_main) out += quoted(path) + " = " + std::to_string(value) + "\n";
    }
    // One [[at]] per instant; several actions at one instant keep their order
    // in one table (the reader applies a table's keys in file order), but a
    // key may appear only once in a table, so a repeated key opens another.
    std::vector<std::string> keys_here;
    // Starts at a value unlike a real time, so that even an action at 0 ps opens a table.
    uint64_t open_ps = UINT64_MAX;
    for (const LoggedAction& e : p.timed) {
        const auto [key, value] = assignment(e.action);
        // Skipping before open_ps and keys_here change means such an action does not split the
        // table around it.
        if (key.empty()) continue;
        bool repeated = false;
        for (const auto& k : keys_here) repeated = repeated || k == key;
        // Switching the short on and off at one instant gives two tables with the same time, each
        // holding plant.short once.
        if (e.time_ps != open_ps || repeated) {
            out += "\n[[at]]  # " + e.text + "\ntime = " + quoted(scenario_time(e.time_ps)) + "\n";
            open_ps = e.time_ps;
            keys_here.clear();
        }
        keys_here.push_back(key);
        // Quoting keeps a dotted path such as plant.load_r one key instead of nested tables.
        out += quoted(key) + " = " + value + "\n";
    }
    return out;
}

}  // namespace vboard
