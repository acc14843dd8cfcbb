/*
 * Reads a sweep's CSV into text fields and renders its rows as a Markdown table. read_results_csv
 * checks the header once and the width of each row it keeps, so later code can index a row by
 * column position without further bounds checks. Fields stay text until csv_number converts one,
 * and a bad number is then reported with the place its caller passes along. markdown_table relies
 * on those checks and on the parameters standing directly after the run column.
 */
#include "sweep/results_csv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "cli/usage_error.h"
#include "plant/plant_params.h"

namespace vboard {
namespace {

std::string unit_of(const std::string& name) {
    for (const ParamInfo& p : PlantParams::describe())
        if (p.name == name) return p.unit;
    return "";
}

std::string with_unit(const std::string& number, const char* unit, const std::string& where) {
    // An empty field means the run has no such value; it has to leave here because csv_number
    // throws on empty text.
    if (number.empty()) return "";
    // Three significant digits, without the exponent or trailing dot that %g gives.
    const double v = csv_number(number, where);
    // The magnitude picks the decimals: 4.567 gives 4.57, 45.67 gives 45.7 and 456.7 gives 457.
    const int decimals = std::fabs(v) >= 100 ? 0 : std::fabs(v) >= 10 ? 1 : 2;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f %s", decimals, v, unit);
    return buf;
}

}  // namespace

size_t ResultsCsv::column(const std::string& name) const {
    const auto it = std::find(header.begin(), header.end(), name);
    if (it == header.end()) throw UsageError("no column '" + name + "' in the sweep's CSV");
    return static_cast<size_t>(it - header.begin());
}

ResultsCsv read_results_csv(std::istream& in, const std::string& name) {
    ResultsCsv csv;
    std::string header_line;
    if (!std::getline(in, header_line)) throw UsageError(name + " is empty; it needs the header of a sweep's CSV");
    csv.header = split_at_commas(header_line);
    // May be end() at this point; it is used only after the loop below has proved that the column
    // exists.
    const auto outcome = std::find(csv.header.begin(), csv.header.end(), "outcome");
    for (const char* needed : {"outcome", "fault", "trip_ms", "settle_ms", "vout_final_v", "vout_peak_v", "iin_peak_a",
                               "il_peak_a"})
        if (std::find(csv.header.begin(), csv.header.end(), needed) == csv.header.end())
            throw UsageError(name + ":1: no column '" + needed +
                             "'; is this a CSV of brenlow-sweep (with shard 1, which holds the header, first)?");
    // Position 0 is run, so outcome at 2 or later leaves room for at least one parameter:
    // "run,vin,outcome" passes, "run,outcome" does not.
    if (csv.header[0] != "run" || outcome - csv.header.begin() < 2)
        throw UsageError(name + ":1: the header does not begin with run and the swept parameters");
    // Parameter p therefore sits in field 1 + p of each row, which markdown_table uses directly.
    csv.parameters.assign(csv.header.begin() + 1, outcome);
    std::string line;
    for (size_t number = 2; std::getline(in, line); ++number) {
        if (line.empty() || line == header_line) continue;
        auto fields = split_at_commas(line);
        if (fields.size() != csv.header.size())
            throw UsageError(name + ":" + std::to_string(number) + ": " + std::to_string(fields.size()) +
                             " fields where the header has " + std::to_string(csv.header.size()));
        csv.rows.push_back(std::move(fields));
        csv.line_numbers.push_back(number);
    }
    return csv;
}

ResultsCsv read_results_csv_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("cannot read the CSV '" + path + "'");
    return read_results_csv(in, path);
}

double csv_number(const std::string& text, const std::string& where) {
    if (text == "inf") return INFINITY;
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character that does not fit, so "12V" parses as 12 and is
    // caught only by comparing end with the end of the text.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        throw UsageError(where + ": '" + text + "' is not a number");
    return v;
}

std::string engineering(double value, const std::string& unit) {
    const std::string shown_unit = unit == "ohm" ? "\xCE\xA9" : unit;
    if (std::isinf(value)) return "inf";
    if (value == 0) return "0 " + shown_unit;
    struct Prefix {
        double scale;
        const char* text;
    };
    static constexpr Prefix kPrefixes[] = {{1e9, "G"}, {1e6, "M"}, {1e3, "k"}, {1, ""},
                                           {1e-3, "m"}, {1e-6, "\xC2\xB5"}, {1e-9, "n"}, {1e-12, "p"}};
    for (const Prefix& p : kPrefixes) {
        // The 0.9995 matches the rounding of %.3g: 999.7 becomes "1 k" instead of "1e+03 ", while
        // 999.4 stays "999 ". The last prefix takes whatever is smaller still.
        if (std::fabs(value) >= p.scale * 0.9995 || p.scale == 1e-12) {
            char buf[48];
            std::snprintf(buf, sizeof buf, "%.3g %s%s", value / p.scale, p.text, shown_unit.c_str());
            return buf;
        }
    }
    return std::to_string(value);
}

std::string markdown_table(const ResultsCsv& csv) {
    std::string out = "|";
    for (const std::string& p : csv.parameters) out += " " + p + " |";
    out += " outcome | settled after | output peak | input current peak | inductor current peak | output at the end or the trip |\n|";
    // The 6 is the number of fixed titles above and must change with them.
    for (size_t i = 0; i < csv.parameters.size() + 6; ++i) out += "---|";
    out += "\n";
    const size_t outcome = csv.column("outcome"), fault = csv.column("fault"), trip = csv.column("trip_ms"),
                 settle = csv.column("settle_ms"), final_v = csv.column("vout_final_v"),
                 peak = csv.column("vout_peak_v"), iin = csv.column("iin_peak_a"), il = csv.column("il_peak_a");
    for (size_t r = 0; r < csv.rows.size(); ++r) {
        const auto& f = csv.rows[r];
        // Only the line can be named, since ResultsCsv does not keep the file's name.
        const std::string where = "line " + std::to_string(csv.line_numbers[r]);
        out += "|";
        for (size_t p = 0; p < csv.parameters.size(); ++p)
            out += " " + engineering(csv_number(f[1 + p], where), unit_of(csv.parameters[p])) + " |";
        std::string what = f[outcome];
        if (what == "trip") what = "trips \"" + f[fault] + "\" " + with_unit(f[trip], "ms", where) + " after the start";
        out += " " + what + " | " + with_unit(f[settle], "ms", where) + " | " + with_unit(f[peak], "V", where) + " | " +
               with_unit(f[iin], "A", where) + " | " + with_unit(f[il], "A", where) + " | " +
               with_unit(f[final_v], "V", where) + " |\n";
    }
    return out;
}

}  // namespace vboard
