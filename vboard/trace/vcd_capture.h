// Records the board's digital signals during a run for a VCD file: PB12 and
// PB13 (Timer C's PWM pair) edge by edge inside a time window, and for the
// whole run the power-stage switches PC3, PC14, PC15 and the USART3 TX line
// bit by bit. The file is written as the run goes: the capture holds only
// what a later scan could still put before it (a few tens of microseconds).
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "trace/pwm_edges.h"
#include "cli/sim_time.h"
#include "trace/vcd_writer.h"

namespace vboard {

class Board;

class VcdCapture {
public:
    static constexpr uint64_t kDefaultWindowPs = 2'000'000'000;  // 2 ms
    static constexpr uint64_t kScanChunkPs = 20'000'000;         // 20 us
    static constexpr uint64_t kEdgeGridPs = 4'000;               // 4 ns, below one HRTIM clock

    // Creates the file and hooks into the board; call before the run
    // starts. Without a window, PB12/PB13 are recorded for the first 2 ms
    // and for 2 ms from the PWM's first start. Throws std::runtime_error
    // when the file cannot be created.
    VcdCapture(Board& board, std::optional<TimeWindow> window, const std::string& path);

    // Writes what is held and closes the dump at the present time; throws
    // std::runtime_error when writing failed.
    void finish();

private:
    // PB12/PB13 over one stretch of time, scanned in chunks as the run
    // passes it (Timer C keeps only a short history of its programme).
    struct EdgeWindow {
        uint64_t start_ps = 0;
        uint64_t end_ps = 0;
        uint64_t scanned_to_ps = 0;
        bool started = false;
        bool closed = false;
        std::vector<Edge> pb12, pb13;  // found by the last scan, not yet handed on
    };

    bool pwm_running() const;
    bool pb_level(unsigned pin, uint64_t ps) const;
    void on_timer_programme_change();
    void open_pwm_window(uint64_t start_ps);
    void scan(EdgeWindow& window, uint64_t until_ps);
    void schedule_scan(EdgeWindow& window);
    void close(EdgeWindow& window);
    // Everything before this instant is final: no scan can still add to it.
    uint64_t settled_ps() const;
    void flush();

    Board& board_;
    std::string path_;
    std::ofstream file_;
    VcdWriter vcd_;
    VcdWriter::SignalId pb12_, pb13_, pc3_, pc14_, pc15_, tx_;
    std::optional<TimeWindow> requested_;
    std::optional<EdgeWindow> pwm_window_;       // the requested one, or from the first PWM start
    std::optional<EdgeWindow> fallback_window_;  // the first 2 ms (none with a requested window)
    void note_break(uint64_t ps);
    void note_console_frame(uint8_t byte, uint64_t start_cycle, uint64_t bit_cycles, unsigned bits);
    uint64_t gpiob_config_writes() const;

    uint64_t last_programme_change_ps_ = 0;
    // Where PB12/PB13 may stop repeating: Timer C's programme changes, the
    // pins' own changes as outputs, and (to the scan's end) writes to their
    // mode or alternate function.
    std::vector<uint64_t> breaks_;
    uint64_t gpiob_config_writes_ = 0;
    bool check_pending_ = false;
};

}  // namespace vboard
