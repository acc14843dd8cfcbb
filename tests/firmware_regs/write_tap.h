// Records every peripheral write the firmware makes, in order, as the bus
// hands it to the models: word address, value, byte lanes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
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

// Watches the board's bus for the writes it hands to the models (clocked
// or not: an unclocked block drops the write, the trace still has it).
// Must not outlive the board.
class WriteRecorder {
public:
    explicit WriteRecorder(vboard::Board& board) : bus_(board.bus()) {
        EXPECT_FALSE(bus_.on_write) << "another observer watches the bus writes";
        bus_.on_write = [this](uint32_t address, uint32_t value, uint32_t lanes, const vboard::Peripheral& p,
                               const vboard::Register* r) {
            if (recording) writes.push_back({address, value, lanes, p.name() + "." + (r ? r->name : "?")});
        };
    }
    ~WriteRecorder() { bus_.on_write = nullptr; }
    WriteRecorder(const WriteRecorder&) = delete;
    WriteRecorder& operator=(const WriteRecorder&) = delete;

    bool recording = false;
    std::vector<RegisterWrite> writes;

private:
    vboard::Bus& bus_;
};

}  // namespace firmware_test
