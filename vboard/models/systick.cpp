#include "models/systick.h"

namespace vboard {

SysTick::SysTick(Clock& clock) : Peripheral("SysTick", kBase, kSize, clock) {
    Register& ctrl = regs_.add("CTRL", 0x0)
        .rw("ENABLE", 0).rw("TICKINT", 1).rw("CLKSOURCE", 2).reserved(3, 13).ro("COUNTFLAG", 16).reserved(17, 15);
    ctrl_ = &ctrl;
    enable_ = ctrl.field("ENABLE");
    tickint_ = ctrl.field("TICKINT");
    clksource_ = ctrl.field("CLKSOURCE");
    countflag_field_ = ctrl.field("COUNTFLAG");
    ctrl.view = [this](uint32_t v) {
        return (v & ~countflag_field_.mask()) | ((countflag_ || wrapped_since_sync()) ? countflag_field_.mask() : 0);
    };
    ctrl.on_read = [this] {
        sync();
        countflag_ = false;  // COUNTFLAG clears when read
    };
    ctrl.on_write = [this](uint32_t old, uint32_t, uint32_t now) { on_ctrl_write(old, now); };

    Register& reload = regs_.add("LOAD", 0x4).rw("RELOAD", 0, 24).reserved(24, 8);
    load_ = &reload;
    reload_ = reload.field("RELOAD");
    // A new reload value is used from the next reload on; the count in
    // progress goes on.
    reload.on_write = [this](uint32_t old, uint32_t, uint32_t now) {
        if (!running_) return;
        load_->value = old;  // the count so far ran on the old reload
        sync();
        const uint32_t current = value_at(clock_.cycles());
        load_->value = now;
        rebase(current);
    };

    Register& val = regs_.add("VAL", 0x8).rw("CURRENT", 0, 24).reserved(24, 8);
    val_ = &val;
    val.view = [this](uint32_t v) { return running_ ? value_at(clock_.cycles()) : v; };
    // Any write clears the counter and COUNTFLAG; the next tick reloads.
    val.on_write = [this](uint32_t, uint32_t, uint32_t) {
        sync();
        countflag_ = false;
        val_->value = 0;
        if (running_) rebase(0);
    };

    // No exact 10 ms figure for the reference (SKEW = 1); TENMS is 10 ms of
    // HCLK/8 at the 16 MHz reset clock.
    regs_.add("CALIB", 0xC, 0x4000'0000u | 19999u)
        .ro("TENMS", 0, 24).reserved(24, 6).ro("SKEW", 30).ro("NOREF", 31);
}

uint64_t SysTick::first_wrap_tick() const {
    if (start_value_ > 0) return start_value_;
    return load() == 0 ? kNever : uint64_t{load()} + 1;  // tick 1 loads LOAD
}

uint32_t SysTick::value_at(uint64_t cycle) const {
    const uint64_t n = ticks_at(cycle);
    if (n == 0) return start_value_;
    const uint64_t first = first_wrap_tick();
    if (first == kNever) return 0;
    if (n < first) return static_cast<uint32_t>(first - n);
    const uint64_t period = uint64_t{load()} + 1;
    if (load() == 0) return 0;  // reloading 0 stops the count
    const uint64_t m = (n - first) % period;
    return m == 0 ? 0 : static_cast<uint32_t>(period - m);
}

uint64_t SysTick::wrap_after(uint64_t cycle) const {
    if (!running_) return kNever;
    const uint64_t first = first_wrap_tick();
    if (first == kNever) return kNever;
    const uint64_t n = cycle < origin_ ? 0 : ticks_at(cycle);
    uint64_t tick;
    if (n < first) {
        tick = first;
    } else {
        if (load() == 0) return kNever;
        const uint64_t period = uint64_t{load()} + 1;
        tick = first + ((n - first) / period + 1) * period;
    }
    return origin_ + tick * divider_;
}

bool SysTick::wrapped_since_sync() const { return next_event() <= clock_.cycles(); }

void SysTick::sync() {
    if (wrapped_since_sync()) {
        countflag_ = true;
        if (tickint_.on()) pending_ = true;
    }
    synced_to_ = clock_.cycles();
}

// Asked for several times per instruction boundary the board stops at; the
// divisions are done again only when something it depends on changed.
uint64_t SysTick::next_event() const {
    const WrapMemo now{synced_to_, origin_, load(), start_value_, divider_, running_};
    if (!(memo_ == now)) {
        memo_ = now;
        memo_.wrap = wrap_after(synced_to_);
    }
    return memo_.wrap;
}

bool SysTick::exception_pending() const {
    return pending_ || (tickint_.on() && wrapped_since_sync());
}

void SysTick::clear_pending() {
    sync();
    pending_ = false;
}

void SysTick::set_pending() { pending_ = true; }

bool SysTick::read_is_volatile(uint32_t offset) const {
    if (offset == val_->offset) return running_;
    return offset == ctrl_->offset || Peripheral::read_is_volatile(offset);
}

void SysTick::rebase(uint32_t value) {
    origin_ += ticks_at(clock_.cycles()) * divider_;
    start_value_ = value;
}

void SysTick::on_ctrl_write(uint32_t old, uint32_t now) {
    sync();
    const uint64_t cycle = clock_.cycles();
    const bool was_running = enable_.on(old);
    const bool runs = enable_.on(now);
    const uint32_t divider = clksource_.on(now) ? 1 : kExternalDivider;
    if (was_running) val_->value = value_at(cycle);
    if (runs && (!was_running || divider != divider_)) {
        origin_ = cycle;
        divider_ = divider;
        start_value_ = val_->value;
    }
    running_ = runs;
    synced_to_ = cycle;
}

void SysTick::reset() {
    regs_.reset();
    running_ = false;
    origin_ = synced_to_ = clock_.cycles();
    divider_ = 1;
    start_value_ = 0;
    countflag_ = pending_ = false;
}

}  // namespace vboard
