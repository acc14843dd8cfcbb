// The converter-control module of the flashed image, driven on the virtual
// board: the live record, the supervisor, the measurement chain, the
// regulator and its trips, and the Timer C / ADC1 / GPIO drivers underneath.
//
// Analog inputs are set as exact ADC codes, so every expected value below is
// the converter's own integer arithmetic on a known reading. Codes used and
// what the chain makes of them:
//   voltage channels: 0 -> 0, 813 -> 3294, 815 -> 3299, 816 -> 3304,
//     937 -> 3797, 1110 -> 4497, 1111 -> 4502, 1234 -> 5000, 4095 -> 16600 mV
//   current channel:  0 -> 0, 123 -> 137, 314 -> 350, 403 -> 449 mA
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "models/gpio.h"
#include "models/hrtim.h"
#include "support/firmware_board.h"

using firmware_test::make_board;
using vboard::Board;

namespace {

// Converter enumerations as the firmware numbers them.
enum : uint32_t { kStopped = 0, kReady = 1, kPwmTest = 2, kRunning = 3, kFault = 4 };
enum : uint32_t { kNone = 0, kUnderVoltage = 1, kOverVoltage = 2, kOverCurrent = 3, kHrtimFault = 4 };
enum : uint32_t { kMonitor = 0, kPwmTestMode = 1, kClosedLoop = 2 };

// Bit 19 of the HRTIM master control register enables the Timer C counter. counter_on() tests this
// bit, so "counter" in these tests means Timer C alone.
constexpr uint32_t kTccen = 1u << 19;
// Bits 4 and 5 of OENR are the two Timer C outputs. Both are held in one mask because the tests
// expect them to be switched as a pair.
constexpr uint32_t kOutputsTc = 0x30;

// Readings (ADC codes) named by what they convert to.
constexpr uint16_t kV0 = 0, kV3294 = 813, kV3299 = 815, kV3304 = 816, kV3797 = 937, kV4497 = 1110,
                   kV4502 = 1111, kV5000 = 1234, kVFull = 4095;
// The current readings are picked around the default limits of 300 and 450 mA: 137 is below both,
// 350 is 50 mA into the foldback range, and 449 is one below the hard trip.
constexpr uint16_t kI0 = 0, kI137 = 123, kI350 = 314, kI449 = 403;

// One snapshot of what the power stage shows, taken at every change of the
// timer's programme and of PC3, so the order of a sequence can be checked.
struct StageSnap {
    // True only when both Timer C outputs are enabled, as it is filled from outputs_on(). A stage
    // with one output enabled is therefore recorded as off.
    bool outputs_on;
    uint32_t cmp1;
    bool counter_on;
    bool input_switch;
    // Memberwise equality serves two purposes: trace() uses it to drop repeated snapshots, and the
    // sequence tests compare whole logs with it. A field added to the struct becomes part of both.
    bool operator==(const StageSnap&) const = default;
};

// Lets GoogleTest print a readable snapshot when a log comparison fails, and lets the tests stream
// a snapshot into a failure message.
std::ostream& operator<<(std::ostream& os, const StageSnap& s) {
    return os << "{oen=" << s.outputs_on << " cmp1=" << s.cmp1 << " tccen=" << s.counter_on
              << " pc3=" << s.input_switch << "}";
}

// Host-side copy of the firmware's measurement structure. It need not match the target's layout,
// because measure() unpacks the words one by one.
struct Measurements {
    uint16_t vin_raw, iin_raw, vout_raw;
    uint32_t vin_mv, iin_ma, vout_mv;
};

// A board brought up as main does it, with the service driven by hand.
class Converter {
public:
    // Declared with its initializer so that the board exists before the constructor body runs.
    // Each Converter owns a fresh board, so no state carries over between tests or between loop
    // passes that build a new one.
    std::unique_ptr<Board> board = make_board();

    // Start-up to main, then the three bring-ups in main's order. `before`
    // runs once the record holds its defaults and before any bring-up.
    explicit Converter(const std::function<void(Converter&)>& before = {}, bool bring_up = true) {
        // The order matters. Start-up code has to run first, or it would overwrite what `before`
        // writes to the record. The analog levels are set after `before`, so a hook that sets its
        // own codes would lose them here, while faults and record fields stay in force during the
        // bring-ups.
        firmware_test::run_to_main(*board);
        if (before) before(*this);
        set_codes(kV5000, kI0, kV3294);
        if (bring_up) {
            call("Board_Init");
            call("Retarget_Init", {115200});
            call("DCDC_Init");
        }
    }

    // Runs one firmware function to its end and hands back r0. A non-returning call is a non-fatal
    // failure, because GoogleTest's fatal assertions cannot be used in a function that returns a
    // value, so the caller goes on with whatever r0 holds.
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
        // One ADC step in volts for a 3.3 V, 12-bit converter. Dividing by 0.198795 (volts per
        // volt) or 0.721 (volts per ampere) turns the wanted pin voltage back into a stage
        // quantity. Code 1234 is about 0.9944 V at the pin, so 5.002 V is applied at the input.
        constexpr double kLsb = 3.3 / 4095;
        board->set_manual_analog(vin * kLsb / 0.198795, iin * kLsb / 0.721, vout * kLsb / 0.198795);
    }

    Measurements measure() {
        // The start of the heap serves as scratch memory for the result, so anything the firmware
        // had stored there is overwritten. The 24 bytes are filled with 0xA5 first: a field that
        // the firmware leaves unwritten then shows up as an implausible value and not as a
        // plausible zero.
        const uint32_t buf = board->symbol("__heap_start");
        for (uint32_t i = 0; i < 24; i += 4) board->write_u32(buf + i, 0xA5A5A5A5);
        call("DCDC_ReadMeasurements", {buf});
        const uint32_t w0 = board->read_u32(buf), w1 = board->read_u32(buf + 4);
        // The three 16-bit codes come first, two in the first word with the input voltage in the
        // low half, and the third in the low half of the second word. The upper half of that word
        // is padding and is ignored. The three 32-bit results follow at offsets 8, 12 and 16.
        return Measurements{static_cast<uint16_t>(w0), static_cast<uint16_t>(w0 >> 16), static_cast<uint16_t>(w1),
                            board->read_u32(buf + 8), board->read_u32(buf + 12), board->read_u32(buf + 16)};
    }

    uint32_t reg(const std::string& name) const { return board->peek(name); }
    uint32_t timc(const std::string& name) const { return reg("HRTIM1.HRTIM_TIMC." + name); }
    uint64_t writes(const std::string& name) const { return board->access_count(name).writes; }

    // Only the low byte of r0 carries the enumeration, so the rest is masked off before the
    // comparison. The getters for the fault, the mode and the ready flag are treated alike.
    uint32_t state() { return call("DCDC_GetState") & 0xFF; }
    uint32_t fault() { return call("DCDC_GetFault") & 0xFF; }
    std::string text(const std::string& fn, uint32_t value) {
        const uint32_t p = call(fn, {value});
        std::string s;
        // Each pass reads the byte at index s.size() and tests it for the terminator before
        // appending it. The string's length so doubles as the read position, and the terminator
        // itself is not stored.
        for (char c; (board->cpu().read_memory(p + static_cast<uint32_t>(s.size()), &c, 1), c != 0);) s += c;
        return s;
    }
    std::string fault_text() { return text("DCDC_FaultText", fault()); }
    std::string mode_text() { return text("DCDC_ModeText", call("DCDC_GetMode") & 0xFF); }

    // Not the opposite of outputs_off(): this needs both enable bits set, the other needs both
    // clear. With a single output enabled both functions return false, so a half-switched stage
    // fails either expectation.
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
        // Holds only the states that follow a change; the state before `body` is not recorded.
        // Neighbouring duplicates are dropped, so rewriting a register with the same value adds no
        // entry, and an expected log lists just the distinct steps.
        std::vector<StageSnap> log;
        auto note = [&](StageSnap s) {
            if (log.empty() || !(log.back() == s)) log.push_back(s);
        };
        const auto pwm = board->on_pwm_change([&] { note(snap()); });
        const auto pins = board->on_pin_change([&](char port, unsigned pin, bool level, uint64_t) {
            if (port == 'C' && pin == 3) {
                StageSnap s = snap();
                // The switch level is taken from the callback and not from the port read in
                // snap(), so the entry is right whether or not the port model has stored the new
                // level at this moment.
                s.input_switch = level;
                note(s);
            }
        });
        body();
        // Both observers must be removed before returning. Their callbacks hold references to
        // `log` and `note`, which are gone afterwards, while the board lives on and would keep
        // calling them.
        board->remove_observer(pwm);
        board->remove_observer(pins);
        return log;
    }

    // Closed loop entered with a benign reading (5000 mV in, 3294 mV out).
    void start_closed_loop() {
        // The reading is chosen to pass every default limit: 5000 mV is above 4500, 3294 mV is
        // below 3800 and there is no current. The service call both starts the stage and runs a
        // first regulator step, which would trip on a bad reading. A failed assertion here leaves
        // only this helper, and the calling test continues.
        set_codes(kV5000, kI0, kV3294);
        set("mode", kClosedLoop);
        service();
        ASSERT_EQ(state(), kRunning);
    }
};

// ---------------------------------------------------------------------------
// The record as the debugger finds it
// ---------------------------------------------------------------------------

TEST(DcdcRecord, LayoutAndDefaultsInTheImage) {
    // Start-up code alone has run at this point, with no bring-up, so the values come from the
    // image's initialised data. The record is an interface to the debugger: moving a field or
    // changing its width would break outside users even if the firmware still worked.
    auto board = make_board();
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
        // Reads the same field once more by raw address. This ties the offset in the table to the
        // value itself and does not depend on how the symbol information names the field.
        EXPECT_EQ(board->read_u32(base + f.offset), static_cast<uint32_t>(f.value));
    }
}

// Module state before DCDC_Init: what the getters report from reset.
TEST(DcdcRecord, GettersBeforeInitReturnResetValues) {
    // Without the bring-ups the getters return the initial values of the module's variables. 400
    // ticks is the duty a closed-loop start begins with, and 27200 ticks is the period at 200 kHz.
    // The later tests that expect 400 with the stage off rely on this value surviving DCDC_Init.
    Converter c({}, false);
    EXPECT_EQ(c.state(), kStopped);
    EXPECT_EQ(c.fault(), kNone);
    EXPECT_EQ(c.call("DCDC_IsHrtimReady") & 0xFF, 0u);
    EXPECT_EQ(c.call("DCDC_GetDutyTicks"), 400u);
    EXPECT_EQ(c.call("DCDC_GetPeriodTicks"), 27200u);
}

TEST(DcdcRecord, TextsIncludingOutOfRangeValues) {
    Converter c({}, false);
    const std::vector<std::string> states{"stopped", "ready", "pwm-test", "running", "fault", "unknown"};
    // The mode list has only three real entries, so the values 3 to 5 check its fallback, while
    // the state and fault lists have five and reach theirs at 5. All three vectors need six
    // entries because one loop index serves them all.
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
        // 256 and 257 check that the whole word is compared. Cut down to a byte, 257 would be 1
        // and the PWM test would carry on instead of stopping.
        for (const uint32_t word : {3u, 255u, 256u, 257u, 0xFFFFFFFFu}) {
            SCOPED_TRACE("from mode " + std::to_string(from) + ", word " + std::to_string(word));
            Converter c;
            c.set("mode", from);
            c.service();
            ASSERT_EQ(c.state(), from == kPwmTestMode ? kPwmTest : kRunning);
            ASSERT_TRUE(c.outputs_on());
            c.set("mode", word);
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

// ---------------------------------------------------------------------------
// Timer C
// ---------------------------------------------------------------------------

TEST(DcdcPwm, TimerCProgrammeAfterInit) {
    Converter c;
    // The init has set up the timer but not started it. Compare 1 is 0, the counter is stopped and
    // the output enable register has not been written, so a later start has to supply the duty,
    // the outputs and the counter.
    EXPECT_TRUE(c.get("s_hrtim_ready"));
    EXPECT_EQ(c.state(), kReady);
    EXPECT_EQ(c.timc("TIMCCR"), 0x8u);
    EXPECT_EQ(c.timc("PERCR"), 27200u);
    EXPECT_EQ(c.timc("REPCR"), 0u);
    EXPECT_EQ(c.timc("CMP1CR"), 0u);
    // The duty ceiling at bring-up: 27200 ticks * 900 / 1000 = 24480.
    EXPECT_EQ(c.timc("CMP2CR"), 24480u);
    EXPECT_EQ(c.timc("CMP3CR"), 1000u);
    // Bit 2 selects the period event and bit 3 compare 1. Output 1 is set at the period and reset
    // at compare 1, so it is high for CMP1CR ticks. Output 2 has the two sources swapped, which
    // makes the pair complementary.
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
    EXPECT_EQ(c.writes("HRTIM1.HRTIM_Common.OENR"), 0u);
}

TEST(DcdcPwm, OutputsFollowTheStartsAndTheStop) {
    Converter c;
    c.service();  // default mode: PWM test
    EXPECT_EQ(c.state(), kPwmTest);
    EXPECT_TRUE(c.outputs_on());
    EXPECT_TRUE(c.counter_on());
    EXPECT_FALSE(c.input_switch());
    // 27200 ticks * 100 permille / 1000 = 2720. Register and getter are compared separately,
    // because after init they differ on purpose.
    EXPECT_EQ(c.cmp1(), 2720u);
    EXPECT_EQ(c.call("DCDC_GetDutyTicks"), 2720u);
    EXPECT_TRUE(c.board->stage_drive().switching);

    // The count is taken before the stop, since the bring-up has already written this register.
    // The test then checks that a stop disables the outputs with exactly one write.
    const uint64_t odisr = c.writes("HRTIM1.HRTIM_Common.ODISR");
    c.set("mode", kMonitor);
    c.service();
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
    // The period is 5,440,000,000 / Hz rounded to the nearest tick and held to 100..65535, and 0
    // selects the default 200 kHz. At 83009 Hz the quotient is 65535.06, and at 83010 Hz it is
    // 65534.27. At 54673366 Hz it is just above 99.5 and rounds up to 100, while one hertz more
    // gives 99, which the lower bound lifts to 100.
    const Case cases[] = {
        {0, 27200},         {200000, 27200},    {100000, 54400},  {1, 65535},       {50000, 65535},
        {83008, 65535},     {83009, 65535},     {83010, 65534},   {54673366, 100},  {54673367, 100},
        {60000000, 100},    {4294967295u, 100},
    };
    Converter c;
    // Monitor mode keeps the stage from starting, and the rows show that the supervisor still
    // programs the period on each call in this mode. As the stage has not run, the state stays
    // ready and does not become stopped.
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

// The ceiling seen through a full-scale test duty.
TEST(DcdcPwm, DutyCeilingFromMaxDuty) {
    struct Case {
        uint32_t permille, ticks;
    };
    // The permille value is held to 1..1000, so 0 gives the same 27 ticks as 1 (27.2 cut down).
    // The result also stays one tick below the period: 1000 permille would be 27200 but gives
    // 27199, so compare 1 cannot coincide with the period.
    const Case cases[] = {{0, 27}, {1, 27}, {900, 24480}, {999, 27172}, {1000, 27199}, {1001, 27199},
                          {5000, 27199}, {0xFFFFFFFFu, 27199}};
    Converter c;
    // A full-scale request exceeds every ceiling in the table, so what reaches compare 1 is the
    // ceiling itself. One converter serves all rows, which also shows that the ceiling is worked
    // out anew while the test runs.
    c.set("pwm.test_duty_permille", 1000);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.permille);
        c.set("pwm.max_duty_permille", k.permille);
        c.service();
        EXPECT_EQ(c.state(), kPwmTest);
        EXPECT_EQ(c.cmp1(), k.ticks);
        EXPECT_EQ(c.duty(), k.ticks);
    }
}

TEST(DcdcPwm, TestDutyFromPermille) {
    struct Case {
        uint32_t permille, first_ms, later_ms;
    };
    // A duty of 0 is the special row: the starting call programs at least 1 tick, and the calls
    // after it write the plain 0. 1500 permille would be 40800 ticks and is cut to the ceiling of
    // 24480. A fresh converter is needed for each row, as only a start shows the first value.
    const Case cases[] = {{100, 2720, 2720}, {1500, 24480, 24480}, {900, 24480, 24480},
                          {1, 27, 27},       {0, 1, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.permille);
        Converter c;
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
    // The same 500 permille gives 27200 * 500 / 1000 = 13600 ticks before the edit and 54400 * 500
    // / 1000 = 27200 after it. The new period and the new duty arrive in one service call.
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
    // The rising time sits in the low bits, the falling time from bit 16 up, and 0xC00 is
    // constant. Each time is held to 511: 600 becomes 0x1FF, and 0x1FF + 0xC00 = 0xDFF. Any
    // non-zero enable word turns the insertion on. With 0 only the bit in OUTCR goes away, while
    // DTCR is still written with both times.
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
    // The hook has to set the fault before the bring-ups, because calibration is waited for inside
    // DCDC_Init. The doubled period then proves which part of the init ran: 54400 is computed, yet
    // nothing is written to Timer C.
    Converter c([](Converter& c) {
        ASSERT_TRUE(c.board->set_fault("hrtim.dll_never_ready"));
        c.set("pwm.frequency_hz", 100000);  // shows the period computed before calibration
    });
    // The wait for the calibration flag is bounded, so init returns even though the flag stays
    // clear: a budget of one million polls plus one final read.
    EXPECT_EQ(c.board->access_count("HRTIM1.HRTIM_Common.ISR").reads, 1'000'001u);
    EXPECT_FALSE(c.get("s_hrtim_ready"));
    EXPECT_EQ(c.call("DCDC_IsHrtimReady") & 0xFF, 0u);
    EXPECT_EQ(c.writes("HRTIM1.HRTIM_Common.ODISR"), 2u);
    EXPECT_EQ(c.writes("HRTIM1.HRTIM_Common.OENR"), 0u);
    EXPECT_EQ(c.get("s_period_ticks"), 54400);
    EXPECT_FALSE(c.counter_on());
    EXPECT_TRUE(c.outputs_off());
    EXPECT_EQ(c.state(), kReady);
    // A failed calibration is not reported as a fault by init. The state is ready, and the fault
    // is raised only when a start is attempted.
    EXPECT_EQ(c.fault(), kNone);
    unsigned timer_c_registers = 0;
    for (const auto& r : c.board->hrtim().regs().registers()) {
        if (r.name.rfind("HRTIM_TIMC.", 0) != 0) continue;
        ++timer_c_registers;
        EXPECT_EQ(c.writes("HRTIM1." + r.name), 0u) << r.name;
    }
    // Guards the loop above against passing for nothing: if the register names changed, no name
    // would match the prefix and no expectation would have run.
    EXPECT_GT(timer_c_registers, 20u);
}

TEST(DcdcPwm, DllNeverReadyInMonitorStaysReadyForGood) {
    Converter c([](Converter& c) {
        c.board->set_fault("hrtim.dll_never_ready");
        c.set("mode", kMonitor);
    });
    for (int i = 0; i < 20; ++i) c.service();
    c.set("pwm.frequency_hz", 100000);  // never reaches the timer
    // An unknown mode word counts as monitor, so it does not attempt a start and does not raise
    // the calibration fault either.
    c.set("mode", 3);
    for (int i = 0; i < 5; ++i) c.service();
    EXPECT_EQ(c.state(), kReady);
    EXPECT_EQ(c.fault(), kNone);
    EXPECT_EQ(c.fault_text(), "none");
    // The period keeps its 27200 although the field asks for 54400. With the timer not ready, the
    // supervisor leaves both the recorded period and the register alone.
    EXPECT_EQ(c.call("DCDC_GetPeriodTicks"), 27200u);
    EXPECT_EQ(c.timc("PERCR"), 0xFFDFu);  // reset value
    EXPECT_EQ(c.writes("HRTIM1.HRTIM_Common.OENR"), 0u);
    EXPECT_EQ(c.call("DCDC_GetDutyTicks"), 400u);
}

TEST(DcdcPwm, DllNeverReadyFaultsAtTheFirstStart) {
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
        // No mode leads out of the fault, monitor included. The loop also shows that the repeated
        // start requests do not change the fault code.
        for (const uint32_t m : {kMonitor, kPwmTestMode, kClosedLoop}) {
            c.set("mode", m);
            c.service();
            EXPECT_EQ(c.state(), kFault);
            EXPECT_EQ(c.fault(), kHrtimFault);
        }
    }
}

// ---------------------------------------------------------------------------
// Measurement chain
// ---------------------------------------------------------------------------

TEST(DcdcMeasurements, WorkedCodes) {
    struct Case {
        uint16_t code;
        uint32_t mv, ma;
    };
    // The chain truncates twice: first to whole millivolts at the pin, then after the division by
    // the scale. Code 813 gives 655.2, cut to 655, and 655 / 0.198795 = 3294.8 becomes 3294. Code
    // 814 is also cut to 655, which is why both give the same result. The current scale makes 655
    // / 0.721 = 908.5 into 908.
    const Case cases[] = {
        {0, 0, 0},           {1, 0, 0},           {2, 5, 1},           {271, 1096, 302},   {405, 1639, 452},
        {813, 3294, 908},    {814, 3294, 908},    {815, 3299, 909},    {816, 3304, 911},   {939, 3802, 1048},
        {1111, 4502, 1241},  {1234, 5000, 1378},  {2048, 8300, 2288},  {4095, 16600, 4576},
    };
    Converter c;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.code);
        c.set_codes(k.code, k.code, k.code);
        const Measurements m = c.measure();
        EXPECT_EQ(m.vin_raw, k.code);
        EXPECT_EQ(m.iin_raw, k.code);
        EXPECT_EQ(m.vout_raw, k.code);
        EXPECT_EQ(m.vin_mv, k.mv);
        EXPECT_EQ(m.iin_ma, k.ma);
        EXPECT_EQ(m.vout_mv, k.mv);
    }
}

TEST(DcdcMeasurements, ChannelsAreReadSeparately) {
    Converter c;
    // Three different codes, so that a swapped channel order cannot go unnoticed, as it could in
    // the tests that feed one code to several channels.
    c.set_codes(1234, 123, 813);
    const Measurements m = c.measure();
    EXPECT_EQ(m.vin_raw, 1234);
    EXPECT_EQ(m.iin_raw, 123);
    EXPECT_EQ(m.vout_raw, 813);
    EXPECT_EQ(m.vin_mv, 5000u);
    EXPECT_EQ(m.iin_ma, 137u);
    EXPECT_EQ(m.vout_mv, 3294u);
}

// Saturated inputs: the pins clamp at the rail and read full scale.
TEST(DcdcMeasurements, FullScaleOnEveryChannel) {
    Converter c;
    // 40 V would put about 7.95 V on a sense pin and 10 A about 7.21 V, both far above the 3.3 V
    // full scale.
    c.board->set_manual_analog(40.0, 10.0, 40.0);
    const Measurements m = c.measure();
    EXPECT_EQ(m.vin_raw, 4095);
    EXPECT_EQ(m.iin_raw, 4095);
    EXPECT_EQ(m.vout_raw, 4095);
    EXPECT_EQ(m.vin_mv, 16600u);
    EXPECT_EQ(m.iin_ma, 4576u);
    EXPECT_EQ(m.vout_mv, 16600u);
}

TEST(DcdcMeasurements, EqualCodesOnTheVoltageChannelsGiveEqualValues) {
    Converter c;
    uint32_t previous = 0;
    // A step of 13 lands on both ends, since 13 * 315 = 4095. Equal results matter because the
    // regulator divides by one of the voltages and compares the other with its target. The check
    // against `previous` allows equal neighbours, since truncation makes plateaus.
    for (uint32_t code = 0; code <= 4095; code += 13) {
        c.set_codes(static_cast<uint16_t>(code), kI0, static_cast<uint16_t>(code));
        const Measurements m = c.measure();
        ASSERT_EQ(m.vin_raw, code);
        ASSERT_EQ(m.vout_raw, code);
        ASSERT_EQ(m.vin_mv, m.vout_mv) << code;
        ASSERT_GE(m.vin_mv, previous) << code;
        previous = m.vin_mv;
    }
}

// ---------------------------------------------------------------------------
// Regulator
// ---------------------------------------------------------------------------

struct StepCase {
    const char* name;
    uint16_t vin, iin, vout;
    int32_t integrator_before;
    int32_t integrator_after;
    uint32_t duty;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing row would be printed as raw bytes.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class DcdcRegulatorWorked : public ::testing::TestWithParam<StepCase> {};

TEST_P(DcdcRegulatorWorked, OneStepWithTheDefaults) {
    const StepCase& k = GetParam();
    Converter c;
    c.start_closed_loop();
    c.set_codes(k.vin, k.iin, k.vout);
    // The integrator is overwritten after the start, because the start clears it and the first
    // step runs in the same service call. From here a single step() with known inputs yields the
    // expected row.
    c.board->write("s_integrator_ticks", k.integrator_before);
    c.step();
    EXPECT_EQ(c.state(), kRunning);
    EXPECT_EQ(c.integrator(), k.integrator_after);
    EXPECT_EQ(c.cmp1(), k.duty);
    EXPECT_EQ(c.duty(), k.duty);
}

// Duty = target * 27200 / vin + error * 90 / 100 + integrator - 60 per mA above 300 mA, held to
// 0..24480, with each division cut toward zero. The first row is 17952 + 2970 + 99 = 21021. The
// third is 17952 + 5 + 40 - 50 * 60 = 14997. The floor row is 5407 - 447 - 3000 - 8940, which is
// negative and becomes 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, DcdcRegulatorWorked,
    ::testing::Values(StepCase{"first_step_after_start", kV5000, kI0, kV0, 0, 99, 21021},
                      StepCase{"near_the_set_point", kV5000, kI137, kV3294, 40, 40, 17997},
                      StepCase{"current_above_the_limit", kV5000, kI350, kV3294, 40, 40, 14997},
                      StepCase{"ceiling_reached", kV4502, kI0, kV0, 3000, 3000, 24480},
                      StepCase{"floor_reached", kVFull, kI449, kV3797, -2990, -3000, 0},
                      StepCase{"one_mv_low", kV5000, kI0, kV3299, 0, 0, 17952},
                      StepCase{"four_mv_high", kV5000, kI0, kV3304, 0, 0, 17949}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DcdcRegulator, StepOutsideRunningOnlySamples) {
    Converter c;
    c.set("mode", kMonitor);
    c.service();
    c.board->write("s_integrator_ticks", 77);
    c.set_codes(kV0, kI449, kVFull);  // would trip every limit
    // Both counts are taken after the service call, since bring-up and service have already
    // touched these registers. Only what the single step adds is compared.
    const uint64_t adc_starts = c.writes("ADC1.CR");
    const uint64_t cmp1_writes = c.writes("HRTIM1.HRTIM_TIMC.CMP1CR");
    c.step();
    EXPECT_EQ(c.writes("ADC1.CR"), adc_starts + 3);  // three conversions started
    EXPECT_EQ(c.writes("HRTIM1.HRTIM_TIMC.CMP1CR"), cmp1_writes);
    EXPECT_EQ(c.state(), kReady);
    EXPECT_EQ(c.fault(), kNone);
    EXPECT_EQ(c.integrator(), 77);
    // The duty still has its reset value, so neither a regulator result nor a trip, which would
    // have set it to 0, came out of this step.
    EXPECT_EQ(c.duty(), 400u);
}

struct TripCase {
    const char* name;
    uint32_t min_vin, max_vout, hard_ma;
    uint16_t vin, iin, vout;
    uint32_t fault;
};

void PrintTo(const TripCase& c, std::ostream* os) { *os << c.name; }

class DcdcProtection : public ::testing::TestWithParam<TripCase> {};

TEST_P(DcdcProtection, LimitsOrderAndStrictness) {
    const TripCase& k = GetParam();
    Converter c;
    c.start_closed_loop();
    c.set("limits.min_vin_mv", k.min_vin);
    c.set("limits.max_vout_mv", k.max_vout);
    c.set("limits.hard_current_ma", k.hard_ma);
    // The readings of 350 and 449 mA lie above the default soft limit of 300, and the foldback
    // would pull the duty down. At 1000 mA it stays inactive, so a passing row depends on the trip
    // limits alone.
    c.set("limits.current_limit_ma", 1000);  // keep the foldback out of the way
    c.set_codes(k.vin, k.iin, k.vout);
    // A recognisable value that shows whether the regulator ran: a tripped step must leave it
    // alone, because the limits are checked before the integrator is updated.
    c.board->write("s_integrator_ticks", 1234);
    c.step();
    EXPECT_EQ(c.fault(), k.fault);
    if (k.fault == kNone) {
        EXPECT_EQ(c.state(), kRunning);
        EXPECT_TRUE(c.outputs_on());
        EXPECT_GT(c.duty(), 0u);
    } else {
        // Latched with the stage off; no duty computed, integrator untouched.
        EXPECT_EQ(c.state(), kFault);
        EXPECT_TRUE(c.outputs_off());
        EXPECT_FALSE(c.counter_on());
        EXPECT_EQ(c.cmp1(), 0u);
        EXPECT_EQ(c.duty(), 0u);
        EXPECT_EQ(c.integrator(), 1234);
    }
}

// The comparisons are strict: a reading equal to its limit passes, and the next three rows each
// miss a limit by one unit. The rows with several violations fix the order, which is input voltage
// first, then output voltage, then current. The first violation found decides the fault code.
INSTANTIATE_TEST_SUITE_P(
    Cases, DcdcProtection,
    ::testing::Values(
        TripCase{"all_equal_to_their_limits", 5000, 3294, 350, kV5000, kI350, kV3294, kNone},
        TripCase{"vin_one_below", 5001, 3294, 350, kV5000, kI350, kV3294, kUnderVoltage},
        TripCase{"vout_one_above", 5000, 3293, 350, kV5000, kI350, kV3294, kOverVoltage},
        TripCase{"current_one_above", 5000, 3294, 349, kV5000, kI350, kV3294, kOverCurrent},
        TripCase{"default_input_too_low", 4500, 3800, 450, kV4497, kI0, kV3294, kUnderVoltage},
        TripCase{"low_input_and_high_output", 4500, 3800, 450, kV4497, kI0, kVFull, kUnderVoltage},
        TripCase{"low_input_and_high_current", 4500, 3800, 300, kV4497, kI449, kV3294, kUnderVoltage},
        TripCase{"high_output_and_high_current", 4500, 3800, 300, kV5000, kI449, kVFull, kOverVoltage},
        TripCase{"all_three", 6000, 3000, 100, kV5000, kI449, kV3797, kUnderVoltage}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DcdcRegulator, CurrentEqualToTheSoftLimitGivesNoFoldback) {
    Converter c;
    c.start_closed_loop();
    c.set("limits.current_limit_ma", 350);
    c.set_codes(kV5000, kI350, kV3294);
    c.board->write("s_integrator_ticks", 40);
    c.step();
    EXPECT_EQ(c.cmp1(), 17997u);  // the near-set-point duty, untouched
    // Lowering the limit by 1 mA makes the same reading exceed it by 1, which costs exactly 60
    // ticks at the default gain. The integrator is written again so that both steps start from 40.
    c.set("limits.current_limit_ma", 349);
    c.board->write("s_integrator_ticks", 40);
    c.step();
    EXPECT_EQ(c.cmp1(), 17997u - 60u);
}

TEST(DcdcRegulator, TripDuringTheStartingServiceCall) {
    Converter c;
    // 4497 mV is just under the 4500 mV limit. The start itself does not look at the reading, so
    // the stage comes on and the first regulator step of the same call turns it off again.
    c.set_codes(kV4497, kI0, kV0);
    c.set("mode", kClosedLoop);
    c.set("connect_usbpd_input", 1);
    std::vector<StageSnap> log = c.trace([&] { c.service(); });
    EXPECT_EQ(c.state(), kFault);
    EXPECT_EQ(c.fault(), kUnderVoltage);
    EXPECT_EQ(c.fault_text(), "vin undervoltage");
    EXPECT_EQ(c.integrator(), 0);
    // On only between the start and the trip.
    bool was_on = false;
    // The final snapshot alone could not tell a trip from a start that was refused. This scan
    // proves that the stage was really on in between.
    for (const auto& s : log) was_on |= s.outputs_on && s.counter_on;
    EXPECT_TRUE(was_on);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), (StageSnap{false, 0, false, false}));
}

// Outputs off, then duty 0, then the counter, then the input switch.
TEST(DcdcRegulator, PowerDownOrder) {
    struct Case {
        const char* name;
        std::function<void(Converter&)> stop;
        uint32_t state;
    };
    const Case cases[] = {
        {"stop", [](Converter& c) { c.set("mode", kMonitor); }, kStopped},
        {"trip", [](Converter& c) { c.set_codes(kV5000, kI0, kVFull); }, kFault},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Converter c;
        // The flag must be set before the start, as it is read only there. Without a closed input
        // switch the last step of the sequence would have nothing to show.
        c.set("connect_usbpd_input", 1);
        c.start_closed_loop();
        // The running duty is remembered because the first expected entry still carries it: the
        // outputs go off before compare 1 is cleared.
        const uint32_t duty = c.cmp1();
        ASSERT_GT(duty, 0u);
        ASSERT_TRUE(c.input_switch());
        k.stop(c);
        const std::vector<StageSnap> log = c.trace([&] { c.service(); });
        // Each entry differs from the one before in a single field, so the log fixes the whole
        // order. A normal stop and a trip must give the same sequence and differ only in the final
        // state.
        const std::vector<StageSnap> expected{
            {false, duty, true, true},
            {false, 0, true, true},
            {false, 0, false, true},
            {false, 0, false, false},
        };
        EXPECT_EQ(log, expected);
        EXPECT_EQ(c.state(), k.state);
    }
}

TEST(DcdcRegulator, FaultLatchesForGood) {
    Converter c;
    c.start_closed_loop();
    c.set_codes(kV5000, kI449, kV3294);
    // The reading of 449 mA is below the default trip of 450, so the limit is lowered to 400 to
    // make it trip.
    c.set("limits.hard_current_ma", 400);
    c.service();
    ASSERT_EQ(c.fault(), kOverCurrent);
    EXPECT_EQ(c.fault_text(), "input overcurrent");
    c.set_codes(kV5000, kI0, kV3294);  // the cause has gone
    const uint32_t freqs[] = {100000, 150000, 0};
    // A latched fault stops the stage but not the period updates. 5,440,000,000 / 150000 = 36266.7
    // rounds up to 36267, and a frequency of 0 brings back the default 27200.
    const uint32_t periods[] = {54400, 36267, 27200};
    int i = 0;
    for (const uint32_t mode : {kClosedLoop, kPwmTestMode, kMonitor}) {
        SCOPED_TRACE(mode);
        c.set("mode", mode);
        c.set("pwm.frequency_hz", freqs[i]);
        for (int n = 0; n < 3; ++n) c.service();
        EXPECT_EQ(c.state(), kFault);
        EXPECT_EQ(c.fault(), kOverCurrent);
        EXPECT_TRUE(c.outputs_off());
        EXPECT_FALSE(c.counter_on());
        EXPECT_EQ(c.cmp1(), 0u);
        EXPECT_EQ(c.timc("PERCR"), periods[i]);
        EXPECT_EQ(c.call("DCDC_GetPeriodTicks"), periods[i]);
        ++i;
    }
    // The start operations themselves refuse.
    c.call("DCDC_Start");
    c.call("DCDC_StartPwmTest");
    EXPECT_EQ(c.state(), kFault);
    EXPECT_TRUE(c.outputs_off());
}

TEST(DcdcRegulator, IntegratorIncrementThresholds) {
    struct Case {
        uint32_t target;  // against a 3294 mV reading
        int32_t after;
    };
    // With a gain of 3 per 100 mV the increment is error * 3 / 100, cut toward zero. 33 mV gives
    // 0.99 and so 0, 34 mV gives 1.02 and so 1. Negative errors mirror this: -33 gives 0 and not
    // -1. Small errors therefore do not move the integrator at all.
    const Case cases[] = {{3294 + 33, 0}, {3294 + 34, 1}, {3294 - 33, 0}, {3294 - 34, -1},
                          {3294 + 66, 1}, {3294 + 67, 2}, {3294 - 67, -2}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        Converter c;
        c.start_closed_loop();
        c.set("limits.target_vout_mv", k.target);
        c.board->write("s_integrator_ticks", 0);
        c.step();
        EXPECT_EQ(c.integrator(), k.after);
    }
}

TEST(DcdcRegulator, ProportionalThresholds) {
    struct Case {
        uint32_t target;  // against 3294 mV out, 5000 mV in, ki 0
        uint32_t duty;    // target * 27200 / 5000 + proportional term
    };
    // Both terms are cut separately before they are added. For 3296 the feed-forward is 17930.24
    // and the proportional term 2 * 90 / 100 = 1.8, giving 17930 + 1. For 3292 the term is -1.8
    // and becomes -1. A division that rounds downward would give -2 and fail.
    const Case cases[] = {{3295, 17924}, {3296, 17930 + 1}, {3293, 17913}, {3292, 17908 - 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        Converter c;
        c.start_closed_loop();
        c.set("loop.ki_ticks_per_100mv", 0);
        c.set("limits.target_vout_mv", k.target);
        c.board->write("s_integrator_ticks", 0);
        c.step();
        EXPECT_EQ(c.integrator(), 0);
        EXPECT_EQ(c.cmp1(), k.duty);
    }
}

TEST(DcdcRegulator, IntegratorClamp) {
    struct Case {
        int32_t before;
        int32_t error;  // with ki 100 the increment equals the error
        int32_t after;
    };
    // The limits are -3000 and 3000 and apply to the sum, not to the increment. 2999 + 2 is cut to
    // 3000, while 2998 + 2 reaches it exactly. The last two rows show that the integrator leaves a
    // limit region at once when the error has the opposite sign.
    const Case cases[] = {{2999, 2, 3000}, {3000, 1, 3000}, {3000, 500, 3000}, {-2999, -2, -3000},
                          {-3000, -1, -3000}, {2998, 2, 3000}, {-2990, 5, -2985}, {2990, -6, 2984}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.before) + " + " + std::to_string(k.error));
        Converter c;
        c.start_closed_loop();
        // A gain of 100 per 100 mV makes the increment equal to the error in millivolts, so each
        // row reads as a plain addition.
        c.set("loop.ki_ticks_per_100mv", 100);
        c.set("limits.target_vout_mv", 3294 + k.error);
        c.board->write("s_integrator_ticks", k.before);
        c.step();
        EXPECT_EQ(c.integrator(), k.after);
    }
}

TEST(DcdcRegulator, SumAtOrAboveTheCeiling) {
    struct Case {
        uint32_t max_permille;  // ceiling: 27200 * permille / 1000
        int32_t integrator;     // sum: 17952 + 5 + integrator (3294 mV out, ki 0)
        uint32_t duty;
    };
    // 734 permille gives a ceiling of 27200 * 734 / 1000 = 19964. An integrator of 2007 makes the
    // sum exactly 19964, and 2008 makes it one more, which is cut. At 733 the ceiling drops to
    // 19937 and the same 2007 is cut as well. The first row stays below its ceiling and passes
    // unchanged.
    const Case cases[] = {{1000, 2999, 20956}, {734, 2007, 19964}, {734, 2008, 19964}, {733, 2007, 19937}};
    Converter c;
    c.start_closed_loop();
    // With this gain at 0 a step leaves the integrator as written, so the sum in each row is exact
    // and one running converter can serve all rows.
    c.set("loop.ki_ticks_per_100mv", 0);
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.max_permille) + " / " + std::to_string(k.integrator));
        c.set("pwm.max_duty_permille", k.max_permille);
        c.board->write("s_integrator_ticks", k.integrator);
        c.step();
        EXPECT_EQ(c.cmp1(), k.duty);
        EXPECT_EQ(c.duty(), k.duty);
    }
}

TEST(DcdcRegulator, FrequencyChangeWhileRunningScalesFeedForwardAndCeiling) {
    Converter c;
    c.start_closed_loop();
    c.set("pwm.frequency_hz", 100000);
    c.set_codes(kV5000, kI137, kV3294);
    c.board->write("s_integrator_ticks", 0);
    // One service call both applies the new frequency and regulates, so the step already uses the
    // new period: 3300 * 54400 / 5000 = 35904, plus 5 from the 6 mV error.
    c.service();
    EXPECT_EQ(c.call("DCDC_GetPeriodTicks"), 54400u);
    EXPECT_EQ(c.cmp1(), 35909u);  // 35904 feed-forward + 5
    // The ceiling doubled too: 48960 caps a full-error step.
    c.set("loop.kp_ticks_per_100mv", 1000);
    c.set_codes(kV5000, kI0, kV0);
    c.service();
    EXPECT_EQ(c.cmp1(), 48960u);
}

// ---------------------------------------------------------------------------
// Supervisor
// ---------------------------------------------------------------------------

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
            // An undervoltage trip is used to reach the fault. The good reading is restored
            // afterwards, so that the rows starting from a fault show the latch and not a second
            // trip.
            c.set_codes(kV4497, kI0, kV3294);
            c.service();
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
    // Rows that start in the fault state carry an undervoltage code and the others carry none.
    // Comparing with the earlier value checks in both cases that the transition leaves the code
    // alone.
    const uint32_t fault_before = c.fault();
    c.set("mode", k.mode);
    c.service();
    EXPECT_EQ(c.state(), k.state);
    EXPECT_EQ(c.fault(), fault_before);
    EXPECT_EQ(c.outputs_on(), k.stage_on);
    EXPECT_EQ(c.counter_on(), k.stage_on);
    EXPECT_EQ(c.call("DCDC_GetDutyTicks"), k.duty);
    // With the stage off, compare 1 may differ from the recorded duty: a converter that has not
    // run yet reports 400 while the register holds 0.
    if (k.stage_on) {
        EXPECT_EQ(c.cmp1(), k.duty);
    }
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
    // The mode has to be set before the bring-ups or at least before the first service call, since
    // the default would start the PWM test. The output enable register must show no write at all,
    // which is stronger than finding the outputs off at the end.
    Converter c([](Converter& c) { c.set("mode", kMonitor); });
    for (int i = 0; i < 20; ++i) c.service();
    EXPECT_EQ(c.state(), kReady);
    EXPECT_EQ(c.writes("HRTIM1.HRTIM_Common.OENR"), 0u);
    EXPECT_EQ(c.call("DCDC_GetDutyTicks"), 400u);
    EXPECT_EQ(c.call("DCDC_GetPeriodTicks"), 27200u);
}

TEST(DcdcSupervisor, InputSwitchFlagIsReadOnlyAtAClosedLoopStart) {
    Converter c;
    c.start_closed_loop();
    EXPECT_FALSE(c.input_switch());
    c.set("connect_usbpd_input", 1);
    for (int i = 0; i < 3; ++i) c.service();
    EXPECT_EQ(c.state(), kRunning);
    EXPECT_FALSE(c.input_switch());

    // Entering the PWM test opens the switch, and the next closed-loop start is what reads the
    // flag again. Setting the flag during a run has no effect before that.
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
    c.set("mode", kMonitor);
    c.service();
    EXPECT_FALSE(c.input_switch());
    EXPECT_FALSE(c.board->gpio('C').output_level(14));
    EXPECT_FALSE(c.board->gpio('C').output_level(15));
}

TEST(DcdcSupervisor, RunningToPwmTestKeepsTheCounterRunning) {
    Converter c;
    c.set("connect_usbpd_input", 1);
    c.start_closed_loop();
    ASSERT_TRUE(c.input_switch());
    c.board->write("s_integrator_ticks", 500);
    c.set("mode", kPwmTestMode);
    const std::vector<StageSnap> log = c.trace([&] { c.service(); });
    ASSERT_FALSE(log.empty());
    // Each intermediate snapshot is checked, so even a short stop between the two modes would
    // fail. The change goes straight from running to the test and not through the power-down
    // sequence.
    for (const auto& s : log) {
        EXPECT_TRUE(s.counter_on) << s;
        EXPECT_TRUE(s.outputs_on) << s;
    }
    EXPECT_EQ(c.state(), kPwmTest);
    EXPECT_FALSE(c.input_switch());
    EXPECT_EQ(c.cmp1(), 2720u);
    EXPECT_EQ(c.integrator(), 0);
}

TEST(DcdcSupervisor, PwmTestToClosedLoopStartsFromTheStartDuty) {
    Converter c;
    c.service();
    ASSERT_EQ(c.state(), kPwmTest);
    // A leftover integrator of -700 would pull the first duty down if the start did not clear it.
    // The result of 17957 and the 0 at the end show that it does.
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
    for (const bool from_pwm_test : {false, true}) {
        SCOPED_TRACE(from_pwm_test ? "from pwm test" : "from ready");
        Converter c;
        if (from_pwm_test) c.service();
        c.set_codes(kV5000, kI0, kV0);
        // Only this one word is written, as a debugger would do it. 21021 is the feed-forward of
        // 17952 plus 2970 proportional and 99 integrated, and it can appear in this call only if
        // the start and the first regulator step both happen in it.
        c.board->write("g_dcdc_config.mode", 2);
        c.service();
        EXPECT_EQ(c.state(), kRunning);
        EXPECT_EQ(c.cmp1(), 21021u);
        EXPECT_EQ(c.call("DCDC_GetDutyTicks"), 21021u);
        EXPECT_EQ(c.integrator(), 99);
    }
}

// ---------------------------------------------------------------------------
// Whole system: main running
// ---------------------------------------------------------------------------

TEST(DcdcSystem, MainReportsAndRegulates) {
    auto board = make_board();
    firmware_test::run_to_main(*board);
    // Written before main's own bring-ups run. Left at its default, the mode would start the PWM
    // test with the first service call, and the ready state below would not be seen.
    board->write("g_dcdc_config.mode", kMonitor);
    ASSERT_TRUE(board->run_ms(80));
    const std::string out = board->console();
    EXPECT_NE(out.find("HRTIM DLL: ready"), std::string::npos) << out;
    EXPECT_NE(out.find("Runtime mode: monitor"), std::string::npos) << out;
    // The state is read from memory and not with a getter call, because here main itself is
    // running and the test only watches it and edits the record.
    EXPECT_EQ(board->read("s_state"), kReady);

    board->write("g_dcdc_config.mode", kPwmTestMode);
    ASSERT_TRUE(board->run_ms(5));
    EXPECT_EQ(board->read("s_state"), kPwmTest);
    EXPECT_EQ(board->peek("HRTIM1.HRTIM_TIMC.CMP1CR"), 2720u);
    EXPECT_TRUE(board->stage_drive().switching);
}

// ---------------------------------------------------------------------------
// GPIO
// ---------------------------------------------------------------------------

class DcdcGpio : public ::testing::TestWithParam<bool> {};

TEST_P(DcdcGpio, PowerStageAndConsolePins) {
    // Both orders of the two bring-ups are run. Each one configures pins, and neither may disturb
    // what the other has set up on its ports.
    const bool console_first = GetParam();
    Converter c({}, false);
    c.call("Board_Init");
    if (console_first) {
        c.call("Retarget_Init", {115200});
        c.call("DCDC_Init");
    } else {
        c.call("DCDC_Init");
        c.call("Retarget_Init", {115200});
    }
    vboard::Gpio& a = c.board->gpio('A');
    vboard::Gpio& b = c.board->gpio('B');
    vboard::Gpio& pc = c.board->gpio('C');
    for (unsigned pin : {1u, 2u, 3u}) {
        SCOPED_TRACE("PA" + std::to_string(pin));
        EXPECT_EQ(a.mode(pin), vboard::Gpio::kAnalog);
        EXPECT_EQ(a.pull(pin), 0u);
    }
    // The speed register holds two bits for each pin, hence the shift by twice the pin number. The
    // two PWM pins must have the fastest setting, 3, and the three switch pins further down have
    // 2.
    const uint32_t b_speed = c.reg("GPIOB.OSPEEDR");
    for (unsigned pin : {12u, 13u}) {
        SCOPED_TRACE("PB" + std::to_string(pin));
        EXPECT_EQ(b.mode(pin), vboard::Gpio::kAlternate);
        EXPECT_EQ(b.alternate(pin), 13u);
        EXPECT_FALSE(b.open_drain(pin));
        EXPECT_EQ(b.pull(pin), 0u);
        EXPECT_EQ((b_speed >> (2 * pin)) & 3u, 3u);
    }
    const uint32_t c_speed = c.reg("GPIOC.OSPEEDR");
    for (unsigned pin : {3u, 14u, 15u}) {
        SCOPED_TRACE("PC" + std::to_string(pin));
        EXPECT_EQ(pc.mode(pin), vboard::Gpio::kOutput);
        EXPECT_FALSE(pc.open_drain(pin));
        EXPECT_EQ(pc.pull(pin), 0u);
        EXPECT_EQ((c_speed >> (2 * pin)) & 3u, 2u);
        // Both the driven level and the level on the pin are checked. Configuring these pins as
        // outputs must leave all three low, since PC3 controls the input switch.
        EXPECT_FALSE(pc.output_level(pin));
        EXPECT_FALSE(pc.pin_level(pin));
    }
    for (unsigned pin : {10u, 11u}) {
        SCOPED_TRACE("PC" + std::to_string(pin));
        EXPECT_EQ(pc.mode(pin), vboard::Gpio::kAlternate);
        EXPECT_EQ(pc.alternate(pin), 7u);
    }
    // The console still works after both bring-ups.
    const uint32_t text = c.board->symbol("__heap_start");
    // Stored in little-endian order this word is the bytes 4F 4B 00 00, so the string has its
    // terminator without a second write.
    c.board->write_u32(text, 0x004B4F);  // "OK"
    c.call("puts", {text});
    EXPECT_NE(c.board->console().find("OK"), std::string::npos) << c.board->console();
}

INSTANTIATE_TEST_SUITE_P(Order, DcdcGpio, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "console_first" : "converter_first"; });

// ---------------------------------------------------------------------------
// Hardening beyond the plain arithmetic: bounded ADC waits, a 0 mV input
// with the undervoltage trip off, and gains large enough to overflow 32 bits.
// ---------------------------------------------------------------------------

TEST(DcdcHardening, DeadConversionReadsFullScaleAndTripsOvervoltage) {
    Converter c;
    ASSERT_TRUE(c.board->set_fault("adc.eoc_never_sets"));
    // Bring-up has already polled this register, so only the difference counts. Each wait makes
    // 100000 polls and one final read, and the three conversions add up to 300003.
    const uint64_t polls = c.board->access_count("ADC1.ISR").reads;
    const Measurements m = c.measure();
    // Each of the three waits gives up after its budget of 100000 polls.
    EXPECT_EQ(c.board->access_count("ADC1.ISR").reads - polls, 3u * 100'001u);
    EXPECT_EQ(m.vin_raw, 4095);
    EXPECT_EQ(m.iin_raw, 4095);
    EXPECT_EQ(m.vout_raw, 4095);
    EXPECT_EQ(m.vout_mv, 16600u);

    c.set("mode", kClosedLoop);
    const vboard::CallResult r = c.board->call("DCDC_Service1ms");
    ASSERT_TRUE(r.returned());
    EXPECT_EQ(c.state(), kFault);
    // A dead converter reads 4095 on all channels. The input then shows 16600 mV and passes the
    // undervoltage check, and the output shows 16600 mV and trips. The current of 4576 mA is over
    // its limit too, but the output voltage is checked first.
    EXPECT_EQ(c.fault(), kOverVoltage);
    EXPECT_EQ(c.fault_text(), "vout overvoltage");
    EXPECT_TRUE(c.outputs_off());
    EXPECT_FALSE(c.counter_on());
    EXPECT_EQ(c.cmp1(), 0u);
}

TEST(DcdcHardening, DeadAdcAtBringUpDoesNotStopTheBoot) {
    for (const char* fault : {"adc.calibration_never_ends", "adc.adrdy_never_sets"}) {
        SCOPED_TRACE(fault);
        {
            // The fault must be in place before Board_Init and DCDC_Init, so the bring-ups are
            // held back and called by hand below. The inner braces end the life of the first board
            // and of its report guard before the second board is made.
            Converter c([&](Converter& c) { ASSERT_TRUE(c.board->set_fault(fault)); }, false);
            firmware_test::ExpectedReports dead_adc(*c.board, "conversions started on an ADC that never got ready",
                                                    {"ADSTART ignored"});
            c.call("Board_Init");
            c.call("Retarget_Init", {115200});
            const vboard::CallResult r = c.board->call("DCDC_Init");
            ASSERT_TRUE(r.returned());
            EXPECT_EQ(c.state(), kReady);
            EXPECT_TRUE(c.get("s_hrtim_ready"));
            EXPECT_EQ(c.measure().vout_raw, 4095);
        }
        // The second part repeats the fault with main in charge. It shows that the bounded waits
        // let the whole boot get as far as its service loop, and not just that one init function
        // returns.
        auto board = make_board();
        firmware_test::run_to_main(*board);
        ASSERT_TRUE(board->set_fault(fault));
        board->write("g_dcdc_config.mode", kMonitor);
        ASSERT_TRUE(board->run_ms(80));
        const std::string out = board->console();
        EXPECT_NE(out.find("Runtime service active."), std::string::npos) << out;
    }
}

TEST(DcdcHardening, ZeroInputWithTheUndervoltageTripOff) {
    Converter c;
    // The trip compares strictly, so a limit of 0 disables it: a reading of 0 mV is not below 0.
    // The regulator is then reached with an input of 0, where the feed-forward would divide by
    // zero and has to be left out.
    c.set("limits.min_vin_mv", 0);
    c.set_codes(kV0, kI0, kV0);
    c.set("mode", kClosedLoop);
    const vboard::CallResult r = c.board->call("DCDC_Service1ms");
    ASSERT_TRUE(r.returned());
    EXPECT_EQ(c.state(), kRunning);
    EXPECT_EQ(c.fault(), kNone);
    // No feed-forward: 2970 proportional + 99 integrated.
    EXPECT_EQ(c.cmp1(), 3069u);
    EXPECT_EQ(c.integrator(), 99);
    c.step();
    // The second step adds another 99 to the integrator: 2970 + 198 = 3168. The regulator keeps
    // working on the error alone.
    EXPECT_EQ(c.cmp1(), 3168u);
    EXPECT_EQ(c.integrator(), 198);
}

struct GainCase {
    const char* name;
    int32_t kp, ki, current_kp;
    uint16_t iin, vout;  // input 5000 mV throughout
    int32_t integrator_before;
    int32_t integrator_after;
    uint32_t duty;
};

void PrintTo(const GainCase& c, std::ostream* os) { *os << c.name; }

class DcdcHugeGains : public ::testing::TestWithParam<GainCase> {};

TEST_P(DcdcHugeGains, NoWrapThatFlipsTheSign) {
    const GainCase& k = GetParam();
    Converter c;
    c.start_closed_loop();
    // All three gains are replaced after the start, so the starting step still runs with the
    // defaults. The integrator is then set to a known value before the one step under test.
    c.set("loop.kp_ticks_per_100mv", k.kp);
    c.set("loop.ki_ticks_per_100mv", k.ki);
    c.set("loop.current_limit_kp", k.current_kp);
    c.set_codes(kV5000, k.iin, k.vout);
    c.board->write("s_integrator_ticks", k.integrator_before);
    c.step();
    EXPECT_EQ(c.state(), kRunning);
    EXPECT_EQ(c.integrator(), k.integrator_after);
    EXPECT_EQ(c.cmp1(), k.duty);
}

// The extreme values of a signed 32-bit gain. The record's gain fields are signed, and a debugger
// can write either of them.
constexpr int32_t kMax = INT32_MAX, kMin = INT32_MIN;

// A product that wraps changes its sign and drives the duty to the wrong end. 3300 * 1000000 is
// 3.3e9, beyond 2147483647, and would wrap to a negative term and a duty of 0 instead of 24480. In
// the foldback, 50 * 50000000 = 2.5e9 would wrap the same way and raise the duty during an
// overcurrent. The exact rows stay in range: 6 * 50000 / 100 = 3000, and 17952 + 3000 = 20952.
INSTANTIATE_TEST_SUITE_P(
    Cases, DcdcHugeGains,
    ::testing::Values(
        // Error +3300 mV (output at 0).
        GainCase{"kp_max_positive_error", kMax, 3, 60, kI0, kV0, 0, 99, 24480},
        GainCase{"kp_min_positive_error", kMin, 3, 60, kI0, kV0, 0, 99, 0},
        GainCase{"kp_wraps_in_32_bits", 1'000'000, 0, 60, kI0, kV0, 0, 0, 24480},
        GainCase{"ki_max", 0, kMax, 60, kI0, kV0, 0, 3000, 20952},
        GainCase{"ki_min", 0, kMin, 60, kI0, kV0, 0, -3000, 14952},
        GainCase{"ki_max_from_the_floor", 0, kMax, 60, kI0, kV0, -3000, 3000, 20952},
        // Error -4 mV (output 3304).
        GainCase{"kp_max_negative_error", kMax, 0, 60, kI0, kV3304, 0, 0, 0},
        GainCase{"kp_min_negative_error", kMin, 0, 60, kI0, kV3304, 0, 0, 24480},
        GainCase{"ki_min_negative_error", 0, kMin, 60, kI0, kV3304, 0, 3000, 20952},
        // Foldback, 50 mA over the soft limit (error +6 mV).
        GainCase{"foldback_max", 90, 3, kMax, kI350, kV3294, 40, 40, 0},
        GainCase{"foldback_min", 90, 3, kMin, kI350, kV3294, 40, 40, 24480},
        GainCase{"foldback_wraps_in_32_bits", 90, 3, 50'000'000, kI350, kV3294, 40, 40, 0},
        // Large but representable: the plain results.
        GainCase{"kp_large_exact", 50'000, 0, 60, kI0, kV3294, 0, 0, 20952},
        GainCase{"kp_negative_exact", -90, 0, 60, kI0, kV3294, 0, 0, 17947},
        GainCase{"foldback_large_exact", 0, 0, 300, kI350, kV3294, 0, 0, 2952},
        GainCase{"foldback_negative_exact", 0, 0, -60, kI350, kV3294, 0, 0, 20952}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
