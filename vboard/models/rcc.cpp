#include "models/rcc.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace vboard {
namespace {

constexpr uint32_t kHsion = 1u << 8;
constexpr uint32_t kHsirdy = 1u << 10;
constexpr uint32_t kHserdy = 1u << 17;
constexpr uint32_t kPllon = 1u << 24;
constexpr uint32_t kPllrdy = 1u << 25;
constexpr uint32_t kHsirdyFlag = 1u << 3;  // CIER / CIFR / CICR
constexpr uint32_t kPllrdyFlag = 1u << 5;
// PLLCFGR fields that the device only accepts while the PLL is off.
constexpr uint32_t kPllConfigMask = 0x3u | (0xFu << 4) | (0x7Fu << 8) | (1u << 17) | (3u << 21) | (3u << 25) | (0x1Fu << 27);
constexpr uint32_t kPllren = 1u << 24;

unsigned ahb_shift(uint32_t hpre) {
    static constexpr unsigned kShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
    return kShift[hpre & 0xFu];
}
unsigned apb_divider(uint32_t ppre) { return (ppre & 4u) ? (2u << (ppre & 3u)) : 1u; }

}  // namespace

Rcc::Rcc(Clock& clock) : Peripheral("RCC", kBase, kSize, clock) {
    add_registers();
    add_enable_and_reset_registers();
}

void Rcc::add_registers() {
    // The device resets with HSI16 on and ready (0x500); the SVD's 0x63 is not
    // this device's value.
    auto& cr = regs_.add(Register{"CR", 0x00, kHsion | kHsirdy,
        {{"HSION", 8, 1}, {"HSIKERON", 9, 1}, {"HSIRDY", 10, 1, Access::ReadOnly},
         {"HSEON", 16, 1}, {"HSERDY", 17, 1, Access::ReadOnly}, {"HSEBYP", 18, 1},
         {"CSSON", 19, 1}, {"PLLON", 24, 1}, {"PLLRDY", 25, 1, Access::ReadOnly}}});
    cr.view = [this](uint32_t v) {
        v &= ~(kHsirdy | kPllrdy | kHserdy);
        const bool hsirdy = hsi_ready_ && !faults_.on(kHsiNeverSets);
        const bool pllrdy = pll_ready_ || faults_.on(kPllNeverClears);
        return v | (hsirdy ? kHsirdy : 0) | (pllrdy ? kPllrdy : 0);
    };
    cr.on_write = [this](uint32_t old, uint32_t, uint32_t) { on_cr_write(old); };

    regs_.add(Register{"ICSCR", 0x04, 0x40000000,
        {{"HSICAL", 16, 8, Access::ReadOnly}, {"HSITRIM", 24, 7}}});

    auto& cfgr = regs_.add(Register{"CFGR", 0x08, 0x00000005,
        {{"SW", 0, 2}, {"SWS", 2, 2, Access::ReadOnly}, {"HPRE", 4, 4}, {"PPRE1", 8, 3},
         {"PPRE2", 11, 3}, {"MCOSEL", 24, 4}, {"MCOPRE", 28, 3}}});
    cfgr.view = [this](uint32_t v) { return (v & ~0xCu) | (sws_ << 2); };
    cfgr.on_write = [this](uint32_t old, uint32_t, uint32_t) { on_cfgr_write(old); };

    auto& pllcfgr = regs_.add(Register{"PLLCFGR", 0x0C, 0x00001000,
        {{"PLLSRC", 0, 2}, {"PLLM", 4, 4}, {"PLLN", 8, 7}, {"PLLPEN", 16, 1}, {"PLLP", 17, 1},
         {"PLLQEN", 20, 1}, {"PLLQ", 21, 2}, {"PLLREN", 24, 1}, {"PLLR", 25, 2}, {"PLLPDIV", 27, 5}}});
    pllcfgr.on_write = [this](uint32_t old, uint32_t, uint32_t) { on_pllcfgr_write(old); };

    const auto ready_flags = [] {
        return std::vector<Field>{{"LSIRDY", 0, 1}, {"LSERDY", 1, 1}, {"HSIRDY", 3, 1}, {"HSERDY", 4, 1},
                                  {"PLLRDY", 5, 1}, {"LSECSS", 9, 1}, {"HSI48RDY", 10, 1}};
    };
    std::vector<Field> ie = ready_flags();
    for (auto& f : ie) f.name += "IE";
    regs_.add(Register{"CIER", 0x18, 0, ie});
    std::vector<Field> flags = ready_flags();
    for (auto& f : flags) { f.name += "F"; f.access = Access::ReadOnly; }
    flags.push_back(Field{"CSSF", 8, 1, Access::ReadOnly});
    regs_.add(Register{"CIFR", 0x1C, 0, flags});
    std::vector<Field> clears = ready_flags();
    for (auto& f : clears) { f.name += "C"; f.access = Access::WriteOnly; }
    clears.push_back(Field{"CSSC", 8, 1, Access::WriteOnly});
    auto& cicr = regs_.add(Register{"CICR", 0x20, 0, clears});
    cicr.on_write = [this](uint32_t, uint32_t raw, uint32_t) {
        auto& cifr = regs_.at("CIFR");
        cifr.value &= ~raw;
    };

    regs_.add(Register{"CCIPR", 0x88, 0,
        {{"USART1SEL", 0, 2}, {"USART2SEL", 2, 2}, {"USART3SEL", 4, 2}, {"UART4SEL", 6, 2},
         {"UART5SEL", 8, 2}, {"LPUART1SEL", 10, 2}, {"I2C1SEL", 12, 2}, {"I2C2SEL", 14, 2},
         {"I2C3SEL", 16, 2}, {"LPTIM1SEL", 18, 2}, {"SAI1SEL", 20, 2}, {"I2S23SEL", 22, 2},
         {"FDCANSEL", 24, 2}, {"CLK48SEL", 26, 2}, {"ADC12SEL", 28, 2}, {"ADC345SEL", 30, 2}}});
    regs_.add(Register{"CCIPR2", 0x9C, 0, {{"I2C4SEL", 0, 2}, {"QSPISEL", 20, 2}}});
}

void Rcc::add_enable_and_reset_registers() {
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

    for (const auto& b : buses) {
        std::vector<Field> rst, en;
        for (const auto& [stem, bit] : b.blocks) {
            rst.push_back(Field{std::string(stem) + "RST", bit, 1});
            en.push_back(Field{std::string(stem) + "EN", bit, 1});
        }
        if (std::string_view(b.bus) == "APB1")
            for (const auto& [stem, bit] : apb1_enable_only) en.push_back(Field{std::string(stem) + "EN", bit, 1});

        auto& rstr = regs_.add(Register{b.rstr, b.rstr_offset, 0, rst});
        const char* bus = b.bus;
        rstr.on_write = [this, bus](uint32_t, uint32_t, uint32_t now) {
            if (!on_peripheral_reset) return;
            for (unsigned bit = 0; bit < 32; ++bit)
                if ((now >> bit) & 1u) on_peripheral_reset(bus, bit);
        };
        regs_.add(Register{b.enr, b.enr_offset, b.enr_reset, en});
    }
}

bool Rcc::set_fault(std::string_view name, uint64_t value) {
    if (!faults_.set(name, value)) return false;
    sync();
    reschedule(clock_.picoseconds());
    return true;
}

// --- oscillator and switch state -------------------------------------------

bool Rcc::pll_input_ready() const {
    const uint32_t src = regs_.get("PLLCFGR") & 3u;
    if (src == 2) return hsi_ready_;
    return false;  // HSE: no crystal on the board; 0/1: no clock into the PLL
}

bool Rcc::source_ready(uint32_t source) const {
    switch (source) {
    case kHsi: return hsi_ready_;
    case kPll: return pll_ready_ && (regs_.get("PLLCFGR") & kPllren);  // no PLLCLK with R output off
    default: return false;  // HSE never starts; 0 is reserved
    }
}

bool Rcc::uses_hsi() const {
    return sws_ == kHsi || (sws_ == kPll && (regs_.get("PLLCFGR") & 3u) == 2);
}

void Rcc::reschedule(uint64_t now_ps) {
    const uint32_t cr = regs_.get("CR");
    const auto plan = [now_ps](bool current, bool wanted, bool blocked, uint64_t& at, uint64_t rise, uint64_t fall) {
        if (current == wanted || blocked) {
            at = kNever;
        } else if (at == kNever) {
            at = now_ps + (wanted ? rise : fall);
        }
    };
    plan(hsi_ready_, cr & kHsion, false, hsi_flip_ps_, kHsiStartPs, kHsiStopPs);

    const bool pll_wanted = (cr & kPllon) && pll_input_ready();
    plan(pll_ready_, pll_wanted, pll_wanted && faults_.on(kPllNeverSets), pll_flip_ps_, kPllLockPs, kPllStopPs);

    // The switch happens only once the selected source is ready; selecting a
    // source that is not ready leaves SWS where it is until it becomes ready.
    const uint32_t sw = regs_.get("CFGR") & 3u;
    if (sw == sws_ || !source_ready(sw) || faults_.on(kSwsNeverFollows)) {
        switch_ps_ = kNever;
    } else if (switch_ps_ == kNever) {
        switch_ps_ = now_ps + kSwitchCycles * kPicosPerSecond / clock_.hclk_hz();
    }
}

void Rcc::sync() {
    const uint64_t now_ps = clock_.picoseconds();
    for (;;) {
        const uint64_t t = std::min({hsi_flip_ps_, pll_flip_ps_, switch_ps_});
        if (t == kNever || t > now_ps) break;
        auto& cifr = regs_.at("CIFR");
        const uint32_t cier = regs_.get("CIER");
        if (t == hsi_flip_ps_) {
            hsi_ready_ = !hsi_ready_;
            hsi_flip_ps_ = kNever;
            if (hsi_ready_ && (cier & kHsirdyFlag)) cifr.value |= kHsirdyFlag;
        } else if (t == pll_flip_ps_) {
            pll_ready_ = !pll_ready_;
            pll_flip_ps_ = kNever;
            if (pll_ready_ && (cier & kPllrdyFlag)) cifr.value |= kPllrdyFlag;
        } else {
            sws_ = regs_.get("CFGR") & 3u;
            switch_ps_ = kNever;
            // The board syncs at next_event(), so this lands on the switch cycle.
            apply_hclk();
        }
        reschedule(t);
    }
}

uint64_t Rcc::next_event() const {
    const uint64_t t = std::min({hsi_flip_ps_, pll_flip_ps_, switch_ps_});
    return t == kNever ? kNever : clock_.cycle_at_ps(t);
}

void Rcc::reset() {
    regs_.reset();
    hsi_ready_ = true;
    pll_ready_ = false;
    sws_ = kHsi;
    hsi_flip_ps_ = pll_flip_ps_ = switch_ps_ = kNever;
    apply_hclk();
}

// --- register writes ---------------------------------------------------------

void Rcc::on_cr_write(uint32_t old) {
    auto& cr = regs_.at("CR");
    // The oscillator feeding SYSCLK cannot be switched off.
    if (uses_hsi() && !(cr.value & kHsion)) {
        cr.value |= kHsion;
        note("RCC: HSION cannot be cleared while HSI16 drives the system clock");
    }
    if (sws_ == kPll && !(cr.value & kPllon)) {
        cr.value |= kPllon;
        note("RCC: PLLON cannot be cleared while the PLL is the system clock");
    }
    if ((cr.value & ~old) & (1u << 16)) note("RCC: HSEON set, but the board has no HSE crystal: HSERDY stays 0");
    reschedule(clock_.picoseconds());
}

void Rcc::on_cfgr_write(uint32_t old) {
    const uint32_t now = regs_.get("CFGR");
    if ((now & 3u) == 0) note("RCC: CFGR.SW = 0 is reserved; no clock switch");
    if (((now ^ old) >> 4) & 0xFu) apply_hclk();
    reschedule(clock_.picoseconds());
}

void Rcc::on_pllcfgr_write(uint32_t old) {
    auto& r = regs_.at("PLLCFGR");
    const bool running = (regs_.get("CR") & kPllon) || pll_ready_;
    if (running && ((r.value ^ old) & kPllConfigMask)) {
        r.value = (r.value & ~kPllConfigMask) | (old & kPllConfigMask);
        note("RCC: PLLCFGR source/dividers written while the PLL is on: ignored");
    }
    if (sws_ == kPll && !(r.value & kPllren)) {
        r.value |= kPllren;  // PLLREN cannot be cleared while PLLCLK is the system clock
    }
    reschedule(clock_.picoseconds());
}

// --- frequencies -------------------------------------------------------------

uint32_t Rcc::pllr_hz() const {
    const uint32_t cfg = regs_.get("PLLCFGR");
    const uint32_t src = cfg & 3u;
    const uint64_t in_hz = src == 2 ? kHsiHz : src == 3 ? kHseHz : 0;
    const uint64_t m = ((cfg >> 4) & 0xFu) + 1;
    const uint64_t n = (cfg >> 8) & 0x7Fu;
    const uint64_t r = 2 * (((cfg >> 25) & 3u) + 1);
    return static_cast<uint32_t>(in_hz * n / (m * r));
}

uint32_t Rcc::frequency_of(uint32_t source) const {
    switch (source) {
    case kHsi: return kHsiHz;
    case kHse: return kHseHz;
    case kPll: return pllr_hz();
    default: return 0;
    }
}

uint32_t Rcc::sysclk_hz() const { return frequency_of(sws_); }
uint32_t Rcc::hclk_hz() const { return sysclk_hz() >> ahb_shift(regs_.get("CFGR") >> 4); }
uint32_t Rcc::pclk1_hz() const { return hclk_hz() / apb_divider(regs_.get("CFGR") >> 8); }
uint32_t Rcc::pclk2_hz() const { return hclk_hz() / apb_divider(regs_.get("CFGR") >> 11); }

void Rcc::apply_hclk() { clock_.set_hclk_hz(hclk_hz()); }

void Rcc::note(const std::string& text) const {
    if (report) report(text); else std::fprintf(stderr, "vboard: %s\n", text.c_str());
}

}  // namespace vboard
