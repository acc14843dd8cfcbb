// A sweep's CSV read back (a whole sweep or merged shards, whose repeated
// header lines are skipped), and the Markdown table of its rows.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "cli/argument_cursor.h"  // split_at_commas

namespace vboard {

struct ResultsCsv {
    std::vector<std::string> header;
    std::vector<std::string> parameters;          // the swept parameters' columns, in order
    std::vector<std::vector<std::string>> rows;   // every row has the header's width
    std::vector<size_t> line_numbers;             // of each row, for messages

    size_t column(const std::string& name) const;  // throws UsageError
};

// Throws UsageError naming `name` and the line of anything it cannot read.
ResultsCsv read_results_csv(std::istream& in, const std::string& name);
ResultsCsv read_results_csv_file(const std::string& path);

// A number of a row ("inf" too); throws UsageError naming the place.
double csv_number(const std::string& text, const std::string& where);

// "22 µH", "470 µF", "1 Ω", "inf": a value in the unit with an SI prefix.
std::string engineering(double value, const std::string& unit);

// One row per run: the parameters in engineering units, the outcome with
// its trip, the times and the peaks.
std::string markdown_table(const ResultsCsv& csv);

}  // namespace vboard
