/*
 * Carries samples from the simulated board to a CSV file. take_sample() reads the plant, Timer C,
 * pin PC3 and the converter probe into one TraceSample; CsvTrace::write() has format_csv_row()
 * turn it into text directly in a memory buffer, and drain() hands that buffer to the stream when
 * the next row might not fit. The formatters check no space themselves, so they depend on
 * csv_row_bound() having been honoured first. Write errors are remembered along the way and thrown
 * by close(), so a caller who wants to hear of them must call it before destruction.
 */
#include "trace/csv_trace.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "board/virtual_board.h"
#include "cli/file_checks.h"
#include "models/gpio.h"
#include "models/hrtim.h"
#include "trace/converter_probe.h"

namespace vboard {
namespace {

constexpr size_t kBufferBytes = 64 * 1024;
// The longest number a row holds: DBL_MAX in fixed notation with twelve
// decimals is 309 + 1 + 12 characters, and a sign.
constexpr size_t kLongestNumber = 330;

// What printf("%.*f", decimals, value) writes, for the magnitudes a trace
// holds: the exact binary value times 10^decimals, in 128-bit integers,
// rounded half to even as printf and to_chars round. to_chars alone is as
// exact but several times slower; it takes whatever this does not cover.
char* write_fixed(char* out, char* end, double value, int decimals) {
    static constexpr uint64_t kPow10[] = {1,           10,           100,           1'000,          10'000,
                                          100'000,     1'000'000,    10'000'000,    100'000'000,    1'000'000'000,
                                          10'000'000'000, 100'000'000'000, 1'000'000'000'000};
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const int biased_exponent = static_cast<int>((bits >> 52) & 0x7FF);
    // Below 1e7 the scaled value stays below 10^19 < 2^64 at twelve decimals.
    if (decimals < 0 || decimals > 12 || biased_exponent == 0x7FF || !(std::fabs(value) < 1e7))
        return std::to_chars(out, end, value, std::chars_format::fixed, decimals).ptr;
    using u128 = unsigned __int128;
    // value = mantissa * 2^-shift; below 2^24, so shift > 28.
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    const uint64_t mantissa = biased_exponent ? fraction | (uint64_t{1} << 52) : fraction;
    // 1075 is the exponent bias 1023 plus the 52 fraction bits; subnormals have no hidden bit and
    // share the fixed shift 1074. For 1.5 the biased exponent is 1023, so shift is 52, and at five
    // decimals scaled >> 52 gives q = 150000, printed as "1.50000".
    const int shift = biased_exponent ? 1075 - biased_exponent : 1074;
    const u128 scaled = static_cast<u128>(mantissa) * kPow10[decimals];  // below 2^93
    uint64_t q = 0;                                                     // beyond: rounds to 0
    // Shifting a 128-bit integer by 128 or more is undefined, and tiny values have shifts up to
    // 1074, so they must skip this block.
    if (shift < 94) {
        q = static_cast<uint64_t>(scaled >> shift);
        const u128 rest = scaled & ((u128{1} << shift) - 1);
        const u128 half = u128{1} << (shift - 1);
        // An exact tie goes to the even neighbour: 0.125 at two decimals is 12.5, q stays 12 and
        // "0.12" results, while 0.375 is 37.5 and becomes "0.38".
        if (rest > half || (rest == half && (q & 1))) ++q;
    }
    if (bits >> 63) *out++ = '-';  // printf keeps the sign of -0 and of what rounds to 0
    // Splitting after the rounding lets a carry reach the integer part: 0.999996 at five decimals
    // has q = 100000 and prints "1.00000".
    out = std::to_chars(out, end, q / kPow10[decimals]).ptr;
    if (decimals == 0) return out;
    *out++ = '.';
    uint64_t digits = q % kPow10[decimals];
    // Filled from the right so that leading zeros are kept: digits = 5 at five decimals becomes
    // "00005".
    for (int i = decimals - 1; i >= 0; --i, digits /= 10) out[i] = static_cast<char>('0' + digits % 10);
    return out + decimals;
}

char* put_text(char* out, const std::string& text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

}  // namespace

int csv_time_decimals(double period_s) {
    // A period of 1e-6 gives 6 and 5e-4 gives 4. Subtracting 1e-9 keeps a rounding error in log10
    // from lifting an exact power of ten to one decimal more; 12 is the most write_fixed() handles
    // without falling back to to_chars.
    if (period_s > 0 && period_s < 1e-3) return std::min(12, static_cast<int>(std::ceil(-std::log10(period_s) - 1e-9)));
    return 3;
}

// An upper bound, valid for time_decimals up to twelve. It depends on the lengths of both texts,
// so it has to be computed anew for each row.
size_t csv_row_bound(const TraceSample& s) { return 5 * kLongestNumber + 2 * 11 + 10 + s.state.size() + s.fault.size(); }

// The order of the fields must match CsvTrace::kHeader. The texts are copied without quoting, so
// they must hold no comma or line feed.
char* format_csv_row(char* out, char* end, const TraceSample& s, int time_decimals) {
    out = write_fixed(out, end, s.time_s, time_decimals);
    for (const double v : {s.vin_v, s.iin_a, s.vout_v, s.il_a}) {
        *out++ = ',';
        out = write_fixed(out, end, v, 5);
    }
    *out++ = ',';
    out = std::to_chars(out, end, s.duty_ticks).ptr;
    *out++ = ',';
    out = std::to_chars(out, end, s.period_ticks).ptr;
    *out++ = ',';
    *out++ = s.outputs_enabled ? '1' : '0';
    *out++ = ',';
    *out++ = s.input_switch ? '1' : '0';
    *out++ = ',';
    out = put_text(out, s.state);
    *out++ = ',';
    out = put_text(out, s.fault);
    *out++ = '\n';
    return out;
}

// Every field is assigned, so nothing of the previous sample survives in a reused `s`.
void take_sample(Board& board, const ConverterProbe& probe, TraceSample& s) {
    const PlantState plant = board.plant_state();
    s.time_s = board.seconds();
    s.vin_v = plant.vin;
    s.iin_a = plant.iin;
    s.vout_v = plant.vout;
    s.il_a = plant.il;
    const PwmChannelState pwm = board.hrtim().timer_c_state();
    s.duty_ticks = pwm.cmp1_ticks;
    s.period_ticks = pwm.period_ticks;
    s.outputs_enabled = pwm.counter_running && (pwm.out1_enabled || pwm.out2_enabled);
    s.input_switch = board.gpio('C').pin_level(3);
    s.state = probe.state();
    s.fault = probe.fault();
}

TraceSample take_sample(Board& board, const ConverterProbe& probe) {
    TraceSample s;
    take_sample(board, probe, s);
    return s;
}

CsvTrace::CsvTrace(const std::string& path, double period_s)
    : path_(path), out_(path, std::ios::trunc), buffer_(kBufferBytes) {
    time_decimals_ = csv_time_decimals(period_s);
    if (!out_) throw std::runtime_error("cannot create the CSV file '" + path + "': " + write_failure_reason(errno));
    out_ << kHeader << '\n';
}

CsvTrace::~CsvTrace() {
    if (out_.is_open()) drain();
}

// used_ returns to 0 even when the write failed: those rows are dropped, and write() can go on
// filling the buffer. Only the first error number is kept for close().
void CsvTrace::drain() {
    if (used_) {
        errno = 0;
        out_.write(buffer_.data(), static_cast<std::streamsize>(used_));
        if (!out_ && write_error_ == 0) write_error_ = errno;
    }
    used_ = 0;
}

void CsvTrace::write(const TraceSample& s) {
    const size_t bound = csv_row_bound(s);
    // With the texts "running" and "none" the bound is 1693, so the 65536-byte buffer is drained
    // once more than 63843 bytes are in use. Draining comes before the resize, which then only has
    // to make room for this one row.
    if (buffer_.size() - used_ < bound) drain();
    if (buffer_.size() < bound) buffer_.resize(bound);  // only texts of kilobytes get here
    // Taken after the resize, which may move the storage.
    char* const at = buffer_.data() + used_;
    used_ = static_cast<size_t>(format_csv_row(at, buffer_.data() + buffer_.size(), s, time_decimals_) - buffer_.data());
}

void CsvTrace::close() {
    drain();
    errno = 0;
    out_.flush();
    // The result is taken before the stream is closed, and the stream is closed before throwing,
    // so the destructor finds it closed and does not drain again.
    const bool ok = static_cast<bool>(out_);
    if (!ok && write_error_ == 0) write_error_ = errno;
    out_.close();
    if (!ok) throw std::runtime_error("writing the CSV file '" + path_ + "' failed: " + write_failure_reason(write_error_));
}

}  // namespace vboard
