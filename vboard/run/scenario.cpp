/*
 * Turns TOML text into a RunPlan, or throws a UsageError whose message says where the trouble is.
 * load_scenario reads the file and hands its text to parse_scenario, which lets toml++ check the
 * syntax and gives the root table to a ScenarioReader. The reader walks the keys in file order,
 * sends each to the method for its kind and gathers the results in one plan. Times, fault values
 * and assignments go through the text parsers parse_sim_time, parse_integer_value and
 * parse_action, whose errors are thrown again with the place in the file in front.
 */
#include "run/scenario.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>

#include "cli/sim_time.h"
#include "cli/usage_error.h"

namespace vboard {
namespace {

// toml++ keeps a table's keys sorted; edits must apply in the order they
// were written (a later one wins), so go by their place in the file.
std::vector<std::pair<std::string, const toml::node*>> in_file_order(const toml::table& table) {
    // The keys are copied but the nodes are only pointed to, so the table must outlive the result.
    std::vector<std::pair<std::string, const toml::node*>> entries;
    for (const auto& [key, node] : table) entries.emplace_back(std::string(key.str()), &node);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.second->source().begin;
        const auto& pb = b.second->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    return entries;
}

// Serves one table: plan_ is filled step by step and not cleared between calls to read().
class ScenarioReader {
public:
    ScenarioReader(std::string name, std::string base_dir) : name_(std::move(name)), base_dir_(std::move(base_dir)) {}

    RunPlan read(const toml::table& root) {
        for (const auto& [k, node_ptr] : in_file_order(root)) {
            const toml::node& node = *node_ptr;
            if (k == "duration") {
                plan_.duration_s = time_of(node, k);
                // Written as a negated test so that NaN, which compares false with everything, is
                // refused along with zero and negatives.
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
    // Being noreturn, it lets the value-returning readers below end on a call to fail() without a
    // return statement.
    [[noreturn]] void fail(const toml::node& node, const std::string& what) const {
        throw UsageError(where(node) + ": " + what);
    }

    // Gives "run.toml:7", or just the name when the node's line is 0, meaning it has no position
    // in the text.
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

    // Numbers are turned into text without a unit, so 2 and "2" reach parse_sim_time alike. The
    // last fail() stands outside the try, so its message is not caught and prefixed a second time.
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
            fail(node, "'" + key + "': " + e.what());
        }
        fail(node, "'" + key + "' must be a time such as \"1.5s\" or \"250ms\"");
    }

    // With base folder "runs", "out.csv" becomes "runs/out.csv"; an absolute path stays as it is,
    // and with no base folder a relative one stays relative to the working directory. An empty
    // path is refused because an empty output path in the plan means that the output is not
    // wanted.
    std::string path_of(const toml::node& node, const std::string& key) const {
        const std::filesystem::path p = string_of(node, key);
        if (p.empty()) fail(node, "'" + key + "' is empty");
        return (p.is_absolute() || base_dir_.empty()) ? p.string() : (std::filesystem::path(base_dir_) / p).string();
    }

    // A scalar as the text the command line would carry.
    std::string value_text(const toml::node& node, const std::string& key) const {
        if (const auto* s = node.as_string()) return s->get();
        if (const auto* i = node.as_integer()) return std::to_string(i->get());
        if (const auto* b = node.as_boolean()) return b->get() ? "on" : "off";
        if (const auto* f = node.as_floating_point()) {
            std::ostringstream text;
            // Seventeen significant digits bring back the same double when the text is parsed
            // again; the stream's default of six would round the value.
            text.precision(17);
            text << f->get();
            return text.str();
        }
        fail(node, "'" + key + "' must be a number, a string or true/false");
    }

    // The reference points into the parsed tree and is valid only as long as that tree.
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

    // Each item is "name" or "name=value", split at the first '='. Thus "x=3" gives the name x and
    // the value 3, while plain "x" leaves the value as FaultRequest sets it up.
    void read_faults(const toml::node& node) {
        const auto* list = node.as_array();
        if (!list) fail(node, "'faults' must be a list of names, e.g. faults = [\"hrtim.dll_never_ready\"]");
        for (const auto& item : *list) {
            const std::string text = string_of(item, "faults");
            FaultRequest f;
            f.origin = where(item);
            const auto eq = text.find('=');
            f.name = text.substr(0, eq);
            if (eq != std::string::npos) {
                try {
                    const int64_t v = parse_integer_value(text.substr(eq + 1), "fault " + f.name);
                    if (v < 0) fail(item, "a fault value cannot be negative");
                    // The sign was checked above; without that, -1 would turn into the largest
                    // 64-bit value here.
                    f.value = static_cast<uint64_t>(v);
                } catch (const UsageError& e) {
                    // The negative-value error above is thrown inside this try and already begins
                    // with the file's name, so it passes unchanged. Wrapping it again would print
                    // the place twice.
                    if (std::string(e.what()).starts_with(name_)) throw;
                    fail(item, e.what());
                }
            }
            plan_.faults.push_back(std::move(f));
        }
    }

    // Values stay text here; each setting also carries its file, line and key for later messages.
    void read_plant(const toml::node& node) {
        for (const auto& [k, value_ptr] : in_file_order(table_of(node, "plant"))) {
            const toml::node& value = *value_ptr;
            plan_.plant.push_back(PlantSetting{k, value_text(value, k), where(value) + ": plant." + k});
        }
    }

    void read_set(const toml::node& node) {
        for (const auto& [k, value_ptr] : in_file_order(table_of(node, "set"))) {
            const toml::node& value = *value_ptr;
            if (k.starts_with("plant."))
                fail(value, "'" + k + "': plant parameters go in [plant], plant events in [[at]]");
            // std::get throws on an action that is not a FieldEdit, so keys starting with "plant."
            // are turned away before this point.
            plan_.sets.push_back(std::get<FieldEdit>(action_of(k, value)));
        }
    }

    void read_at(const toml::node& node) {
        const auto* list = node.as_array();
        // A list holding anything but tables is refused here, which is why as_table() can be
        // dereferenced below without a check.
        if (!list || !list->is_array_of_tables())
            fail(node, "'at' must be a list of tables: [[at]] with time = \"1s\" and the assignments");
        for (const auto& item : *list) {
            const toml::table& entry = *item.as_table();
            const toml::node* time = entry.get("time");
            if (!time) fail(item, "this [[at]] has no time = \"...\"");
            // The time is looked up before the loop because it may be written after the
            // assignments it applies to.
            const double t = time_of(*time, "time");
            bool any = false;
            for (const auto& [k, value_ptr] : in_file_order(entry)) {
                const toml::node& value = *value_ptr;
                if (k == "time") continue;
                // An entry at 1 s with two assignments adds two actions, both with time 1, in the
                // order written. Entries are not sorted by time here.
                plan_.timed.push_back(TimedAction{t, action_of(k, value)});
                any = true;
            }
            if (!any) fail(item, "this [[at]] has a time but no assignment");
        }
    }

    // Shared by [set] and [[at]]. Errors from value_text already carry the place and pass through;
    // those from parse_action get it added.
    Action action_of(const std::string& key, const toml::node& value) const {
        try {
            return parse_action(key, value_text(value, key), where(value) + ": " + key);
        } catch (const UsageError& e) {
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
                if (!(period >= 1e-6)) fail(value, "'trace_period' must be at least 1us");
                plan_.outputs.trace_period_s = period;
            } else fail(value, "unknown key '" + k + "' in [outputs] (known: csv, vcd, vcd_window, trace_period, plot)");
        }
    }

    void read_window(const toml::node& node) {
        const auto* list = node.as_array();
        if (!list || list->size() != 2)
            fail(node, "'vcd_window' must be [START, END], e.g. vcd_window = [\"1.0s\", \"1.0002s\"]");
        // The bounds may be strings or plain numbers, as for other times. ["1.0s", "1.0002s"]
        // gives a window of 0.2 ms; equal bounds are refused below.
        TimeWindow w{time_of(*list->get(0), "vcd_window"), time_of(*list->get(1), "vcd_window")};
        if (!(w.end_s > w.start_s)) fail(node, "'vcd_window': the end must come after the start");
        plan_.outputs.vcd_window = w;
    }

    // Begins the located messages and also serves as the mark by which the catch blocks recognise
    // them.
    std::string name_;
    std::string base_dir_;
    RunPlan plan_;
};

}  // namespace

// A syntax error is rethrown in the same name:line form as the reader's own errors. The root table
// lives here until read() returns, since the reader works with pointers into it.
RunPlan parse_scenario(const std::string& text, const std::string& name, const std::string& base_dir) {
    toml::table root;
    try {
        root = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        throw UsageError(name + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
    }
    return ScenarioReader(name, base_dir).read(root);
}

RunPlan load_scenario(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("cannot read the scenario file '" + path + "': check the path");
    std::ostringstream text;
    text << in.rdbuf();
    // For a bare file name the parent is empty, so paths in the scenario stay relative to the
    // working directory.
    const std::string dir = std::filesystem::path(path).parent_path().string();
    return parse_scenario(text.str(), path, dir);
}

}  // namespace vboard
