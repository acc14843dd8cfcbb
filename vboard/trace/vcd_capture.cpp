#include "trace/vcd_capture.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "board.h"
#include "periph/gpio.h"
#include "periph/hrtim.h"
#include "periph/usart.h"
#include "trace/pwm_edges.h"

namespace vboard {
namespace {

constexpr unsigned kHrtimAlternate = 13;  // PB12/PB13 carry TC1/TC2 in AF13

uint64_t to_ps(double seconds) { return static_cast<uint64_t>(seconds * 1e12 + 0.5); }
double to_s(uint64_t ps) { return static_cast<double>(ps) * 1e-12; }

}  // namespace

VcdCapture::VcdCapture(Board& board, std::optional<TimeWindow> window) : board_(board), requested_(window) {
    pb12_ = vcd_.add_signal("PB12_TC1_high_side");
    pb13_ = vcd_.add_signal("PB13_TC2_low_side");
    pc3_ = vcd_.add_signal("PC3_input_switch");
    pc14_ = vcd_.add_signal("PC14_load1");
    pc15_ = vcd_.add_signal("PC15_load2");
    tx_ = vcd_.add_signal("USART3_TX");

    const uint64_t now = board_.clock().picoseconds();
    Gpio& portc = board_.gpio('C');
    vcd_.change(now, pc3_, portc.pin_level(3) ? '1' : '0');
    vcd_.change(now, pc14_, portc.pin_level(14) ? '1' : '0');
    vcd_.change(now, pc15_, portc.pin_level(15) ? '1' : '0');
    vcd_.change(now, tx_, '1');  // idle line

    auto previous_gpio = portc.on_output_change;
    portc.on_output_change = [this, previous_gpio](unsigned pin, bool level, uint64_t cycle) {
        if (previous_gpio) previous_gpio(pin, level, cycle);
        const VcdWriter::SignalId id = pin == 3 ? pc3_ : pin == 14 ? pc14_ : pin == 15 ? pc15_ : SIZE_MAX;
        if (id != SIZE_MAX) vcd_.change(board_.clock().ps_at_cycle(cycle), id, level ? '1' : '0');
    };

    if (requested_) {
        const uint64_t start = to_ps(requested_->start_s);
        board_.at(requested_->start_s, [this, start] { open_window(start); });
    } else {
        // The board is told of every change of Timer C's programme just
        // before it happens; the window opens at the change that starts the
        // PWM. Timer C keeps a short history, so the edges since then can
        // still be worked out when the check runs a little later.
        auto previous = board_.hrtim().on_output_state_change;
        board_.hrtim().on_output_state_change = [this, previous] {
            if (previous) previous();
            on_timer_programme_change();
        };
        // No PWM within the first 2 ms: show those instead.
        board_.at(to_s(kDefaultWindowPs), [this] {
            if (!window_open_ && !pwm_running()) {
                window_end_ps_ = kDefaultWindowPs;
                window_start_ps_ = 0;
                window_open_ = true;
                scan_until(kDefaultWindowPs);
                schedule_scan();
            }
        });
    }
}

bool VcdCapture::pwm_running() const {
    const PwmChannelState s = board_.hrtim().timer_c_state();
    return s.counter_running && (s.out1_enabled || s.out2_enabled);
}

bool VcdCapture::pb_level(unsigned pin, uint64_t ps) const {
    Gpio& portb = board_.gpio('B');
    if (portb.mode(pin) == Gpio::kAlternate && portb.alternate(pin) == kHrtimAlternate)
        return board_.hrtim().output_level(pin == 12 ? 1 : 2, ps);
    return portb.pin_level(pin);
}

void VcdCapture::on_timer_programme_change() {
    if (window_open_) return;
    const uint64_t now = board_.clock().picoseconds();
    // Called before the change: if the PWM already runs, it started at the
    // previous change.
    if (pwm_running()) {
        open_window(last_programme_change_ps_);
        return;
    }
    last_programme_change_ps_ = now;
    if (!check_pending_) {
        check_pending_ = true;
        board_.at(board_.seconds(), [this] {
            check_pending_ = false;
            if (!window_open_ && pwm_running()) open_window(last_programme_change_ps_);
        });
    }
}

void VcdCapture::open_window(uint64_t start_ps) {
    if (window_open_) return;
    window_open_ = true;
    window_start_ps_ = start_ps;
    window_end_ps_ = requested_ ? to_ps(requested_->end_s) : start_ps + kDefaultWindowPs;
    scan_until(std::min(board_.clock().picoseconds(), window_end_ps_));
    schedule_scan();
}

void VcdCapture::scan_until(uint64_t ps) {
    if (!levels_known_) {
        scanned_to_ps_ = window_start_ps_;
        vcd_.change(scanned_to_ps_, pb12_, pb_level(12, scanned_to_ps_) ? '1' : '0');
        vcd_.change(scanned_to_ps_, pb13_, pb_level(13, scanned_to_ps_) ? '1' : '0');
        levels_known_ = true;
    }
    if (ps <= scanned_to_ps_) return;
    for (unsigned pin : {12u, 13u}) {
        const auto edges = find_edges([&](uint64_t t) { return pb_level(pin, t); }, scanned_to_ps_, ps, kEdgeGridPs);
        for (const Edge& e : edges) vcd_.change(e.ps, pin == 12 ? pb12_ : pb13_, e.level ? '1' : '0');
    }
    scanned_to_ps_ = ps;
    if (scanned_to_ps_ >= window_end_ps_) {
        vcd_.change(window_end_ps_, pb12_, 'x');
        vcd_.change(window_end_ps_, pb13_, 'x');
    }
}

void VcdCapture::schedule_scan() {
    if (scanned_to_ps_ >= window_end_ps_) return;
    const uint64_t next = std::min(window_end_ps_, std::max(scanned_to_ps_, board_.clock().picoseconds()) + kScanChunkPs);
    board_.at(to_s(next), [this, next] {
        scan_until(std::min(next, board_.clock().picoseconds()));
        schedule_scan();
    });
}

void VcdCapture::note_console_byte() {
    const auto& frames = board_.usart3().frames();
    const Clock& clock = board_.clock();
    for (; frames_seen_ < frames.size(); ++frames_seen_) {
        const Usart::TxFrame& f = frames[frames_seen_];
        // Frame times are core cycles; the frame has just begun, so the
        // clock's present frequency applies.
        const uint64_t bits = std::max(f.bits, 10u);
        for (uint64_t bit = 0; bit < bits; ++bit) {
            const char level = bit == 0 ? '0' : bit <= 8 ? (((f.byte >> (bit - 1)) & 1u) ? '1' : '0') : '1';
            vcd_.change(clock.ps_at_cycle(f.start_cycle + bit * f.bit_cycles), tx_, level);
        }
    }
}

void VcdCapture::write(const std::string& path) {
    const uint64_t now = board_.clock().picoseconds();
    // A run that ended inside the window: take the edges up to the end.
    if (window_open_ && scanned_to_ps_ < window_end_ps_) scan_until(std::min(now, window_end_ps_));
    note_console_byte();
    std::ofstream out(path, std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create the VCD file '" + path + "': check the folder and permissions");
    uint64_t end = now;
    vcd_.write(out, end);
    out.flush();
    if (!out) throw std::runtime_error("writing the VCD file '" + path + "' failed (disk full?)");
}

}  // namespace vboard
