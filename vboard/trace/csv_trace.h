// One sample of the board per millisecond of simulated time, and the CSV
// file those samples are streamed to.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace vboard {

class Board;
class ConverterProbe;

struct TraceSample {
    double time_s = 0;
    double vin_v = 0, iin_a = 0, vout_v = 0, il_a = 0;
    uint32_t duty_ticks = 0;    // Timer C compare 1
    uint32_t period_ticks = 0;  // Timer C period
    bool outputs_enabled = false;  // either Timer C output enabled, counter running
    bool input_switch = false;     // PC3
    std::string state;  // converter state text ("pwm-test"), empty if unknown
    std::string fault;
};

TraceSample take_sample(Board& board, const ConverterProbe& probe);
// The same into a sample kept from call to call: its texts reuse their
// storage, so a trace taking thousands of samples allocates nothing.
void take_sample(Board& board, const ConverterProbe& probe, TraceSample& into);

// The decimals of time_s for rows `period_s` apart (at least three: ms).
int csv_time_decimals(double period_s);
// The most characters format_csv_row writes for `s`.
size_t csv_row_bound(const TraceSample& s);
// One row as the file has it, line feed included, at `out` (with at least
// csv_row_bound(s) characters before `end`); returns where it ends.
char* format_csv_row(char* out, char* end, const TraceSample& s, int time_decimals);

class CsvTrace {
public:
    static constexpr const char* kHeader =
        "time_s,vin_v,iin_a,vout_v,il_a,duty_ticks,period_ticks,outputs_enabled,input_switch,state,fault";

    // Throws std::runtime_error when the file cannot be created. time_s is
    // written with as many decimals as rows `period_s` apart need to stay
    // apart (at least three: milliseconds).
    explicit CsvTrace(const std::string& path, double period_s = 1e-3);
    ~CsvTrace();  // writes what is still buffered (close() reports failures)
    CsvTrace(const CsvTrace&) = delete;
    CsvTrace& operator=(const CsvTrace&) = delete;

    // The row is formatted as printf's "%.*f" / "%u" would (to_chars is
    // exact and gives the same digits) and buffered; the file sees large
    // writes only.
    void write(const TraceSample& sample);
    // Flushes; throws std::runtime_error if anything failed to reach the file.
    void close();

private:
    void drain();

    std::string path_;
    std::ofstream out_;
    int time_decimals_ = 3;
    std::vector<char> buffer_;
    size_t used_ = 0;
    int write_error_ = 0;  // errno of the first write that failed
};

}  // namespace vboard
