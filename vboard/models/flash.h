// Flash interface: the access control register (wait states, prefetch,
// caches), the key/lock sequence of CR and the option words as storage.
// Programming and erasing are not modelled (reported when started).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/peripheral.h"

namespace vboard {

class Flash : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x40022000;
    static constexpr uint32_t kSize = 0x400;

    explicit Flash(Clock& clock);

    // Wait states in force (what the device uses, whatever ACR reads back).
    unsigned latency() const { return latency_.value(); }
    bool cr_locked() const { return lock_.on(); }

    // latency_never_reads_back: 0/1; while on, ACR.LATENCY reads the value
    // that was in force when the fault was switched on.
    // latency_reads_back_on_read = N (N >= 1): after an ACR write that changes
    // LATENCY, reads 1..N-1 of ACR show the previous LATENCY, read N on the
    // new one; 0 turns it off.

    bool read_is_volatile(uint32_t offset) const override;
    void reset() override;

private:
    void on_acr_write(uint32_t old, uint32_t now);
    void on_keyr_write(uint32_t key);
    void on_optkeyr_write(uint32_t key);
    void on_cr_write(uint32_t old, uint32_t now);
    uint32_t shown_latency() const;
    bool read_back_pending() const;
    void fault_changing(const FaultSwitch& f) override;
    void fault_changed(const FaultSwitch& f) override;

    const FaultSwitch& fault_never_reads_back_ = add_fault("latency_never_reads_back");
    const FaultSwitch& fault_reads_back_on_read_ = add_fault("latency_reads_back_on_read");
    Register* acr_ = nullptr;
    Register* cr_ = nullptr;
    FieldRef latency_, lock_, optlock_;
    uint32_t start_bits_ = 0;  // STRT, OPTSTRT, OBL_LAUNCH

    uint32_t frozen_latency_ = 0;
    uint32_t previous_latency_ = 0;
    bool counting_reads_ = false;
    uint64_t reads_since_write_ = 0;
    unsigned key_step_ = 0;     // CR unlock sequence progress
    unsigned optkey_step_ = 0;  // option unlock sequence progress
    bool keys_blocked_ = false; // a wrong key locks CR until reset
};

}  // namespace vboard
