// The supervisor: the state reached from every state by every mode word,
// and what a mode change keeps running.
#include <gtest/gtest.h>

#include "firmware_dcdc/converter.h"

using namespace dcdc_test;

namespace {

// The state the converter is brought to, the mode word then written, and what one service call
// must leave. The duty is the one the firmware reports: 400 before any start, 0 after a stop or a
// fault, and 2720 in the PWM test, which is 100 permille of 27200.
struct TransitionCase {
    const char* name;
    uint32_t from;
    uint32_t mode;
    uint32_t state;
    bool stage_on;
    uint32_t duty;
};

// Drives a fresh converter into `state` (benign reading: 5000 mV in, 3294 out).
void enter(Converter& c, uint32_t state) {
    switch (state) {
        case kReady:
            break;
        case kStopped:
            // Stopped is reached only by stopping a running stage; monitor mode on a converter
            // still in ready leaves it in ready.
            c.service();
            c.set("mode", kMonitor);
            c.service();
            break;
        case kPwmTest:
            c.service();
            break;
        case kRunning:
            c.start_closed_loop();
            break;
        case kFault:
            c.start_closed_loop();
            c.set_codes(kV4497, kI0, kV3294);
            c.service();
            // The good reading is put back, so that only the latch, and not a fresh trip, can hold
            // the fault in the rows that follow.
            c.set_codes(kV5000, kI0, kV3294);
            break;
    }
    ASSERT_EQ(c.state(), state);
}

void PrintTo(const TransitionCase& c, std::ostream* os) { *os << c.name; }

class DcdcTransitions : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(DcdcTransitions, OneServiceCall) {
    const TransitionCase& k = GetParam();
    Converter c;
    enter(c, k.from);
    // No transition may raise or clear a fault: the rows from the fault state keep their
    // undervoltage and the others keep none.
    const uint32_t fault_before = c.fault();
    c.set("mode", k.mode);
    c.service();
    EXPECT_EQ(c.state(), k.state);
    EXPECT_EQ(c.fault(), fault_before);
    EXPECT_EQ(c.outputs_on(), k.stage_on);
    EXPECT_EQ(c.counter_on(), k.stage_on);
    EXPECT_EQ(c.call("DCDC_GetDutyTicks"), k.duty);
    // The reported duty is compared with the register only while the stage is on; the 400 reported
    // in ready belongs to no running stage.
    if (k.stage_on) {
        EXPECT_EQ(c.cmp1(), k.duty);
    }
    // The connect flag is left at its default of 0 in every row, so even a closed-loop start must
    // leave the switch open.
    EXPECT_FALSE(c.input_switch());
}

// Closed-loop duty at the benign reading: 17952 + 5 (+ 0 integrated).
INSTANTIATE_TEST_SUITE_P(
    Table, DcdcTransitions,
    ::testing::Values(TransitionCase{"ready_monitor", kReady, kMonitor, kReady, false, 400},
                      TransitionCase{"ready_pwm", kReady, kPwmTestMode, kPwmTest, true, 2720},
                      TransitionCase{"ready_closed", kReady, kClosedLoop, kRunning, true, 17957},
                      TransitionCase{"stopped_monitor", kStopped, kMonitor, kStopped, false, 0},
                      TransitionCase{"stopped_pwm", kStopped, kPwmTestMode, kPwmTest, true, 2720},
                      TransitionCase{"stopped_closed", kStopped, kClosedLoop, kRunning, true, 17957},
                      TransitionCase{"pwm_monitor", kPwmTest, kMonitor, kStopped, false, 0},
                      TransitionCase{"pwm_pwm", kPwmTest, kPwmTestMode, kPwmTest, true, 2720},
                      TransitionCase{"pwm_closed", kPwmTest, kClosedLoop, kRunning, true, 17957},
                      TransitionCase{"running_monitor", kRunning, kMonitor, kStopped, false, 0},
                      TransitionCase{"running_pwm", kRunning, kPwmTestMode, kPwmTest, true, 2720},
                      TransitionCase{"running_closed", kRunning, kClosedLoop, kRunning, true, 17957},
                      TransitionCase{"fault_monitor", kFault, kMonitor, kFault, false, 0},
                      TransitionCase{"fault_pwm", kFault, kPwmTestMode, kFault, false, 0},
                      TransitionCase{"fault_closed", kFault, kClosedLoop, kFault, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DcdcSupervisor, MonitorFromBootNeverEnablesTheOutputs) {
    // The record's default mode would start the PWM test at the first service call, so monitor
    // mode is set through the constructor's callback.
    Converter c([](Converter& c) { c.set("mode", kMonitor); });
    for (int i = 0; i < 20; ++i) c.service();
    EXPECT_EQ(c.state(), kReady);
    // Counting writes also catches an enable that was taken back before the loop ended, which the
    // final output state would hide.
    EXPECT_EQ(c.writes("HRTIM1.HRTIM_Common.OENR"), 0u);
    EXPECT_EQ(c.call("DCDC_GetDutyTicks"), 400u);
    EXPECT_EQ(c.call("DCDC_GetPeriodTicks"), 27200u);
}

// The flag is changed in both directions while the loop runs, and neither change moves the switch.
// Leaving for the PWM test and coming back makes a new start, which is when the flag is read.
TEST(DcdcSupervisor, InputSwitchFlagIsReadOnlyAtAClosedLoopStart) {
    Converter c;
    c.start_closed_loop();
    EXPECT_FALSE(c.input_switch());
    c.set("connect_usbpd_input", 1);
    for (int i = 0; i < 3; ++i) c.service();
    EXPECT_EQ(c.state(), kRunning);
    EXPECT_FALSE(c.input_switch());

    c.set("mode", kPwmTestMode);  // the test always opens the switch
    c.service();
    EXPECT_FALSE(c.input_switch());
    c.set("mode", kClosedLoop);
    c.service();
    EXPECT_EQ(c.state(), kRunning);
    EXPECT_TRUE(c.input_switch());

    c.set("connect_usbpd_input", 0);  // no effect until the next start
    c.service();
    EXPECT_TRUE(c.input_switch());
    // A stop opens the switch whatever the flag says, and it stays open until another closed-loop
    // start.
    c.set("mode", kMonitor);
    c.service();
    EXPECT_FALSE(c.input_switch());
    EXPECT_FALSE(c.board->gpio('C').output_level(14));
    EXPECT_FALSE(c.board->gpio('C').output_level(15));
}

// The change goes straight from one running mode to the other, without the power-down sequence.
// The end state would look the same after a short stop and restart, so every snapshot of the trace
// is checked.
TEST(DcdcSupervisor, RunningToPwmTestKeepsTheCounterRunning) {
    Converter c;
    c.set("connect_usbpd_input", 1);
    c.start_closed_loop();
    ASSERT_TRUE(c.input_switch());
    // A nonzero integrator, so that the 0 expected at the end proves it was cleared.
    c.board->write("s_integrator_ticks", 500);
    c.set("mode", kPwmTestMode);
    const std::vector<StageSnap> log = c.trace([&] { c.service(); });
    // With an empty log the loop below would check nothing and pass.
    ASSERT_FALSE(log.empty());
    for (const auto& s : log) {
        EXPECT_TRUE(s.counter_on) << s;
        EXPECT_TRUE(s.outputs_on) << s;
    }
    EXPECT_EQ(c.state(), kPwmTest);
    EXPECT_FALSE(c.input_switch());
    EXPECT_EQ(c.cmp1(), 2720u);
    EXPECT_EQ(c.integrator(), 0);
}

// The log must hold exactly two duties, so the 2720 of the PWM test is never carried into
// regulation and no other stage change happens in between.
TEST(DcdcSupervisor, PwmTestToClosedLoopStartsFromTheStartDuty) {
    Converter c;
    c.service();
    ASSERT_EQ(c.state(), kPwmTest);
    // If the start did not clear this value, the first regulated duty would be 17957 - 700 =
    // 17257.
    c.board->write("s_integrator_ticks", -700);
    c.set("mode", kClosedLoop);
    std::vector<uint32_t> duties;
    const std::vector<StageSnap> log = c.trace([&] { c.service(); });
    for (const auto& s : log) {
        EXPECT_TRUE(s.counter_on) << s;
        duties.push_back(s.cmp1);
    }
    // 400 first, then the regulator's duty in the same call.
    EXPECT_EQ(duties, (std::vector<uint32_t>{400, 17957}));
    EXPECT_EQ(c.integrator(), 0);
}

// Closed loop requested by the debugger against a 5 V input and a discharged
// output: the very same service call regulates.
TEST(DcdcSupervisor, ClosedLoopPokeRegulatesInTheSameServiceCall) {
    // A start from ready and a start from a running PWM test must end in the same place: 17952 +
    // 2970 + 99 = 21021, with 99 left in the integrator, so regulation has stepped exactly once.
    for (const bool from_pwm_test : {false, true}) {
        SCOPED_TRACE(from_pwm_test ? "from pwm test" : "from ready");
        Converter c;
        if (from_pwm_test) c.service();
        c.set_codes(kV5000, kI0, kV0);
        c.board->write("g_dcdc_config.mode", 2);
        c.service();
        EXPECT_EQ(c.state(), kRunning);
        EXPECT_EQ(c.cmp1(), 21021u);
        EXPECT_EQ(c.call("DCDC_GetDutyTicks"), 21021u);
        EXPECT_EQ(c.integrator(), 99);
    }
}

}  // namespace
