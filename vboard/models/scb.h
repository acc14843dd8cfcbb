// The Cortex-M4 System Control Block (0xE000ED00..0xE000ED8F): identity,
// interrupt control and state, vector table base, reset control, system
// handler priorities, fault status and the coprocessor access register.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/peripheral.h"

namespace vboard {

class Scb : public Peripheral {
public:
    static constexpr uint32_t kBase = 0xE000ED00;
    static constexpr uint32_t kSize = 0x90;
    static constexpr uint32_t kCpuid = 0x410FC241;  // Cortex-M4 r0p1
    static constexpr unsigned kSysTickVector = 15;

    explicit Scb(Clock& clock);

    // Priority byte of the SysTick handler (SHPR3 bits 31:24; 4 bits implemented).
    uint8_t systick_priority() const { return static_cast<uint8_t>(pri_15_.value() << 4); }
    uint32_t vtor() const { return vtor_->value; }
    uint32_t cpacr() const { return cpacr_->value; }
    bool fpu_enabled() const { return cp10_.value() == 3 && cp11_.value() == 3; }

    // Fault handling as the registers set it: whether SHCSR enables a
    // configurable fault (4 MemManage, 5 BusFault, 6 UsageFault; any other
    // number is always enabled), the priority byte of exceptions 4..15
    // (SHPR1-3; 0 for the reserved ones) and AIRCR.PRIGROUP.
    bool fault_enabled(unsigned number) const;
    uint8_t priority(unsigned number) const;
    unsigned prigroup() const { return prigroup_.value(); }
    // The status the device records as it raises a fault: the CFSR bit of
    // its cause (by name, none when empty) with the fault address where
    // that bit has one (BFAR, MMFAR), and HFSR's FORCED or DEBUGEVT.
    void record_fault(std::string_view cfsr_bit, uint32_t address, bool forced, bool debug_event);
    bool unaligned_trap() const { return unalign_trp_.on(); }  // CCR.UNALIGN_TRP

    // Wiring by the board: the exception number being handled (0 in thread
    // mode), the SysTick pending state and its set/clear through ICSR, and a
    // system reset request through AIRCR.
    std::function<uint32_t()> active_vector;
    std::function<bool()> systick_pending;
    std::function<void(bool)> set_systick_pending;
    std::function<void()> on_system_reset_request;
    std::function<void(bool)> on_unaligned_trap;  // CCR.UNALIGN_TRP written

private:
    void add_priority_registers();
    void add_fault_registers();
    void on_icsr_write(uint32_t old, uint32_t raw);
    void on_aircr_write(uint32_t old, uint32_t raw);

    Register* icsr_ = nullptr;
    Register* aircr_ = nullptr;
    Register* vtor_ = nullptr;
    Register* cpacr_ = nullptr;
    FieldRef vectactive_, vectpending_, pendstset_, pendstclr_, pendsvset_, pendsvclr_;
    FieldRef prigroup_, vectkey_, sysresetreq_, pri_15_, cp10_, cp11_, unalign_trp_;
};

}  // namespace vboard
