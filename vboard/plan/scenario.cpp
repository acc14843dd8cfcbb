/*
 * Converts between TOML scenario text and a RunPlan, in both directions. load_scenario checks and
 * reads a file and passes its text to parse_scenario, which parses it into a table; a
 * ScenarioReader then walks that table in written order and fills a single plan. Problems are
 * thrown as UsageError, and those found in the text carry its name and, where known, the line.
 * write_scenario goes the other way, with scenario_time for times and put_action for assignments.
 * The two directions share key names and value forms, so a change to one needs its counterpart in
 * the other.
 */
#include "plan/scenario.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>

#include "cli/file_checks.h"
#include "cli/sim_time.h"
#include "cli/usage_error.h"

namespace vboard {
namespace {

// toml++ keeps a table's keys sorted; edits must apply in the order they
// were written (a later one wins), so go by their place in the file.
std::vector<std::pair<std::string, const toml::node*>> in_file_order(const toml::table& table) {
    // The entries point into the table instead of copying its nodes, so the table must outlive the
    // returned list.
    std::vector<std::pair<std::string, const toml::node*>> entries;
    for (const auto& [key, node] : table) entries.emplace_back(std::string(key.str()), &node);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.second->source().begin;
        const auto& pb = b.second->source().begin;
        // The column decides within one line, so an inline table such as { b = 1, a = 2 } yields b
        // before a, although the table itself iterates a first.
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    return entries;
}

// Serves one document: the read_ methods add to the same plan_, so a second read() would append to
// the lists of the first. The caller gets the plan only when no key failed, never a partly filled
// one.
class ScenarioReader {
public:
    ScenarioReader(std::string name, std::string base_dir) : name_(std::move(name)), base_dir_(std::move(base_dir)) {}

    RunPlan read(const toml::table& root) {
        for (const auto& [k, node_ptr] : in_file_order(root)) {
            const toml::node& node = *node_ptr;
            if (k == "duration") {
                plan_.duration_s = time_of(node, k);
                // Written as a negated comparison so that NaN is refused along with zero and
                // negative times.
                if (!(*plan_.duration_s > 0)) fail(node, "'duration' must be above 0, e.g. \"2s\"");
            }
            else if (k == "firmware") plan_.firmware = path_of(node, k);
            else if (k == "stage") plan_.stage = string_of(node, k);
            else if (k == "pace") read_pace(node);
            else if (k == "faults") read_faults(node);
            else if (k == "plant") read_plant(node);
            else if (k == "set") read_set(node);
            else if (k == "at") read_at(node);
            else if (k == "outputs") read_outputs(node);
            else if (k == "stats") plan_.stats = bool_of(node, k);
            else
                fail(node, "unknown key '" + k +
                               "' (known: duration, firmware, stage, pace, faults, stats, [plant], [set], [[at]], [outputs])");
        }
        return plan_;
    }

private:
    // Declared noreturn, so value-returning methods can end in a call to it without a return
    // statement.
    [[noreturn]] void fail(const toml::node& node, const std::string& what) const {
        throw UsageError(where(node) + ": " + what);
    }

    std::string where(const toml::node& node) const {
        const auto line = node.source().begin.line;
        return line ? name_ + ":" + std::to_string(line) : name_;
    }

    std::string string_of(const toml::node& node, const std::string& key) const {
        const auto* s = node.as_string();
        if (!s) fail(node, "'" + key + "' must be a string in quotes");
        return s->get();
    }

    bool bool_of(const toml::node& node, const std::string& key) const {
        const auto* b = node.as_boolean();
        if (!b) fail(node, "'" + key + "' must be true or false");
        return b->get();
    }

    // Numbers are turned into text and take the same route as quoted times, so parse_sim_time
    // alone decides what a time without a unit means: 2 is passed on as "2".
    double time_of(const toml::node& node, const std::string& key) const {
        try {
            if (const auto* s = node.as_string()) return parse_sim_time(s->get());
            if (const auto* i = node.as_integer()) return parse_sim_time(std::to_string(i->get()));
            if (const auto* f = node.as_floating_point()) {
                std::ostringstream text;
                text << f->get();
                return parse_sim_time(text.str());
            }
        } catch (const UsageError& e) {
            // parse_sim_time knows nothing of the file, so its message is thrown again with the
            // position and the key in front.
            fail(node, "'" + key + "': " + e.what());
        }
        fail(node, "'" + key + "' must be a time such as \"1.5s\" or \"250ms\"");
    }

    // Joins a relative path to the scenario's folder: "fw.elf" with base "runs" becomes
    // "runs/fw.elf". With an empty base it stays as written, and so relative to the working
    // directory.
    std::string path_of(const toml::node& node, const std::string& key) const {
        const std::filesystem::path p = string_of(node, key);
        if (p.empty()) fail(node, "'" + key + "' is empty");
        return (p.is_absolute() || base_dir_.empty()) ? p.string() : (std::filesystem::path(base_dir_) / p).string();
    }

    // A scalar as the text the command line would carry.
    std::string value_text(const toml::node& node, const std::string& key) const {
        if (const auto* s = node.as_string()) return s->get();
        if (const auto* i = node.as_integer()) return std::to_string(i->get());
        // true and "on" become the same text here, so either spelling works for a switch such as
        // plant.short.
        if (const auto* b = node.as_boolean()) return b->get() ? "on" : "off";
        if (const auto* f = node.as_floating_point()) {
            std::ostringstream text;
            // 17 significant digits are enough to get the same double back; the default of six
            // would turn 1234567.5 into 1.23457e+06.
            text.precision(17);
            text << f->get();
            return text.str();
        }
        fail(node, "'" + key + "' must be a number, a string or true/false");
    }

    const toml::table& table_of(const toml::node& node, const std::string& key) const {
        const auto* t = node.as_table();
        if (!t) fail(node, "'" + key + "' must be a table ([" + key + "])");
        return *t;
    }

    void read_pace(const toml::node& node) {
        const std::string pace = string_of(node, "pace");
        if (pace == "fast") plan_.pacing = Pacing::Fast;
        else if (pace == "realtime") plan_.pacing = Pacing::Realtime;
        else fail(node, "'pace' must be \"fast\" or \"realtime\", not \"" + pace + "\"");
    }

    void read_faults(const toml::node& node) {
        const auto* list = node.as_array();
        if (!list) fail(node, "'faults' must be a list of names, e.g. faults = [\"hrtim.dll_never_ready\"]");
        // Each item supplies its own position, so in a list spread over several lines the message
        // names the line of the bad entry.
        for (const auto& item : *list) {
            FaultRequest f = parse_fault(string_of(item, "faults"), where(item));
            plan_.faults.push_back(std::move(f));
        }
    }

    void read_plant(const toml::node& node) {
        for (const auto& [k, value_ptr] : in_file_order(table_of(node, "plant"))) {
            const toml::node& value = *value_ptr;
            // The value stays text here; the third member records where it came from, e.g.
            // "run.toml:7: plant.cin", for messages about it later on.
            plan_.plant.push_back(PlantSetting{k, value_text(value, k), where(value) + ": plant." + k});
        }
    }

    void read_set(const toml::node& node) {
        for (const auto& [k, value_ptr] : in_file_order(table_of(node, "set"))) {
            const toml::node& value = *value_ptr;
            // Turned away before the std::get below, which would throw std::bad_variant_access on
            // a plant event. A dot is part of k only when the key is quoted in the file; an
            // unquoted plant.x makes a nested table named plant.
            if (k.starts_with("plant."))
                fail(value, "'" + k + "': plant parameters go in [plant], plant events in [[at]]");
            plan_.sets.push_back(std::get<FieldEdit>(action_of(k, value)));
        }
    }

    void read_at(const toml::node& node) {
        const auto* list = node.as_array();
        // toml++ answers false for an empty array too, so at = [] is refused, and each item can be
        // dereferenced as a table in the loop.
        if (!list || !list->is_array_of_tables())
            fail(node, "'at' must be a list of tables: [[at]] with time = \"1s\" and the assignments");
        for (const auto& item : *list) {
            const toml::table& entry = *item.as_table();
            // Looked up ahead of the loop because the time may be written below the assignments it
            // applies to.
            const toml::node* time = entry.get("time");
            if (!time) fail(item, "this [[at]] has no time = \"...\"");
            const double t = time_of(*time, "time");
            bool any = false;
            for (const auto& [k, value_ptr] : in_file_order(entry)) {
                const toml::node& value = *value_ptr;
                if (k == "time") continue;
                // An entry with several assignments becomes several actions with the same time,
                // kept in written order.
                plan_.timed.push_back(TimedAction{t, action_of(k, value)});
                any = true;
            }
            if (!any) fail(item, "this [[at]] has a time but no assignment");
        }
    }

    // Shared by [set] and [[at]]: the value is reduced to text and parsed by parse_action.
    Action action_of(const std::string& key, const toml::node& value) const {
        try {
            return parse_action(key, value_text(value, key), where(value) + ": " + key);
        } catch (const UsageError& e) {
            // A message that already begins with the file name passes unchanged; adding the
            // position again would print it twice.
            if (std::string(e.what()).starts_with(name_)) throw;
            fail(value, e.what());
        }
    }

    void read_outputs(const toml::node& node) {
        for (const auto& [k, value_ptr] : in_file_order(table_of(node, "outputs"))) {
            const toml::node& value = *value_ptr;
            if (k == "csv") plan_.outputs.csv = path_of(value, k);
            else if (k == "vcd") plan_.outputs.vcd = path_of(value, k);
            else if (k == "plot") plan_.outputs.plot = path_of(value, k);
            else if (k == "vcd_window") read_window(value);
            else if (k == "trace_period") {
                const double period = time_of(value, "trace_period");
                // NaN fails this comparison as well, so it cannot slip through as a period.
                if (!(period >= 1e-6)) fail(value, "'trace_period' must be at least 1us");
                plan_.outputs.trace_period_s = period;
            } else fail(value, "unknown key '" + k + "' in [outputs] (known: csv, vcd, vcd_window, trace_period, plot)");
        }
    }

    void read_window(const toml::node& node) {
        const auto* list = node.as_array();
        if (!list || list->size() != 2)
            fail(node, "'vcd_window' must be [START, END], e.g. vcd_window = [\"1.0s\", \"1.0002s\"]");
        // Braced initialisers are evaluated left to right, so when both times are bad the start is
        // the one reported.
        TimeWindow w{time_of(*list->get(0), "vcd_window"), time_of(*list->get(1), "vcd_window")};
        if (!(w.end_s > w.start_s)) fail(node, "'vcd_window': the end must come after the start");
        plan_.outputs.vcd_window = w;
    }

    std::string name_;
    std::string base_dir_;
    // Optional members such as duration_s and pacing stay unset when their key is absent, which
    // lets users of the plan tell "not given" from a given value.
    RunPlan plan_;
};

}  // namespace

RunPlan parse_scenario(const std::string& text, const std::string& name, const std::string& base_dir) {
    toml::table root;
    try {
        root = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        // Syntax errors get the same "name:line: text" form as the reader's own, so callers handle
        // one exception type.
        throw UsageError(name + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
    }
    return ScenarioReader(name, base_dir).read(root);
}

std::string scenario_time(uint64_t ps) {
    // Whole seconds and up to twelve decimals, trailing zeros dropped: the
    // reader multiplies back by 1e12 and rounds to the same picosecond.
    char buf[48];
    // Integer division keeps every picosecond, where a double would round large times. 12,500,000
    // ps gives whole 0 and fraction 12500000, printed as "0.000012500000" and trimmed to
    // "0.0000125s".
    const uint64_t whole = ps / 1'000'000'000'000, fraction = ps % 1'000'000'000'000;
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%012" PRIu64, whole, fraction);
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    // Trimming stops at the point, so "10.000000000000" becomes "10." and then "10", with the zero
    // of the whole part kept.
    if (s.back() == '.') s.pop_back();
    return s + "s";
}

namespace {

// Rounds to the nearest picosecond instead of truncating, so 0.3 s does not lose one to its binary
// form. Needs a time that is not negative, as the cast would wrap, and below about 9.2 million
// seconds, where llround runs out of range.
std::string time_text(double seconds) { return scenario_time(static_cast<uint64_t>(std::llround(seconds * 1e12))); }

// A relative path would be resolved against the scenario's folder when read back, not against the
// present working directory. If the lookup fails, the path is kept as given. Normalising works on
// the text alone and follows no symbolic links.
std::string absolute_path(const std::string& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

// One [[at]] assignment or [set] entry: the key and the value as the
// reader takes them back.
void put_action(toml::table& table, const Action& action) {
    if (const auto* e = std::get_if<FieldEdit>(&action)) {
        // An edit given by name is written by that name; the number is used only where there is
        // none.
        if (e->value_name.empty()) table.insert_or_assign(e->path, e->value);
        else table.insert_or_assign(e->path, e->value_name);
        return;
    }
    // Throws if the action holds anything but a PlantEvent, so a further kind of action needs its
    // own branch above.
    const PlantEvent& p = std::get<PlantEvent>(action);
    switch (p.kind) {
        case PlantEvent::Kind::SourceVoltage: table.insert_or_assign("plant.source_v", p.value); break;
        case PlantEvent::Kind::SourceConnected: table.insert_or_assign("plant.source", p.on ? "on" : "off"); break;
        case PlantEvent::Kind::LoadOhms: table.insert_or_assign("plant.load_r", p.value); break;
        case PlantEvent::Kind::Short: table.insert_or_assign("plant.short", p.on ? "on" : "off"); break;
    }
}

}  // namespace

// Settings that are unset, empty or off get no key, so reading the text leaves them at the plan's
// defaults.
std::string write_scenario(const RunPlan& plan, const std::string& comment) {
    toml::table root;
    if (plan.duration_s) root.insert("duration", time_text(*plan.duration_s));
    if (!plan.firmware.empty()) root.insert("firmware", absolute_path(plan.firmware));
    if (plan.stage) root.insert("stage", *plan.stage);
    if (plan.pacing) root.insert("pace", *plan.pacing == Pacing::Fast ? "fast" : "realtime");
    if (plan.stats) root.insert("stats", true);
    if (!plan.faults.empty()) {
        toml::array faults;
        // A value of 1 is written as the bare name, any other as name=value, e.g. "name=3".
        for (const FaultRequest& f : plan.faults)
            faults.push_back(f.value == 1 ? f.name : f.name + "=" + std::to_string(f.value));
        root.insert("faults", std::move(faults));
    }
    // A table's keys are unique and read in any order: a later setting of
    // the same name replaces the earlier one, as it would when applied.
    if (!plan.plant.empty()) {
        toml::table plant;
        for (const PlantSetting& s : plan.plant) plant.insert_or_assign(s.name, s.value);
        root.insert("plant", std::move(plant));
    }
    if (!plan.sets.empty()) {
        toml::table sets;
        // Each edit is converted to an Action here so that [set] and [[at]] share one way of
        // writing values.
        for (const FieldEdit& e : plan.sets) put_action(sets, e);
        root.insert("set", std::move(sets));
    }
    // One [[at]] per action keeps their order, also of several at one instant.
    if (!plan.timed.empty()) {
        toml::array at;
        for (const TimedAction& t : plan.timed) {
            toml::table entry;
            entry.insert("time", time_text(t.time_s));
            put_action(entry, t.action);
            at.push_back(std::move(entry));
        }
        root.insert("at", std::move(at));
    }
    const OutputFiles& o = plan.outputs;
    toml::table outputs;
    if (!o.csv.empty()) outputs.insert("csv", absolute_path(o.csv));
    if (!o.vcd.empty()) outputs.insert("vcd", absolute_path(o.vcd));
    if (!o.plot.empty()) outputs.insert("plot", absolute_path(o.plot));
    if (o.vcd_window) outputs.insert("vcd_window", toml::array{time_text(o.vcd_window->start_s), time_text(o.vcd_window->end_s)});
    if (o.trace_period_s) outputs.insert("trace_period", time_text(*o.trace_period_s));
    // Added only when it has a key, which avoids an empty [outputs] heading.
    if (!outputs.empty()) root.insert("outputs", std::move(outputs));

    std::ostringstream text;
    if (!comment.empty()) {
        std::istringstream lines(comment);
        // Every line gets its own mark; without it, the second line of a comment would be parsed
        // as TOML.
        for (std::string line; std::getline(lines, line);) text << "# " << line << '\n';
    }
    // Basic "..." strings only: what people write by hand, and one form to grep for.
    constexpr auto flags = toml::toml_formatter::default_flags & ~toml::format_flags::allow_literal_strings &
                           ~toml::format_flags::allow_multi_line_strings;
    text << toml::toml_formatter(root, flags) << '\n';
    return text.str();
}

RunPlan load_scenario(const std::string& path) {
    // Checked before it is opened: a folder opens and reads as nothing, a
    // FIFO holds the tool until something writes into it.
    check_input_kind({"the scenario file", path});
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("cannot read the scenario file '" + path + "': check the path");
    std::ostringstream text;
    // For an empty file this sets the fail state of text, not of in; the string stays empty and
    // parses to a plan without settings.
    text << in.rdbuf();
    if (in.bad()) throw UsageError("cannot read the scenario file '" + path + "': the read failed");
    // Empty for a bare file name such as "run.toml"; path_of then leaves relative paths alone,
    // which still means the same folder.
    const std::string dir = std::filesystem::path(path).parent_path().string();
    RunPlan plan = parse_scenario(text.str(), path, dir);
    // Set here because parse_scenario gets only text and a name for messages, which need not be a
    // file.
    plan.scenario_file = path;
    return plan;
}

}  // namespace vboard
