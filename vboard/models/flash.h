// Flash interface: the access control register (wait states, prefetch,
// caches), the key/lock sequence of CR, page and bank erase, double-word
// programming of main memory with the device's error flags, and the option
// word's bank layout (OPTR.DBANK: two banks of 2 KiB pages, or one of
// 4 KiB pages). Operations complete at once: BSY is never seen set. Fast
// programming and option-byte programming are reported, not modelled.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/peripheral.h"

namespace vboard {

class Flash : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x40022000;
    static constexpr uint32_t kSize = 0x400;

    // Main memory, as the core and the debug port see it.
    static constexpr uint32_t kMemoryBase = 0x08000000;
    static constexpr uint32_t kMemorySize = 512 * 1024;
    static constexpr uint32_t kBankSize = kMemorySize / 2;
    static constexpr uint8_t kErased = 0xFF;

    explicit Flash(Clock& clock);

    // The memory array the controller erases and programs (the board wires
    // them to the core's flash): bytes at an offset into main memory.
    std::function<void(uint32_t offset, void* out, size_t n)> read_array;
    std::function<void(uint32_t offset, const void* in, size_t n)> write_array;
    // Programming mode (CR.PG set, CR unlocked) turned on or off: while on,
    // stores to main memory must reach store().
    std::function<void(bool on)> on_programming_mode;
    bool programming() const { return pg_.on() && !lock_.on(); }

    // A store to main memory by the core or a debug probe: with PG set the
    // first word of a double word is latched, the second programs both;
    // anything else sets the error flag the device sets (PGSERR, SIZERR,
    // PGAERR, PROGERR) and programs nothing.
    void store(uint32_t address, uint32_t value, unsigned size);

    // The bank layout in force (OPTR.DBANK as loaded at reset).
    bool dual_bank() const { return dual_bank_; }
    uint32_t page_size() const { return dual_bank() ? 2048 : 4096; }

    // What a debugger's flash algorithm does, for tools that program
    // without going through the registers (gdb's load): erase the page
    // holding `address`, program whole aligned double words. They follow
    // the memory's rules (only an erased double word, or zeros, can be
    // programmed) and leave CR and SR as they were.
    enum class Result : uint8_t { Ok, OutOfRange, Misaligned, NotErased };
    Result erase_page(uint32_t address);
    Result program(uint32_t address, std::span<const uint8_t> bytes);
    static const char* describe(Result r);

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
    void start_operation();
    void erase(uint32_t offset, uint32_t length);
    bool error_pending() const;
    void finish_ok();
    void program_double_word(uint32_t offset, uint64_t value);
    bool erased_or_zero(uint32_t offset, uint64_t value) const;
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
    Register* sr_ = nullptr;
    Register* optr_ = nullptr;
    FieldRef latency_, lock_, optlock_;
    FieldRef pg_, per_, mer1_, mer2_, pnb_, bker_, strt_, optstrt_, fstpg_, obl_launch_, eopie_;
    FieldRef eop_, progerr_, pgaerr_, sizerr_, pgserr_, dbank_;
    bool dual_bank_ = true;
    uint32_t program_errors_ = 0;  // SR flags that block the next programming

    bool latched_ = false;         // the first word of a double word is held
    uint32_t latched_offset_ = 0;
    uint32_t latched_word_ = 0;

    uint32_t frozen_latency_ = 0;
    uint32_t previous_latency_ = 0;
    bool counting_reads_ = false;
    uint64_t reads_since_write_ = 0;
    unsigned key_step_ = 0;     // CR unlock sequence progress
    unsigned optkey_step_ = 0;  // option unlock sequence progress
    bool keys_blocked_ = false; // a wrong key locks CR until reset
};

}  // namespace vboard
