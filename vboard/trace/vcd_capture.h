// Records the board's digital signals during a run for a VCD file: PB12 and
// PB13 (Timer C's PWM pair) edge by edge inside a time window, and for the
// whole run the power-stage switches PC3, PC14, PC15 and the USART3 TX line
// bit by bit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "trace/run_plan.h"
#include "trace/vcd_writer.h"

namespace vboard {

class Board;

class VcdCapture {
public:
    static constexpr uint64_t kDefaultWindowPs = 2'000'000'000;  // 2 ms
    static constexpr uint64_t kScanChunkPs = 20'000'000;         // 20 us
    static constexpr uint64_t kEdgeGridPs = 1'000;               // 1 ns

    // Hooks into the board; call before the run starts. Without a window,
    // the window opens when the PWM first starts.
    VcdCapture(Board& board, std::optional<TimeWindow> window);

    // Call for every console byte (the frame just taken by the transmitter).
    void note_console_byte();

    // Writes the file; throws std::runtime_error when it cannot.
    void write(const std::string& path);

private:
    bool pwm_running() const;
    bool pb_level(unsigned pin, uint64_t ps) const;
    void on_timer_programme_change();
    void open_window(uint64_t start_ps);
    void scan_until(uint64_t ps);
    void schedule_scan();

    Board& board_;
    VcdWriter vcd_;
    VcdWriter::SignalId pb12_, pb13_, pc3_, pc14_, pc15_, tx_;
    std::optional<TimeWindow> requested_;
    bool window_open_ = false;
    uint64_t window_start_ps_ = 0;
    uint64_t window_end_ps_ = 0;
    uint64_t scanned_to_ps_ = 0;
    bool levels_known_ = false;
    uint64_t last_programme_change_ps_ = 0;
    bool check_pending_ = false;
    size_t frames_seen_ = 0;
};

}  // namespace vboard
