// Timer C as the converter programmes it: period, duty, ceiling, dead time,
// and a delay-locked loop that never gets ready.
#include <gtest/gtest.h>

#include <optional>

#include "firmware_dcdc/converter.h"

using namespace dcdc_test;

namespace {

// Only the bring-ups have run here, no service call yet, so these are the values a start finds:
// the timer is fully programmed, but its counter is stopped and its outputs are off.
TEST(DcdcPwm, TimerCProgrammeAfterInit) {
    Converter c;
    EXPECT_TRUE(c.get("s_hrtim_ready"));
    EXPECT_EQ(c.state(), kReady);
    EXPECT_EQ(c.timc("TIMCCR"), 0x8u);
    EXPECT_EQ(c.timc("PERCR"), 27200u);
    EXPECT_EQ(c.timc("REPCR"), 0u);
    EXPECT_EQ(c.timc("CMP1CR"), 0u);
    // The duty ceiling: 900 permille of the 27200-tick period, 27200 * 900 / 1000 = 24480.
    EXPECT_EQ(c.timc("CMP2CR"), 24480u);
    EXPECT_EQ(c.timc("CMP3CR"), 1000u);
    // The two outputs swap their set and reset sources: the event that sets one resets the other,
    // which makes them complementary.
    EXPECT_EQ(c.timc("SETC1R"), 0x4u);
    EXPECT_EQ(c.timc("RSTC1R"), 0x8u);
    EXPECT_EQ(c.timc("SETC2R"), 0x8u);
    EXPECT_EQ(c.timc("RSTC2R"), 0x4u);
    EXPECT_EQ(c.timc("DTCR"), 0x220C22u);
    EXPECT_EQ(c.timc("OUTCR"), 0x100u);
    EXPECT_EQ(c.reg("HRTIM1.HRTIM_Common.ADC1R"), 0x200000u);
    // Calibration started once, periodic recalibration on (CAL reads back 0).
    EXPECT_EQ(c.writes("HRTIM1.HRTIM_Common.DLLCR"), 1u);
    EXPECT_EQ(c.reg("HRTIM1.HRTIM_Common.DLLCR") & 0xEu, 0xAu);
    EXPECT_FALSE(c.counter_on());
    EXPECT_TRUE(c.outputs_off());
    // Compare 1 is still 0 while the recorded duty keeps its reset value.
    EXPECT_EQ(c.call("DCDC_GetDutyTicks"), 400u);
    EXPECT_EQ(c.call("DCDC_GetPeriodTicks"), 27200u);
    // Outputs disabled at bring-up and once more by the supervisor.
    EXPECT_EQ(c.writes("HRTIM1.HRTIM_Common.ODISR"), 2u);
    // Bring-up must not write the enable register at all. Checking only that the outputs are off
    // would miss a brief enable followed by a disable.
    EXPECT_EQ(c.writes("HRTIM1.HRTIM_Common.OENR"), 0u);
}

TEST(DcdcPwm, OutputsFollowTheStartsAndTheStop) {
    Converter c;
    c.service();  // default mode: PWM test
    EXPECT_EQ(c.state(), kPwmTest);
    EXPECT_TRUE(c.outputs_on());
    EXPECT_TRUE(c.counter_on());
    EXPECT_FALSE(c.input_switch());
    // The default 100 permille of 27200 ticks. The input switch stays open in this mode, unlike
    // the outputs and the counter.
    EXPECT_EQ(c.cmp1(), 2720u);
    EXPECT_EQ(c.call("DCDC_GetDutyTicks"), 2720u);
    EXPECT_TRUE(c.board->stage_drive().switching);

    // Counted after the start, so the difference below belongs to the stop alone: exactly one
    // disable write.
    const uint64_t odisr = c.writes("HRTIM1.HRTIM_Common.ODISR");
    c.set("mode", kMonitor);
    c.service();
    // A stop from a running mode ends in kStopped. A converter that sits in monitor mode from
    // bring-up stays in kReady instead, as the period test below shows.
    EXPECT_EQ(c.state(), kStopped);
    EXPECT_TRUE(c.outputs_off());
    EXPECT_FALSE(c.counter_on());
    EXPECT_EQ(c.writes("HRTIM1.HRTIM_Common.ODISR"), odisr + 1);
    EXPECT_FALSE(c.board->stage_drive().switching);
}

TEST(DcdcPwm, PeriodFollowsTheFrequencyField) {
    struct Case {
        uint32_t hz, ticks;
    };
    // The ticks are 5.44 GHz (27200 * 200000) divided by the frequency, held to 100..65535. 83009
    // Hz gives 65535.06 and 83010 Hz gives 65534.27, the first row below the upper limit; 60 MHz
    // gives about 90.7 and is raised to 100. At 1 Hz the quotient, 5440000000, does not even fit
    // 32 bits, so it has to be limited before it is narrowed. A frequency of 0 gives the same
    // period as 200 kHz.
    const Case cases[] = {
        {0, 27200},         {200000, 27200},    {100000, 54400},  {1, 65535},       {50000, 65535},
        {83008, 65535},     {83009, 65535},     {83010, 65534},   {54673366, 100},  {54673367, 100},
        {60000000, 100},    {4294967295u, 100},
    };
    Converter c;
    // Monitor mode shows that the period register follows the record without any start.
    c.set("mode", kMonitor);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.hz);
        c.set("pwm.frequency_hz", k.hz);
        c.service();
        EXPECT_EQ(c.timc("PERCR"), k.ticks);
        EXPECT_EQ(c.call("DCDC_GetPeriodTicks"), k.ticks);
        EXPECT_EQ(c.state(), kReady);
    }
    // Compare 2 keeps the ceiling of the bring-up.
    EXPECT_EQ(c.timc("CMP2CR"), 24480u);
}

// The ceiling seen through a full-scale test duty, in the timer and in the
// drive the plant is given.
TEST(DcdcPwm, DutyCeilingFromMaxDuty) {
    struct Case {
        uint32_t permille, ticks;
    };
    // The ceiling is 27200 * permille / 1000 rounded down, so 999 gives 27172 from 27172.8. A
    // permille of 0 counts as 1, and from 1000 up the result stops at 27199, one tick short of the
    // period. The last row would overflow a 32-bit product if it were multiplied before being
    // limited.
    const Case cases[] = {{0, 27}, {1, 27}, {900, 24480}, {999, 27172}, {1000, 27199}, {1001, 27199},
                          {5000, 27199}, {0xFFFFFFFFu, 27199}};
    Converter c;
    firmware_test::ExpectedReports below_minimum(*c.board, "ceilings of 27 ticks, below the compare's documented minimum",
                                                 {"below the documented minimum"});
    // The test duty asks for the whole period, so the ceiling alone decides the compare value in
    // every row.
    c.set("pwm.test_duty_permille", 1000);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.permille);
        c.set("pwm.max_duty_permille", k.permille);
        c.service();
        EXPECT_EQ(c.state(), kPwmTest);
        EXPECT_EQ(c.cmp1(), k.ticks);
        EXPECT_EQ(c.duty(), k.ticks);
        // The plant's drive follows every new programme of the timer.
        EXPECT_DOUBLE_EQ(c.board->stage_drive().duty, static_cast<double>(k.ticks) / c.timc("PERCR"));
    }
}

TEST(DcdcPwm, TestDutyFromPermille) {
    struct Case {
        uint32_t permille, first_ms, later_ms;
    };
    // 1500 permille would be 40800 ticks and is cut to the 24480 ceiling. A permille of 0 gives 1
    // tick in the service that starts the test and 0 in the services after it, hence the two
    // columns.
    const Case cases[] = {{100, 2720, 2720}, {1500, 24480, 24480}, {900, 24480, 24480},
                          {1, 27, 27},       {0, 1, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.permille);
        // A new converter for each row, because only the first service after bring-up is a start
        // and can show first_ms.
        Converter c;
        std::optional<firmware_test::ExpectedReports> below_minimum;
        if (k.later_ms < 96)
            below_minimum.emplace(*c.board, "a test duty below the compare's documented minimum",
                                  std::vector<std::string>{"below the documented minimum"});
        c.set("pwm.test_duty_permille", k.permille);
        c.service();
        EXPECT_EQ(c.state(), kPwmTest);
        EXPECT_EQ(c.cmp1(), k.first_ms);
        EXPECT_EQ(c.duty(), k.first_ms);
        for (int i = 0; i < 3; ++i) c.service();
        EXPECT_EQ(c.cmp1(), k.later_ms);
        EXPECT_EQ(c.duty(), k.later_ms);
    }
}

TEST(DcdcPwm, TestDutyFollowsEditsWhileTheTestRuns) {
    Converter c;
    c.service();
    ASSERT_EQ(c.cmp1(), 2720u);
    c.set("pwm.test_duty_permille", 500);
    c.service();
    EXPECT_EQ(c.cmp1(), 13600u);
    // Period and duty must both change in the one service: 500 permille of 54400 is 27200, while a
    // duty left from the old period would still read 13600.
    c.set("pwm.frequency_hz", 100000);  // the permille follows the new period
    c.service();
    EXPECT_EQ(c.timc("PERCR"), 54400u);
    EXPECT_EQ(c.cmp1(), 27200u);
}

TEST(DcdcPwm, DeadTimeFields) {
    Converter c;
    c.set("mode", kMonitor);
    struct Case {
        uint32_t rising, falling, enable, dtcr;
        bool dten;
    };
    // The rising ticks sit in the low bits and the falling ticks from bit 16, each limited to 511
    // (0x1FF), with 0xC00 set in every row. So 600 rising and 34 falling give 0x220000 + 0xC00 +
    // 0x1FF = 0x220DFF. Any nonzero enable counts as on; with 0 the times are still written and
    // only the OUTCR bit is cleared.
    const Case cases[] = {
        {34, 34, 1, 0x220C22, true},      {600, 34, 1, 0x220DFF, true},  {34, 600, 1, 0x1FF0C22, true},
        {0, 0, 7, 0x000C00, true},        {511, 511, 0xFFFFFFFFu, 0x1FF0DFF, true},
        {600, 600, 0, 0x1FF0DFF, false},  {12, 5, 0, 0x050C0C, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.rising) + "/" + std::to_string(k.falling) + " enable " +
                     std::to_string(k.enable));
        c.set("pwm.deadtime_rising_ticks", k.rising);
        c.set("pwm.deadtime_falling_ticks", k.falling);
        c.set("pwm.deadtime_enable", k.enable);
        c.service();
        EXPECT_EQ(c.timc("DTCR"), k.dtcr);
        EXPECT_EQ(c.timc("OUTCR"), k.dten ? 0x100u : 0u);
        // The record keeps what was written, not the clamped value.
        EXPECT_EQ(c.get("g_dcdc_config.pwm.deadtime_rising_ticks"), k.rising);
        EXPECT_EQ(c.get("g_dcdc_config.pwm.deadtime_falling_ticks"), k.falling);
    }
}

TEST(DcdcPwm, DllNeverReadyLeavesTimerCUntouched) {
    // The callback runs before the bring-ups, so the fault is in place when DCDC_Init waits for
    // the calibration.
    Converter c([](Converter& c) {
        ASSERT_TRUE(c.board->set_fault("hrtim.dll_never_ready"));
        c.set("pwm.frequency_hz", 100000);  // shows the period computed before calibration
    });
    // The wait is bounded: it gives up after 1000001 reads of the status register, and the boot
    // goes on.
    EXPECT_EQ(c.board->access_count("HRTIM1.HRTIM_Common.ISR").reads, 1'000'001u);
    EXPECT_FALSE(c.get("s_hrtim_ready"));
    EXPECT_EQ(c.call("DCDC_IsHrtimReady") & 0xFF, 0u);
    EXPECT_EQ(c.writes("HRTIM1.HRTIM_Common.ODISR"), 2u);
    EXPECT_EQ(c.writes("HRTIM1.HRTIM_Common.OENR"), 0u);
    EXPECT_EQ(c.get("s_period_ticks"), 54400);
    EXPECT_FALSE(c.counter_on());
    EXPECT_TRUE(c.outputs_off());
    // The failed calibration is not a fault yet; it becomes one when a mode tries to start the
    // stage.
    EXPECT_EQ(c.state(), kReady);
    EXPECT_EQ(c.fault(), kNone);
    unsigned timer_c_registers = 0;
    for (const auto& r : c.board->hrtim().regs().registers()) {
        if (r.name.rfind("HRTIM_TIMC.", 0) != 0) continue;
        ++timer_c_registers;
        EXPECT_EQ(c.writes("HRTIM1." + r.name), 0u) << r.name;
    }
    // Guards the loop above, which would pass without checking anything if no register name
    // matched the prefix.
    EXPECT_GT(timer_c_registers, 20u);
}

TEST(DcdcPwm, DllNeverReadyInMonitorStaysReadyForGood) {
    Converter c([](Converter& c) {
        c.board->set_fault("hrtim.dll_never_ready");
        c.set("mode", kMonitor);
    });
    for (int i = 0; i < 20; ++i) c.service();
    c.set("pwm.frequency_hz", 100000);  // never reaches the timer
    // A mode outside the enumeration starts nothing, so it does not raise the DLL fault either.
    c.set("mode", 3);
    for (int i = 0; i < 5; ++i) c.service();
    EXPECT_EQ(c.state(), kReady);
    EXPECT_EQ(c.fault(), kNone);
    EXPECT_EQ(c.fault_text(), "none");
    // With the timer not ready, the service leaves even the recorded period alone; 100 kHz would
    // have made it 54400. The same edit made before bring-up does count, as the previous test
    // shows.
    EXPECT_EQ(c.call("DCDC_GetPeriodTicks"), 27200u);
    EXPECT_EQ(c.timc("PERCR"), 0xFFDFu);  // reset value
    EXPECT_EQ(c.writes("HRTIM1.HRTIM_Common.OENR"), 0u);
    EXPECT_EQ(c.call("DCDC_GetDutyTicks"), 400u);
}

TEST(DcdcPwm, DllNeverReadyFaultsAtTheFirstStart) {
    // Both modes that start the stage must refuse; the mode is set before bring-up, so the first
    // service is already the start.
    for (const uint32_t mode : {kPwmTestMode, kClosedLoop}) {
        SCOPED_TRACE(mode);
        Converter c([&](Converter& c) {
            c.board->set_fault("hrtim.dll_never_ready");
            c.set("mode", mode);
        });
        c.service();
        EXPECT_EQ(c.state(), kFault);
        EXPECT_EQ(c.fault(), kHrtimFault);
        EXPECT_EQ(c.fault_text(), "hrtim dll timeout");
        EXPECT_EQ(c.writes("HRTIM1.HRTIM_Common.OENR"), 0u);
        EXPECT_FALSE(c.counter_on());
        EXPECT_FALSE(c.input_switch());
        // No regulator step ran: the integrator is untouched.
        EXPECT_EQ(c.integrator(), 0);
        // The fault is latched: neither monitor mode nor a new start request clears it or replaces
        // its cause.
        for (const uint32_t m : {kMonitor, kPwmTestMode, kClosedLoop}) {
            c.set("mode", m);
            c.service();
            EXPECT_EQ(c.state(), kFault);
            EXPECT_EQ(c.fault(), kHrtimFault);
        }
    }
}

}  // namespace
