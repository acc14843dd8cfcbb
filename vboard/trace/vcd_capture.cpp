#include "trace/vcd_capture.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "board/virtual_board.h"
#include "cli/file_checks.h"
#include "models/gpio.h"
#include "models/hrtim.h"
#include "models/usart.h"
#include "trace/pwm_edges.h"

namespace vboard {
namespace {

constexpr unsigned kHrtimAlternate = 13;  // PB12/PB13 carry TC1/TC2 in AF13

uint64_t to_ps(double seconds) { return static_cast<uint64_t>(seconds * 1e12 + 0.5); }
double to_s(uint64_t ps) { return static_cast<double>(ps) * 1e-12; }

}  // namespace

VcdCapture::VcdCapture(Board& board, std::optional<TimeWindow> window, const std::string& path)
    : board_(board), path_(path), file_(path, std::ios::trunc), vcd_(file_), requested_(window) {
    if (!file_) throw std::runtime_error("cannot create the VCD file '" + path + "': " + write_failure_reason(errno));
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

    gpiob_config_writes_ = gpiob_config_writes();
    board_.on_pin_change([this](char port, unsigned pin, bool level, uint64_t cycle) {
        if (port == 'B' && (pin == 12 || pin == 13)) note_break(board_.clock().ps_at_cycle(cycle));
        if (port != 'C') return;
        const VcdWriter::SignalId id = pin == 3 ? pc3_ : pin == 14 ? pc14_ : pin == 15 ? pc15_ : SIZE_MAX;
        if (id == SIZE_MAX) return;
        vcd_.change(board_.clock().ps_at_cycle(cycle), id, level ? '1' : '0');
        flush();
    });

    // The board is told of every change of Timer C's programme just before
    // it happens; without a requested window, the window opens at the
    // change that starts the PWM.
    board_.on_pwm_change([this] { on_timer_programme_change(); });
    board_.on_console_frame([this](uint8_t byte, uint64_t start, uint64_t bit_cycles, unsigned bits) {
        note_console_frame(byte, start, bit_cycles, bits);
    });
    if (requested_) {
        const uint64_t start = to_ps(requested_->start_s);
        board_.at(requested_->start_s, [this, start] { open_pwm_window(start); });
        return;
    }
    fallback_window_.emplace();
    fallback_window_->start_ps = now;
    fallback_window_->end_ps = now + kDefaultWindowPs;
    schedule_scan(*fallback_window_);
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

void VcdCapture::note_break(uint64_t ps) {
    if (pwm_window_ && pwm_window_->started && pwm_window_->scanned_to_ps >= pwm_window_->end_ps) return;  // all taken
    breaks_.insert(std::upper_bound(breaks_.begin(), breaks_.end(), ps), ps);
}

uint64_t VcdCapture::gpiob_config_writes() const {
    return board_.access_count("GPIOB.MODER").writes + board_.access_count("GPIOB.AFRH").writes;
}

void VcdCapture::on_timer_programme_change() {
    note_break(board_.clock().picoseconds());
    if (pwm_window_ || requested_) {
        last_programme_change_ps_ = board_.clock().picoseconds();
        return;
    }
    // Called before the change: if the PWM already runs, it started at the
    // previous change.
    if (pwm_running()) {
        open_pwm_window(last_programme_change_ps_);
        return;
    }
    last_programme_change_ps_ = board_.clock().picoseconds();
    if (!check_pending_) {
        check_pending_ = true;
        board_.at(board_.seconds(), [this] {
            check_pending_ = false;
            if (!pwm_window_ && pwm_running()) open_pwm_window(last_programme_change_ps_);
        });
    }
}

void VcdCapture::open_pwm_window(uint64_t start_ps) {
    if (pwm_window_) return;
    // What is written is written: the window cannot open before it.
    start_ps = std::max(start_ps, vcd_.flushed_to());
    pwm_window_.emplace();
    pwm_window_->start_ps = start_ps;
    pwm_window_->end_ps = requested_ ? to_ps(requested_->end_s) : start_ps + kDefaultWindowPs;
    if (fallback_window_ && !fallback_window_->closed) {
        // The same two pins: the PWM window takes over where the first
        // 2 ms have been scanned to, with no gap between them.
        EdgeWindow& first = *fallback_window_;
        scan(first, start_ps);
        if (first.started) {
            pwm_window_->started = true;
            pwm_window_->scanned_to_ps = std::max(start_ps, first.scanned_to_ps);
        }
        first.closed = true;
    }
    scan(*pwm_window_, board_.clock().picoseconds());
    schedule_scan(*pwm_window_);
}

void VcdCapture::scan(EdgeWindow& w, uint64_t until_ps) {
    if (w.closed) return;
    if (!w.started) {
        w.started = true;
        w.scanned_to_ps = w.start_ps;
        vcd_.change(w.start_ps, pb12_, pb_level(12, w.start_ps) ? '1' : '0');
        vcd_.change(w.start_ps, pb13_, pb_level(13, w.start_ps) ? '1' : '0');
    }
    until_ps = std::min(until_ps, w.end_ps);
    if (until_ps <= w.scanned_to_ps) return;
    // A stopped counter whose programme has not changed since holds its
    // outputs: nothing to search.
    const PwmChannelState timer = board_.hrtim().timer_c_state();
    const bool frozen = last_programme_change_ps_ < w.scanned_to_ps && !timer.counter_running;
    // Under one programme the pair repeats every counter period: the edges
    // are then sought where the period puts them (same edges as the grid
    // alone finds). A pin reconfigured meanwhile, at an instant not known,
    // leaves this stretch to the grid alone.
    double period_ps = timer.counter_running
                           ? (timer.period_ticks ? timer.period_ticks : 0x10000) * timer.tick_seconds * 1e12
                           : 0.0;
    if (const uint64_t writes = gpiob_config_writes(); writes != gpiob_config_writes_) {
        gpiob_config_writes_ = writes;
        period_ps = 0;
        note_break(until_ps);
    }
    Gpio& portb = board_.gpio('B');
    const bool timer_pins = period_ps > 0 && portb.mode(12) == Gpio::kAlternate &&
                            portb.alternate(12) == kHrtimAlternate && portb.mode(13) == Gpio::kAlternate &&
                            portb.alternate(13) == kHrtimAlternate;
    if (timer_pins && !frozen) {
        // Both pins carry the timer, whose engine names each edge: walked
        // edge by edge, however short the pulse, and stopped at every
        // change of programme (where the next segment answers).
        const Hrtim& hrtim = board_.hrtim();
        bool l12 = pb_level(12, w.scanned_to_ps), l13 = pb_level(13, w.scanned_to_ps);
        for (uint64_t t = w.scanned_to_ps; t < until_ps;) {
            uint64_t next = hrtim.next_output_change(t);
            const auto brk = std::upper_bound(breaks_.begin(), breaks_.end(), t);
            if (brk != breaks_.end()) next = std::min(next, *brk);
            if (next > until_ps) break;
            const bool n12 = pb_level(12, next), n13 = pb_level(13, next);
            if (n12 != l12) w.pb12.push_back({next, n12});
            if (n13 != l13) w.pb13.push_back({next, n13});
            l12 = n12;
            l13 = n13;
            t = next;
        }
    }
    // Pins reconfigured meanwhile, or driven as GPIO: the grid.
    for (unsigned pin : {12u, 13u}) {
        if (frozen || timer_pins) continue;
        const PeriodicSignal signal{[&](uint64_t t) { return pb_level(pin, t); }, period_ps, breaks_, w.start_ps};
        find_periodic_edges(signal, w.scanned_to_ps, until_ps, kEdgeGridPs, pin == 12 ? w.pb12 : w.pb13);
    }
    w.scanned_to_ps = until_ps;
    for (const Edge& e : w.pb12) vcd_.change(e.ps, pb12_, e.level ? '1' : '0');
    for (const Edge& e : w.pb13) vcd_.change(e.ps, pb13_, e.level ? '1' : '0');
    w.pb12.clear();
    w.pb13.clear();
    if (w.scanned_to_ps >= w.end_ps) close(w);
    // Of the breaks behind the PWM window's scan only the last matters.
    if (pwm_window_ && &w == &*pwm_window_) {
        const auto keep = std::upper_bound(breaks_.begin(), breaks_.end(), w.scanned_to_ps);
        if (keep - breaks_.begin() > 1) breaks_.erase(breaks_.begin(), keep - 1);
    }
}

// Chunk by chunk until the window's end; `w` lives in an optional member
// that may be reset meanwhile (the fallback, once the PWM starts).
void VcdCapture::schedule_scan(EdgeWindow& w) {
    if (w.closed) return;
    const bool fallback = &w == (fallback_window_ ? &*fallback_window_ : nullptr);
    const uint64_t from = std::max(w.started ? w.scanned_to_ps : w.start_ps, board_.clock().picoseconds());
    const uint64_t next = std::min(w.end_ps, from + kScanChunkPs);
    board_.at(to_s(next), [this, fallback, next] {
        std::optional<EdgeWindow>& slot = fallback ? fallback_window_ : pwm_window_;
        if (!slot) return;
        scan(*slot, std::min(next, board_.clock().picoseconds()));
        flush();
        schedule_scan(*slot);
    });
}

// Outside a window the pair is not recorded.
void VcdCapture::close(EdgeWindow& w) {
    if (w.closed) return;
    w.closed = true;
    if (w.scanned_to_ps > w.start_ps) {
        vcd_.change(w.scanned_to_ps, pb12_, 'x');
        vcd_.change(w.scanned_to_ps, pb13_, 'x');
    }
}

uint64_t VcdCapture::settled_ps() const {
    uint64_t settled = board_.clock().picoseconds();
    for (const std::optional<EdgeWindow>* slot : {&pwm_window_, &fallback_window_})
        if (*slot && !(*slot)->closed) settled = std::min(settled, (*slot)->started ? (*slot)->scanned_to_ps : (*slot)->start_ps);
    // A programme change whose check is still to come may open the PWM
    // window at that change.
    if (!pwm_window_ && !requested_ && check_pending_) settled = std::min(settled, last_programme_change_ps_);
    return settled;
}

void VcdCapture::flush() { vcd_.flush_before(settled_ps()); }

void VcdCapture::note_console_frame(uint8_t byte, uint64_t start_cycle, uint64_t bit_cycles, unsigned frame_bits) {
    const Clock& clock = board_.clock();
    // Frame times are core cycles; the frame has just begun, so the
    // clock's present frequency applies.
    const uint64_t bits = std::max(frame_bits, 10u);
    for (uint64_t bit = 0; bit < bits; ++bit) {
        const char level = bit == 0 ? '0' : bit <= 8 ? (((byte >> (bit - 1)) & 1u) ? '1' : '0') : '1';
        vcd_.change(clock.ps_at_cycle(start_cycle + bit * bit_cycles), tx_, level);
    }
    flush();
}

void VcdCapture::finish() {
    const uint64_t now = board_.clock().picoseconds();
    // A run that ended inside a window: take the edges up to the end.
    for (std::optional<EdgeWindow>* slot : {&fallback_window_, &pwm_window_})
        if (*slot && !(*slot)->closed) {
            scan(**slot, now);
            close(**slot);
        }
    errno = 0;
    vcd_.finish(now);
    file_.flush();
    if (!file_) throw std::runtime_error("writing the VCD file '" + path_ + "' failed: " + write_failure_reason(errno));
}

}  // namespace vboard
