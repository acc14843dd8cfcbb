// The converter's live record as the debugger finds it: layout, defaults,
// texts, and what an unknown mode word does.
#include <gtest/gtest.h>

#include "firmware_dcdc/converter.h"

using namespace dcdc_test;

namespace {

// Each field is checked by name and again as a raw word at base plus offset, so moving, resizing
// or reordering a field fails here even if its default is still right. The sixteen words are
// contiguous, from offset 0 to 60.
TEST(DcdcRecord, LayoutAndDefaultsInTheImage) {
    auto board = make_board();
    // Static data holds its defaults only after the start-up code has run, which is done by the
    // time main is reached.
    firmware_test::run_to_main(*board);
    struct Field {
        const char* path;
        uint32_t offset;
        int64_t value;
        bool is_signed;
    };
    const Field fields[] = {
        {"mode", 0, 1, false},
        {"connect_usbpd_input", 4, 0, false},
        {"pwm.frequency_hz", 8, 200000, false},
        {"pwm.test_duty_permille", 12, 100, false},
        {"pwm.max_duty_permille", 16, 900, false},
        {"pwm.deadtime_enable", 20, 1, false},
        {"pwm.deadtime_rising_ticks", 24, 34, false},
        {"pwm.deadtime_falling_ticks", 28, 34, false},
        {"limits.target_vout_mv", 32, 3300, false},
        {"limits.min_vin_mv", 36, 4500, false},
        {"limits.max_vout_mv", 40, 3800, false},
        {"limits.current_limit_ma", 44, 300, false},
        {"limits.hard_current_ma", 48, 450, false},
        {"loop.kp_ticks_per_100mv", 52, 90, true},
        {"loop.ki_ticks_per_100mv", 56, 3, true},
        {"loop.current_limit_kp", 60, 60, true},
    };
    const uint32_t base = board->symbol("g_dcdc_config");
    for (const auto& f : fields) {
        const std::string path = std::string("g_dcdc_config.") + f.path;
        SCOPED_TRACE(path);
        const vboard::Variable v = board->variable(path);
        EXPECT_EQ(v.address - base, f.offset);
        EXPECT_EQ(v.size, 4u);
        EXPECT_EQ(v.is_signed, f.is_signed);
        EXPECT_EQ(board->read(path), f.value);
        EXPECT_EQ(board->read_u32(base + f.offset), static_cast<uint32_t>(f.value));
    }
}

// Module state before DCDC_Init: what the getters report from reset.
TEST(DcdcRecord, GettersBeforeInitReturnResetValues) {
    // 400 is also the duty a closed-loop start begins from, and 27200 ticks is the period at the
    // default 200 kHz.
    Converter c({}, false);
    EXPECT_EQ(c.state(), kStopped);
    EXPECT_EQ(c.fault(), kNone);
    EXPECT_EQ(c.call("DCDC_IsHrtimReady") & 0xFF, 0u);
    EXPECT_EQ(c.call("DCDC_GetDutyTicks"), 400u);
    EXPECT_EQ(c.call("DCDC_GetPeriodTicks"), 27200u);
}

// The raw value goes straight to the text functions, so mode 3 reads "unknown" here. A record
// holding 3 reads "monitor" instead, because the mode word is mapped to a mode before its text is
// looked up.
TEST(DcdcRecord, TextsIncludingOutOfRangeValues) {
    Converter c({}, false);
    const std::vector<std::string> states{"stopped", "ready", "pwm-test", "running", "fault", "unknown"};
    const std::vector<std::string> modes{"monitor", "pwm-test", "closed-loop", "unknown", "unknown", "unknown"};
    const std::vector<std::string> faults{"none",          "vin undervoltage",  "vout overvoltage",
                                          "input overcurrent", "hrtim dll timeout", "unknown"};
    for (uint32_t v = 0; v < 6; ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(c.text("DCDC_StateText", v), states[v]);
        EXPECT_EQ(c.text("DCDC_ModeText", v), modes[v]);
        EXPECT_EQ(c.text("DCDC_FaultText", v), faults[v]);
    }
    EXPECT_EQ(c.text("DCDC_StateText", 9), "unknown");
    EXPECT_EQ(c.text("DCDC_StateText", 255), "unknown");
}

// Every mode word other than 1 and 2 is monitor: a running stage stops.
TEST(DcdcRecord, UnknownModeWordsActAsMonitor) {
    for (const uint32_t from : {kPwmTestMode, kClosedLoop}) {
        // The whole word has to be compared: 257 has a low byte of 1, so cut down to a byte it
        // would pass for the PWM test.
        for (const uint32_t word : {3u, 255u, 256u, 257u, 0xFFFFFFFFu}) {
            SCOPED_TRACE("from mode " + std::to_string(from) + ", word " + std::to_string(word));
            Converter c;
            c.set("mode", from);
            c.service();
            // The stage must be running first, or the checks for a stopped stage below would pass
            // without any stop.
            ASSERT_EQ(c.state(), from == kPwmTestMode ? kPwmTest : kRunning);
            ASSERT_TRUE(c.outputs_on());
            c.set("mode", word);
            // The getter follows the new word before any service call; the state and the outputs
            // are checked only after the next one.
            EXPECT_EQ(c.call("DCDC_GetMode") & 0xFF, kMonitor);
            EXPECT_EQ(c.mode_text(), "monitor");
            c.service();
            EXPECT_EQ(c.state(), kStopped);
            EXPECT_TRUE(c.outputs_off());
            EXPECT_FALSE(c.counter_on());
            EXPECT_EQ(c.duty(), 0u);
            EXPECT_EQ(c.fault(), kNone);
        }
    }
}

}  // namespace
