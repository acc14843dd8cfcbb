#include "trace/csv_trace.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "board/virtual_board.h"
#include "models/gpio.h"
#include "models/hrtim.h"
#include "trace/converter_probe.h"

namespace vboard {

TraceSample take_sample(Board& board, const ConverterProbe& probe) {
    TraceSample s;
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
    return s;
}

CsvTrace::CsvTrace(const std::string& path, double period_s) : path_(path), out_(path, std::ios::trunc) {
    if (period_s > 0 && period_s < 1e-3)
        time_decimals_ = std::min(12, static_cast<int>(std::ceil(-std::log10(period_s) - 1e-9)));
    if (!out_) throw std::runtime_error("cannot create the CSV file '" + path + "': check the folder and permissions");
    out_ << kHeader << '\n';
}

void CsvTrace::write(const TraceSample& s) {
    char line[256];
    std::snprintf(line, sizeof line, "%.*f,%.5f,%.5f,%.5f,%.5f,%u,%u,%d,%d,", time_decimals_, s.time_s, s.vin_v, s.iin_a,
                  s.vout_v, s.il_a, s.duty_ticks, s.period_ticks, s.outputs_enabled ? 1 : 0, s.input_switch ? 1 : 0);
    out_ << line << s.state << ',' << s.fault << '\n';
}

void CsvTrace::close() {
    out_.flush();
    const bool ok = static_cast<bool>(out_);
    out_.close();
    if (!ok) throw std::runtime_error("writing the CSV file '" + path_ + "' failed (disk full?)");
}

}  // namespace vboard
