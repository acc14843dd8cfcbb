// Records the board's digital signals during a run for a VCD file: PB12 and
// PB13 (Timer C's PWM pair) edge by edge inside a time window, and for the
// whole run the power-stage switches PC3, PC14, PC15 and the USART3 TX line
// bit by bit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trace/pwm_edges.h"
#include "trace/time_window.h"
#include "trace/vcd_writer.h"

namespace vboard {

class Board;

class VcdCapture {
public:
    static constexpr uint64_t kDefaultWindowPs = 2'000'000'000;  // 2 ms
    static constexpr uint64_t kScanChunkPs = 20'000'000;         // 20 us
    static constexpr uint64_t kEdgeGridPs = 4'000;               // 4 ns, below one HRTIM clock

    // Hooks into the board; call before the run starts. Without a window,
    // the window opens when the PWM first starts.
    VcdCapture(Board& board, std::optional<TimeWindow> window);

    // Call for every console byte (the frame just taken by the transmitter).
    void note_console_byte();

    // Writes the file; throws std::runtime_error when it cannot.
    void write(const std::string& path);

private:
    // PB12/PB13 over one stretch of time, scanned in chunks as the run
    // passes it (Timer C keeps only a short history of its programme).
    struct EdgeWindow {
        uint64_t start_ps = 0;
        uint64_t end_ps = 0;
        uint64_t scanned_to_ps = 0;
        bool started = false;
        std::vector<Edge> pb12, pb13;
        bool level12 = false, level13 = false;  // at start_ps
    };

    bool pwm_running() const;
    bool pb_level(unsigned pin, uint64_t ps) const;
    void on_timer_programme_change();
    void open_pwm_window(uint64_t start_ps);
    void scan(EdgeWindow& window, uint64_t until_ps);
    void schedule_scan(EdgeWindow& window);
    void emit(const EdgeWindow& window);

    Board& board_;
    VcdWriter vcd_;
    VcdWriter::SignalId pb12_, pb13_, pc3_, pc14_, pc15_, tx_;
    std::optional<TimeWindow> requested_;
    std::optional<EdgeWindow> pwm_window_;       // the requested one, or from the first PWM start
    std::optional<EdgeWindow> fallback_window_;  // the first 2 ms, shown if the PWM never starts
    void note_break(uint64_t ps);
    uint64_t gpiob_config_writes() const;

    uint64_t last_programme_change_ps_ = 0;
    // Where PB12/PB13 may stop repeating: Timer C's programme changes, the
    // pins' own changes as outputs, and (to the scan's end) writes to their
    // mode or alternate function.
    std::vector<uint64_t> breaks_;
    uint64_t gpiob_config_writes_ = 0;
    bool check_pending_ = false;
    size_t frames_seen_ = 0;
};

}  // namespace vboard
