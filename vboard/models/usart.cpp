#include "models/usart.h"

#include <cstdio>
#include <initializer_list>
#include <utility>

namespace vboard {
namespace {
constexpr uint32_t kUe = 1u << 0;
constexpr uint32_t kRe = 1u << 2;
constexpr uint32_t kTe = 1u << 3;
constexpr uint32_t kOver8 = 1u << 15;
constexpr uint32_t kM0 = 1u << 12;
constexpr uint32_t kM1 = 1u << 28;
constexpr uint32_t kFifoen = 1u << 29;
constexpr uint32_t kTc = 1u << 6;
constexpr uint32_t kTxe = 1u << 7;
constexpr uint32_t kTeack = 1u << 21;
constexpr uint32_t kReack = 1u << 22;

unsigned prescaler_divider(uint32_t presc) {
    static constexpr unsigned kDiv[16] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256, 256, 256, 256, 256};
    return kDiv[presc & 0xFu];
}

std::vector<Field> bits(std::initializer_list<std::pair<const char*, uint8_t>> list, Access access = Access::ReadWrite) {
    std::vector<Field> out;
    for (const auto& [name, bit] : list) out.push_back(Field{name, bit, 1, access});
    return out;
}
}  // namespace

Usart::Usart(Clock& clock, std::string instance_name, uint32_t base) : Peripheral(std::move(instance_name), base, kSize, clock) {
    std::vector<Field> cr1 = bits({{"UE", 0}, {"UESM", 1}, {"RE", 2}, {"TE", 3}, {"IDLEIE", 4}, {"RXNEIE", 5},
        {"TCIE", 6}, {"TXEIE", 7}, {"PEIE", 8}, {"PS", 9}, {"PCE", 10}, {"WAKE", 11}, {"M0", 12}, {"MME", 13},
        {"CMIE", 14}, {"OVER8", 15}, {"EOBIE", 27}, {"M1", 28}, {"FIFOEN", 29}, {"TXFEIE", 30}, {"RXFFIE", 31}});
    cr1.push_back(Field{"DEDT", 16, 5});
    cr1.push_back(Field{"DEAT", 21, 5});
    cr1.push_back(Field{"RTOIE", 26, 1});
    auto& cr1_reg = regs_.add(Register{"CR1", 0x00, 0, cr1});
    cr1_reg.on_write = [this](uint32_t old, uint32_t, uint32_t now) { on_cr1_write(old, now); };

    std::vector<Field> cr2 = bits({{"SLVEN", 0}, {"DIS_NSS", 3}, {"ADDM7", 4}, {"LBDL", 5}, {"LBDIE", 6}, {"LBCL", 8},
        {"CPHA", 9}, {"CPOL", 10}, {"CLKEN", 11}, {"LINEN", 14}, {"SWAP", 15}, {"RXINV", 16}, {"TXINV", 17},
        {"TAINV", 18}, {"MSBFIRST", 19}, {"ABREN", 20}, {"RTOEN", 23}});
    cr2.push_back(Field{"STOP", 12, 2});
    cr2.push_back(Field{"ABRMOD", 21, 2});
    cr2.push_back(Field{"ADD", 24, 8});
    regs_.add(Register{"CR2", 0x04, 0, cr2});

    std::vector<Field> cr3 = bits({{"EIE", 0}, {"IREN", 1}, {"IRLP", 2}, {"HDSEL", 3}, {"NACK", 4}, {"SCEN", 5},
        {"DMAR", 6}, {"DMAT", 7}, {"RTSE", 8}, {"CTSE", 9}, {"CTSIE", 10}, {"ONEBIT", 11}, {"OVRDIS", 12},
        {"DDRE", 13}, {"DEM", 14}, {"DEP", 15}, {"WUFIE", 22}, {"TXFTIE", 23}, {"TCBGTIE", 24}, {"RXFTIE", 28}});
    cr3.push_back(Field{"SCARCNT", 17, 3});
    cr3.push_back(Field{"WUS", 20, 2});
    cr3.push_back(Field{"RXFTCFG", 25, 3});
    cr3.push_back(Field{"TXFTCFG", 29, 3});
    regs_.add(Register{"CR3", 0x08, 0, cr3});

    // The divisor may only be changed with the USART disabled.
    auto& brr = regs_.add(Register{"BRR", 0x0C, 0, {{"DIV_Fraction", 0, 4}, {"DIV_Mantissa", 4, 12}}});
    brr.on_write = [this](uint32_t old, uint32_t, uint32_t) {
        if (regs_.get("CR1") & kUe) {
            regs_.at("BRR").value = old;
            if (report) report(name() + ": BRR written while UE = 1: ignored");
        }
    };
    regs_.add(Register{"GTPR", 0x10, 0, {{"PSC", 0, 8}, {"GT", 8, 8}}});
    regs_.add(Register{"RTOR", 0x14, 0, {{"RTO", 0, 24}, {"BLEN", 24, 8}}});
    regs_.add(Register{"RQR", 0x18, 0, bits({{"ABRRQ", 0}, {"SBKRQ", 1}, {"MMRQ", 2}, {"RXFRQ", 3}, {"TXFRQ", 4}}, Access::WriteOnly)});

    auto& isr = regs_.add(Register{"ISR", 0x1C, 0x000000C0, bits({{"PE", 0}, {"FE", 1}, {"NF", 2}, {"ORE", 3},
        {"IDLE", 4}, {"RXNE", 5}, {"TC", 6}, {"TXE", 7}, {"LBDF", 8}, {"CTSIF", 9}, {"CTS", 10}, {"RTOF", 11},
        {"EOBF", 12}, {"UDR", 13}, {"ABRE", 14}, {"ABRF", 15}, {"BUSY", 16}, {"CMF", 17}, {"SBKF", 18},
        {"RWU", 19}, {"WUF", 20}, {"TEACK", 21}, {"REACK", 22}, {"TXFE", 23}, {"RXFF", 24}, {"TCBGT", 25},
        {"RXFT", 26}, {"TXFT", 27}}, Access::ReadOnly)});
    isr.view = [this](uint32_t v) {
        const uint32_t cr1 = regs_.get("CR1");
        v &= ~(kTxe | kTc | kTeack | kReack);
        if (!tdr_full_) v |= kTxe;
        if (tc_) v |= kTc;
        if ((cr1 & kUe) && (cr1 & kTe)) v |= kTeack;
        if ((cr1 & kUe) && (cr1 & kRe)) v |= kReack;
        return v;
    };

    auto& icr = regs_.add(Register{"ICR", 0x20, 0, bits({{"PECF", 0}, {"FECF", 1}, {"NECF", 2}, {"ORECF", 3},
        {"IDLECF", 4}, {"TXFECF", 5}, {"TCCF", 6}, {"TCBGTCF", 7}, {"LBDCF", 8}, {"CTSCF", 9}, {"RTOCF", 11},
        {"EOBCF", 12}, {"UDRCF", 13}, {"CMCF", 17}, {"WUCF", 20}}, Access::WriteOnly)});
    icr.on_write = [this](uint32_t, uint32_t raw, uint32_t) {
        if (raw & kTc) tc_ = false;
    };

    regs_.add(Register{"RDR", 0x24, 0, {{"RDR", 0, 9, Access::ReadOnly}}});
    auto& tdr = regs_.add(Register{"TDR", 0x28, 0, {{"TDR", 0, 9}}});
    tdr.on_write = [this](uint32_t old, uint32_t, uint32_t now) { on_tdr_write(old, now); };
    regs_.add(Register{"PRESC", 0x2C, 0, {{"PRESCALER", 0, 4}}});
}

bool Usart::transmitter_on() const {
    const uint32_t cr1 = regs_.get("CR1");
    return (cr1 & kUe) && (cr1 & kTe);
}

unsigned Usart::half_bits_per_frame() const {
    const uint32_t cr1 = regs_.get("CR1");
    // Word length M1:M0 = 00: 8, 01: 9, 10: 7 bits; a parity bit takes the
    // place of the word's top bit, so it adds nothing.
    const unsigned word = (cr1 & kM1) ? 7 : (cr1 & kM0) ? 9 : 8;
    static constexpr unsigned kStopHalves[4] = {2, 1, 4, 3};  // 1, 0.5, 2, 1.5 stop bits
    return 2 * (1 + word) + kStopHalves[(regs_.get("CR2") >> 12) & 3u];
}

namespace {
// Bit time in units of 1 / (2 * fck): twice USARTDIV when oversampling by
// 16, USARTDIV (with BRR[2:0] holding USARTDIV[3:1]) when by 8.
uint64_t double_divisor(uint32_t cr1, uint32_t brr) {
    if (!(cr1 & kOver8)) return 2ull * brr;
    return (brr & 0xFFF0u) | ((brr & 7u) << 1);
}
}  // namespace

uint64_t Usart::frame_cycles() const {
    const uint32_t brr = regs_.get("BRR") & 0xFFFFu;
    const uint64_t fck = kernel_clock_hz ? kernel_clock_hz() : 0;
    if (brr < 16 || fck == 0) return 0;
    const unsigned __int128 num = static_cast<unsigned __int128>(half_bits_per_frame()) *
        double_divisor(regs_.get("CR1"), brr) * prescaler_divider(regs_.get("PRESC")) * clock_.hclk_hz();
    const unsigned __int128 den = 4 * static_cast<unsigned __int128>(fck);
    return static_cast<uint64_t>((num + den - 1) / den);
}

uint64_t Usart::bit_cycles() const {
    const uint32_t brr = regs_.get("BRR") & 0xFFFFu;
    const uint64_t fck = kernel_clock_hz ? kernel_clock_hz() : 0;
    if (brr < 16 || fck == 0) return 0;
    const unsigned __int128 num = static_cast<unsigned __int128>(double_divisor(regs_.get("CR1"), brr)) *
        prescaler_divider(regs_.get("PRESC")) * clock_.hclk_hz();
    const unsigned __int128 den = 2 * static_cast<unsigned __int128>(fck);
    return static_cast<uint64_t>((num + den / 2) / den);
}

void Usart::take_from_tdr(uint64_t cycle) {
    if (!tdr_full_ || shifting_ != Shift::kIdle || !transmitter_on()) return;
    const uint64_t length = frame_cycles();
    if (length == 0) {
        note_once(noted_stall_, name() + ": BRR < 16 or no kernel clock: transmitter stalled");
        return;
    }
    tdr_full_ = false;
    shifting_ = Shift::kData;
    shift_end_ = cycle + length;
    const uint8_t byte = static_cast<uint8_t>(tdr_data_);
    transmitted_.push_back(byte);
    frames_.push_back(TxFrame{byte, cycle, bit_cycles(), (half_bits_per_frame() + 1) / 2});
    if (on_byte) on_byte(byte);
}

void Usart::finish_frames(uint64_t now) {
    while (shifting_ != Shift::kIdle && shift_end_ <= now) {
        const uint64_t end = shift_end_;
        shifting_ = Shift::kIdle;
        take_from_tdr(end);
        // TC sets when a frame ends with nothing waiting behind it.
        if (shifting_ == Shift::kIdle && !tdr_full_) tc_ = true;
    }
}

void Usart::sync() {
    finish_frames(clock_.cycles());
    take_from_tdr(clock_.cycles());
}

void Usart::on_cr1_write(uint32_t old, uint32_t now) {
    finish_frames(clock_.cycles());
    if ((now & kFifoen) && !(old & kFifoen)) note_once(noted_fifo_, name() + ": FIFO mode not modelled; running without FIFO");
    if (!(now & kUe)) {
        // Clearing UE stops the USART at once and returns its flags to reset.
        tdr_full_ = false;
        shifting_ = Shift::kIdle;
        tc_ = true;
        return;
    }
    const bool was_on = (old & kUe) && (old & kTe);
    // Enabling the transmitter first sends an idle frame (a preamble).
    if (!was_on && (now & kTe) && shifting_ == Shift::kIdle) {
        const uint64_t length = frame_cycles();
        if (length) {
            shifting_ = Shift::kPreamble;
            shift_end_ = clock_.cycles() + length;
        }
    }
    take_from_tdr(clock_.cycles());
}

void Usart::on_tdr_write(uint32_t old, uint32_t now) {
    if (!transmitter_on()) {
        regs_.at("TDR").value = old;  // dropped: the transmitter is off
        return;
    }
    finish_frames(clock_.cycles());
    // A write while TXE = 0 replaces the waiting byte, which is then lost.
    tdr_data_ = static_cast<uint16_t>(now & 0x1FFu);
    tdr_full_ = true;
    tc_ = false;
    take_from_tdr(clock_.cycles());
}

void Usart::reset() {
    regs_.reset();
    tdr_full_ = false;
    shifting_ = Shift::kIdle;
    tc_ = true;
}

void Usart::note_once(bool& noted, const std::string& text) {
    if (noted) return;
    noted = true;
    if (report) report(text); else std::fprintf(stderr, "vboard: %s\n", text.c_str());
}

}  // namespace vboard
