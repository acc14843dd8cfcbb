/*
 * Runs the converter as a small state machine on the core clock: op_ names the one operation in
 * progress and op_cycle_ the core cycle at which it ends. CR writes start, refuse or abort
 * operations through on_cr_write, next_event reports when the current one is due, and sync
 * completes whatever is due by calling finish. A conversion passes through Sample and Convert, and
 * its end starts the next rank, restarts the sequence or leaves the converter idle. Flags and
 * results land in ISR and DR, which the common block mirrors; that block also supplies the clock
 * divider, so nothing timed can end until one is attached.
 */
#include "models/adc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vboard {

Adc::Adc(Clock& clock) : Peripheral("ADC1", kBase, kSize, clock, "adc") {
    // Has to come first: cr_, isr_ and dr_ are null until the registers are declared, and the
    // lookups below go through them.
    declare_registers();

    aden_ = cr_->field("ADEN");
    addis_ = cr_->field("ADDIS");
    adstart_ = cr_->field("ADSTART");
    jadstart_ = cr_->field("JADSTART");
    adstp_ = cr_->field("ADSTP");
    advregen_ = cr_->field("ADVREGEN");
    deeppwd_ = cr_->field("DEEPPWD");
    adcal_ = cr_->field("ADCAL");
    adrdy_ = isr_->field("ADRDY");
    eosmp_ = isr_->field("EOSMP");
    eoc_ = isr_->field("EOC");
    eos_ = isr_->field("EOS");
    ovr_ = isr_->field("OVR");
    Register& cfgr = regs_.at("CFGR");
    res_ = cfgr.field("RES");
    exten_ = cfgr.field("EXTEN");
    ovrmod_ = cfgr.field("OVRMOD");
    cont_ = cfgr.field("CONT");
    align_ = cfgr.field("ALIGN");
    discen_ = cfgr.field("DISCEN");
    rovse_ = regs_.field("CFGR2", "ROVSE");
    for (unsigned ch = 0; ch < 19; ++ch)
        smp_[ch] = regs_.field(ch < 10 ? "SMPR1" : "SMPR2", "SMP" + std::to_string(ch));
    smpplus_ = regs_.field("SMPR1", "SMPPLUS");
    static const char* const kSqr[] = {"SQR1", "SQR2", "SQR3", "SQR4"};
    // SQR1 gives its first slot to L, so it holds four ranks where SQR2 and SQR3 hold five; adding
    // 1 before dividing accounts for that. Rank 3 gives 4 / 5 = 0 (SQ4 in SQR1), rank 4 gives 5 /
    // 5 = 1 (SQ5 in SQR2), rank 14 gives 15 / 5 = 3 (SQ15 in SQR4).
    for (unsigned rank = 0; rank < 16; ++rank)
        sq_[rank] = regs_.field(kSqr[(rank + 1) / 5], "SQ" + std::to_string(rank + 1));
    length_ = regs_.field("SQR1", "L");
    for (unsigned i = 0; i < 4; ++i)
        offset_en_[i] = regs_.field("OFR" + std::to_string(i + 1), "OFFSET" + std::to_string(i + 1) + "_EN");

    cr_->on_write = [this](uint32_t old, uint32_t, uint32_t now) { on_cr_write(old, now); };
    // finish_conversion takes a set EOC to mean an unread result, so this clear is what keeps the
    // next conversion from counting as an overrun.
    dr_->on_read = [this] { eoc_.set(false); };
}

void Adc::declare_registers() {
    constexpr Access W1C = Access::Write1Clear;
    isr_ = &regs_.add("ISR", 0x00).bits(0, {"ADRDY", "EOSMP", "EOC", "EOS", "OVR", "JEOC", "JEOS", "AWD1", "AWD2",
                                            "AWD3", "JQOVF"}, W1C).reserved(11, 21);
    regs_.add("IER", 0x04).bits(0, {"ADRDYIE", "EOSMPIE", "EOCIE", "EOSIE", "OVRIE", "JEOCIE", "JEOSIE", "AWD1IE",
                                    "AWD2IE", "AWD3IE", "JQOVFIE"}).reserved(11, 21);
    // Software can set the w1s bits but not clear them; the model drops them itself when the
    // operation ends or is refused.
    cr_ = &regs_.add("CR", 0x08, 0x2000'0000)  // deep power-down at reset
               .w1s("ADEN", 0).w1s("ADDIS", 1).w1s("ADSTART", 2).w1s("JADSTART", 3).w1s("ADSTP", 4)
               .w1s("JADSTP", 5).reserved(6, 22).rw("ADVREGEN", 28).rw("DEEPPWD", 29).rw("ADCALDIF", 30)
               .w1s("ADCAL", 31);
    regs_.add("CFGR", 0x0C, 0x8000'0000)
        .rw("DMAEN", 0).rw("DMACFG", 1).reserved(2).rw("RES", 3, 2).rw("EXTSEL", 5, 5).rw("EXTEN", 10, 2)
        .rw("OVRMOD", 12).rw("CONT", 13).rw("AUTDLY", 14).rw("ALIGN", 15).rw("DISCEN", 16).rw("DISCNUM", 17, 3)
        .rw("JDISCEN", 20).rw("JQM", 21).rw("AWD1SGL", 22).rw("AWD1EN", 23).rw("JAWD1EN", 24).rw("JAUTO", 25)
        .rw("AWD1CH", 26, 5).rw("JQDIS", 31);
    regs_.add("CFGR2", 0x10)
        .rw("ROVSE", 0).rw("JOVSE", 1).rw("OVSR", 2, 3).rw("OVSS", 5, 4).rw("TROVS", 9).rw("ROVSM", 10)
        .reserved(11, 5).rw("GCOMP", 16).reserved(17, 8).rw("SWTRIG", 25).rw("BULB", 26).rw("SMPTRIG", 27)
        .reserved(28, 4);
    regs_.add("SMPR1", 0x14).array("SMP", 10, 3).reserved(30).rw("SMPPLUS", 31);
    // The last argument numbers the fields from 10, giving SMP10 to SMP18, the names the
    // constructor looks up.
    regs_.add("SMPR2", 0x18).array("SMP", 9, 3, 0, Access::ReadWrite, 10).reserved(27, 5);
    regs_.add("TR1", 0x20, 0x0FFF'0000).rw("LT1", 0, 12).rw("AWDFILT", 12, 3).reserved(15).rw("HT1", 16, 12).reserved(28, 4);
    regs_.add("TR2", 0x24, 0x00FF'0000).rw("LT2", 0, 8).reserved(8, 8).rw("HT2", 16, 8).reserved(24, 8);
    regs_.add("TR3", 0x28, 0x00FF'0000).rw("LT3", 0, 8).reserved(8, 8).rw("HT3", 16, 8).reserved(24, 8);
    // Five 5-bit ranks per register, 6 bits apart (SQR1 starts with L).
    regs_.add("SQR1", 0x30).rw("L", 0, 4).reserved(4, 2).rw("SQ1", 6, 5).reserved(11).rw("SQ2", 12, 5).reserved(17)
        .rw("SQ3", 18, 5).reserved(23).rw("SQ4", 24, 5).reserved(29, 3);
    // i = 0 declares SQ5 to SQ9 at 0x34, i = 1 declares SQ10 to SQ14 at 0x38.
    for (unsigned i = 0; i < 2; ++i) {
        const unsigned first = 5 + 5 * i;
        Register& r = regs_.add(i == 0 ? "SQR2" : "SQR3", 0x34 + 4 * i);
        for (unsigned k = 0; k < 5; ++k)
            r.rw("SQ" + std::to_string(first + k), static_cast<uint8_t>(6 * k), 5).reserved(static_cast<uint8_t>(6 * k + 5));
        r.reserved(30, 2);
    }
    regs_.add("SQR4", 0x3C).rw("SQ15", 0, 5).reserved(5).rw("SQ16", 6, 5).reserved(11, 21);
    dr_ = &regs_.add("DR", 0x40).ro("RDATA", 0, 16).reserved(16, 16);
    regs_.add("JSQR", 0x4C).rw("JL", 0, 2).rw("JEXTSEL", 2, 5).rw("JEXTEN", 7, 2).rw("JSQ1", 9, 5).reserved(14)
        .rw("JSQ2", 15, 5).reserved(20).rw("JSQ3", 21, 5).reserved(26).rw("JSQ4", 27, 5);
    for (unsigned i = 1; i <= 4; ++i) {
        const std::string n = "OFFSET" + std::to_string(i);
        regs_.add("OFR" + std::to_string(i), 0x60 + 4 * (i - 1))
            .rw(n, 0, 12).reserved(12, 12).rw("OFFSETPOS", 24).rw("SATEN", 25).rw(n + "_CH", 26, 5).rw(n + "_EN", 31);
    }
    for (unsigned i = 1; i <= 4; ++i)
        regs_.add("JDR" + std::to_string(i), 0x80 + 4 * (i - 1)).ro("JDATA" + std::to_string(i), 0, 16).reserved(16, 16);
    regs_.add("AWD2CR", 0xA0).rw("AWD2CH", 0, 19).reserved(19, 13);
    regs_.add("AWD3CR", 0xA4).rw("AWD3CH", 0, 19).reserved(19, 13);
    regs_.add("DIFSEL", 0xB0).ro("DIFSEL_0", 0).rw("DIFSEL_1_18", 1, 18).reserved(19, 13);
    regs_.add("CALFACT", 0xB4).rw("CALFACT_S", 0, 7).reserved(7, 9).rw("CALFACT_D", 16, 7).reserved(23, 9);
    regs_.add("GCOMP", 0xC0).rw("GCOMPCOEFF", 0, 14).reserved(14, 18);
}

Adc::~Adc() = default;

uint32_t Adc::adc_clock_hz() const {
    const unsigned div = clock_divider();
    if (div == 0) return 0;
    const uint32_t hz = hclk_hz ? hclk_hz() : clock_.hclk_hz();
    return hz / div;
}

// Without a common block the result is the same 0 as for the asynchronous clock, so callers have
// one case to handle.
unsigned Adc::clock_divider() const {
    static constexpr unsigned kDiv[4] = {0, 1, 2, 4};
    return common_ ? kDiv[common_->ckmode()] : 0;
}

// Works in half cycles because sampling and conversion times end in .5, and rounds up to a whole
// core cycle: 5 half cycles take (5 * 1 + 1) / 2 = 3 core cycles at /1 and (5 * 4 + 1) / 2 = 10 at
// /4. With no clock it returns kNever, so callers need no branch of their own.
uint64_t Adc::cycles_after(uint64_t start, uint64_t adc_half_cycles) const {
    const unsigned div = clock_divider();
    if (div == 0) return kNever;
    return start + (adc_half_cycles * div + 1) / 2;
}

namespace {
// Takes the CR value as an argument so that on_cr_write can ask about the value before the write
// as well as the current one.
bool regulator_on_in(const FieldRef& advregen, const FieldRef& deeppwd, uint32_t cr) {
    return advregen.on(cr) && !deeppwd.on(cr);
}
}  // namespace

bool Adc::regulator_on() const { return regulator_on_in(advregen_, deeppwd_, cr_->value); }

// Measured in picoseconds rather than core cycles, so the start-up time holds whatever the core
// frequency.
bool Adc::regulator_settled() const {
    return regulator_on() && clock_.picoseconds() >= regulator_since_ps_ + kRegulatorStartupPs;
}

// ready_ is kept apart from the ADRDY flag because firmware may clear that flag while the
// converter stays enabled.
bool Adc::enabled() const { return ready_ && aden_.on(); }

// Runs after the new value is stored, so on() sees the bits just written, while rose() picks out
// those that were clear before. The order of the steps decides combined writes: with ADCAL and
// ADEN rising together, start_calibration finds ADEN set and drops ADCAL, and start_enable then
// goes ahead.
void Adc::on_cr_write(uint32_t old, uint32_t now) {
    const bool reg_was_on = regulator_on_in(advregen_, deeppwd_, old);
    // Stamped before any operation starts, so switching the regulator on and setting ADCAL in one
    // write counts as an early start.
    if (!reg_was_on && regulator_on()) regulator_since_ps_ = clock_.picoseconds();
    if (reg_was_on && !regulator_on() && aden_.on(now)) note_once(ReportKind::misuse, "regulator switched off while enabled");

    if (adcal_.rose(old, now)) start_calibration();
    if (aden_.rose(old, now)) start_enable();
    if (addis_.rose(old, now)) {
        // Disabling is allowed only while no conversion runs; it is immediate here.
        if (aden_.on() && !adstart_.on()) {
            aden_.clear();
            ready_ = false;
            // A pending enable must go too, or finish would later set ready_ and ADRDY with ADEN
            // clear.
            if (op_ == Op::Enable) op_ = Op::None;
        }
        // ADDIS falls back at once, whether the disable was accepted or not.
        addis_.clear();
    }
    if (adstp_.rose(old, now)) abort_conversion();
    if (jadstart_.rose(old, now)) note_once(ReportKind::unmodelled, "injected conversions are not modelled");
    if (adstart_.rose(old, now)) start_sequence();
}

void Adc::start_calibration() {
    if (aden_.on()) {
        note_once(ReportKind::misuse, "ADCAL set while enabled: ignored");
        adcal_.clear();
        return;
    }
    // Set before the regulator check, so a calibration that never ends still occupies the
    // converter: ADCAL stays set, start_enable refuses, and reset() is the way out. Switching the
    // regulator on afterwards does not revive it.
    op_ = Op::Calibration;
    if (!regulator_on()) {
        note_once(ReportKind::misuse, "calibration started with the regulator off: it never ends");
        op_cycle_ = kNever;
        return;
    }
    // An early start is counted and logged, but still runs its normal time.
    if (!regulator_settled()) {
        ++early_starts_;
        note_once(ReportKind::misuse, "calibration started before the regulator start-up time");
    }
    if (clock_divider() == 0) note_once(ReportKind::misuse, "asynchronous ADC clock is not running: calibration never ends");
    // The constant is in whole ADC cycles, hence the doubling: 116 cycles at /4 are 232 half
    // cycles, or 464 core cycles.
    op_cycle_ = cycles_after(clock_.cycles(), 2ull * kCalibrationAdcCycles);
}

void Adc::start_enable() {
    if (adcal_.on()) {
        note_once(ReportKind::misuse, "ADEN set during calibration: ignored");
        aden_.clear();
        return;
    }
    // A converter that is ready or already starting up keeps its state; its countdown is not
    // restarted.
    if (ready_ || op_ != Op::None) return;
    op_ = Op::Enable;
    if (!regulator_on()) {
        note_once(ReportKind::misuse, "enabled with the regulator off: ADRDY never sets");
        op_cycle_ = kNever;
        return;
    }
    if (!regulator_settled()) {
        ++early_starts_;
        note_once(ReportKind::misuse, "enabled before the regulator start-up time");
    }
    if (clock_divider() == 0) note_once(ReportKind::misuse, "asynchronous ADC clock is not running: ADRDY never sets");
    op_cycle_ = cycles_after(clock_.cycles(), 2ull * kEnableAdcCycles);
}

void Adc::start_sequence() {
    if (!enabled() || op_ != Op::None) {
        // ADSTART is honoured only on a ready, idle converter.
        adstart_.clear();
        note_once(ReportKind::misuse, "ADSTART ignored: converter not ready or busy");
        return;
    }
    // ADSTART stays set with op_ at None, so no event is scheduled and ADDIS is refused until
    // ADSTP clears ADSTART.
    if (exten_.value() != 0) {
        note_once(ReportKind::unmodelled, "hardware triggers are not modelled: conversion waits for ever");
        return;
    }
    if (discen_.on()) note_once(ReportKind::unmodelled, "discontinuous mode is not modelled: whole sequence converted");
    if (rovse_.on()) note_once(ReportKind::unmodelled, "oversampling is not modelled");
    for (const FieldRef& en : offset_en_)
        if (en.on()) note_once(ReportKind::unmodelled, "offset correction is not modelled");
    rank_ = 0;
    start_conversion(clock_.cycles());
}

// at_cycle is the nominal start, which for later ranks is the end of the previous conversion
// rather than the current clock. A late sync() therefore adds no gap between conversions.
void Adc::start_conversion(uint64_t at_cycle) {
    channel_ = channel_of_rank(rank_);
    // SQ fields are 5 bits wide and can name channels up to 31. Such a conversion still runs, with
    // sampling code 0.
    if (channel_ > 18) note_once(ReportKind::misuse, "conversion of a channel above 18");
    conv_start_cycle_ = at_cycle;
    op_ = Op::Sample;
    op_cycle_ = cycles_after(at_cycle, sampling_half_cycles(channel_));
}

// Drops a running sample or conversion without setting flags or touching DR; a calibration or
// enable in progress carries on.
void Adc::abort_conversion() {
    if (op_ == Op::Sample || op_ == Op::Convert) op_ = Op::None;
    adstart_.clear();
    adstp_.clear();
}

unsigned Adc::channel_of_rank(unsigned rank) const { return rank < 16 ? sq_[rank].value() : 0; }

uint64_t Adc::sampling_half_cycles(unsigned channel) const {
    // 2.5, 6.5, 12.5, 24.5, 47.5, 92.5, 247.5, 640.5 ADC cycles.
    static constexpr uint64_t kHalf[8] = {5, 13, 25, 49, 95, 185, 495, 1281};
    const unsigned code = channel < 19 ? smp_[channel].value() : 0;
    // SMPPLUS lengthens just the shortest setting, from 2.5 to 3.5 cycles; the other codes keep
    // their times.
    if (code == 0 && smpplus_.on()) return 7;  // SMPPLUS: 3.5 cycles
    return kHalf[code];
}

// Takes half a cycle more than the number of bits, so the table follows the same RES order as
// kBits in code_of.
uint64_t Adc::conversion_half_cycles() const {
    static constexpr uint64_t kHalf[4] = {25, 21, 17, 13};  // 12.5, 10.5, 8.5, 6.5
    return kHalf[res_.value()];
}

// Scales against the largest code and rounds to nearest: 1.65 V at 12 bits is 0.5 * 4095 = 2047.5,
// which gives 2048, or 0x8000 left-aligned. Voltages outside 0 to kVrefVolts saturate.
uint32_t Adc::code_of(double volts) const {
    static constexpr unsigned kBits[4] = {12, 10, 8, 6};
    const unsigned bits = kBits[res_.value()];
    const double full = static_cast<double>((1u << bits) - 1u);
    const double scaled = std::round(volts / kVrefVolts * full);
    // NaN is replaced before the clamp, which would pass it through to a conversion to integer
    // that is undefined.
    const uint32_t code = static_cast<uint32_t>(std::clamp(std::isnan(scaled) ? 0.0 : scaled, 0.0, full));
    if (!align_.on()) return code;
    // Left alignment fills the 16-bit word; 6-bit results align on the byte.
    return bits == 6 ? code << 2 : code << (16 - bits);
}

// A blocked operation keeps its op_cycle_, so once the fault is switched off the next sync()
// completes it, even if its time has long passed.
bool Adc::blocked(Op op) const {
    switch (op) {
        case Op::Calibration: return fault_calibration_never_ends_.on();
        case Op::Enable: return fault_adrdy_never_sets_.on();
        case Op::Convert: return fault_eoc_never_sets_.on();
        default: return false;
    }
}

uint64_t Adc::next_event() const {
    if (op_ == Op::None || blocked(op_)) return kNever;
    return op_cycle_;
}

void Adc::sync() {
    // Finishing one step may schedule another that is already due, so a single call can catch up
    // on several conversions. The loop ends because each new step ends later than the one before.
    const uint64_t now = clock_.cycles();
    while (op_ != Op::None && !blocked(op_) && op_cycle_ <= now) finish(op_);
}

// Each case must move op_ or op_cycle_ on, or the loop in sync() would not end.
void Adc::finish(Op op) {
    switch (op) {
        case Op::Calibration:
            op_ = Op::None;
            adcal_.clear();
            break;
        case Op::Enable:
            op_ = Op::None;
            ready_ = true;
            adrdy_.set(true);
            break;
        case Op::Sample: finish_sample(); break;
        case Op::Convert: finish_conversion(); break;
        case Op::None: break;
    }
}

void Adc::finish_sample() {
    // The input is held at the end of the sampling phase.
    held_volts_ = analog_input_volts ? analog_input_volts(channel_) : 0.0;
    eosmp_.set(true);
    op_ = Op::Convert;
    // Counted from the start of the conversion, so the half cycles are rounded once: at /1 and 12
    // bits, 5 + 25 half cycles make 15 core cycles, where rounding the phases separately would
    // give 3 + 13 = 16.
    op_cycle_ = cycles_after(conv_start_cycle_, sampling_half_cycles(channel_) + conversion_half_cycles());
}

void Adc::finish_conversion() {
    const uint32_t code = code_of(held_volts_);
    if (eoc_.on()) {
        // The previous result was not read: overrun; OVRMOD says which is kept.
        ovr_.set(true);
        // With OVRMOD set the new code replaces the unread one; otherwise DR keeps the old result
        // and the new code is lost to the firmware.
        if (ovrmod_.on()) dr_->value = code;
    } else {
        dr_->value = code;
    }
    eoc_.set(true);
    ++conversions_;
    // These records and the observer get the new code even when an overrun kept it out of DR.
    last_channel_ = channel_;
    last_volts_ = held_volts_;
    last_code_ = code;
    if (on_conversion) on_conversion(channel_, code);

    // L holds the sequence length minus one: 0 means one conversion, 15 means sixteen.
    const unsigned length = length_.value() + 1;
    const uint64_t end = op_cycle_;
    if (++rank_ < length) {
        start_conversion(end);
        return;
    }
    eos_.set(true);
    // Continuous mode goes round again with ADSTART still set; EOS is set at the end of each pass.
    if (cont_.on()) {
        rank_ = 0;
        start_conversion(end);
        return;
    }
    op_ = Op::None;
    adstart_.clear();
}

// Clears the state that lives outside the registers too; a stale ready_ or op_ would outlast the
// register reset. The counters and last-sample records are kept, so they span resets.
void Adc::reset() {
    regs_.reset();
    op_ = Op::None;
    op_cycle_ = kNever;
    rank_ = 0;
    channel_ = 0;
    held_volts_ = 0.0;
    regulator_since_ps_ = 0;
    ready_ = false;
}

// Attaches itself to the master, which from then on takes its clock divider from CKMODE here. The
// views and the destructor use the master, so it has to outlive this block.
AdcCommon::AdcCommon(Clock& clock, Adc& master)
    : Peripheral("ADC12_Common", kBase, kSize, clock), master_(master) {
    master_.common_ = this;
    static const char* const kFlags[] = {"EOSMP", "EOC", "EOS", "OVR", "JEOC", "JEOS", "AWD1", "AWD2", "AWD3", "JQOVF"};
    Register& csr = regs_.add("CSR", 0x00).ro("ADDRDY_MST", 0);
    // kFlags follows the bit order of ISR from bit 1 on, which lets the mirror copy bits without
    // shifting them.
    for (uint8_t i = 0; i < 10; ++i) csr.ro(std::string(kFlags[i]) + "_MST", static_cast<uint8_t>(1 + i));
    csr.reserved(11, 5).ro("ADRDY_SLV", 16);
    for (uint8_t i = 0; i < 10; ++i) csr.ro(std::string(kFlags[i]) + "_SLV", static_cast<uint8_t>(17 + i));
    csr.reserved(27, 5);
    // The master's half mirrors ADC1's flags bit for bit; ADC2 is not modelled.
    uint32_t master_half = 0;
    // Collects bits 0 to 10, a mask of 0x7FF, so the slave half reads zero.
    for (const auto& f : csr.fields)
        if (f.name.ends_with("_MST")) master_half |= f.mask();
    // The view computes each read from the master's live ISR and ignores the stored CSR value. The
    // mask is captured by value because the local is gone by then.
    csr.view = [this, master_half](uint32_t) { return master_.isr_->value & master_half; };

    Register& ccr = regs_.add("CCR", 0x08)
        .rw("DUAL", 0, 5).reserved(5, 3).rw("DELAY", 8, 4).reserved(12).rw("DMACFG", 13).rw("MDMA", 14, 2)
        .rw("CKMODE", 16, 2).rw("PRESC", 18, 4).rw("VREFEN", 22).rw("VSENSESEL", 23).rw("VBATSEL", 24)
        .reserved(25, 7);
    ckmode_ = ccr.field("CKMODE");
    Register& cdr = regs_.add("CDR", 0x0C).ro("RDATA_MST", 0, 16).ro("RDATA_SLV", 16, 16);
    const FieldRef rdata = master_.dr_->field("RDATA");
    cdr.view = [rdata](uint32_t) { return rdata.value(); };
}

AdcCommon::~AdcCommon() {
    // Detaches only if the master still points here, so a common block attached later is left in
    // place. Once detached, the master has no ADC clock.
    if (master_.common_ == this) master_.common_ = nullptr;
}

}  // namespace vboard
