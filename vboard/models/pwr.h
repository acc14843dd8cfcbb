// Power control: the core regulator's voltage range (VOS) with its settling
// flag VOSF, the Range 1 boost mode bit, and the plain status/control words
// around them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/peripheral.h"

namespace vboard {

class Pwr : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x40007000;
    static constexpr uint32_t kSize = 0x400;
    static constexpr uint64_t kVosSettlePs = 5'000'000;  // 5 us regulator settling

    explicit Pwr(Clock& clock);

    // Regulator range as written in CR1.VOS (1 = Range 1, 2 = Range 2).
    unsigned voltage_range() const { return vos_.value(); }
    bool boost_mode() const { return !r1mode_.on(); }

    // vosf_never_clears: 0/1. Every CR1 write then leaves VOSF set for good.
    // vosf_clears_on_read = N (N >= 1): after a CR1 write VOSF reads 1 on the
    // first N-1 reads of SR2 and 0 from read N on; 0 turns it off.
    bool read_is_volatile(uint32_t offset) const override;
    void sync() override;
    uint64_t next_event() const override;
    void reset() override;

private:
    void on_cr1_write(uint32_t old, uint32_t now);
    bool vosf() const;
    void fault_changed(const FaultSwitch&) override;

    const FaultSwitch& fault_never_clears_ = add_fault("vosf_never_clears");
    const FaultSwitch& fault_clears_on_read_ = add_fault("vosf_clears_on_read");
    FieldRef vos_, vosf_, r1mode_;
    Register* sr2_ = nullptr;
    uint64_t vosf_clear_ps_ = kNever;  // VOSF set until this time
    bool vosf_stuck_ = false;          // set by a fault, cleared only by reset / disarm
    bool counting_reads_ = false;
    uint64_t reads_since_write_ = 0;
};

}  // namespace vboard
