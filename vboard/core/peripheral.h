// Base of every peripheral model: a block of registers at a base address,
// its own timing told from the board clock, and its reset.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "clock.h"
#include "register_map.h"

namespace vboard {

class Peripheral {
public:
    Peripheral(std::string name, uint32_t base, uint32_t size, Clock& clock)
        : name_(std::move(name)), base_(base), size_(size), clock_(clock) {}
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral&) = delete;
    Peripheral& operator=(const Peripheral&) = delete;

    const std::string& name() const { return name_; }
    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }

    // CPU access at offset (word aligned); the bus has already brought the
    // model to the present moment with sync(). Returns false when nothing
    // is modelled at the offset (the bus then reports it and reads zero).
    virtual bool read(uint32_t offset, uint32_t& out) { return regs_.read(offset, out); }
    virtual bool peek(uint32_t offset, uint32_t& out) const { return regs_.peek(offset, out); }
    virtual bool write(uint32_t offset, uint32_t value, uint32_t byte_mask) {
        return regs_.write(offset, value, byte_mask);
    }

    // True when reading the register changes state (read-to-clear), or its
    // value changes with time on its own between events (a free counter).
    // Such reads keep the idle detector from treating a poll as a fixed point.
    virtual bool read_is_volatile(uint32_t offset) const {
        const Register* r = regs_.find(offset);
        return r && r->on_read;
    }

    // Earliest cycle at which the model's registers or outputs change by
    // themselves (a flag setting, a counter reloading); kNever if none.
    virtual uint64_t next_event() const { return kNever; }

    // Brings the model's state up to clock().cycles(). Called by the bus
    // before every access and by the board when an event is due.
    virtual void sync() {}

    // Power-on / RCC reset: registers to their reset values.
    virtual void reset() { regs_.reset(); }

    RegisterMap& regs() { return regs_; }
    const RegisterMap& regs() const { return regs_; }
    Clock& clock() const { return clock_; }

    // Set by the board: false while the peripheral's bus clock is off in
    // RCC. An unclocked peripheral reads as zero and ignores writes.
    std::function<bool()> is_clocked;

private:
    std::string name_;
    uint32_t base_;
    uint32_t size_;

protected:
    Clock& clock_;
    RegisterMap regs_;
};

}  // namespace vboard
