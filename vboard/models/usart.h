// USART3 transmitter, FIFO disabled: TDR, the shift register behind it, and
// the TXE/TC flags timed from the baud-rate divisor and the kernel clock.
// Every frame that leaves is handed on as it starts (the byte, and its
// timing for the TX pin); the model keeps none of them, so a long run's
// memory stays flat.
// The receiver is not modelled: RDR reads 0 and nothing is ever received.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/peripheral.h"

namespace vboard {

class Usart : public Peripheral {
public:
    static constexpr uint32_t kUsart3Base = 0x40004800;
    static constexpr uint32_t kSize = 0x400;

    struct TxFrame {
        uint8_t byte;          // low 8 bits of what was written to TDR
        uint64_t start_cycle;  // start bit begins
        uint64_t bit_cycles;   // one bit, rounded to whole cycles
        unsigned bits;         // start + data (incl. parity) + stop bits, stop rounded up
    };

    explicit Usart(Clock& clock, std::string instance_name = "USART3", uint32_t base = kUsart3Base);

    // The USART kernel clock in Hz (the board wires PCLK1); 0 stops the line.
    std::function<uint32_t()> kernel_clock_hz;
    // Each frame as the transmitter takes its byte into the shift register,
    // up to the last sync() (the bus syncs before every access, the board at
    // every next_event()).
    std::function<void(const TxFrame&)> on_frame;
    // Frames taken since reset (the count only).
    uint64_t frames_sent() const { return frames_sent_; }

    // Length of one frame in core cycles from the present settings; 0 when
    // the divisor or the kernel clock make transmission impossible.
    uint64_t frame_cycles() const;

    uint64_t next_event() const override { return shifting_ != Shift::kIdle ? shift_end_ : kNever; }
    void sync() override;
    void reset() override;

private:
    enum class Shift { kIdle, kPreamble, kData };

    bool transmitter_on() const;
    void on_cr1_write(uint32_t old, uint32_t now);
    void on_tdr_write(uint32_t old, uint32_t now);
    void take_from_tdr(uint64_t cycle);
    void finish_frames(uint64_t now);
    uint64_t bit_cycles() const;
    unsigned half_bits_per_frame() const;
    uint64_t double_divisor() const;

    Register* cr1_ = nullptr;
    Register* brr_ = nullptr;
    Register* tdr_ = nullptr;
    FieldRef ue_, re_, te_, over8_, m0_, m1_, fifoen_, stop_, brr_value_, mantissa_, fraction_, tdr_value_, prescaler_;

    bool tdr_full_ = false;
    uint16_t tdr_data_ = 0;
    Shift shifting_ = Shift::kIdle;
    uint64_t shift_end_ = 0;
    bool tc_ = true;

    uint64_t frames_sent_ = 0;
};

}  // namespace vboard
