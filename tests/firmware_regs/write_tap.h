// Records every peripheral write the firmware makes, in order, as the bus
// hands it to the models (word address, value, byte lanes), and with them,
// in the same order, every read the firmware makes of its live record.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board/virtual_board.h"
#include "core/peripheral.h"
#include "support/record_reads.h"

namespace firmware_test {

struct RegisterWrite {
    uint32_t address;
    uint32_t value;
    uint32_t lanes;     // byte lanes written, 0xFFFFFFFF for a word store
    std::string where;  // "PERIPHERAL.REGISTER" as the model names it (a comment only)
    bool record_read = false;  // a read of the record: address is the field's offset
};

// The record's fields by offset (its layout is fixed, see dcdc.h).
inline const char* record_field(uint32_t offset) {
    static const char* const kFields[] = {
        "mode", "connect_usbpd_input", "pwm.frequency_hz", "pwm.test_duty_permille", "pwm.max_duty_permille",
        "pwm.deadtime_enable", "pwm.deadtime_rising_ticks", "pwm.deadtime_falling_ticks",
        "limits.target_vout_mv", "limits.min_vin_mv", "limits.max_vout_mv", "limits.current_limit_ma",
        "limits.hard_current_ma", "loop.kp_ticks_per_100mv", "loop.ki_ticks_per_100mv", "loop.current_limit_kp"};
    return offset % 4 == 0 && offset / 4 < 16 ? kFields[offset / 4] : "?";
}

// Watches the board's bus for the writes it hands to the models (clocked
// or not: an unclocked block drops the write, the trace still has it).
// Must not outlive the board.
class WriteRecorder {
public:
    explicit WriteRecorder(vboard::Board& board)
        : board_(board), bus_(board.bus()), record_(board.symbol("g_dcdc_config")) {
        EXPECT_FALSE(bus_.on_write) << "another observer watches the bus writes";
        bus_.on_write = [this](uint32_t address, uint32_t value, uint32_t lanes, const vboard::Peripheral& p,
                               const vboard::Register* r) {
            if (recording) writes.push_back({address, value, lanes, p.name() + "." + (r ? r->name : "?")});
        };
    }
    ~WriteRecorder() {
        bus_.on_write = nullptr;
        board_.cpu().on_instruction = nullptr;
    }

    // While on, each instruction is decoded before it runs, and a load whose
    // address lies in the record is noted.
    void watch_record_reads(bool on) {
        if (!on) {
            board_.cpu().on_instruction = nullptr;
            return;
        }
        EXPECT_FALSE(board_.cpu().on_instruction) << "another observer watches the instructions";
        board_.cpu().on_instruction = [this](uint32_t pc, uint32_t size) {
            if (const auto offset = record_load_offset(board_, record_, pc, size)) {
                writes.push_back({*offset, 0, 0, std::string("g_dcdc_config.") + record_field(*offset), true});
            }
        };
    }
    WriteRecorder(const WriteRecorder&) = delete;
    WriteRecorder& operator=(const WriteRecorder&) = delete;

    bool recording = false;
    std::vector<RegisterWrite> writes;

private:
    vboard::Board& board_;
    vboard::Bus& bus_;
    uint32_t record_;
};

}  // namespace firmware_test
