// The converter-control module of the flashed image, driven on the virtual
// board: a board brought up as main does it, with the service driven by
// hand, and what the tests read back from it.
//
// Analog inputs are set as exact ADC codes, so every expected value in the
// tests is the converter's own integer arithmetic on a known reading. Codes
// used and what the chain makes of them:
//   voltage channels: 0 -> 0, 813 -> 3294, 815 -> 3299, 816 -> 3304,
//     937 -> 3797, 1110 -> 4497, 1111 -> 4502, 1234 -> 5000, 4095 -> 16600 mV
//   current channel:  0 -> 0, 123 -> 137, 314 -> 350, 403 -> 449 mA
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "models/gpio.h"
#include "models/hrtim.h"
#include "support/firmware_board.h"

namespace dcdc_test {

using firmware_test::make_board;
using vboard::Board;

// Converter enumerations as the firmware numbers them.
enum : uint32_t { kStopped = 0, kReady = 1, kPwmTest = 2, kRunning = 3, kFault = 4 };
enum : uint32_t { kNone = 0, kUnderVoltage = 1, kOverVoltage = 2, kOverCurrent = 3, kHrtimFault = 4 };
enum : uint32_t { kMonitor = 0, kPwmTestMode = 1, kClosedLoop = 2 };

constexpr uint32_t kTccen = 1u << 19;
constexpr uint32_t kOutputsTc = 0x30;

// Readings (ADC codes) named by what they convert to.
constexpr uint16_t kV0 = 0, kV3294 = 813, kV3299 = 815, kV3304 = 816, kV3797 = 937, kV4497 = 1110,
                   kV4502 = 1111, kV5000 = 1234, kVFull = 4095;
constexpr uint16_t kI0 = 0, kI137 = 123, kI350 = 314, kI449 = 403;

// One snapshot of what the power stage shows, taken at every change of the
// timer's programme and of PC3, so the order of a sequence can be checked.
struct StageSnap {
    bool outputs_on;
    uint32_t cmp1;
    bool counter_on;
    bool input_switch;
    bool operator==(const StageSnap&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const StageSnap& s) {
    return os << "{oen=" << s.outputs_on << " cmp1=" << s.cmp1 << " tccen=" << s.counter_on
              << " pc3=" << s.input_switch << "}";
}

struct Measurements {
    uint16_t vin_raw, iin_raw, vout_raw;
    uint32_t vin_mv, iin_ma, vout_mv;
};

// A board brought up as main does it, with the service driven by hand.
class Converter {
public:
    std::unique_ptr<Board> board;

    // Start-up to main, then the three bring-ups in main's order. `before`
    // runs once the record holds its defaults and before any bring-up.
    explicit Converter(const std::function<void(Converter&)>& before = {}, bool bring_up = true,
                       const std::string& elf = BRENLOW_ELF)
        : board(make_board({}, elf)) {
        firmware_test::run_to_main(*board);
        if (before) before(*this);
        set_codes(kV5000, kI0, kV3294);
        if (bring_up) {
            call("Board_Init");
            call("Retarget_Init", {115200});
            call("DCDC_Init");
        }
    }

    uint32_t call(const std::string& fn, const std::vector<uint32_t>& args = {}) {
        const vboard::CallResult r = board->call(fn, args);
        EXPECT_TRUE(r.returned()) << fn << " did not return";
        return r.r0;
    }
    void service() { call("DCDC_Service1ms"); }
    void step() { call("DCDC_ControlStep"); }

    void set(const std::string& field, int64_t value) { board->write("g_dcdc_config." + field, value); }
    int64_t get(const std::string& path) const { return board->read(path); }

    // Exact ADC codes on the three sense inputs.
    void set_codes(uint16_t vin, uint16_t iin, uint16_t vout) {
        constexpr double kLsb = 3.3 / 4095;
        board->set_manual_analog(vin * kLsb / 0.198795, iin * kLsb / 0.721, vout * kLsb / 0.198795);
    }

    Measurements measure() {
        const uint32_t buf = board->symbol("__heap_start");
        for (uint32_t i = 0; i < 24; i += 4) board->write_u32(buf + i, 0xA5A5A5A5);
        call("DCDC_ReadMeasurements", {buf});
        const uint32_t w0 = board->read_u32(buf), w1 = board->read_u32(buf + 4);
        return Measurements{static_cast<uint16_t>(w0), static_cast<uint16_t>(w0 >> 16), static_cast<uint16_t>(w1),
                            board->read_u32(buf + 8), board->read_u32(buf + 12), board->read_u32(buf + 16)};
    }

    uint32_t reg(const std::string& name) const { return board->peek(name); }
    uint32_t timc(const std::string& name) const { return reg("HRTIM1.HRTIM_TIMC." + name); }
    uint64_t writes(const std::string& name) const { return board->access_count(name).writes; }

    uint32_t state() { return call("DCDC_GetState") & 0xFF; }
    uint32_t fault() { return call("DCDC_GetFault") & 0xFF; }
    std::string text(const std::string& fn, uint32_t value) {
        const uint32_t p = call(fn, {value});
        std::string s;
        for (char c; (board->cpu().read_memory(p + static_cast<uint32_t>(s.size()), &c, 1), c != 0);) s += c;
        return s;
    }
    std::string fault_text() { return text("DCDC_FaultText", fault()); }
    std::string mode_text() { return text("DCDC_ModeText", call("DCDC_GetMode") & 0xFF); }

    bool outputs_on() const { return (reg("HRTIM1.HRTIM_Common.OENR") & kOutputsTc) == kOutputsTc; }
    bool outputs_off() const { return (reg("HRTIM1.HRTIM_Common.OENR") & kOutputsTc) == 0; }
    bool counter_on() const { return (reg("HRTIM1.HRTIM_Master.MCR") & kTccen) != 0; }
    bool input_switch() { return board->gpio('C').output_level(3); }
    uint32_t cmp1() const { return timc("CMP1CR"); }
    uint32_t duty() const { return static_cast<uint32_t>(board->read("s_duty_ticks")); }
    int32_t integrator() const { return static_cast<int32_t>(board->read("s_integrator_ticks")); }

    StageSnap snap() {
        return StageSnap{outputs_on(), cmp1(), counter_on(), input_switch()};
    }
    // Records a snapshot at every change of the stage while `body` runs.
    std::vector<StageSnap> trace(const std::function<void()>& body) {
        std::vector<StageSnap> log;
        auto note = [&](StageSnap s) {
            if (log.empty() || !(log.back() == s)) log.push_back(s);
        };
        const auto pwm = board->on_pwm_change([&] { note(snap()); });
        const auto pins = board->on_pin_change([&](char port, unsigned pin, bool level, uint64_t) {
            if (port == 'C' && pin == 3) {
                StageSnap s = snap();
                s.input_switch = level;
                note(s);
            }
        });
        body();
        board->remove_observer(pwm);
        board->remove_observer(pins);
        return log;
    }

    // Closed loop entered with a benign reading (5000 mV in, 3294 mV out).
    void start_closed_loop() {
        set_codes(kV5000, kI0, kV3294);
        set("mode", kClosedLoop);
        service();
        ASSERT_EQ(state(), kRunning);
    }
};

}  // namespace dcdc_test
