/*
 * Turns the page's JSON commands into calls on a LiveBoard, and the board's state into JSON
 * messages. handle_command parses one message, picks a branch by "type", converts the loosely
 * typed "value" with the small helpers at the top, and answers with an ack or an error that
 * repeats the command's id. hello_message gives a new connection the record tree and the choices
 * on offer, and update_message reads through the caller's cursor and splices hand-written samples
 * onto the end of the library's JSON. Nothing is kept here between calls: lasting state lives in
 * the LiveBoard and the cursor.
 */
#include "web/protocol.h"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/usage_error.h"
#include "image/debug_info.h"

namespace vboard {
namespace {

using json = nlohmann::json;

// Compact, on one line (indent -1), which update_message relies on when it cuts off the last
// character. Bytes that are not valid UTF-8 are replaced; the library's default handler would
// throw on them.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string error_reply(const json& id, const std::string& message) {
    json r{{"type", "error"}, {"message", message}};
    // A null id means the command had no usable one, so the reply leaves the key out.
    if (!id.is_null()) r["id"] = id;
    return dump(r);
}

// A JSON integer (or a float with no fraction) as a firmware field's value.
std::optional<int64_t> integer_of(const json& v) {
    if (v.is_number_integer()) {
        // is_number_integer is true for unsigned values too, and the conversion below would wrap
        // one above the int64 maximum: 9223372036854775808 would come out negative.
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return v.get<int64_t>();
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // 2.0 gives 2, while 2.5 has a fraction and gives nothing. The bound lies just under 2^53,
        // so each whole number that passes is exact as a double and the cast cannot overflow. NaN
        // fails the first comparison.
        if (std::floor(d) == d && std::fabs(d) < 9e15) return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

// A value as the command line would carry it, for the plan's parsers.
std::optional<std::string> text_of(const json& v) {
    if (v.is_string()) {
        // Only spaces are trimmed, so " 0x10 " becomes "0x10" but a tab stays. The view points
        // into v, hence the copy on return.
        std::string_view s = v.get_ref<const std::string&>();
        while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
        while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
        return std::string(s);
    }
    if (v.is_boolean()) return v.get<bool>() ? "on" : "off";
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) {
        char buf[40];
        // 17 significant digits bring any double back exactly when parsed again. The longest
        // result is 24 characters, well within the buffer.
        std::snprintf(buf, sizeof buf, "%.17g", v.get<double>());
        return std::string(buf);
    }
    // Null, arrays and objects have no text form; callers take this as a missing value.
    return std::nullopt;
}

std::optional<double> number_of(const json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        // Infinity is accepted in these two spellings alone. from_chars would read others such as
        // "INF" as well, but the isfinite test below turns them away.
        if (s == "inf" || s == "infinity") return std::numeric_limits<double>::infinity();
        double d = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
        // The whole string must be consumed, so "1.5x" and "1.5 " are refused, and so is a leading
        // space or plus sign, which from_chars does not skip.
        if (!s.empty() && ec == std::errc{} && end == s.data() + s.size() && std::isfinite(d)) return d;
    }
    return std::nullopt;
}

std::optional<bool> switch_of(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    // Any nonzero integer counts as on; a float, even 1.0, falls through and is refused.
    if (v.is_number_integer()) return v.get<int64_t>() != 0;
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        if (s == "on" || s == "true" || s == "1") return true;
        if (s == "off" || s == "false" || s == "0") return false;
    }
    return std::nullopt;
}

const std::string* string_field(const json& msg, const char* key) {
    const auto it = msg.find(key);
    // Missing, not a string and empty all look the same to the caller. The pointer returned leads
    // into msg, so msg must outlive its use.
    if (it == msg.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// The path as a tree of fields for the watch window.
json tree_of(const DebugInfo& debug, const std::string& path, const std::string& name, int depth) {
    // Both callers wrap tree_of in a catch for std::exception, so a failure here costs the tree
    // and not the connection.
    const DebugInfo::Location loc = debug.resolve(path);
    json node{{"name", name}, {"path", path}, {"type", loc.type_name}, {"kind", to_string(loc.kind)},
              {"size", loc.size}, {"address", loc.address}};
    // The root has depth 0, so nodes at depths 0 to 7 are expanded. One at depth 8 is still
    // listed, but without "children", which bounds the recursion.
    if (loc.kind == DebugInfo::Location::Kind::Struct && depth < 8) {
        json children = json::array();
        for (const std::string& m : debug.members(path)) children.push_back(tree_of(debug, path + "." + m, m, depth + 1));
        node["children"] = std::move(children);
    } else if (loc.kind == DebugInfo::Location::Kind::Array && depth < 8) {
        json children = json::array();
        // Arrays show their elements' leaves only (a long table stays flat).
        for (const std::string& leaf : debug.leaf_paths(path)) {
            // The limit counts leaves, not elements: an array of structs with four leaves each
            // reaches it after 16 elements.
            if (children.size() >= 64) break;
            const DebugInfo::Location l = debug.resolve(leaf);
            // The name is what follows the array's own path: under "a.b" the leaf "a.b[3]" is
            // shown as "[3]". This needs every leaf path to begin with path.
            children.push_back({{"name", leaf.substr(path.size())}, {"path", leaf}, {"type", l.type_name},
                                {"kind", to_string(l.kind)}, {"size", l.size}, {"address", l.address}});
        }
        node["children"] = std::move(children);
    }
    return node;
}

// To 1/per, in double: the JSON writer prints a double's shortest form, so
// this goes out as at most log10(per) decimals ("3.29877", "1.234"), not as
// the 17 digits of a float widened to double.
double rounded(double value, double per) { return std::round(value * per) / per; }

// The scope's points, one array per channel, each number in its shortest
// exact form: written here, since the JSON writer's shortest form is not
// always the shortest and this is most of every update.
void append_samples(std::string& out, const LiveBoard::Update& u) {
    // The shortest form of a double needs at most 24 characters, so to_chars has room and its
    // error code is not looked at.
    char buf[40];
    auto number = [&](double v) {
        if (std::isnan(v)) out += "null";  // no value (a traced slot before its variable came)
        else out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    };
    // Each channel ends with a comma, which is valid only because "vars" follows the last one.
    // Names go out unescaped, so they must be plain literals. All channels run over the same
    // samples, so index i is the same moment in each.
    auto channel = [&](const char* name, auto value_of) {
        out += '"';
        out += name;
        out += "\":[";
        for (size_t i = 0; i < u.samples.size(); ++i) {
            if (i) out += ',';
            number(value_of(u.samples[i]));
        }
        out += "],";
    };
    out += '{';
    // Time is kept to a nanosecond, the measured channels to five decimals.
    channel("t", [](const LiveSample& s) { return rounded(s.t, 1e9); });
    channel("vin", [](const LiveSample& s) { return rounded(s.vin, 1e5); });
    channel("iin", [](const LiveSample& s) { return rounded(s.iin, 1e5); });
    channel("vout", [](const LiveSample& s) { return rounded(s.vout, 1e5); });
    channel("il", [](const LiveSample& s) { return rounded(s.il, 1e5); });
    channel("duty", [](const LiveSample& s) { return rounded(s.duty(), 1e5); });
    // 0xFF marks a sample without a state and goes out as -1; the fault channel does the same.
    channel("state", [](const LiveSample& s) { return s.state == 0xFF ? -1.0 : s.state; });
    channel("fault", [](const LiveSample& s) { return s.fault == 0xFF ? -1.0 : s.fault; });
    // The traced variables by name, each aligned with t.
    out += "\"vars\":{";
    // Slots without a path are skipped, so the slot number cannot decide the comma: with slot 0
    // empty and slot 1 in use, testing k would put a comma first.
    bool first = true;
    for (size_t k = 0; k < kTraceSlots; ++k) {
        const std::string& path = u.traces[k].path;
        if (path.empty()) continue;
        if (!first) out += ',';
        first = false;
        // The library quotes and escapes the path, since here it becomes a JSON key.
        out += json(path).dump();
        out += ":[";
        for (size_t i = 0; i < u.samples.size(); ++i) {
            if (i) out += ',';
            number(u.samples[i].vars[k]);
        }
        out += ']';
    }
    out += "},\"decimation\":";
    number(u.decimation);
    out += ",\"dropped\":";
    // Whole numbers also take the shortest form, so 100000 goes out as 1e+05, which is the same
    // number in JSON.
    number(static_cast<double>(u.dropped));
    out += '}';
}

std::string ack(const json& id, json extra = json::object()) {
    // Set after the caller's fields, so "type" and "id" win over entries of the same name in
    // extra.
    extra["type"] = "ack";
    if (!id.is_null()) extra["id"] = id;
    return dump(extra);
}

}  // namespace

std::string handle_command(LiveBoard& live, std::string_view message, LiveBoard::ViewerId viewer) {
    // Checked before parsing, so an oversized message costs no parse; its id is therefore unknown
    // and the reply has none. Exactly 16384 bytes still pass.
    if (message.size() > kMaxCommandBytes)
        return error_reply(nullptr, "message too large (" + std::to_string(message.size()) + " bytes; at most " +
                                        std::to_string(kMaxCommandBytes) + ")");
    // The last argument turns exceptions off: bad input gives a discarded value, tested next.
    json msg = json::parse(message.begin(), message.end(), nullptr, false);
    if (msg.is_discarded()) return error_reply(nullptr, "not JSON");
    if (!msg.is_object()) return error_reply(nullptr, "a command is a JSON object with a \"type\"");
    json id = msg.contains("id") ? msg["id"] : json();
    // An id of another kind, such as 1.5 or an object, is treated as absent; the command itself
    // still runs.
    if (!id.is_null() && !id.is_number_integer() && !id.is_string()) id = nullptr;
    const std::string* type = string_field(msg, "type");
    if (!type) return error_reply(id, "missing \"type\"");

    // submit returns an error text, empty when it took the action. The set, plant, fault, reset
    // and stage branches end here; the others call the board directly.
    auto queued = [&](const LiveAction& a) {
        const std::string error = live.submit(a);
        return error.empty() ? ack(id) : error_reply(id, error);
    };
    // A missing "value" and an explicit null are the same from here on.
    const json value = msg.contains("value") ? msg["value"] : json();

    // Values go through the plan's own parsers, so the page and the command
    // line take the same text and refuse it in the same words.
    const std::string origin = "the page's " + *type;
    if (*type == "set") {
        const std::string* path = string_field(msg, "path");
        if (!path) return error_reply(id, "\"set\" needs a \"path\"");
        FieldEdit edit;
        // Whole numbers skip the text parser, so 2 and 2.0 both store 2. Strings, even "2", go
        // through parse_field_edit.
        if (const auto v = integer_of(value)) {
            edit.path = *path;
            edit.value = *v;
            edit.origin = origin;
        } else {
            // text_of would also turn 2.5 into text, so this test keeps fractions away from the
            // parser. A boolean reaches it as "on" or "off".
            const auto text = value.is_string() || value.is_boolean() ? text_of(value) : std::nullopt;
            if (!text)
                return error_reply(id, "\"set\" needs an integer \"value\" (a number, a decimal or 0x-hex string, "
                                       "or the name of one of the field's values)");
            try {
                edit = parse_field_edit(*path, *text, origin);
            } catch (const UsageError& e) {
                return error_reply(id, e.what());
            }
        }
        return queued(edit);
    }
    if (*type == "plant") {
        const std::string* event = string_field(msg, "event");
        if (!event) return error_reply(id, "\"plant\" needs an \"event\": source_v, source, load_r or short");
        const auto text = text_of(value);
        if (!text) return error_reply(id, "plant." + *event + " needs a \"value\"");
        try {
            // An event "load_r" with value 10 is parsed as "plant.load_r" with the text "10".
            const Action a = parse_action("plant." + *event, *text, "plant." + *event);
            // parse_action returns a variant that can hold other kinds of action; only a plant
            // event may pass, and std::get below depends on it.
            if (!std::holds_alternative<PlantEvent>(a)) return error_reply(id, "unknown plant event '" + *event + "'");
            return queued(std::get<PlantEvent>(a));
        } catch (const UsageError& e) {
            return error_reply(id, e.what());
        }
    }
    if (*type == "fault") {
        const std::string* name = string_field(msg, "name");
        if (!name) return error_reply(id, "\"fault\" needs a \"name\"");
        // A fault sent without a value is raised with 1.
        const auto v = value.is_null() ? std::optional<int64_t>(1) : integer_of(value);
        if (!v) return error_reply(id, "a fault's \"value\" is an integer (0 clears it)");
        // Must come before the cast to unsigned, where -1 would become 18446744073709551615.
        if (*v < 0) return error_reply(id, "a fault value cannot be negative");
        return queued(FaultRequest{*name, static_cast<uint64_t>(*v), origin});
    }
    if (*type == "reset") return queued(LiveReset{});
    if (*type == "stage") {
        const std::string* name = string_field(msg, "name");
        if (!name) return error_reply(id, "\"stage\" needs a \"name\"");
        return queued(StageChange{*name});
    }
    if (*type == "pause") {
        // Unlike in "trace", a missing "on" is an error, as null has no switch value.
        const auto on = switch_of(msg.contains("on") ? msg["on"] : json());
        if (!on) return error_reply(id, "\"pause\" needs \"on\": true or false");
        live.set_paused(*on);
        return ack(id);
    }
    if (*type == "speed") {
        const auto n = number_of(value);
        if (!n) return error_reply(id, "\"speed\" needs a number \"value\" (multiple of real time; 0: as fast as it goes)");
        const std::string error = live.set_speed(*n);
        return error.empty() ? ack(id) : error_reply(id, error);
    }
    if (*type == "sample") {
        const auto n = number_of(value);
        if (!n) return error_reply(id, "\"sample\" needs a number \"value\": the sampling period in seconds");
        const std::string error = live.set_sample_period(*n);
        return error.empty() ? ack(id) : error_reply(id, error);
    }
    if (*type == "watch" || *type == "unwatch") {
        const std::string* path = string_field(msg, "path");
        if (!path) return error_reply(id, "\"" + *type + "\" needs a \"path\"");
        if (*type == "unwatch") {
            live.unwatch(*path, viewer);
            return ack(id);
        }
        const std::string error = live.watch(*path, viewer);
        if (!error.empty()) return error_reply(id, error);
        try {
            // The tree is built only after the board has accepted the path, with the full path as
            // the root's name.
            return ack(id, {{"tree", tree_of(live.debug_info(), *path, *path, 0)}});
        } catch (const std::exception& e) {
            return error_reply(id, e.what());
        }
    }
    if (*type == "trace") {
        const std::string* path = string_field(msg, "path");
        if (!path) return error_reply(id, "\"trace\" needs a \"path\"");
        // Without "on" the trace is switched on; an "on" that cannot be read as a switch is
        // refused.
        const auto on = msg.contains("on") ? switch_of(msg["on"]) : std::optional<bool>(true);
        if (!on) return error_reply(id, "\"trace\" takes \"on\": true or false");
        const std::string error = live.trace(*path, *on);
        return error.empty() ? ack(id) : error_reply(id, error);
    }
    if (*type == "scenario") return ack(id, {{"scenario", live.scenario_toml()}});
    return error_reply(id, "unknown command type '" + *type + "'");
}

std::string hello_message(const LiveBoard& live) {
    json tree;
    try {
        tree = tree_of(live.debug_info(), "g_dcdc_config", "g_dcdc_config", 0);
    } catch (const std::exception&) {
        // Without a readable record the page still gets the rest of the hello, with "record" null.
        tree = nullptr;
    }
    json modes = json::array({{{"value", 0}, {"name", "monitor"}},
                              {{"value", 1}, {"name", "pwm test"}},
                              {{"value", 2}, {"name", "closed loop"}}});
    return dump({{"type", "hello"},
                 {"record", tree},
                 {"stages", live.stages()},
                 {"faults", live.fault_names()},
                 {"modes", modes},
                 {"states", {"stopped", "ready", "pwm-test", "running", "fault"}},
                 {"fault_names", {"none", "undervoltage", "overvoltage", "overcurrent", "hrtim"}},
                 {"max_command_bytes", kMaxCommandBytes}});
}

std::string update_message(const LiveBoard& live, LiveBoard::Cursor& cursor, size_t max_samples) {
    // The cursor goes in by reference, so each connection passes its own one every time.
    const LiveBoard::Update u = live.read(cursor, max_samples);
    json log = json::array();
    // Picoseconds to seconds, then to the nearest nanosecond: 1234567 ps gives 0.000001235.
    for (const LoggedAction& e : u.log) log.push_back({{"t", rounded(static_cast<double>(e.time_ps) * 1e-12, 1e9)}, {"text", e.text}});
    json watch = json::object();
    // A path that could not be read carries its error text in place of the value.
    for (const WatchValue& w : u.watch) watch[w.path] = w.ok ? json(w.value) : json(w.error);
    json faults = json::array();
    for (const FaultRequest& f : u.status.faults) faults.push_back({{"name", f.name}, {"value", f.value}});
    json status{{"time", rounded(u.status.time_s, 1e9)},          {"paused", u.status.paused},
                {"sample_period", live.sample_period_s()},
                {"speed", u.status.speed},          {"achieved_speed", rounded(u.status.achieved_speed, 1e3)},
                {"stage", u.status.stage},          {"faults", faults},
                {"state", u.status.state},          {"fault", u.status.fault},
                {"generation", u.status.generation}, {"stopped", u.status.stopped},
                {"stop_reason", u.status.stop_reason},
                {"faulted", u.status.faulted},       {"fault_report", u.status.fault_report},
                {"bench", {{"source_v", u.status.source_v},
                           {"source", u.status.source_connected},
                           // JSON has no infinity: no load is "inf", as the page writes it
                           {"load_r", std::isfinite(u.status.load_r) ? json(u.status.load_r) : json("inf")},
                           {"short", u.status.shorted}}}};
    json console_times = json::array();
    // Each entry is a pair of console offset and time in seconds.
    for (const auto& [offset, t] : u.console_lines) console_times.push_back({offset, rounded(t, 1e9)});
    std::string message = dump({{"type", "update"},
                                {"reset", u.new_generation},
                                {"status", status},
                                {"console", u.console},
                                {"console_times", console_times},
                                {"log", log},
                                {"watch", watch}});
    // This works because the object has members and its text ends in exactly one brace. {"a":1}
    // would become {"a":1,"samples":{...}}: append_samples writes its own braces and the last line
    // closes the outer object.
    message.pop_back();  // the closing brace: the samples go last
    message += ",\"samples\":";
    append_samples(message, u);
    message += '}';
    return message;
}

}  // namespace vboard
