// The board's one clock. Time is counted in core (HCLK) cycles; since the
// core frequency changes when the firmware switches to the PLL, the clock
// also keeps simulated wall time in picoseconds, rebased at every change.
#pragma once

#include <cstdint>
#include <limits>

namespace vboard {

inline constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
inline constexpr uint64_t kPicosPerSecond = 1'000'000'000'000ULL;

class Clock {
public:
    explicit Clock(uint32_t hclk_hz = 16'000'000) : hz_(hclk_hz) {}

    uint64_t cycles() const { return cycles_; }
    uint32_t hclk_hz() const { return hz_; }

    // Simulated time since reset.
    uint64_t picoseconds() const { return ps_at_cycle(cycles_); }
    double seconds() const { return static_cast<double>(picoseconds()) / kPicosPerSecond; }

    // Time at a (present or future) cycle, at the present frequency.
    uint64_t ps_at_cycle(uint64_t cycle) const {
        const uint64_t d = cycle - base_cycle_;
        return base_ps_ + static_cast<uint64_t>(static_cast<unsigned __int128>(d) * kPicosPerSecond / hz_);
    }
    // First cycle at or after the given time, at the present frequency.
    uint64_t cycle_at_ps(uint64_t ps) const {
        if (ps <= base_ps_) return base_cycle_;
        const unsigned __int128 d = static_cast<unsigned __int128>(ps - base_ps_) * hz_;
        return base_cycle_ + static_cast<uint64_t>((d + kPicosPerSecond - 1) / kPicosPerSecond);
    }
    uint64_t cycles_for_ps(uint64_t ps) const {
        return static_cast<uint64_t>((static_cast<unsigned __int128>(ps) * hz_ + kPicosPerSecond - 1) / kPicosPerSecond);
    }

    // Only the RCC model changes the frequency (when SWS or HPRE change).
    void set_hclk_hz(uint32_t hz) {
        if (hz == 0 || hz == hz_) return;
        base_ps_ = picoseconds();
        base_cycle_ = cycles_;
        hz_ = hz;
    }

    // Only the CPU moves time forward: instruction by instruction, or in a
    // jump to the next event when it is idle.
    void step(uint64_t n) { cycles_ += n; }
    void advance_to(uint64_t cycle) {
        if (cycle > cycles_) cycles_ = cycle;
    }

    void reset(uint32_t hz) {
        cycles_ = 0; base_cycle_ = 0; base_ps_ = 0; hz_ = hz;
    }

private:
    uint64_t cycles_ = 0;
    uint64_t base_cycle_ = 0;
    uint64_t base_ps_ = 0;
    uint32_t hz_;
};

}  // namespace vboard
