#include "trace/csv_trace.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "board/virtual_board.h"
#include "models/gpio.h"
#include "models/hrtim.h"
#include "trace/converter_probe.h"

namespace vboard {
namespace {

constexpr size_t kBufferBytes = 64 * 1024;
// The longest number a row holds: DBL_MAX in fixed notation with twelve
// decimals is 309 + 1 + 12 characters, and a sign.
constexpr size_t kLongestNumber = 330;

}  // namespace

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
    if (period_s > 0 && period_s < 1e-3)
        time_decimals_ = std::min(12, static_cast<int>(std::ceil(-std::log10(period_s) - 1e-9)));
    if (!out_) throw std::runtime_error("cannot create the CSV file '" + path + "': check the folder and permissions");
    out_ << kHeader << '\n';
}

CsvTrace::~CsvTrace() {
    if (out_.is_open()) drain();
}

void CsvTrace::drain() {
    if (used_) out_.write(buffer_.data(), static_cast<std::streamsize>(used_));
    used_ = 0;
}

void CsvTrace::append_fixed(double value, int decimals) {
    if (buffer_.size() - used_ < kLongestNumber) drain();
    char* const at = buffer_.data() + used_;
    used_ = static_cast<size_t>(
        std::to_chars(at, buffer_.data() + buffer_.size(), value, std::chars_format::fixed, decimals).ptr -
        buffer_.data());
}

void CsvTrace::append_unsigned(uint32_t value) {
    if (buffer_.size() - used_ < kLongestNumber) drain();
    char* const at = buffer_.data() + used_;
    used_ = static_cast<size_t>(std::to_chars(at, buffer_.data() + buffer_.size(), value).ptr - buffer_.data());
}

void CsvTrace::append_text(const std::string& text) {
    if (buffer_.size() - used_ < text.size()) drain();
    if (buffer_.size() < text.size()) {
        out_.write(text.data(), static_cast<std::streamsize>(text.size()));
        return;
    }
    std::memcpy(buffer_.data() + used_, text.data(), text.size());
    used_ += text.size();
}

void CsvTrace::write(const TraceSample& s) {
    auto put = [this](char c) {
        if (used_ == buffer_.size()) drain();
        buffer_[used_++] = c;
    };
    append_fixed(s.time_s, time_decimals_);
    for (const double v : {s.vin_v, s.iin_a, s.vout_v, s.il_a}) {
        put(',');
        append_fixed(v, 5);
    }
    put(',');
    append_unsigned(s.duty_ticks);
    put(',');
    append_unsigned(s.period_ticks);
    put(',');
    put(s.outputs_enabled ? '1' : '0');
    put(',');
    put(s.input_switch ? '1' : '0');
    put(',');
    append_text(s.state);
    put(',');
    append_text(s.fault);
    put('\n');
}

void CsvTrace::close() {
    drain();
    out_.flush();
    const bool ok = static_cast<bool>(out_);
    out_.close();
    if (!ok) throw std::runtime_error("writing the CSV file '" + path_ + "' failed (disk full?)");
}

}  // namespace vboard
