// The peripheral bus: address ranges mapped to models, every access counted
// per register, unmodelled addresses read as zero and reported once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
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

    // Absolute address of "RCC.CR"-style names.
    uint32_t address_of(const std::string& periph_dot_register) const;

    AccessCount count(uint32_t address) const;
    AccessCount count(const std::string& periph_dot_register) const {
        return count(address_of(periph_dot_register));
    }
    void clear_counts() { counts_.clear(); }
    // Counts `n` reads at the address as made, without making them: the
    // core skipping laps of a poll whose loads would all return the same.
    void credit_reads(uint32_t address, uint64_t n);

    // Whether the last access since clear_effects() could have changed
    // something (a write, or a read with a side effect / of a moving value).
    bool side_effects() const { return side_effects_; }
    void clear_side_effects() { side_effects_ = false; }

    // Called before every write is applied, so continuous models (the plant)
    // can advance with the old register state.
    std::function<void()> before_write;
    // Where reports of unmodelled accesses go (default: stderr).
    std::function<void(const std::string&)> report;

    const std::set<uint32_t>& unmodelled() const { return reported_; }

private:
    void report_once(uint32_t address, const char* what);

    std::map<uint32_t, Peripheral*> by_base_;
    std::vector<Peripheral*> list_;
    std::unordered_map<uint32_t, AccessCount> counts_;
    std::set<uint32_t> reported_;
    bool side_effects_ = false;
};

}  // namespace vboard
