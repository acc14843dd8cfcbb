// USART3 transmitter, FIFO disabled: TDR, the shift register behind it, and
// the TXE/TC flags timed from the baud-rate divisor and the kernel clock.
// Every frame that leaves is captured (bytes, and timing for the TX pin).
// The receiver is not modelled: RDR reads 0 and nothing is ever received.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
    // Each byte as the transmitter takes it into the shift register.
    std::function<void(uint8_t)> on_byte;

    // Capture up to the last sync() (the bus syncs before every access, the
    // board at every next_event()).
    const std::vector<uint8_t>& transmitted() const { return transmitted_; }
    const std::vector<TxFrame>& frames() const { return frames_; }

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

    std::vector<uint8_t> transmitted_;
    std::vector<TxFrame> frames_;
};

}  // namespace vboard
