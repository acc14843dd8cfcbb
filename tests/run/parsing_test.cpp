// Command-line options and scenario files to a run plan, and the errors
// users get for what cannot work.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/options.h"
#include "plan/run_plan.h"
#include "plan/scenario.h"
#include "cli/sim_time.h"
#include "cli/usage_error.h"

namespace vboard {
namespace {

// Returns the message of the UsageError, or a marker that none of the expected texts match.
// Another exception type isn't caught here, so it fails the test instead of passing as a user
// error.
std::string usage_error_of(const std::vector<std::string>& args) {
    try {
        parse_command_line(args);
    } catch (const UsageError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(SimTime, AcceptsUnitsAndBareSeconds) {
    // A number without a unit counts as seconds, and fractions work with a unit: 1500ms is 1.5 and
    // 1.0002s keeps its 0.2 ms.
    const std::vector<std::pair<std::string, double>> cases{
        {"3s", 3.0}, {"1500ms", 1.5}, {"250us", 250e-6}, {"20ns", 20e-9}, {"2", 2.0}, {"1.0002s", 1.0002}, {"0", 0}};
    for (const auto& [text, seconds] : cases) EXPECT_DOUBLE_EQ(parse_sim_time(text), seconds) << text;
}

TEST(SimTime, RejectsWhatIsNotATime) {
    // Covers a missing number, a missing or unknown unit, a space before the unit, and trailing
    // letters. 1e400 is beyond the range of a double, and nan parses as a number in some library
    // functions, yet neither may pass as a time.
    for (const std::string text : {"", "s", "3x", "1.5 s", "ms", "abc", "1e400", "nan", "3sec"})
        EXPECT_THROW(parse_sim_time(text), UsageError) << "'" << text << "'";
    try {
        parse_sim_time("-1s");
        FAIL();
    } catch (const UsageError& e) {
        // A negative time is well formed, so it needs its own explanation rather than a general
        // complaint about the format.
        EXPECT_NE(std::string(e.what()).find("negative"), std::string::npos);
    }
}

// One long line that mixes the two spellings, "--stage=default" and "--stage default" style. With
// "--at=2.5s" only the time is attached; the assignment is still the next argument.
TEST(CommandLine, BuildsThePlan) {
    const CommandLine cl = parse_command_line({"--duration", "1500ms", "--set", "g_dcdc_config.mode=2",
                                               "--at", "1.5s", "g_dcdc_config.limits.target_vout_mv=2500",
                                               "--at", "2s", "plant.load_r=4.7k", "--at=2.5s", "plant.short=on",
                                               "--at", "3s", "plant.source=off", "--at", "3s", "plant.source_v=4.2",
                                               "--plant", "l=22uH", "--stage=default", "--fault",
                                               "hrtim.dll_never_ready", "--fault", "rcc.x=0x3", "--csv", "a.csv",
                                               "--vcd", "a.vcd", "--vcd-window", "1s:1.0002s", "--plot", "a.png",
                                               "--stats", "fw.elf"});
    const RunPlan& p = cl.plan;
    EXPECT_EQ(cl.request, CommandLine::Request::Run);
    EXPECT_EQ(p.firmware, "fw.elf");
    EXPECT_DOUBLE_EQ(*p.duration_s, 1.5);
    // No pacing option is given, so Fast follows from the duration alone.
    EXPECT_EQ(p.effective_pacing(), Pacing::Fast);
    ASSERT_EQ(p.sets.size(), 1u);
    EXPECT_EQ(p.sets[0].path, "g_dcdc_config.mode");
    EXPECT_EQ(p.sets[0].value, 2);
    // ASSERT rather than EXPECT, because the lines below index into the list and would read past
    // its end if entries were missing.
    ASSERT_EQ(p.timed.size(), 5u);
    EXPECT_DOUBLE_EQ(p.timed[0].time_s, 1.5);
    // std::get throws if the action holds the other type, so this also checks that a firmware path
    // becomes a FieldEdit while the plant.* names become PlantEvents.
    EXPECT_EQ(std::get<FieldEdit>(p.timed[0].action).value, 2500);
    const auto& load = std::get<PlantEvent>(p.timed[1].action);
    EXPECT_EQ(load.kind, PlantEvent::Kind::LoadOhms);
    // The k suffix scales the value: 4.7k is 4700 ohms.
    EXPECT_DOUBLE_EQ(load.value, 4700);
    EXPECT_TRUE(std::get<PlantEvent>(p.timed[2].action).on);
    EXPECT_EQ(std::get<PlantEvent>(p.timed[3].action).kind, PlantEvent::Kind::SourceConnected);
    // The same event kind serves both directions: "off" gives SourceConnected with on set to
    // false.
    EXPECT_FALSE(std::get<PlantEvent>(p.timed[3].action).on);
    EXPECT_DOUBLE_EQ(std::get<PlantEvent>(p.timed[4].action).value, 4.2);
    ASSERT_EQ(p.plant.size(), 1u);
    EXPECT_EQ(p.plant[0].name, "l");
    // Plant parameters stay as text in the plan, unit included, unlike the timed load above, which
    // is already a number.
    EXPECT_EQ(p.plant[0].value, "22uH");
    EXPECT_EQ(*p.stage, "default");
    ASSERT_EQ(p.faults.size(), 2u);
    // A fault named without a value gets 1; the next one shows that a value may be written in hex,
    // 0x3 giving 3.
    EXPECT_EQ(p.faults[0].value, 1u);
    EXPECT_EQ(p.faults[1].value, 3u);
    EXPECT_DOUBLE_EQ(p.outputs.vcd_window->start_s, 1.0);
    EXPECT_DOUBLE_EQ(p.outputs.vcd_window->end_s, 1.0002);
    EXPECT_EQ(p.outputs.plot, "a.png");
    EXPECT_TRUE(p.stats);
}

// An explicit option wins. Otherwise a run with a duration goes fast and an open-ended one keeps
// to real time.
TEST(CommandLine, PacingDefaultsFollowTheDuration) {
    EXPECT_EQ(parse_command_line({}).plan.effective_pacing(), Pacing::Realtime);
    EXPECT_EQ(parse_command_line({"--duration", "1s"}).plan.effective_pacing(), Pacing::Fast);
    EXPECT_EQ(parse_command_line({"--duration", "1s", "--realtime"}).plan.effective_pacing(), Pacing::Realtime);
    EXPECT_EQ(parse_command_line({"--fast"}).plan.effective_pacing(), Pacing::Fast);
}

TEST(CommandLine, ErrorsSayWhatIsWrong) {
    // Each expected text is a fragment to be found in the message, so the wording around it may
    // change. The fragments pin what a user needs: the offending text as typed, the form expected,
    // or the option to use instead, as when --set is given a plant parameter.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--duration"}, "--duration needs a value"},
        {{"--duration", "3x"}, "bad time '3x'"},
        {{"--at", "soon", "g_dcdc_config.mode=1"}, "bad time 'soon'"},
        {{"--at", "1s"}, "needs an assignment"},
        {{"--set", "g_dcdc_config.mode"}, "expected NAME=VALUE"},
        {{"--set", "g_dcdc_config.mode=2x"}, "bad value '2x' for g_dcdc_config.mode"},
        {{"--set", "plant.load_r=5"}, "--plant"},
        {{"--at", "1s", "plant.load_r=much"}, "--at 1s plant.load_r=much"},
        {{"--at", "1s", "plant.short=maybe"}, "write on or off"},
        {{"--at", "1s", "plant.cout=1u"}, "unknown plant event 'plant.cout'"},
        {{"--vcd-window", "2s:1s"}, "end must come after"},
        {{"--vcd-window", "1s"}, "START:END"},
        {{"--fault", "=1"}, "missing the fault name"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--stats=yes"}, "--stats takes no value"},
        {{"a.elf", "b.elf"}, "more than one firmware image"},
    };
    for (const auto& [args, expected] : cases) {
        const std::string error = usage_error_of(args);
        // Printing args[0] requires each case to have at least one argument.
        EXPECT_NE(error.find(expected), std::string::npos) << args[0] << " -> " << error;
    }
}

TEST(Help, DocumentsEveryOption) {
    // The firmware path passed in must appear in the text too, so users can see which image is the
    // default.
    const std::string help = help_text("brenlow-vboard", "/x/Brenlow.elf");
    for (const char* option : {"--duration", "--realtime", "--fast", "--set", "--at", "--plant", "--stage",
                               "--list-plant", "--fault", "--list-faults", "--scenario", "--csv", "--vcd",
                               "--vcd-window", "--plot", "--stats", "--progress", "/x/Brenlow.elf"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

// The file's plan is the base and the command line's is merged into it, in that order. Single
// values are replaced when the command line gives them and kept when it doesn't; the sets are
// appended.
TEST(Scenario, CommandLineAddsAndOverrides) {
    RunPlan p = parse_scenario("duration = \"3s\"\npace = \"realtime\"\n"
                               "[set]\n\"g_dcdc_config.mode\" = 2\n\"g_dcdc_config.connect_usbpd_input\" = 1\n"
                               "[outputs]\ncsv = \"run.csv\"\nplot = \"run.png\"\n",
                               "s.toml", "");
    const CommandLine cl = parse_command_line({"--duration", "1s", "--set", "g_dcdc_config.mode=0", "--csv", "b.csv"});
    merge_plan(p, cl.plan);
    EXPECT_DOUBLE_EQ(*p.duration_s, 1.0);
    // Two edits from the file plus one from the command line. Both edits of g_dcdc_config.mode
    // remain, 2 and then 0, so their order decides the result.
    ASSERT_EQ(p.sets.size(), 3u);  // applied in order: the command line's last
    EXPECT_EQ(p.sets.back().value, 0);
    EXPECT_EQ(p.outputs.csv, "b.csv");
    EXPECT_EQ(p.outputs.plot, "run.png");
    // The command line's plan alone would be Fast, since it has a duration and no pacing option.
    // The merge must carry over only what was asked for, so the file's explicit pace survives.
    EXPECT_EQ(p.effective_pacing(), Pacing::Realtime);
}

}  // namespace
}  // namespace vboard
