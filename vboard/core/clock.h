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
    explicit Clock(uint32_t hclk_hz = 16'000'000) : hz_(hclk_hz) { set_ratio(); }

    uint64_t cycles() const { return cycles_; }
    uint32_t hclk_hz() const { return hz_; }

    // Simulated time since reset. Asked for many times at one cycle (every
    // model and the plant sync to it): the last answer is kept.
    uint64_t picoseconds() const {
        if (memo_cycle_ != cycles_) {
            memo_ps_ = ps_at_cycle(cycles_);
            memo_cycle_ = cycles_;
        }
        return memo_ps_;
    }
    double seconds() const { return static_cast<double>(picoseconds()) / kPicosPerSecond; }

    // Time at a (present or future) cycle, at the present frequency:
    // floor(d * 10^12 / hz), with 10^12 / hz as the reduced fraction
    // den / num, so no 128-bit division is needed.
    uint64_t ps_at_cycle(uint64_t cycle) const {
        const uint64_t d = cycle - base_cycle_;
        if (num_ == 1) return base_ps_ + d * den_;
        if (num_ == 0) return base_ps_ + static_cast<uint64_t>(static_cast<unsigned __int128>(d) * kPicosPerSecond / hz_);
        return base_ps_ + (d / num_) * den_ + (d % num_) * den_ / num_;
    }
    // First cycle at or after the given time, at the present frequency.
    uint64_t cycle_at_ps(uint64_t ps) const {
        if (ps <= base_ps_) return base_cycle_;
        return base_cycle_ + cycles_for_ps(ps - base_ps_);
    }
    // ceil(ps * hz / 10^12).
    uint64_t cycles_for_ps(uint64_t ps) const {
        if (num_ == 0)
            return static_cast<uint64_t>((static_cast<unsigned __int128>(ps) * hz_ + kPicosPerSecond - 1) / kPicosPerSecond);
        return (ps / den_) * num_ + ((ps % den_) * num_ + den_ - 1) / den_;
    }

    // Only the RCC model changes the frequency (when SWS or HPRE change).
    void set_hclk_hz(uint32_t hz) {
        if (hz == 0 || hz == hz_) return;
        base_ps_ = picoseconds();
        base_cycle_ = cycles_;
        hz_ = hz;
        set_ratio();
    }

    // Only the CPU moves time forward: instruction by instruction, or in a
    // jump to the next event when it is idle.
    void step(uint64_t n) { cycles_ += n; }
    void advance_to(uint64_t cycle) {
        if (cycle > cycles_) cycles_ = cycle;
    }

    void reset(uint32_t hz) {
        cycles_ = 0; base_cycle_ = 0; base_ps_ = 0; hz_ = hz;
        set_ratio();
    }

private:
    // 10^12 / hz = den_ / num_ in lowest terms; num_ = 0 where the
    // products the conversions form could overflow 64 bits (then the
    // 128-bit forms are used).
    void set_ratio() {
        memo_cycle_ = kNever;
        uint64_t a = kPicosPerSecond, b = hz_ ? hz_ : 1;
        while (b) {
            const uint64_t t = a % b;
            a = b;
            b = t;
        }
        num_ = hz_ / a;
        den_ = kPicosPerSecond / a;
        if (hz_ == 0 || num_ > std::numeric_limits<uint64_t>::max() / 2 / den_) num_ = 0;
    }

    uint64_t cycles_ = 0;
    uint64_t base_cycle_ = 0;
    uint64_t base_ps_ = 0;
    uint32_t hz_;
    uint64_t num_ = 0, den_ = 1;
    mutable uint64_t memo_cycle_ = kNever, memo_ps_ = 0;
};

}  // namespace vboard
