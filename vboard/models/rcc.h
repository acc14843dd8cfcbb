// Reset and clock control: the oscillators and PLL with their start-up
// times, the system clock switch, the bus prescalers (which set the board
// clock's HCLK), and the peripheral clock-enable and reset registers.
//
// The board has no crystal: HSE never becomes ready, so neither SW = HSE
// nor a PLL fed from HSE ever takes effect. Frequencies for HSE are still
// computed at 8 MHz where a query asks about them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/peripheral.h"

namespace vboard {

class Rcc : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x40021000;
    static constexpr uint32_t kSize = 0x400;
    static constexpr uint32_t kHsiHz = 16'000'000;
    static constexpr uint32_t kHseHz = 8'000'000;

    // Start-up and stop times (datasheet order of magnitude).
    static constexpr uint64_t kHsiStartPs = 1'000'000;   // 1 us
    static constexpr uint64_t kHsiStopPs = 250'000;      // a few HSI cycles
    static constexpr uint64_t kPllLockPs = 20'000'000;   // 20 us
    static constexpr uint64_t kPllStopPs = 1'000'000;    // 1 us
    static constexpr uint64_t kSwitchCycles = 4;         // SWS lags SW by a few HCLK cycles

    explicit Rcc(Clock& clock);

    uint32_t sysclk_hz() const;
    uint32_t hclk_hz() const;
    uint32_t pclk1_hz() const;
    uint32_t pclk2_hz() const;
    // PLL "R" output frequency from the present PLLCFGR (0 without an input).
    uint32_t pllr_hz() const;

    // Peripheral clock enables by bit number in AHB1ENR, AHB2ENR, APB1ENR1, APB2ENR.
    bool ahb1_enabled(unsigned bit) const { return bit_set(enr_[0], bit); }
    bool ahb2_enabled(unsigned bit) const { return bit_set(enr_[1], bit); }
    bool apb1_enabled(unsigned bit) const { return bit_set(enr_[3], bit); }
    bool apb2_enabled(unsigned bit) const { return bit_set(enr_[5], bit); }

    // An enable bit of a peripheral clock ("AHB2ENR", "GPIOAEN"), for the
    // board's clock gates; throws std::logic_error when there is none.
    FieldRef enable_bit(std::string_view enr, std::string_view field);

    // A reset bit written 1: bus is "AHB1", "AHB2", "AHB3", "APB1" (APB1RSTR1),
    // "APB1_2" (APB1RSTR2) or "APB2"; bit is the bit number in that register.
    // Called on every write of 1 (the block is held in reset while it stays 1).
    std::function<void(const char* bus, unsigned bit)> on_peripheral_reset;

    // Faults, 0 = off, any other value = on:
    //   hsirdy_never_sets   CR.HSIRDY reads 0 (the oscillator itself keeps
    //                       running: the core runs on it)
    //   pllrdy_never_sets   the PLL never locks: PLLRDY stays 0 and a switch
    //                       to the PLL never happens
    //   pllrdy_never_clears CR.PLLRDY reads 1 whatever PLLON says; the clock
    //                       switch still goes by the real lock
    //   sws_never_follows   CFGR.SWS keeps its value whatever SW selects
    void sync() override;
    uint64_t next_event() const override;
    void reset() override;

private:
    enum Source : uint32_t { kNoSource = 0, kHsi = 1, kHse = 2, kPll = 3 };
    static constexpr uint32_t kPllSrcHsi = 2, kPllSrcHse = 3;  // PLLCFGR.PLLSRC

    void add_registers();
    void add_enable_and_reset_registers();
    void on_cr_write(uint32_t old);
    void on_cfgr_write(uint32_t old);
    void on_pllcfgr_write(uint32_t old);

    bool pll_input_ready() const;
    bool source_ready(uint32_t source) const;
    bool uses_hsi() const;
    uint32_t frequency_of(uint32_t source) const;
    // Plans the next flip of each flag from the present state, at time now_ps.
    void reschedule(uint64_t now_ps);
    void apply_hclk();
    void fault_changed(const FaultSwitch&) override;
    static bool bit_set(const Register* r, unsigned bit) { return bit < 32 && ((r->value >> bit) & 1u); }

    const FaultSwitch& fault_hsirdy_never_sets_ = add_fault("hsirdy_never_sets");
    const FaultSwitch& fault_pllrdy_never_sets_ = add_fault("pllrdy_never_sets");
    const FaultSwitch& fault_pllrdy_never_clears_ = add_fault("pllrdy_never_clears");
    const FaultSwitch& fault_sws_never_follows_ = add_fault("sws_never_follows");

    Register* cr_ = nullptr;
    Register* cfgr_ = nullptr;
    Register* pllcfgr_ = nullptr;
    FieldRef hsion_, hsirdy_, hseon_, hserdy_, pllon_, pllrdy_;
    FieldRef sw_, sws_field_, hpre_, ppre1_, ppre2_;
    FieldRef pllsrc_, pllm_, plln_, pllr_, pllren_;
    uint32_t pll_config_mask_ = 0;
    const Register* enr_[6] = {};  // AHB1ENR, AHB2ENR, AHB3ENR, APB1ENR1, APB1ENR2, APB2ENR
    FieldRef hsirdyie_, pllrdyie_, hsirdyf_, pllrdyf_;

    bool hsi_ready_ = true;
    bool pll_ready_ = false;
    uint32_t sws_ = kHsi;
    // Simulated times (ps) of the next pending flips; kNever when none.
    uint64_t hsi_flip_ps_ = kNever;
    uint64_t pll_flip_ps_ = kNever;
    uint64_t switch_ps_ = kNever;
};

}  // namespace vboard
