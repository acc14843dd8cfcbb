// The peripheral bus: address ranges mapped to models, every access counted
// in the register it reaches, unmodelled addresses read as zero and
// reported once, writes that break a register's rules reported once per
// register.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "peripheral.h"

namespace vboard {

struct AccessCount {
    uint64_t reads = 0;
    uint64_t writes = 0;
};

class Bus {
public:
    void attach(Peripheral& p);

    // Access of 1, 2 or 4 bytes at an absolute address. Sub-word writes
    // are merged into the aligned word, as the device's 32-bit registers
    // take byte lanes.
    uint32_t read(uint32_t address, unsigned size);
    void write(uint32_t address, uint32_t value, unsigned size);
    uint32_t peek(uint32_t address) const;

    Peripheral* find(uint32_t address) const;
    Peripheral* find(const std::string& name) const;
    const std::vector<Peripheral*>& peripherals() const { return list_; }

    // The register at an absolute address (nullptr where none is modelled).
    Register* register_at(uint32_t address) const;
    // Absolute address of "RCC.CR"-style names.
    uint32_t address_of(const std::string& periph_dot_register) const;

    AccessCount count(uint32_t address) const;
    AccessCount count(const std::string& periph_dot_register) const {
        return count(address_of(periph_dot_register));
    }
    void clear_counts();
    // Counts n reads of the register at the address that were not made one
    // by one (a poll the core fast-forwarded, proven to read the same value
    // each lap): the counts stay those of the reads the firmware made.
    void credit_reads(uint32_t address, uint64_t n);

    // Whether the last access since clear_effects() could have changed
    // something (a write, or a read with a side effect / of a moving value).
    bool side_effects() const { return side_effects_; }
    void clear_side_effects() { side_effects_ = false; }

    // Counts the accesses that may have changed a model's state (the
    // writes that store something, the reads with a side effect): while it
    // stands still, no model's next event has moved but by being serviced.
    uint64_t changes() const { return changes_; }

    // Called before every write that may change something is applied, with
    // the block written, so continuous models (the plant) can advance with
    // the old register state.
    std::function<void(const Peripheral&)> before_write;
    // Sees every CPU write that reaches a block, before the clock gate and
    // the block's rules: word address, value in its lanes, the lanes, and
    // the register (nullptr where none is modelled). For traces and tests.
    std::function<void(uint32_t, uint32_t, uint32_t, const Peripheral&, const Register*)> on_write;
    // Where reports go: unmodelled accesses, the models' notes and writes
    // that break a register's rules (default: stderr, with "vboard: ").
    std::function<void(const std::string&)> report;
    // The kinds that reach it (ReportKind bits); the others are dropped.
    uint8_t report_kinds = kAllReportKinds;

    const std::set<uint32_t>& unmodelled() const { return reported_; }

private:
    struct Window {
        uint32_t base = 0, size = 0;
        Peripheral* p = nullptr;
    };
    const Window* window(uint32_t address) const;
    void emit(ReportKind kind, const std::string& text) const;
    void report_once(uint32_t address, const char* what);
    void report_misuse(const Peripheral& p, Register& r, uint32_t value, uint32_t bits);

    std::map<uint32_t, Peripheral*> by_base_;
    std::vector<Peripheral*> list_;
    std::vector<Window> windows_;   // sorted by base
    mutable const Window* last_ = nullptr;  // the last window hit: polls stay in one
    std::set<uint32_t> reported_;
    bool side_effects_ = false;
    uint64_t changes_ = 0;
};

}  // namespace vboard
