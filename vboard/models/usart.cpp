/*
 * Models the transmit side of a USART as a register block, a one-byte holding slot and a shift
 * stage timed in core cycles. The constructor lays out the registers and ties the CR1, BRR, ICR
 * and TDR writes and the ISR flags to the private state. A TDR write fills the slot; take_from_tdr
 * moves the byte into the shift stage and reports it through on_frame; finish_frames retires
 * frames whose end has passed and pulls in the next byte. Nothing advances between calls, so sync
 * and the CR1 and TDR hooks first settle the frames that have already ended.
 */
#include "models/usart.h"

#include <cstdio>
#include <initializer_list>
#include <utility>

namespace vboard {
namespace {

// The mask keeps the index inside the table. Codes 11 to 15 all divide by 256; PRESC = 3, for
// example, divides by 6.
unsigned prescaler_divider(uint32_t presc) {
    static constexpr unsigned kDiv[16] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256, 256, 256, 256, 256};
    return kDiv[presc & 0xFu];
}

}  // namespace

Usart::Usart(Clock& clock, std::string instance_name, uint32_t base)
    : Peripheral(std::move(instance_name), base, kSize, clock) {
    Register& cr1 = regs_.add("CR1", 0x00)
        .bits(0, {"UE", "UESM", "RE", "TE", "IDLEIE", "RXNEIE", "TCIE", "TXEIE", "PEIE", "PS", "PCE", "WAKE", "M0",
                  "MME", "CMIE", "OVER8"})
        .rw("DEDT", 16, 5).rw("DEAT", 21, 5).bits(26, {"RTOIE", "EOBIE", "M1", "FIFOEN", "TXFEIE", "RXFFIE"});
    cr1_ = &cr1;
    // Called without an argument, these refs read the register's present value; the write hooks
    // pass old or now to test a particular value instead.
    ue_ = cr1.field("UE");
    re_ = cr1.field("RE");
    te_ = cr1.field("TE");
    over8_ = cr1.field("OVER8");
    m0_ = cr1.field("M0");
    m1_ = cr1.field("M1");
    fifoen_ = cr1.field("FIFOEN");
    cr1.on_write = [this](uint32_t old, uint32_t, uint32_t now) { on_cr1_write(old, now); };

    stop_ = regs_.add("CR2", 0x04)
                .rw("SLVEN", 0).reserved(1, 2).bits(3, {"DIS_NSS", "ADDM7", "LBDL", "LBDIE", "", "LBCL", "CPHA",
                                                        "CPOL", "CLKEN"})
                .rw("STOP", 12, 2).bits(14, {"LINEN", "SWAP", "RXINV", "TXINV", "TAINV", "MSBFIRST", "ABREN"})
                .rw("ABRMOD", 21, 2).rw("RTOEN", 23).rw("ADD", 24, 8)
                .field("STOP");

    regs_.add("CR3", 0x08)
        .bits(0, {"EIE", "IREN", "IRLP", "HDSEL", "NACK", "SCEN", "DMAR", "DMAT", "RTSE", "CTSE", "CTSIE", "ONEBIT",
                  "OVRDIS", "DDRE", "DEM", "DEP", ""})
        .rw("SCARCNT", 17, 3).rw("WUS", 20, 2).rw("WUFIE", 22).rw("TXFTIE", 23).rw("TCBGTIE", 24)
        .rw("RXFTCFG", 25, 3).rw("RXFTIE", 28).rw("TXFTCFG", 29, 3);

    // The divisor may only be changed with the USART disabled.
    Register& brr = regs_.add("BRR", 0x0C).rw("DIV_Fraction", 0, 4).rw("DIV_Mantissa", 4, 12).reserved(16, 16);
    brr_ = &brr;
    mantissa_ = brr.field("DIV_Mantissa");
    fraction_ = brr.field("DIV_Fraction");
    // The hook runs once the new value is already stored, so refusing the write means putting the
    // old value back.
    brr.on_write = [this](uint32_t old, uint32_t, uint32_t) {
        if (ue_.on()) {
            brr_->value = old;
            note(ReportKind::misuse, "BRR written while UE = 1: ignored");
        }
    };
    regs_.add("GTPR", 0x10).rw("PSC", 0, 8).rw("GT", 8, 8).reserved(16, 16);
    regs_.add("RTOR", 0x14).rw("RTO", 0, 24).rw("BLEN", 24, 8);
    regs_.add("RQR", 0x18).bits(0, {"ABRRQ", "SBKRQ", "MMRQ", "RXFRQ", "TXFRQ"}, Access::WriteOnly).reserved(5, 27);

    // The reset value 0xC0 is bits 6 and 7, TC and TXE: nothing waiting and nothing being sent.
    Register& isr = regs_.add("ISR", 0x1C, 0x0000'00C0)
        .bits(0, {"PE", "FE", "NF", "ORE", "IDLE", "RXNE", "TC", "TXE", "LBDF", "CTSIF", "CTS", "RTOF", "EOBF", "UDR",
                  "ABRE", "ABRF", "BUSY", "CMF", "SBKF", "RWU", "WUF", "TEACK", "REACK", "TXFE", "RXFF", "TCBGT",
                  "RXFT", "TXFT"},
              Access::ReadOnly)
        .reserved(28, 4);
    const FieldRef txe = isr.field("TXE"), tc = isr.field("TC"), teack = isr.field("TEACK"), reack = isr.field("REACK");
    // These four flags are derived from the transmitter's state, so their stored bits are masked
    // out before the live ones are set. The refs are captured by value because they are locals of
    // the constructor and the view outlives it. REACK follows UE and RE alone.
    isr.view = [this, txe, tc, teack, reack](uint32_t v) {
        v &= ~(txe.mask() | tc.mask() | teack.mask() | reack.mask());
        if (!tdr_full_) v |= txe.mask();
        if (tc_) v |= tc.mask();
        if (ue_.on() && te_.on()) v |= teack.mask();
        if (ue_.on() && re_.on()) v |= reack.mask();
        return v;
    };

    Register& icr = regs_.add("ICR", 0x20)
        .bits(0, {"PECF", "FECF", "NECF", "ORECF", "IDLECF", "TXFECF", "TCCF", "TCBGTCF", "LBDCF", "CTSCF", "",
                  "RTOCF", "EOBCF", "UDRCF"},
              Access::WriteOnly)
        .reserved(14, 3).wo("CMCF", 17).reserved(18, 2).wo("WUCF", 20).reserved(21, 11);
    // Only a 1 written to TCCF changes the model's state, by clearing TC; the test is made on the
    // word as written.
    icr.on_write = [this, tccf = icr.field("TCCF")](uint32_t, uint32_t raw, uint32_t) {
        if (tccf.on(raw)) tc_ = false;
    };

    regs_.add("RDR", 0x24).ro("RDR", 0, 9).reserved(9, 23);
    Register& tdr = regs_.add("TDR", 0x28).rw("TDR", 0, 9).reserved(9, 23);
    tdr_ = &tdr;
    tdr_value_ = tdr.field("TDR");
    tdr.on_write = [this](uint32_t old, uint32_t, uint32_t now) { on_tdr_write(old, now); };
    prescaler_ = regs_.add("PRESC", 0x2C).rw("PRESCALER", 0, 4).reserved(4, 28).field("PRESCALER");
    brr_value_ = FieldRef(brr_, 0, 16);  // USARTDIV: mantissa and fraction together
}

bool Usart::transmitter_on() const { return ue_.on() && te_.on(); }

// Counts in half bits so that 0.5 and 1.5 stop bits stay whole numbers. An 8-bit word with 1 stop
// bit gives 2 * (1 + 8) + 2 = 20, which is 10 bits; the added 1 is the start bit.
unsigned Usart::half_bits_per_frame() const {
    // Word length M1:M0 = 00: 8, 01: 9, 10: 7 bits; a parity bit takes the
    // place of the word's top bit, so it adds nothing.
    const unsigned word = m1_.on() ? 7 : m0_.on() ? 9 : 8;
    static constexpr unsigned kStopHalves[4] = {2, 1, 4, 3};  // 1, 0.5, 2, 1.5 stop bits
    return 2 * (1 + word) + kStopHalves[stop_.value()];
}

// Bit time in units of 1 / (2 * fck): twice USARTDIV when oversampling by
// 16, USARTDIV (with BRR[2:0] holding USARTDIV[3:1]) when by 8.
uint64_t Usart::double_divisor() const {
    // With BRR = 0x0105, oversampling by 16 gives 2 * 261 = 522. By 8, the mantissa stays in place
    // as 0x100 and the fraction 5 becomes 10, giving 0x10A = 266.
    if (!over8_.on()) return 2ull * brr_value_.value();
    return mantissa_.bits(mantissa_.value()) | ((fraction_.value() & 7u) << 1);
}

// The divisor 4 undoes two doublings, half bits and half clock periods. With 20 half bits, BRR =
// 1000, no prescaling and fck equal to hclk, 20 * 2000 / 4 gives 10000 core cycles. The result is
// rounded up, so a frame never ends early, and 0 tells callers that no frame can be sent.
uint64_t Usart::frame_cycles() const {
    const uint64_t fck = kernel_clock_hz ? kernel_clock_hz() : 0;
    if (brr_value_.value() < 16 || fck == 0) return 0;
    const unsigned __int128 num = static_cast<unsigned __int128>(half_bits_per_frame()) *
        double_divisor() * prescaler_divider(prescaler_.value()) * clock_.hclk_hz();
    const unsigned __int128 den = 4 * static_cast<unsigned __int128>(fck);
    return static_cast<uint64_t>((num + den - 1) / den);
}

// Rounded to the nearest cycle, unlike frame_cycles. It only describes the bit to on_frame; the
// end of the frame comes from frame_cycles, so bits times bit_cycles need not match it exactly.
uint64_t Usart::bit_cycles() const {
    const uint64_t fck = kernel_clock_hz ? kernel_clock_hz() : 0;
    if (brr_value_.value() < 16 || fck == 0) return 0;
    const unsigned __int128 num = static_cast<unsigned __int128>(double_divisor()) *
        prescaler_divider(prescaler_.value()) * clock_.hclk_hz();
    const unsigned __int128 den = 2 * static_cast<unsigned __int128>(fck);
    return static_cast<uint64_t>((num + den / 2) / den);
}

// Does nothing unless a byte waits, the shift stage is idle and UE and TE are both set, so callers
// may try it freely. The cycle passed in becomes the frame's start, which may lie before the
// present.
void Usart::take_from_tdr(uint64_t cycle) {
    if (!tdr_full_ || shifting_ != Shift::kIdle || !transmitter_on()) return;
    const uint64_t length = frame_cycles();
    if (length == 0) {
        // The byte stays in the slot, so a later sync can still send it once the kernel clock
        // returns.
        note_once(ReportKind::misuse, "BRR < 16 or no kernel clock: transmitter stalled");
        return;
    }
    tdr_full_ = false;
    shifting_ = Shift::kData;
    shift_end_ = cycle + length;
    const uint8_t byte = static_cast<uint8_t>(tdr_data_);
    ++frames_sent_;
    if (on_frame) on_frame(TxFrame{byte, cycle, bit_cycles(), (half_bits_per_frame() + 1) / 2});
}

// Starts the following frame at the end of the previous one, not at now, so back-to-back bytes
// leave no gap however late the call comes. The loop is needed because that next frame may itself
// have ended by now.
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
    // Picks up a byte that stalled earlier while the shift stage was idle, which finish_frames
    // would not touch.
    take_from_tdr(clock_.cycles());
}

void Usart::on_cr1_write(uint32_t old, uint32_t now) {
    finish_frames(clock_.cycles());
    if (fifoen_.rose(old, now)) note_once(ReportKind::unmodelled, "FIFO mode not modelled; running without FIFO");
    if (!ue_.on(now)) {
        // Clearing UE stops the USART at once and returns its flags to reset.
        tdr_full_ = false;
        shifting_ = Shift::kIdle;
        tc_ = true;
        return;
    }
    // Clearing TE alone lets the current frame finish and keeps a waiting byte, which goes out
    // after the preamble when TE is set again.
    const bool was_on = ue_.on(old) && te_.on(old);
    // Enabling the transmitter first sends an idle frame (a preamble).
    if (!was_on && te_.on(now) && shifting_ == Shift::kIdle) {
        const uint64_t length = frame_cycles();
        // The preamble lasts as long as one data frame but is neither counted nor passed to
        // on_frame.
        if (length) {
            shifting_ = Shift::kPreamble;
            shift_end_ = clock_.cycles() + length;
        }
    }
    // Has no effect while a preamble runs; finish_frames then takes the waiting byte when the
    // preamble ends.
    take_from_tdr(clock_.cycles());
}

void Usart::on_tdr_write(uint32_t old, uint32_t now) {
    if (!transmitter_on()) {
        tdr_->value = old;  // dropped: the transmitter is off
        return;
    }
    // Must come before the new byte is stored: a frame that ended earlier would otherwise pull
    // that byte in and start it before it was written. It may also set TC, which is why TC is
    // cleared afterwards.
    finish_frames(clock_.cycles());
    // A write while TXE = 0 replaces the waiting byte, which is then lost.
    tdr_data_ = static_cast<uint16_t>(tdr_value_.of(now));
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

}  // namespace vboard
