// ADC1 of the STM32G474 and the ADC1/ADC2 common block.
//
// Modelled: deep power-down and the internal regulator, calibration, enable
// and ADRDY, software-started regular sequences (single or continuous) with
// per-channel sampling time, resolution and alignment, EOSMP/EOC/EOS/OVR
// flags, the DR read clearing EOC, and the common block's status mirror.
// Everything else is register storage; features that would change results
// (injected conversions, hardware triggers, offsets, oversampling) are
// logged once when switched on.
//
// Timing is counted in core cycles: in synchronous clock mode the ADC clock
// is HCLK/1, /2 or /4, so ADC cycles map to a whole number of core cycles
// whatever the core frequency. The asynchronous clock (CKMODE = 00) comes
// from RCC, which this board leaves unclocked: any operation started in
// that mode never finishes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/peripheral.h"

namespace vboard {

class AdcCommon;

class Adc : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x50000000;
    static constexpr uint32_t kSize = 0xD0;

    // Datasheet figures the model uses.
    static constexpr uint64_t kRegulatorStartupPs = 20'000'000;  // tADCVREG_STUP, 20 us
    static constexpr unsigned kCalibrationAdcCycles = 116;       // tCAL
    static constexpr unsigned kEnableAdcCycles = 15;             // tSTAB, one 12-bit conversion time
    static constexpr double kVrefVolts = 3.3;

    explicit Adc(Clock& clock);
    ~Adc() override;

    // Board wiring.
    std::function<uint32_t()> hclk_hz;                      // only reported by adc_clock_hz()
    std::function<double(unsigned channel)> analog_input_volts;  // called at the end of sampling
    // Called at the end of each conversion with its channel and code (an
    // observer: the fuzzer follows the samples the firmware takes).
    std::function<void(unsigned channel, uint32_t code)> on_conversion;

    uint64_t next_event() const override;
    void sync() override;
    void reset() override;

    // State for tests and traces.
    uint64_t conversions() const { return conversions_; }
    bool enabled() const;               // ADEN set and ready reached
    unsigned last_channel() const { return last_channel_; }
    double last_sample_volts() const { return last_volts_; }
    uint32_t last_code() const { return last_code_; }
    // Calibrations or enables started before the regulator had settled.
    uint64_t early_starts() const { return early_starts_; }
    // ADC clock in Hz (0 in asynchronous mode, which is unclocked here).
    uint32_t adc_clock_hz() const;

private:
    friend class AdcCommon;

    enum class Op { None, Calibration, Enable, Sample, Convert };

    void on_cr_write(uint32_t old, uint32_t now);
    void start_calibration();
    void start_enable();
    void start_sequence();
    void start_conversion(uint64_t at_cycle);
    void finish(Op op);
    void finish_sample();
    void finish_conversion();
    void abort_conversion();
    bool blocked(Op op) const;
    bool regulator_on() const;
    bool regulator_settled() const;
    unsigned clock_divider() const;     // 0: asynchronous clock (never runs)
    uint64_t cycles_after(uint64_t start, uint64_t adc_half_cycles) const;
    unsigned channel_of_rank(unsigned rank) const;
    uint64_t sampling_half_cycles(unsigned channel) const;
    uint64_t conversion_half_cycles() const;
    uint32_t code_of(double volts) const;
    void declare_registers();

    const AdcCommon* common_ = nullptr;

    // Registers and fields the behaviour works with, resolved at construction.
    Register* cr_ = nullptr;
    Register* isr_ = nullptr;
    Register* dr_ = nullptr;
    FieldRef aden_, addis_, adstart_, jadstart_, adstp_, advregen_, deeppwd_, adcal_;
    FieldRef adrdy_, eosmp_, eoc_, eos_, ovr_;
    FieldRef res_, exten_, ovrmod_, cont_, align_, discen_, rovse_;
    FieldRef smp_[19], smpplus_;
    FieldRef sq_[16], length_;
    FieldRef offset_en_[4];

    Op op_ = Op::None;
    uint64_t op_cycle_ = kNever;        // when op_ completes (kNever: stuck)
    uint64_t conv_start_cycle_ = 0;
    unsigned rank_ = 0;                 // position in the regular sequence
    unsigned channel_ = 0;              // channel being converted
    double held_volts_ = 0.0;

    uint64_t regulator_since_ps_ = 0;
    bool ready_ = false;

    uint64_t conversions_ = 0;
    unsigned last_channel_ = 0;
    double last_volts_ = 0.0;
    uint32_t last_code_ = 0;
    uint64_t early_starts_ = 0;

    const FaultSwitch& fault_calibration_never_ends_ = add_fault("calibration_never_ends");
    const FaultSwitch& fault_adrdy_never_sets_ = add_fault("adrdy_never_sets");
    const FaultSwitch& fault_eoc_never_sets_ = add_fault("eoc_never_sets");
};

// ADC12_Common: CSR mirrors ADC1's flags (ADC2 is not modelled: its half
// reads zero), CCR holds the clock mode, CDR mirrors ADC1's data.
class AdcCommon : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x50000300;
    static constexpr uint32_t kSize = 0x11;

    AdcCommon(Clock& clock, Adc& master);
    ~AdcCommon() override;

    void sync() override { master_.sync(); }

    // CKMODE: 0 asynchronous, 1..3 HCLK/1, /2, /4.
    unsigned ckmode() const { return ckmode_.value(); }

private:
    Adc& master_;
    FieldRef ckmode_;
};

}  // namespace vboard
