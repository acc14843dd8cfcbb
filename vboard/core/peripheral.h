// Base of every peripheral model: a block of registers at a base address,
// its own timing told from the board clock, and its reset. The base also
// gives every model the same services: named fault switches that tests
// throw, and notes (unmodelled modes, ignored requests, writes that break
// a register's rules) sent once each to the board's report channel.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "register_map.h"

namespace vboard {

// A named fault a model offers to tests: 0 = off, 1 = on; larger values
// mean what the model says (e.g. "ready on read N"). Models keep a
// reference to the switch, so the hot path never compares strings.
struct FaultSwitch {
    std::string name;
    uint64_t value = 0;
    bool on() const { return value != 0; }
};

// What a report is about, so a user can switch each kind on or off:
// unmodelled - the board does not model what the firmware touched (an
//              address, a mode, a wire); the run may differ from a device;
// misuse     - the firmware asked for something the device refuses or
//              ignores (a write against a register's rules, a request out
//              of sequence); a real device would do the same.
enum class ReportKind : uint8_t { unmodelled = 1, misuse = 2 };
constexpr uint8_t kAllReportKinds = 0x3;

class Peripheral {
public:
    using Sink = std::function<void(const std::string&)>;

    // fault_prefix: how fault names of this model are spelt on the board
    // ("adc" for "adc.eoc_never_sets"); empty: the lower-case name.
    Peripheral(std::string name, uint32_t base, uint32_t size, Clock& clock, std::string fault_prefix = {});
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral&) = delete;
    Peripheral& operator=(const Peripheral&) = delete;

    const std::string& name() const { return name_; }
    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }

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

    // Whether a write that leaves a settled_by_value register as it was
    // still does nothing now (false where the model's programme also hangs
    // on something outside its registers that may have moved, such as a
    // clock, and the write is what makes it take that up).
    virtual bool settled_writes_hold() const { return true; }

    // Brings the model's state up to clock().cycles(). Called by the bus
    // before every access and by the board when an event is due.
    virtual void sync() {}

    // Power-on / RCC reset: registers to their reset values.
    virtual void reset() { regs_.reset(); }

    RegisterMap& regs() { return regs_; }
    const RegisterMap& regs() const { return regs_; }
    Clock& clock() const { return clock_; }

    // ---- bus clock gate ------------------------------------------------
    // Wired by the board to the RCC enable bit: while it is 0 the
    // peripheral reads as zero and ignores writes. Ungated by default.
    void gate_clock(FieldRef enable) { gate_ = enable; }
    bool clocked() const { return !gate_ || gate_.on(); }

    // ---- faults ----------------------------------------------------------
    const std::string& fault_prefix() const { return fault_prefix_; }
    // False for a name this model does not know.
    bool set_fault(std::string_view fault_name, uint64_t value);
    std::vector<std::string> fault_names() const;

    // ---- notes -------------------------------------------------------------
    // Where this model's notes go; unset, they go to the bus it is attached
    // to (the board's report channel), else to stderr.
    Sink report;
    using KindSink = std::function<void(ReportKind, const std::string&)>;
    void set_bus_sink(KindSink sink) { bus_sink_ = std::move(sink); }
    // "NAME: text" to the report channel, once per distinct text.
    void note_once(ReportKind kind, const std::string& text);
    void note(ReportKind kind, const std::string& text) const;

protected:
    FaultSwitch& add_fault(std::string fault_name);
    // Called just before and just after a fault switch is set.
    virtual void fault_changing(const FaultSwitch&) {}
    virtual void fault_changed(const FaultSwitch&) {}

private:
    std::string name_;
    uint32_t base_;
    uint32_t size_;
    std::string fault_prefix_;
    FieldRef gate_;
    std::deque<FaultSwitch> faults_;  // stable addresses for the models' references
    std::set<std::string> noted_;
    KindSink bus_sink_;

protected:
    Clock& clock_;
    RegisterMap regs_;
};

}  // namespace vboard
