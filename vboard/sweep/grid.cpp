/*
 * Turns the text of --vary and --shard into a numbered grid of plant parameter sets. parse_axis
 * expands one option into a list of numbers; Grid checks how the axes combine, then reads a run
 * number as digits, one per axis, to find that run's values. Numbers pass between double and text
 * through PlantParams::set, so parse_value and params both rely on format_si writing text that
 * reads back to the same double. Bad input ends in a UsageError.
 */
#include "sweep/grid.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "cli/usage_error.h"

namespace vboard {
namespace {

// More runs than anyone waits for is a typo (an extra digit in a count).
constexpr size_t kMaxRuns = 10'000'000;
// Holds for both forms of an axis: a range's COUNT is checked before its values are made, a list's
// length after its values are parsed.
constexpr size_t kMaxAxisValues = 100'000;

// The number a value text stands for, by the parameter's own parser: the
// text is checked (name, unit, range) by PlantParams::set, then its number
// is read here and confirmed by setting it back and comparing.
double parse_value(std::string_view name, std::string_view text, std::string_view axis_text) {
    const std::string where = "--vary " + std::string(axis_text) + ": ";
    PlantParams parsed;
    std::string error;
    if (!parsed.set(name, text, &error)) throw UsageError(where + error);
    double number = 0;
    const char* end = text.data() + text.size();
    // Stops at the first character that is not part of the number, so "4.7k" gives 4.7 and leaves
    // "k" as the suffix.
    const auto [stop, ec] = std::from_chars(text.data(), end, number);
    if (ec != std::errc{}) throw UsageError(where + "cannot read the number in '" + std::string(text) + "'");
    const std::string_view suffix(stop, static_cast<size_t>(end - stop));
    struct Prefix {
        std::string_view text;
        double scale;
    };
    static constexpr Prefix kPrefixes[] = {{"p", 1e-12}, {"n", 1e-9}, {"u", 1e-6}, {"\xC2\xB5", 1e-6},
                                           {"\xCE\xBC", 1e-6}, {"m", 1e-3}, {"k", 1e3}, {"M", 1e6}, {"G", 1e9}};
    for (const Prefix& p : kPrefixes) {
        if (!suffix.starts_with(p.text)) continue;
        // "m" alone is milli; "mohm" too; but a unit that starts with a
        // prefix letter is not scaled (none does today), so check below.
        PlantParams check;
        // A matching prefix is only a guess until the scaled number, set as plain text, gives the
        // same parameters as the original text. For "4.7k", 4.7 * 1e3 is written as "4700" and
        // must compare equal to what "4.7k" set.
        if (check.set(name, format_si(number * p.scale), nullptr) && check == parsed) return number * p.scale;
    }
    PlantParams check;
    // An empty suffix matches no prefix, so "100" and "inf" come straight here, as does a bare
    // unit that starts with no prefix letter.
    if (check.set(name, format_si(number), nullptr) && check == parsed) return number;
    throw UsageError(where + "cannot tell the value of '" + std::string(text) + "'; write it in plain SI units (e.g. 2.2e-5)");
}

// The whole text has to be digits: "5x" leaves a rest, "-5" fails because an unsigned read takes
// no minus, and a number too big for size_t is reported instead of wrapping.
size_t parse_count(std::string_view text, std::string_view axis_text) {
    size_t count = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || count < 1 || count > kMaxAxisValues)
        throw UsageError("--vary " + std::string(axis_text) + ": the number of values '" + std::string(text) +
                         "' must be a whole number from 1 to " + std::to_string(kMaxAxisValues));
    return count;
}

// Keeps empty parts: "a,,b" gives three and an empty text gives one, so a missing value reaches
// the parsers instead of shifting its neighbours. The parts are views into the text, which must
// outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

}  // namespace

// Starts with the form itself because parse_axis puts it straight after "write ".
std::string axis_syntax_help() {
    return "NAME=FROM:TO:COUNT[:log] (COUNT values from FROM to TO, linear steps or with :log geometric ones)\n"
           "or NAME=V1,V2,... (a list); NAME is a plant parameter (see --list-plant), values in its notation "
           "(22u, 4.7k, inf)";
}

Axis parse_axis(std::string_view text) {
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == text.size())
        throw UsageError("--vary '" + std::string(text) + "': write " + axis_syntax_help());
    Axis axis;
    axis.name = std::string(text.substr(0, eq));
    const std::string_view range = text.substr(eq + 1);
    // Unknown names are answered by the parameter parser with the known ones.
    {
        PlantParams scratch;
        std::string error;
        // "1" may be out of range for a known parameter, so other errors are ignored here. The
        // test depends on how PlantParams::set words its message.
        if (!scratch.set(axis.name, "1", &error) && error.starts_with("unknown"))
            throw UsageError("--vary " + std::string(text) + ": " + error);
    }

    // A single value without a colon, such as l=22u, is a list of one.
    if (range.find(':') == std::string_view::npos) {
        for (std::string_view v : split(range, ',')) axis.values.push_back(parse_value(axis.name, v, text));
        if (axis.values.size() > kMaxAxisValues)
            throw UsageError("--vary " + std::string(text) + ": more than " + std::to_string(kMaxAxisValues) + " values");
        return axis;
    }
    const auto parts = split(range, ':');
    if (parts.size() != 3 && parts.size() != 4)
        throw UsageError("--vary '" + std::string(text) + "': a range is FROM:TO:COUNT or FROM:TO:COUNT:log");
    if (parts.size() == 4) {
        if (parts[3] != "log" && parts[3] != "lin")
            throw UsageError("--vary '" + std::string(text) + "': the step is 'log' or 'lin', not '" +
                             std::string(parts[3]) + "'");
        axis.log = parts[3] == "log";
    }
    const double from = parse_value(axis.name, parts[0], text);
    const double to = parse_value(axis.name, parts[1], text);
    const size_t count = parse_count(parts[2], text);
    // An infinite end would make the steps between the ends infinite or NaN.
    if (!std::isfinite(from) || !std::isfinite(to))
        throw UsageError("--vary '" + std::string(text) + "': a range needs finite ends; list inf as a value instead");
    if (axis.log && (from <= 0 || to <= 0))
        throw UsageError("--vary '" + std::string(text) + "': log steps need both ends above 0");
    if (count == 1 && from != to)
        throw UsageError("--vary '" + std::string(text) + "': one value cannot span " + std::string(parts[0]) + " to " +
                         std::string(parts[1]) + "; give a count of 2 or more");
    // The fraction f runs from 0 to 1: 10 to 100 in 4 linear steps gives 10, 40, 70, 100, and 10
    // to 1000 in 3 log steps gives 10, 100, 1000. A count of 1 is handled apart to avoid 0/0.
    for (size_t i = 0; i < count; ++i) {
        const double f = count == 1 ? 0.0 : static_cast<double>(i) / static_cast<double>(count - 1);
        double v = axis.log ? from * std::pow(to / from, f) : from + (to - from) * f;
        if (i == count - 1) v = to;  // the end exactly as written
        axis.values.push_back(v);
    }
    return axis;
}

Shard parse_shard(std::string_view text) {
    const size_t slash = text.find('/');
    auto number = [&](std::string_view t, size_t& out) {
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        return !t.empty() && ec == std::errc{} && end == t.data() + t.size();
    };
    Shard s;
    if (slash == std::string_view::npos || !number(text.substr(0, slash), s.index) ||
        !number(text.substr(slash + 1), s.count) || s.count < 1 || s.index < 1 || s.index > s.count)
        throw UsageError("--shard '" + std::string(text) + "': write K/N with 1 <= K <= N, e.g. 2/4 for the second of four");
    return s;
}

Grid::Grid(std::vector<Axis> axes) : axes_(std::move(axes)) {
    if (axes_.empty()) throw UsageError("nothing to sweep: give at least one --vary NAME=...");
    size_ = 1;
    for (size_t i = 0; i < axes_.size(); ++i) {
        // params sets the axes in order, so a repeated name would overwrite the earlier axis's
        // value.
        for (size_t j = 0; j < i; ++j)
            if (axes_[j].name == axes_[i].name)
                throw UsageError("--vary " + axes_[i].name + " is given twice; give each parameter once");
        // Has to come before the division below, which would otherwise divide by zero.
        if (axes_[i].values.empty()) throw UsageError("--vary " + axes_[i].name + " has no values");
        // Dividing the limit tests the product without forming it: with 4,000,000 runs so far and
        // 3 more values, 10,000,000 / 3 is 3,333,333, so the axis is refused.
        if (size_ > kMaxRuns / axes_[i].values.size())
            throw UsageError("the grid has more than " + std::to_string(kMaxRuns) + " runs; make it coarser or split it");
        size_ *= axes_[i].values.size();
    }
}

// Peels digits off from the last axis: with axes of 3 and 4 values, run 7 gives 7 % 4 = 3 for the
// second, then 1 % 3 = 1 for the first. The run must be below size(); a larger one wraps round
// unnoticed.
std::vector<size_t> Grid::coordinates(size_t run) const {
    std::vector<size_t> c(axes_.size());
    for (size_t i = axes_.size(); i-- > 0;) {
        c[i] = run % axes_[i].values.size();
        run /= axes_[i].values.size();
    }
    return c;
}

std::vector<double> Grid::point(size_t run) const {
    const auto c = coordinates(run);
    std::vector<double> p(axes_.size());
    for (size_t i = 0; i < axes_.size(); ++i) p[i] = axes_[i].values[c[i]];
    return p;
}

PlantParams Grid::params(const PlantParams& base, size_t run) const {
    PlantParams p = base;
    const auto values = point(run);
    for (size_t i = 0; i < axes_.size(); ++i) {
        std::string error;
        // Values were read back exactly through this parser when the axis was made.
        if (!p.set(axes_[i].name, format_si(values[i]), &error)) throw UsageError(error);
    }
    return p;
}

// Neighbouring shards share an edge, so no run is lost or done twice. Ten runs in 4 shards have
// edges 0, 2, 5, 7, 10. The product is 128 bits wide because N has no upper limit; with more
// shards than runs, some are empty.
Grid::Range Grid::shard_range(const Shard& shard) const {
    auto edge = [&](size_t k) { return static_cast<size_t>((static_cast<unsigned __int128>(size_) * k) / shard.count); };
    return Range{edge(shard.index - 1), edge(shard.index)};
}

// Tries more digits until the text reads back equal; 17 are enough for any finite double.
std::string format_si(double value) {
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[40];
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, value);
        if (std::strtod(buf, nullptr) == value) break;
    }
    return buf;
}

std::string format_shown(double value) {
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.10g", value);
    return buf;
}

}  // namespace vboard
