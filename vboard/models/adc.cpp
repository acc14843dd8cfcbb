#include "models/adc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vboard {
namespace {

constexpr uint32_t kAdcal = 1u << 31;
constexpr uint32_t kDeeppwd = 1u << 29;
constexpr uint32_t kAdvregen = 1u << 28;
constexpr uint32_t kJadstart = 1u << 3;
constexpr uint32_t kAdstp = 1u << 4;
constexpr uint32_t kAdstart = 1u << 2;
constexpr uint32_t kAddis = 1u << 1;
constexpr uint32_t kAden = 1u << 0;

constexpr uint32_t kAdrdy = 1u << 0;
constexpr uint32_t kEosmp = 1u << 1;
constexpr uint32_t kEoc = 1u << 2;
constexpr uint32_t kEos = 1u << 3;
constexpr uint32_t kOvr = 1u << 4;

constexpr uint32_t kCfgrOvrmod = 1u << 12;
constexpr uint32_t kCfgrCont = 1u << 13;
constexpr uint32_t kCfgrAlign = 1u << 15;
constexpr uint32_t kCfgrDiscen = 1u << 16;

Field rw(std::string n, uint8_t lsb, uint8_t width = 1) { return Field{std::move(n), lsb, width, Access::ReadWrite}; }
Field ro(std::string n, uint8_t lsb, uint8_t width = 1) { return Field{std::move(n), lsb, width, Access::ReadOnly}; }
Field w1c(std::string n, uint8_t lsb) { return Field{std::move(n), lsb, 1, Access::Write1Clear}; }
Field w1s(std::string n, uint8_t lsb) { return Field{std::move(n), lsb, 1, Access::Write1Set}; }

std::vector<Field> offset_fields(const std::string& n) {
    return {rw(n + "_EN", 31), rw(n + "_CH", 26, 5), rw("SATEN", 25), rw("OFFSETPOS", 24), rw(n, 0, 12)};
}

}  // namespace

Adc::Adc(Clock& clock) : Peripheral("ADC1", kBase, kSize, clock) {
    regs_.add(make_register("ISR", 0x00, 0,
                       {w1c("ADRDY", 0), w1c("EOSMP", 1), w1c("EOC", 2), w1c("EOS", 3), w1c("OVR", 4),
                        w1c("JEOC", 5), w1c("JEOS", 6), w1c("AWD1", 7), w1c("AWD2", 8), w1c("AWD3", 9),
                        w1c("JQOVF", 10)}));
    regs_.add(make_register("IER", 0x04, 0,
                       {rw("ADRDYIE", 0), rw("EOSMPIE", 1), rw("EOCIE", 2), rw("EOSIE", 3), rw("OVRIE", 4),
                        rw("JEOCIE", 5), rw("JEOSIE", 6), rw("AWD1IE", 7), rw("AWD2IE", 8), rw("AWD3IE", 9),
                        rw("JQOVFIE", 10)}));
    Register& cr = regs_.add(make_register("CR", 0x08, kDeeppwd,
                                      {w1s("ADEN", 0), w1s("ADDIS", 1), w1s("ADSTART", 2), w1s("JADSTART", 3),
                                       w1s("ADSTP", 4), w1s("JADSTP", 5), rw("ADVREGEN", 28), rw("DEEPPWD", 29),
                                       rw("ADCALDIF", 30), w1s("ADCAL", 31)}));
    cr.on_write = [this](uint32_t old, uint32_t, uint32_t now) { on_cr_write(old, now); };
    regs_.add(make_register("CFGR", 0x0C, 0x80000000,
                       {rw("DMAEN", 0), rw("DMACFG", 1), rw("RES", 3, 2), rw("EXTSEL", 5, 5), rw("EXTEN", 10, 2),
                        rw("OVRMOD", 12), rw("CONT", 13), rw("AUTDLY", 14), rw("ALIGN", 15), rw("DISCEN", 16),
                        rw("DISCNUM", 17, 3), rw("JDISCEN", 20), rw("JQM", 21), rw("AWD1SGL", 22),
                        rw("AWD1EN", 23), rw("JAWD1EN", 24), rw("JAUTO", 25), rw("AWD1CH", 26, 5),
                        rw("JQDIS", 31)}));
    regs_.add(make_register("CFGR2", 0x10, 0,
                       {rw("ROVSE", 0), rw("JOVSE", 1), rw("OVSR", 2, 3), rw("OVSS", 5, 4), rw("TROVS", 9),
                        rw("ROVSM", 10), rw("GCOMP", 16), rw("SWTRIG", 25), rw("BULB", 26), rw("SMPTRIG", 27)}));
    {
        std::vector<Field> f;
        for (uint8_t ch = 0; ch < 10; ++ch) f.push_back(rw("SMP" + std::to_string(ch), ch * 3, 3));
        f.push_back(rw("SMPPLUS", 31));
        regs_.add(make_register("SMPR1", 0x14, 0, std::move(f)));
        std::vector<Field> g;
        for (uint8_t ch = 10; ch < 19; ++ch) g.push_back(rw("SMP" + std::to_string(ch), (ch - 10) * 3, 3));
        regs_.add(make_register("SMPR2", 0x18, 0, std::move(g)));
    }
    regs_.add(make_register("TR1", 0x20, 0x0FFF0000, {rw("LT1", 0, 12), rw("AWDFILT", 12, 3), rw("HT1", 16, 12)}));
    regs_.add(make_register("TR2", 0x24, 0x00FF0000, {rw("LT2", 0, 8), rw("HT2", 16, 8)}));
    regs_.add(make_register("TR3", 0x28, 0x00FF0000, {rw("LT3", 0, 8), rw("HT3", 16, 8)}));
    regs_.add(make_register("SQR1", 0x30, 0, {rw("L", 0, 4), rw("SQ1", 6, 5), rw("SQ2", 12, 5), rw("SQ3", 18, 5), rw("SQ4", 24, 5)}));
    regs_.add(make_register("SQR2", 0x34, 0, {rw("SQ5", 0, 5), rw("SQ6", 6, 5), rw("SQ7", 12, 5), rw("SQ8", 18, 5), rw("SQ9", 24, 5)}));
    regs_.add(make_register("SQR3", 0x38, 0, {rw("SQ10", 0, 5), rw("SQ11", 6, 5), rw("SQ12", 12, 5), rw("SQ13", 18, 5), rw("SQ14", 24, 5)}));
    regs_.add(make_register("SQR4", 0x3C, 0, {rw("SQ15", 0, 5), rw("SQ16", 6, 5)}));
    Register& dr = regs_.add(make_register("DR", 0x40, 0, {ro("RDATA", 0, 16)}));
    dr.on_read = [this] { regs_.set_bits("ISR", kEoc, false); };
    regs_.add(make_register("JSQR", 0x4C, 0,
                       {rw("JL", 0, 2), rw("JEXTSEL", 2, 5), rw("JEXTEN", 7, 2), rw("JSQ1", 9, 5), rw("JSQ2", 15, 5),
                        rw("JSQ3", 21, 5), rw("JSQ4", 27, 5)}));
    for (unsigned i = 1; i <= 4; ++i)
        regs_.add(make_register("OFR" + std::to_string(i), 0x60 + 4 * (i - 1), 0, offset_fields("OFFSET" + std::to_string(i))));
    for (unsigned i = 1; i <= 4; ++i)
        regs_.add(make_register("JDR" + std::to_string(i), 0x80 + 4 * (i - 1), 0, {ro("JDATA" + std::to_string(i), 0, 16)}));
    regs_.add(make_register("AWD2CR", 0xA0, 0, {rw("AWD2CH", 0, 19)}));
    regs_.add(make_register("AWD3CR", 0xA4, 0, {rw("AWD3CH", 0, 19)}));
    regs_.add(make_register("DIFSEL", 0xB0, 0, {ro("DIFSEL_0", 0), rw("DIFSEL_1_18", 1, 18)}));
    regs_.add(make_register("CALFACT", 0xB4, 0, {rw("CALFACT_S", 0, 7), rw("CALFACT_D", 16, 7)}));
    regs_.add(make_register("GCOMP", 0xC0, 0, {rw("GCOMPCOEFF", 0, 14)}));
}

Adc::~Adc() = default;

void Adc::note_once(const std::string& what) {
    if (!noted_.insert(what).second) return;
    const std::string msg = "ADC1: " + what;
    if (log) log(msg); else std::fprintf(stderr, "vboard: %s\n", msg.c_str());
}

uint32_t Adc::adc_clock_hz() const {
    const unsigned div = clock_divider();
    if (div == 0) return 0;
    const uint32_t hz = hclk_hz ? hclk_hz() : clock_.hclk_hz();
    return hz / div;
}

unsigned Adc::clock_divider() const {
    static constexpr unsigned kDiv[4] = {0, 1, 2, 4};
    return common_ ? kDiv[common_->ckmode()] : 0;
}

uint64_t Adc::cycles_after(uint64_t start, uint64_t adc_half_cycles) const {
    const unsigned div = clock_divider();
    if (div == 0) return kNever;
    return start + (adc_half_cycles * div + 1) / 2;
}

bool Adc::regulator_on() const {
    const uint32_t cr = regs_.get("CR");
    return (cr & kAdvregen) && !(cr & kDeeppwd);
}

bool Adc::regulator_settled() const {
    return regulator_on() && clock_.picoseconds() >= regulator_since_ps_ + kRegulatorStartupPs;
}

bool Adc::enabled() const { return ready_ && (regs_.get("CR") & kAden); }

void Adc::on_cr_write(uint32_t old, uint32_t now) {
    const bool reg_was_on = (old & kAdvregen) && !(old & kDeeppwd);
    if (!reg_was_on && regulator_on()) regulator_since_ps_ = clock_.picoseconds();
    if (reg_was_on && !regulator_on() && (now & kAden)) note_once("regulator switched off while enabled");

    const uint32_t rising = now & ~old;
    if (rising & kAdcal) start_calibration();
    if (rising & kAden) start_enable();
    if (rising & kAddis) {
        // Disabling is allowed only while no conversion runs; it is immediate here.
        uint32_t cr = regs_.get("CR");
        if ((cr & kAden) && !(cr & kAdstart)) {
            cr &= ~(kAden | kAddis);
            ready_ = false;
            if (op_ == Op::Enable) op_ = Op::None;
        } else {
            cr &= ~kAddis;
        }
        regs_.set("CR", cr);
    }
    if (rising & kAdstp) abort_conversion();
    if (rising & kJadstart) note_once("injected conversions are not modelled");
    if (rising & kAdstart) start_sequence();
}

void Adc::start_calibration() {
    const uint32_t cr = regs_.get("CR");
    if (cr & kAden) {
        note_once("ADCAL set while enabled: ignored");
        regs_.set_bits("CR", kAdcal, false);
        return;
    }
    op_ = Op::Calibration;
    if (!regulator_on()) {
        note_once("calibration started with the regulator off: it never ends");
        op_cycle_ = kNever;
        return;
    }
    if (!regulator_settled()) {
        ++early_starts_;
        note_once("calibration started before the regulator start-up time");
    }
    if (clock_divider() == 0) note_once("asynchronous ADC clock is not running: calibration never ends");
    op_cycle_ = cycles_after(clock_.cycles(), 2ull * kCalibrationAdcCycles);
}

void Adc::start_enable() {
    const uint32_t cr = regs_.get("CR");
    if (cr & kAdcal) {
        note_once("ADEN set during calibration: ignored");
        regs_.set_bits("CR", kAden, false);
        return;
    }
    if (ready_ || op_ != Op::None) return;
    op_ = Op::Enable;
    if (!regulator_on()) {
        note_once("enabled with the regulator off: ADRDY never sets");
        op_cycle_ = kNever;
        return;
    }
    if (!regulator_settled()) {
        ++early_starts_;
        note_once("enabled before the regulator start-up time");
    }
    if (clock_divider() == 0) note_once("asynchronous ADC clock is not running: ADRDY never sets");
    op_cycle_ = cycles_after(clock_.cycles(), 2ull * kEnableAdcCycles);
}

void Adc::start_sequence() {
    if (!enabled() || op_ != Op::None) {
        // ADSTART is honoured only on a ready, idle converter.
        regs_.set_bits("CR", kAdstart, false);
        note_once("ADSTART ignored: converter not ready or busy");
        return;
    }
    const uint32_t cfgr = regs_.get("CFGR");
    if ((cfgr >> 10) & 3u) {
        note_once("hardware triggers are not modelled: conversion waits for ever");
        return;
    }
    if (cfgr & kCfgrDiscen) note_once("discontinuous mode is not modelled: whole sequence converted");
    if (regs_.get("CFGR2") & 1u) note_once("oversampling is not modelled");
    for (unsigned i = 1; i <= 4; ++i)
        if (regs_.get("OFR" + std::to_string(i)) & (1u << 31)) note_once("offset correction is not modelled");
    rank_ = 0;
    start_conversion(clock_.cycles());
}

void Adc::start_conversion(uint64_t at_cycle) {
    channel_ = channel_of_rank(rank_);
    if (channel_ > 18) note_once("conversion of a channel above 18");
    conv_start_cycle_ = at_cycle;
    op_ = Op::Sample;
    op_cycle_ = cycles_after(at_cycle, sampling_half_cycles(channel_));
}

void Adc::abort_conversion() {
    if (op_ == Op::Sample || op_ == Op::Convert) op_ = Op::None;
    regs_.set_bits("CR", kAdstart | kAdstp, false);
}

unsigned Adc::channel_of_rank(unsigned rank) const {
    // SQ1..SQ4 in SQR1 from bit 6, then five per register from bit 0.
    if (rank < 4) return (regs_.get("SQR1") >> (6 * (rank + 1))) & 0x1Fu;
    const unsigned r = rank - 4;
    static const char* kRegs[] = {"SQR2", "SQR3", "SQR4"};
    return (regs_.get(kRegs[r / 5]) >> (6 * (r % 5))) & 0x1Fu;
}

uint64_t Adc::sampling_half_cycles(unsigned channel) const {
    static constexpr uint64_t kHalf[8] = {5, 13, 25, 49, 95, 185, 495, 1281};
    unsigned code = 0;
    if (channel < 10) code = (regs_.get("SMPR1") >> (3 * channel)) & 7u;
    else if (channel < 19) code = (regs_.get("SMPR2") >> (3 * (channel - 10))) & 7u;
    if (code == 0 && (regs_.get("SMPR1") & (1u << 31))) return 7;  // SMPPLUS: 3.5 cycles
    return kHalf[code];
}

uint64_t Adc::conversion_half_cycles() const {
    static constexpr uint64_t kHalf[4] = {25, 21, 17, 13};  // 12.5, 10.5, 8.5, 6.5
    return kHalf[(regs_.get("CFGR") >> 3) & 3u];
}

uint32_t Adc::code_of(double volts) const {
    static constexpr unsigned kBits[4] = {12, 10, 8, 6};
    const uint32_t cfgr = regs_.get("CFGR");
    const unsigned bits = kBits[(cfgr >> 3) & 3u];
    const double full = static_cast<double>((1u << bits) - 1u);
    const double scaled = std::round(volts / kVrefVolts * full);
    const uint32_t code = static_cast<uint32_t>(std::clamp(std::isnan(scaled) ? 0.0 : scaled, 0.0, full));
    if (!(cfgr & kCfgrAlign)) return code;
    // Left alignment fills the 16-bit word; 6-bit results align on the byte.
    return bits == 6 ? code << 2 : code << (16 - bits);
}

bool Adc::blocked(Op op) const {
    switch (op) {
        case Op::Calibration: return fault_calibration_never_ends_;
        case Op::Enable: return fault_adrdy_never_sets_;
        case Op::Convert: return fault_eoc_never_sets_;
        default: return false;
    }
}

uint64_t Adc::next_event() const {
    if (op_ == Op::None || blocked(op_)) return kNever;
    return op_cycle_;
}

void Adc::sync() {
    const uint64_t now = clock_.cycles();
    while (op_ != Op::None && !blocked(op_) && op_cycle_ <= now) finish(op_);
}

void Adc::finish(Op op) {
    switch (op) {
        case Op::Calibration:
            op_ = Op::None;
            regs_.set_bits("CR", kAdcal, false);
            break;
        case Op::Enable:
            op_ = Op::None;
            ready_ = true;
            regs_.set_bits("ISR", kAdrdy, true);
            break;
        case Op::Sample: finish_sample(); break;
        case Op::Convert: finish_conversion(); break;
        case Op::None: break;
    }
}

void Adc::finish_sample() {
    // The input is held at the end of the sampling phase.
    held_volts_ = analog_input_volts ? analog_input_volts(channel_) : 0.0;
    regs_.set_bits("ISR", kEosmp, true);
    op_ = Op::Convert;
    op_cycle_ = cycles_after(conv_start_cycle_, sampling_half_cycles(channel_) + conversion_half_cycles());
}

void Adc::finish_conversion() {
    const uint32_t code = code_of(held_volts_);
    uint32_t isr = regs_.get("ISR");
    const uint32_t cfgr = regs_.get("CFGR");
    if (isr & kEoc) {
        isr |= kOvr;
        if (cfgr & kCfgrOvrmod) regs_.set("DR", code);
    } else {
        regs_.set("DR", code);
    }
    isr |= kEoc;
    ++conversions_;
    last_channel_ = channel_;
    last_volts_ = held_volts_;
    last_code_ = code;

    const unsigned length = (regs_.get("SQR1") & 0xFu) + 1;
    const uint64_t end = op_cycle_;
    if (++rank_ < length) {
        regs_.set("ISR", isr);
        start_conversion(end);
        return;
    }
    isr |= kEos;
    regs_.set("ISR", isr);
    if (cfgr & kCfgrCont) {
        rank_ = 0;
        start_conversion(end);
        return;
    }
    op_ = Op::None;
    regs_.set_bits("CR", kAdstart, false);
}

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

bool Adc::set_fault(std::string_view name, uint64_t value) {
    const bool on = value != 0;
    if (name == "calibration_never_ends") fault_calibration_never_ends_ = on;
    else if (name == "adrdy_never_sets") fault_adrdy_never_sets_ = on;
    else if (name == "eoc_never_sets") fault_eoc_never_sets_ = on;
    else return false;
    return true;
}

std::vector<std::string> Adc::fault_names() const {
    return {"calibration_never_ends", "adrdy_never_sets", "eoc_never_sets"};
}

AdcCommon::AdcCommon(Clock& clock, Adc& master)
    : Peripheral("ADC12_Common", kBase, kSize, clock), master_(master) {
    master_.common_ = this;
    std::vector<Field> csr;
    static const char* kFlags[] = {"ADDRDY", "EOSMP", "EOC", "EOS", "OVR", "JEOC", "JEOS", "AWD1", "AWD2", "AWD3", "JQOVF"};
    for (uint8_t i = 0; i < 11; ++i) csr.push_back(ro(std::string(kFlags[i]) + "_MST", i));
    for (uint8_t i = 0; i < 11; ++i)
        csr.push_back(ro(std::string(i == 0 ? "ADRDY" : kFlags[i]) + "_SLV", static_cast<uint8_t>(16 + i)));
    Register& r = regs_.add(make_register("CSR", 0x00, 0, std::move(csr)));
    r.view = [this](uint32_t) { return master_.regs().get("ISR") & 0x7FFu; };
    regs_.add(make_register("CCR", 0x08, 0,
                       {rw("DUAL", 0, 5), rw("DELAY", 8, 4), rw("DMACFG", 13), rw("MDMA", 14, 2), rw("CKMODE", 16, 2),
                        rw("PRESC", 18, 4), rw("VREFEN", 22), rw("VSENSESEL", 23), rw("VBATSEL", 24)}));
    Register& cdr = regs_.add(make_register("CDR", 0x0C, 0, {ro("RDATA_MST", 0, 16), ro("RDATA_SLV", 16, 16)}));
    cdr.view = [this](uint32_t) { return master_.regs().get("DR") & 0xFFFFu; };
}

AdcCommon::~AdcCommon() {
    if (master_.common_ == this) master_.common_ = nullptr;
}

}  // namespace vboard
