// Records every peripheral write the firmware makes, in order, as the bus
// hands it to the models: a tap is attached in front of each model at the
// model's own address range, forwards every access to it and keeps a copy
// of each write (word address, value, byte lanes).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/virtual_board.h"
#include "core/peripheral.h"

namespace firmware_test {

struct RegisterWrite {
    uint32_t address;
    uint32_t value;
    uint32_t lanes;     // byte lanes written, 0xFFFFFFFF for a word store
    std::string where;  // "PERIPHERAL.REGISTER" as the model names it (a comment only)
};

class WriteTap final : public vboard::Peripheral {
public:
    WriteTap(vboard::Peripheral& inner, std::vector<RegisterWrite>& log, const bool& recording)
        : Peripheral(inner.name(), inner.base(), inner.size(), inner.clock()),
          inner_(inner), log_(log), recording_(recording) {}

    // An unclocked block reads zero and drops writes, as the bus does for
    // the model itself; the tap still sees (and records) the write.
    bool read(uint32_t offset, uint32_t& out) override {
        if (!clocked()) { out = 0; return true; }
        return inner_.read(offset, out);
    }
    bool peek(uint32_t offset, uint32_t& out) const override { return inner_.peek(offset, out); }
    bool write(uint32_t offset, uint32_t value, uint32_t byte_mask) override {
        if (recording_) {
            const vboard::Register* r = inner_.regs().find(offset);
            log_.push_back({base() + offset, value, byte_mask, name() + "." + (r ? r->name : "?")});
        }
        if (!clocked()) return true;
        return inner_.write(offset, value, byte_mask);
    }
    bool read_is_volatile(uint32_t offset) const override { return inner_.read_is_volatile(offset); }
    uint64_t next_event() const override { return inner_.next_event(); }
    void sync() override { inner_.sync(); }
    void reset() override {}  // the board resets the model itself

private:
    bool clocked() const { return !inner_.is_clocked || inner_.is_clocked(); }

    vboard::Peripheral& inner_;
    std::vector<RegisterWrite>& log_;
    const bool& recording_;
};

// Puts a tap in front of every model of the board; the taps live as long
// as this object, which must not outlive the board.
class WriteRecorder {
public:
    explicit WriteRecorder(vboard::Board& board) {
        const std::vector<vboard::Peripheral*> models = board.bus().peripherals();
        for (vboard::Peripheral* model : models) {
            taps_.push_back(std::make_unique<WriteTap>(*model, writes, recording));
            board.bus().attach(*taps_.back());
            // The bus must now route the model's range through the tap.
            EXPECT_EQ(board.bus().find(model->base()), taps_.back().get())
                << "the bus does not route " << model->name() << " through the write tap";
        }
    }

    bool recording = false;
    std::vector<RegisterWrite> writes;

private:
    std::vector<std::unique_ptr<WriteTap>> taps_;
};

}  // namespace firmware_test
