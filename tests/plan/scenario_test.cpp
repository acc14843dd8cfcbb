// The run plan's own text: values as the command line and scenarios write
// them, and scenario files read and written by the one reader and writer.
#include "plan/scenario.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cli/usage_error.h"
#include "plan/run_plan.h"

namespace vboard {
namespace {

// Returns the parser's message so that a table can compare it. Text that parses gives a marker
// that matches none of the expected errors, and other exception types pass through and fail the
// test.
std::string scenario_error_of(const std::string& text) {
    try {
        parse_scenario(text, "s.toml", "");
    } catch (const UsageError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(FieldValues, DecimalHexAndNegative) {
    EXPECT_EQ(parse_integer_value("42", "f"), 42);
    EXPECT_EQ(parse_integer_value("0x1F", "f"), 31);
    EXPECT_EQ(parse_integer_value("-3", "f"), -3);
    EXPECT_EQ(parse_integer_value("-0x10", "f"), -16);
    // 2^32 - 1 does not fit a signed 32-bit integer, so the result must be wider.
    EXPECT_EQ(parse_integer_value("4294967295", "f"), 4294967295);
    // The whole text has to be the number: a leading space, trailing letters and a lone prefix are
    // refused, and so are 20 digits that overflow 64 bits.
    for (const std::string bad : {"", "-", "0x", "12a", "1.5", "+-1", " 1", "99999999999999999999"})
        EXPECT_THROW(parse_integer_value(bad, "f"), UsageError) << "'" << bad << "'";
}

TEST(FieldValues, NamesWaitForTheFirmwareNumbersDoNot) {
    // A name cannot be resolved at this point, so it is kept as text in value_name; a number goes
    // to value and leaves value_name empty.
    const FieldEdit named = parse_field_edit("s_state", "DCDC_STATE_FAULT", "--set");
    EXPECT_EQ(named.value_name, "DCDC_STATE_FAULT");
    const FieldEdit numbered = parse_field_edit("s_state", "0x10", "--set");
    EXPECT_EQ(numbered.value, 16);
    EXPECT_EQ(numbered.value_name, "");
    // Begins with a digit but is not a complete number, so it is not taken as a name either.
    EXPECT_THROW(parse_field_edit("s_state", "2x", "--set"), UsageError);
    EXPECT_THROW(parse_field_edit("plant.load_r", "5", "--set"), UsageError) << "an event is no field";
}

// The second [[at]] block holds two assignments, so two blocks give three timed actions. One fault
// carries a value and the other does not.
constexpr const char* kScenario = R"(
duration = "3s"
firmware = "build/firmware/Brenlow.elf"
stage = "default"
pace = "realtime"
faults = ["hrtim.dll_never_ready", "adc.eoc_never_sets=2"]
[plant]
load_r = 11
l = "22uH"
[set]
"g_dcdc_config.mode" = 2
"g_dcdc_config.connect_usbpd_input" = 1
[[at]]
time = "1.5s"
"g_dcdc_config.limits.target_vout_mv" = 2500
[[at]]
time = "2s"
"plant.load_r" = 5
"plant.short" = true
[outputs]
csv = "run.csv"
vcd = "/abs/run.vcd"
vcd_window = ["1.0s", "1.0002s"]
plot = "run.png"
)";

TEST(Scenario, ReadsEveryKind) {
    // The last argument is the directory that relative paths are joined to: run.csv becomes
    // /scen/run.csv, while /abs/run.vcd stays as written.
    const RunPlan p = parse_scenario(kScenario, "s.toml", "/scen");
    EXPECT_DOUBLE_EQ(*p.duration_s, 3.0);
    EXPECT_EQ(p.firmware, "/scen/build/firmware/Brenlow.elf");
    EXPECT_EQ(p.effective_pacing(), Pacing::Realtime);
    ASSERT_EQ(p.faults.size(), 2u);
    EXPECT_EQ(p.faults[1].name, "adc.eoc_never_sets");
    EXPECT_EQ(p.faults[1].value, 2u);
    ASSERT_EQ(p.plant.size(), 2u);
    // Plant values are kept as text, so the integer 11 comes back as a string.
    EXPECT_EQ(p.plant[0].value, "11");
    ASSERT_EQ(p.sets.size(), 2u);
    EXPECT_EQ(p.sets[0].path, "g_dcdc_config.mode");
    EXPECT_EQ(p.sets[0].value, 2);
    ASSERT_EQ(p.timed.size(), 3u);
    EXPECT_DOUBLE_EQ(p.timed[0].time_s, 1.5);
    EXPECT_DOUBLE_EQ(p.timed[2].time_s, 2.0);
    // std::get throws if the entry is not a plant event, so this also checks which kind of action
    // the key selected.
    EXPECT_TRUE(std::get<PlantEvent>(p.timed[2].action).on);
    EXPECT_EQ(p.outputs.csv, "/scen/run.csv");
    EXPECT_EQ(p.outputs.vcd, "/abs/run.vcd");
    EXPECT_DOUBLE_EQ(p.outputs.vcd_window->end_s, 1.0002);
}

TEST(Scenario, ErrorsNameLineAndKey) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"duration = \"3s\"\nspeed = 2\n", "s.toml:2: unknown key 'speed'"},
        {"duration = \"fast\"\n", "s.toml:1: 'duration': bad time 'fast'"},
        {"[set]\n\"g_dcdc_config.mode\" = \"2x\"\n", "s.toml:2: bad value '2x' for g_dcdc_config.mode"},
        {"[[at]]\n\"g_dcdc_config.mode\" = 1\n", "s.toml:1: this [[at]] has no time"},
        {"[[at]]\ntime = \"1s\"\n", "has a time but no assignment"},
        {"[[at]]\ntime = \"1s\"\n\"plant.cout\" = 1\n", "s.toml:3: plant.cout: unknown plant event"},
        {"[outputs]\ncvs = \"a\"\n", "s.toml:2: unknown key 'cvs' in [outputs]"},
        {"[outputs]\nvcd_window = [\"1s\"]\n", "s.toml:2: 'vcd_window' must be [START, END]"},
        {"faults = \"hrtim.dll_never_ready\"\n", "s.toml:1: 'faults' must be a list"},
        {"pace = \"slow\"\n", "s.toml:1: 'pace' must be"},
        {"duration = \n", "s.toml:1:"},
        {"[set]\n\"plant.load_r\" = 5\n", "s.toml:2: 'plant.load_r': plant parameters go in [plant]"},
    };
    for (const auto& [text, expected] : cases) {
        const std::string error = scenario_error_of(text);
        // This is a substring search, so a row may give just the start or the middle of a message.
        EXPECT_NE(error.find(expected), std::string::npos) << text << " -> " << error;
    }
}

TEST(Scenario, MissingFileIsAUsageError) {
    EXPECT_THROW(load_scenario("/nonexistent/scenario.toml"), UsageError);
}

// Every kind of entry written and read back: the same plan, and the same
// text again when written once more (times to the picosecond, several
// actions at one instant in their order, a later edit of a field winning).
TEST(ScenarioWriter, WhatItWritesTheReaderReadsBackAsItWas) {
    RunPlan plan;
    // 17 ps past two seconds: a writer with fewer than 12 decimals would lose it.
    plan.duration_s = 2.000000000017;
    plan.firmware = "/images/fw.elf";
    plan.stage = "damped";
    plan.pacing = Pacing::Realtime;
    plan.stats = true;
    plan.faults = {{"hrtim.dll_never_ready", 1, ""}, {"adc.eoc_never_sets", 3, ""}};
    plan.plant = {{"dcr", "200m", ""}, {"load_r", "inf", ""}};
    // One edit by number and one by name, since the two are held in different members.
    plan.sets = {parse_field_edit("g_dcdc_config.connect_usbpd_input", "1", ""),
                 parse_field_edit("s_state", "DCDC_STATE_READY", "")};
    const double t = 1.234000005882;  // the first cycle after 1.234 s
    auto event = [](PlantEvent::Kind kind, double value, bool on) {
        PlantEvent e;
        e.kind = kind;
        e.value = value;
        e.on = on;
        return e;
    };
    // The first three share one instant, with a load event between two edits of the same field, so
    // their order decides the final mode. The rest follow 1 ps apart, where coarser rounding of
    // the times would merge them.
    plan.timed = {
        {t, parse_field_edit("g_dcdc_config.mode", "2", "")},
        {t, event(PlantEvent::Kind::LoadOhms, std::numeric_limits<double>::infinity(), false)},
        {t, parse_field_edit("g_dcdc_config.mode", "0", "")},
        {t + 1e-12, event(PlantEvent::Kind::Short, 0, true)},
        {t + 2e-12, event(PlantEvent::Kind::SourceConnected, 0, false)},
        {t + 3e-12, event(PlantEvent::Kind::SourceVoltage, 4.25, false)},
        {t + 4e-12, parse_field_edit("g_dcdc_config.loop.kp_ticks_per_100mv", "-5", "")},
    };
    plan.outputs.csv = "/out/run.csv";
    plan.outputs.vcd_window = TimeWindow{1.0, 1.0002};
    plan.outputs.trace_period_s = 10e-6;

    const std::string text = write_scenario(plan, "a saved session\nreplayed by --scenario");
    // rfind limited to position 0 tests for a prefix: both lines of the note must become comments
    // at the top.
    EXPECT_EQ(text.rfind("# a saved session\n# replayed by --scenario\n", 0), 0u) << text;
    const RunPlan back = parse_scenario(text, "s.toml", "");
    // Times are compared as whole picoseconds because the decimal text need not give back the same
    // double.
    auto ps = [](double s) { return std::llround(s * 1e12); };
    EXPECT_EQ(ps(*back.duration_s), ps(*plan.duration_s));
    EXPECT_EQ(back.firmware, plan.firmware);
    EXPECT_EQ(back.stage, plan.stage);
    EXPECT_EQ(back.pacing, plan.pacing);
    EXPECT_TRUE(back.stats);
    ASSERT_EQ(back.faults.size(), 2u);
    EXPECT_EQ(back.faults[1].name, "adc.eoc_never_sets");
    EXPECT_EQ(back.faults[1].value, 3u);
    ASSERT_EQ(back.plant.size(), 2u);
    ASSERT_EQ(back.sets.size(), 2u);
    // Stops here on a mismatch, because the checks below index timed.
    ASSERT_EQ(back.timed.size(), plan.timed.size()) << text;
    for (size_t i = 0; i < plan.timed.size(); ++i) EXPECT_EQ(ps(back.timed[i].time_s), ps(plan.timed[i].time_s)) << i;
    EXPECT_EQ(std::get<FieldEdit>(back.timed[0].action).value, 2);
    EXPECT_TRUE(std::isinf(std::get<PlantEvent>(back.timed[1].action).value));
    EXPECT_EQ(std::get<FieldEdit>(back.timed[2].action).value, 0) << "the later edit at one instant comes later";
    EXPECT_TRUE(std::get<PlantEvent>(back.timed[3].action).on);
    EXPECT_FALSE(std::get<PlantEvent>(back.timed[4].action).on);
    EXPECT_DOUBLE_EQ(std::get<PlantEvent>(back.timed[5].action).value, 4.25);
    EXPECT_EQ(std::get<FieldEdit>(back.timed[6].action).value, -5);
    EXPECT_EQ(back.outputs.csv, "/out/run.csv");
    EXPECT_DOUBLE_EQ(back.outputs.vcd_window->end_s, 1.0002);
    EXPECT_DOUBLE_EQ(*back.outputs.trace_period_s, 10e-6);
    // Writing the plan that was read gives the same text, so repeated saving does not drift.
    EXPECT_EQ(write_scenario(back, "a saved session\nreplayed by --scenario"), text);
}

TEST(ScenarioWriter, KeysAndTextThatTomlMustQuoteReadBack) {
    RunPlan plan;
    // A raw quote would end a basic TOML string and a raw backslash would begin an escape, so the
    // writer has to guard both for the text to come back equal.
    plan.stage = "odd \"name\"\\ with\ttabs";
    plan.firmware = "/images/with space/fw \"1\".elf";
    const RunPlan back = parse_scenario(write_scenario(plan), "s.toml", "");
    EXPECT_EQ(back.stage, plan.stage);
    EXPECT_EQ(back.firmware, plan.firmware);
}

}  // namespace
}  // namespace vboard
