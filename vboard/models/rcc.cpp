/*
 * Simulates the clock tree as three pending changes, each with its own due time: HSI16 starting or
 * stopping, the PLL locking or stopping, and the system clock switch. Register writes correct
 * forbidden values and then call reschedule(), which plans or cancels these changes; sync()
 * carries out the due ones in time order and replans after each. Ready flags and SWS are put
 * together from this internal state when read. The resulting HCLK is pushed into the shared clock,
 * which in turn times the next switch.
 */
#include "models/rcc.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace vboard {
namespace {

// Codes 0 to 7 leave the clock undivided. The shifts jump from 4 to 6 because there is no division
// by 32: code 12 gives shift 6, so 16 MHz becomes 250 kHz.
unsigned ahb_shift(uint32_t hpre) {
    static constexpr unsigned kShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
    return kShift[hpre & 0xFu];
}
// Bit 2 turns division on and the low two bits pick the power of two: code 5 gives 2 << 1 = 4,
// while codes 0 to 3 give 1.
unsigned apb_divider(uint32_t ppre) { return (ppre & 4u) ? (2u << (ppre & 3u)) : 1u; }

}  // namespace

Rcc::Rcc(Clock& clock) : Peripheral("RCC", kBase, kSize, clock) {
    add_registers();
    add_enable_and_reset_registers();
}

void Rcc::add_registers() {
    // The device resets with HSI16 on and ready (0x500); the SVD's 0x63 is not
    // this device's value.
    Register& cr = regs_.add("CR", 0x00, 0x0000'0500)
        .reserved(0, 8).rw("HSION", 8).rw("HSIKERON", 9).ro("HSIRDY", 10).reserved(11, 5).rw("HSEON", 16)
        .ro("HSERDY", 17).rw("HSEBYP", 18).rw("CSSON", 19).reserved(20, 4).rw("PLLON", 24).ro("PLLRDY", 25)
        .reserved(26, 6);
    // The address is kept while more registers are added, so regs_ must not move registers once
    // they are created.
    cr_ = &cr;
    hsion_ = cr.field("HSION");
    hsirdy_ = cr.field("HSIRDY");
    hseon_ = cr.field("HSEON");
    hserdy_ = cr.field("HSERDY");
    pllon_ = cr.field("PLLON");
    pllrdy_ = cr.field("PLLRDY");
    // The faults change only what firmware reads. With HSIRDY forced to 0 the oscillator still
    // counts as ready for the PLL and the clock switch. HSERDY is masked out and never put back.
    cr.view = [this](uint32_t v) {
        v &= ~(hsirdy_.mask() | pllrdy_.mask() | hserdy_.mask());
        const bool hsirdy = hsi_ready_ && !fault_hsirdy_never_sets_.on();
        const bool pllrdy = pll_ready_ || fault_pllrdy_never_clears_.on();
        return v | (hsirdy ? hsirdy_.mask() : 0) | (pllrdy ? pllrdy_.mask() : 0);
    };
    cr.on_write = [this](uint32_t old, uint32_t, uint32_t) { on_cr_write(old); };

    regs_.add("ICSCR", 0x04, 0x4000'0000).reserved(0, 16).ro("HSICAL", 16, 8).rw("HSITRIM", 24, 7).reserved(31);

    Register& cfgr = regs_.add("CFGR", 0x08, 0x0000'0005)
        .rw("SW", 0, 2).ro("SWS", 2, 2).rw("HPRE", 4, 4).rw("PPRE1", 8, 3).rw("PPRE2", 11, 3).reserved(14, 10)
        .rw("MCOSEL", 24, 4).rw("MCOPRE", 28, 3).reserved(31);
    cfgr_ = &cfgr;
    sw_ = cfgr.field("SW");
    sws_field_ = cfgr.field("SWS");
    hpre_ = cfgr.field("HPRE");
    ppre1_ = cfgr.field("PPRE1");
    ppre2_ = cfgr.field("PPRE2");
    // SWS shows the source in use, which lags SW until sync() completes the switch.
    cfgr.view = [this](uint32_t v) { return (v & ~sws_field_.mask()) | sws_field_.bits(sws_); };
    cfgr.on_write = [this](uint32_t old, uint32_t, uint32_t) { on_cfgr_write(old); };

    Register& pllcfgr = regs_.add("PLLCFGR", 0x0C, 0x0000'1000)
        .rw("PLLSRC", 0, 2).reserved(2, 2).rw("PLLM", 4, 4).rw("PLLN", 8, 7).reserved(15).rw("PLLPEN", 16)
        .rw("PLLP", 17).reserved(18, 2).rw("PLLQEN", 20).rw("PLLQ", 21, 2).reserved(23).rw("PLLREN", 24)
        .rw("PLLR", 25, 2).rw("PLLPDIV", 27, 5);
    pllcfgr_ = &pllcfgr;
    pllsrc_ = pllcfgr.field("PLLSRC");
    pllm_ = pllcfgr.field("PLLM");
    plln_ = pllcfgr.field("PLLN");
    pllr_ = pllcfgr.field("PLLR");
    pllren_ = pllcfgr.field("PLLREN");
    // The source and dividers the device only accepts while the PLL is off.
    for (const char* n : {"PLLSRC", "PLLM", "PLLN", "PLLP", "PLLQ", "PLLR", "PLLPDIV"})
        pll_config_mask_ |= pllcfgr.field(n).mask();
    // The output enables PLLPEN, PLLQEN and PLLREN stay outside the mask, so they remain writable
    // while the PLL runs.
    pllcfgr.on_write = [this](uint32_t old, uint32_t, uint32_t) { on_pllcfgr_write(old); };

    // Interrupt enable, flag and clear registers share one layout.
    const auto ready_flags = [](Register& r, const char* suffix, Access a) -> Register& {
        const std::string s = suffix;
        return r.field("LSIRDY" + s, 0, 1, a).field("LSERDY" + s, 1, 1, a).reserved(2).field("HSIRDY" + s, 3, 1, a)
            .field("HSERDY" + s, 4, 1, a).field("PLLRDY" + s, 5, 1, a).field("LSECSS" + s, 9, 1, a)
            .field("HSI48RDY" + s, 10, 1, a).reserved(11, 21);
    };
    // The helper leaves bits 6 to 8 undeclared because the registers differ there: CIER reserves
    // all three, while the other two use bit 8 for the clock security flag.
    Register& cier = ready_flags(regs_.add("CIER", 0x18), "IE", Access::ReadWrite).reserved(6, 3);
    Register& cifr = ready_flags(regs_.add("CIFR", 0x1C), "F", Access::ReadOnly).ro("CSSF", 8).reserved(6, 2);
    Register& cicr = ready_flags(regs_.add("CICR", 0x20), "C", Access::WriteOnly).wo("CSSC", 8).reserved(6, 2);
    hsirdyie_ = cier.field("HSIRDYIE");
    pllrdyie_ = cier.field("PLLRDYIE");
    hsirdyf_ = cifr.field("HSIRDYF");
    pllrdyf_ = cifr.field("PLLRDYF");
    // A clear bit clears the flag at its position.
    cicr.on_write = [&cifr, clears = cicr.mask_of(Access::WriteOnly)](uint32_t, uint32_t raw, uint32_t) {
        // Works from the raw written word. The mask is taken when the hook is created, so it
        // covers only clear bits declared before this point.
        cifr.value &= ~(raw & clears);
    };

    regs_.add("CCIPR", 0x88)
        .rw("USART1SEL", 0, 2).rw("USART2SEL", 2, 2).rw("USART3SEL", 4, 2).rw("UART4SEL", 6, 2)
        .rw("UART5SEL", 8, 2).rw("LPUART1SEL", 10, 2).rw("I2C1SEL", 12, 2).rw("I2C2SEL", 14, 2)
        .rw("I2C3SEL", 16, 2).rw("LPTIM1SEL", 18, 2).rw("SAI1SEL", 20, 2).rw("I2S23SEL", 22, 2)
        .rw("FDCANSEL", 24, 2).rw("CLK48SEL", 26, 2).rw("ADC12SEL", 28, 2).rw("ADC345SEL", 30, 2);
    regs_.add("CCIPR2", 0x9C).rw("I2C4SEL", 0, 2).reserved(2, 18).rw("QSPISEL", 20, 2).reserved(22, 10);
}

void Rcc::add_enable_and_reset_registers() {
    // One row describes a reset register and its enable register; each name stem yields a RST and
    // an EN field at the same bit.
    struct BusRegs {
        const char* bus;
        const char* rstr;
        uint32_t rstr_offset;
        const char* enr;
        uint32_t enr_offset;
        uint32_t enr_reset;
        std::vector<std::pair<const char*, uint8_t>> blocks;  // name stem, bit
    };
    const std::vector<BusRegs> buses = {
        {"AHB1", "AHB1RSTR", 0x28, "AHB1ENR", 0x48, 0x00000100,  // flash interface clocked at reset
         {{"DMA1", 0}, {"DMA2", 1}, {"DMAMUX1", 2}, {"CORDIC", 3}, {"FMAC", 4}, {"FLASH", 8}, {"CRC", 12}}},
        {"AHB2", "AHB2RSTR", 0x2C, "AHB2ENR", 0x4C, 0,
         {{"GPIOA", 0}, {"GPIOB", 1}, {"GPIOC", 2}, {"GPIOD", 3}, {"GPIOE", 4}, {"GPIOF", 5}, {"GPIOG", 6},
          {"ADC12", 13}, {"ADC345", 14}, {"DAC1", 16}, {"DAC2", 17}, {"DAC3", 18}, {"DAC4", 19},
          {"AES", 24}, {"RNG", 26}}},
        {"AHB3", "AHB3RSTR", 0x30, "AHB3ENR", 0x50, 0, {{"FMC", 0}, {"QSPI", 8}}},
        {"APB1", "APB1RSTR1", 0x38, "APB1ENR1", 0x58, 0x00000400,  // RTC APB interface clocked at reset
         {{"TIM2", 0}, {"TIM3", 1}, {"TIM4", 2}, {"TIM5", 3}, {"TIM6", 4}, {"TIM7", 5}, {"CRS", 8},
          {"SPI2", 14}, {"SPI3", 15}, {"USART2", 17}, {"USART3", 18}, {"UART4", 19}, {"UART5", 20},
          {"I2C1", 21}, {"I2C2", 22}, {"USB", 23}, {"FDCAN", 25}, {"PWR", 28}, {"I2C3", 30}, {"LPTIM1", 31}}},
        {"APB1_2", "APB1RSTR2", 0x3C, "APB1ENR2", 0x5C, 0, {{"LPUART1", 0}, {"I2C4", 1}, {"UCPD1", 8}}},
        {"APB2", "APB2RSTR", 0x40, "APB2ENR", 0x60, 0,
         {{"SYSCFG", 0}, {"TIM1", 11}, {"SPI1", 12}, {"TIM8", 13}, {"USART1", 14}, {"SPI4", 15},
          {"TIM15", 16}, {"TIM16", 17}, {"TIM17", 18}, {"TIM20", 20}, {"SAI1", 21}, {"HRTIM1", 26}}},
    };
    // RTCAPB and WWDG have enables but no reset bits of their own.
    const std::vector<std::pair<const char*, uint8_t>> apb1_enable_only = {{"RTCAPB", 10}, {"WWDG", 11}};

    size_t index = 0;
    for (const auto& b : buses) {
        Register& rstr = regs_.add(b.rstr, b.rstr_offset);
        Register& enr = regs_.add(b.enr, b.enr_offset, b.enr_reset);
        // Enable registers are stored in table order, so enr_ needs room for every row and
        // reordering the rows changes what an index means.
        enr_[index++] = &enr;
        for (const auto& [stem, bit] : b.blocks) {
            rstr.rw(std::string(stem) + "RST", bit);
            enr.rw(std::string(stem) + "EN", bit);
        }
        // Compares text, since comparing the two char pointers would test addresses. APB1_2 does
        // not match, so only APB1ENR1 gets these bits.
        if (std::string_view(b.bus) == "APB1")
            for (const auto& [stem, bit] : apb1_enable_only) enr.rw(std::string(stem) + "EN", bit);

        // The hook outlives the local table, so it captures the pointer to the string literal and
        // not the row.
        const char* bus = b.bus;
        // Acts on the bits set after the write, not on edges: if bit 0 is still set when bit 1 is
        // added, both are reported. Writing zeros reports nothing.
        rstr.on_write = [this, bus](uint32_t, uint32_t, uint32_t now) {
            if (!on_peripheral_reset) return;
            for (unsigned bit = 0; bit < 32; ++bit)
                if ((now >> bit) & 1u) on_peripheral_reset(bus, bit);
        };
    }
}

FieldRef Rcc::enable_bit(std::string_view enr, std::string_view field) { return regs_.field(enr, field); }

void Rcc::fault_changed(const FaultSwitch&) {
    // Changes already due are applied first; then the rest is replanned. Arming a fault can cancel
    // a pending change, and disarming it starts that delay afresh from now.
    sync();
    reschedule(clock_.picoseconds());
}

// --- oscillator and switch state -------------------------------------------

bool Rcc::pll_input_ready() const {
    if (pllsrc_.value() == kPllSrcHsi) return hsi_ready_;
    return false;  // HSE: no crystal on the board; 0/1: no clock into the PLL
}

// Judges by the internal state, so a fault that falsifies a ready flag does not affect which
// source can be selected.
bool Rcc::source_ready(uint32_t source) const {
    switch (source) {
    case kHsi: return hsi_ready_;
    case kPll: return pll_ready_ && pllren_.on();  // no PLLCLK with R output off
    default: return false;  // HSE never starts; 0 is reserved
    }
}

// HSI16 also counts as in use when it feeds the PLL that drives the system clock, so it cannot be
// switched off in that case either.
bool Rcc::uses_hsi() const {
    return sws_ == kHsi || (sws_ == kPll && pllsrc_.value() == kPllSrcHsi);
}

// Can be called after any change of state or registers, since it leaves countdowns that are still
// valid untouched.
void Rcc::reschedule(uint64_t now_ps) {
    const auto plan = [now_ps](bool current, bool wanted, bool blocked, uint64_t& at, uint64_t rise, uint64_t fall) {
        if (current == wanted || blocked) {
            // Cancels a change that is no longer wanted, such as a PLL start withdrawn before
            // lock.
            at = kNever;
        } else if (at == kNever) {
            // Sets the time only when none is pending; otherwise firmware that keeps writing CR
            // would push the ready moment away each time.
            at = now_ps + (wanted ? rise : fall);
        }
    };
    plan(hsi_ready_, hsion_.on(), false, hsi_flip_ps_, kHsiStartPs, kHsiStopPs);

    const bool pll_wanted = pllon_.on() && pll_input_ready();
    // The PLL also stops when its input disappears, even with PLLON set. The fault blocks only the
    // lock, so a running PLL can still stop.
    plan(pll_ready_, pll_wanted, pll_wanted && fault_pllrdy_never_sets_.on(), pll_flip_ps_, kPllLockPs, kPllStopPs);

    // The switch happens only once the selected source is ready; selecting a
    // source that is not ready leaves SWS where it is until it becomes ready.
    const uint32_t sw = sw_.value();
    if (sw == sws_ || !source_ready(sw) || fault_sws_never_follows_.on()) {
        switch_ps_ = kNever;
    } else if (switch_ps_ == kNever) {
        // The delay is counted in cycles of the HCLK in force before the switch; at 16 MHz one
        // cycle is 62,500 ps. Multiplying first limits the rounding loss.
        switch_ps_ = now_ps + kSwitchCycles * kPicosPerSecond / clock_.hclk_hz();
    }
}

void Rcc::sync() {
    const uint64_t now_ps = clock_.picoseconds();
    // Takes one change at a time because each can create or cancel others. On a tie the
    // oscillators go before the switch, so a switch to a PLL that stops at that same instant is
    // cancelled.
    for (;;) {
        const uint64_t t = std::min({hsi_flip_ps_, pll_flip_ps_, switch_ps_});
        if (t == kNever || t > now_ps) break;
        if (t == hsi_flip_ps_) {
            hsi_ready_ = !hsi_ready_;
            hsi_flip_ps_ = kNever;
            // The flag is raised only if its interrupt is enabled at this moment; enabling it
            // later does not raise it for a past event.
            if (hsi_ready_ && hsirdyie_.on()) hsirdyf_.set(true);
        } else if (t == pll_flip_ps_) {
            pll_ready_ = !pll_ready_;
            pll_flip_ps_ = kNever;
            if (pll_ready_ && pllrdyie_.on()) pllrdyf_.set(true);
        } else {
            // Uses SW as it stands now, so if firmware chose another ready source during the
            // delay, that one is taken.
            sws_ = sw_.value();
            switch_ps_ = kNever;
            // The board syncs at next_event(), so this lands on the switch cycle.
            apply_hclk();
        }
        // Replans from the time of the change, not the current time, so a late sync() gives the
        // same result. If HSI16 became ready at t, PLL lock is counted from t and may fall due
        // within this same loop.
        reschedule(t);
    }
}

uint64_t Rcc::next_event() const {
    const uint64_t t = std::min({hsi_flip_ps_, pll_flip_ps_, switch_ps_});
    return t == kNever ? kNever : clock_.cycle_at_ps(t);
}

void Rcc::reset() {
    regs_.reset();
    // Matches the reset values of CR and CFGR: HSI16 running and selected, PLL off.
    hsi_ready_ = true;
    pll_ready_ = false;
    sws_ = kHsi;
    hsi_flip_ps_ = pll_flip_ps_ = switch_ps_ = kNever;
    // Comes last because the frequency depends on both HPRE and sws_, which must already hold
    // their reset values.
    apply_hclk();
}

// --- register writes ---------------------------------------------------------

void Rcc::on_cr_write(uint32_t old) {
    // The oscillator feeding SYSCLK cannot be switched off.
    if (uses_hsi() && !hsion_.on()) {
        // Puts the bit back before reschedule() runs, so no stop is ever planned for the
        // oscillator in use.
        hsion_.set(true);
        note(ReportKind::misuse, "HSION cannot be cleared while HSI16 drives the system clock");
    }
    if (sws_ == kPll && !pllon_.on()) {
        pllon_.set(true);
        note(ReportKind::misuse, "PLLON cannot be cleared while the PLL is the system clock");
    }
    if (hseon_.rose(old, cr_->value)) note(ReportKind::unmodelled, "HSEON set, but the board has no HSE crystal: HSERDY stays 0");
    reschedule(clock_.picoseconds());
}

void Rcc::on_cfgr_write(uint32_t old) {
    if (sw_.value() == 0) note(ReportKind::misuse, "CFGR.SW = 0 is reserved; no clock switch");
    // A prescaler change applies immediately, and before replanning, so a switch planned by this
    // write is timed with the new HCLK.
    if (hpre_.changed(old, cfgr_->value)) apply_hclk();
    reschedule(clock_.picoseconds());
}

void Rcc::on_pllcfgr_write(uint32_t old) {
    Register& r = *pllcfgr_;
    // After PLLON is cleared the PLL still runs until its stop time passes, and its settings stay
    // locked until then.
    const bool running = pllon_.on() || pll_ready_;
    if (running && ((r.value ^ old) & pll_config_mask_)) {
        // Only the locked fields return to their old values; enable bits changed by the same write
        // are kept.
        r.value = (r.value & ~pll_config_mask_) | (old & pll_config_mask_);
        note(ReportKind::misuse, "PLLCFGR source/dividers written while the PLL is on: ignored");
    }
    if (sws_ == kPll && !pllren_.on()) {
        pllren_.set(true);  // PLLREN cannot be cleared while PLLCLK is the system clock
    }
    // Setting PLLREN can make the PLL selectable, which may start a switch that was waiting for
    // it.
    reschedule(clock_.picoseconds());
}

// --- frequencies -------------------------------------------------------------

uint32_t Rcc::pllr_hz() const {
    // With HSI16 as source, PLLM = 3, PLLN = 85 and PLLR = 0, this gives 16 MHz * 85 / (4 * 2) =
    // 170 MHz. The divisor is at least 2, and a source code without a clock gives 0.
    const uint32_t src = pllsrc_.value();
    const uint64_t in_hz = src == kPllSrcHsi ? kHsiHz : src == kPllSrcHse ? kHseHz : 0;
    const uint64_t m = pllm_.value() + 1;
    const uint64_t n = plln_.value();
    const uint64_t r = 2 * (pllr_.value() + 1);
    return static_cast<uint32_t>(in_hz * n / (m * r));
}

// Returns the nominal rate whether or not the source is running; readiness is checked by
// source_ready().
uint32_t Rcc::frequency_of(uint32_t source) const {
    switch (source) {
    case kHsi: return kHsiHz;
    case kHse: return kHseHz;
    case kPll: return pllr_hz();
    default: return 0;
    }
}

// Follows the active source and not SW, so a requested switch changes no frequency until it
// completes.
uint32_t Rcc::sysclk_hz() const { return frequency_of(sws_); }
uint32_t Rcc::hclk_hz() const { return sysclk_hz() >> ahb_shift(hpre_.value()); }
// Both APB clocks divide HCLK, so HPRE affects them too: 170 MHz HCLK with PPRE1 = 4 gives 85 MHz.
uint32_t Rcc::pclk1_hz() const { return hclk_hz() / apb_divider(ppre1_.value()); }
uint32_t Rcc::pclk2_hz() const { return hclk_hz() / apb_divider(ppre2_.value()); }

// Must run after any change to sws_ or HPRE. PLL settings need no call of their own, because they
// cannot change while the PLL is on.
void Rcc::apply_hclk() { clock_.set_hclk_hz(hclk_hz()); }

}  // namespace vboard
