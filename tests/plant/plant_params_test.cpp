/*
 * Checks how plant parameters are set from text, described, listed and rejected. Strings go in
 * through set(), and the resulting field is read back by value_of(), a name table kept separately
 * from the code under test. Single values are refused by set() with a message, while combinations
 * of individually valid values are caught by problem(), which the BuckPlant constructor turns into
 * an exception. The description tests walk describe() and table() and feed their defaults back
 * through set(), so names, units and defaults have to agree in all of them.
 */
#include "plant/plant_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>
#include <set>
#include "plant/buck_plant.h"
#include "support/case_name.h"

namespace vboard {
namespace {

// Reads a parameter back by name through its description order.
double value_of(const PlantParams& p, const std::string& name) {
    // Pointers to members let one lookup serve each field. A parameter added to describe() needs a
    // row here too, or the description tests fail on it.
    const std::pair<const char*, double PlantParams::*> members[] = {
        {"source_v", &PlantParams::source_v},   {"source_r", &PlantParams::source_r},
        {"switch_r", &PlantParams::switch_r},   {"cin", &PlantParams::cin},
        {"divider_r", &PlantParams::divider_r}, {"rds_on_high", &PlantParams::rds_on_high},
        {"rds_on_low", &PlantParams::rds_on_low}, {"diode_vf", &PlantParams::diode_vf},
        {"l", &PlantParams::l},                 {"dcr", &PlantParams::dcr},
        {"cout", &PlantParams::cout},           {"esr", &PlantParams::esr},
        {"load_r", &PlantParams::load_r},       {"load1_r", &PlantParams::load1_r},
        {"load2_r", &PlantParams::load2_r},     {"step_s", &PlantParams::step_s},
        {"ripple", &PlantParams::ripple},       {"switch_rise_s", &PlantParams::switch_rise_s},
        {"source_i_limit", &PlantParams::source_i_limit}, {"source_l", &PlantParams::source_l},
        {"saturation", &PlantParams::saturation}, {"l_isat", &PlantParams::l_isat},
        {"l_sat_span", &PlantParams::l_sat_span}, {"l_sat_floor", &PlantParams::l_sat_floor},
    };
    for (const auto& [n, member] : members)
        if (name == n) return p.*member;
    // ADD_FAILURE records the failure without leaving the function, so a value must still be
    // returned; NAN compares unequal to everything, which makes the caller's check fail as well.
    ADD_FAILURE() << "no member for " << name;
    return NAN;
}

struct GoodCase {
    const char* name;
    const char* text;
    double value;
};
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name << "=" << c.text; }

class ParamParsing : public testing::TestWithParam<GoodCase> {};

TEST_P(ParamParsing, AcceptsSiNumbersWithPrefixAndUnit) {
    PlantParams p;
    std::string error;
    ASSERT_TRUE(p.set(GetParam().name, GetParam().text, &error)) << error;
    // Compares within a few units in the last place, because a number scaled by its prefix may
    // round differently from the literal. Two equal infinities also pass.
    EXPECT_DOUBLE_EQ(value_of(p, GetParam().name), GetParam().value) << GetParam().text;
}

// Case matters for the prefix but not for the unit: 50m is 0.05 and 1Mohm is 1e6, while 100uF and
// 100uf are the same. A bare number is taken in the base unit.
INSTANTIATE_TEST_SUITE_P(
    Values, ParamParsing,
    testing::Values(GoodCase{"l", "22u", 22e-6}, GoodCase{"l", "22uH", 22e-6}, GoodCase{"l", "22\xC2\xB5H", 22e-6},
                    GoodCase{"l", "4.7e-6", 4.7e-6}, GoodCase{"cout", "100uF", 100e-6},
                    GoodCase{"cout", "100uf", 100e-6}, GoodCase{"cin", "22u", 22e-6},
                    GoodCase{"dcr", "0.05", 0.05}, GoodCase{"dcr", "50m", 0.05}, GoodCase{"esr", "5mohm", 0.005},
                    GoodCase{"switch_r", "50m\xCE\xA9", 0.05}, GoodCase{"source_v", "5V", 5.0},
                    GoodCase{"source_v", "20", 20.0}, GoodCase{"load_r", "11ohm", 11.0},
                    GoodCase{"load_r", "1k", 1000.0}, GoodCase{"load_r", "1.5kohm", 1500.0},
                    GoodCase{"divider_r", "1Mohm", 1e6}, GoodCase{"load1_r", "33", 33.0},
                    GoodCase{"load2_r", "inf", std::numeric_limits<double>::infinity()},
                    GoodCase{"step_s", "1us", 1e-6}, GoodCase{"step_s", "250n", 250e-9},
                    GoodCase{"diode_vf", "0", 0.0}, GoodCase{"switch_rise_s", "0", 0.0},
                    GoodCase{"switch_rise_s", "500us", 500e-6}, GoodCase{"source_i_limit", "1.5A", 1.5},
                    GoodCase{"source_i_limit", "500m", 0.5}),
    test_support::CaseName{});

struct BadCase {
    const char* name;
    const char* text;
    const char* message_part;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name << "=" << c.text; }

class ParamErrors : public testing::TestWithParam<BadCase> {};

TEST_P(ParamErrors, RejectWithAClearMessageAndKeepTheValue) {
    PlantParams p;
    // A full copy, so the comparison at the end also notices a refused call that changed some
    // other field.
    const PlantParams before = p;
    std::string error;
    EXPECT_FALSE(p.set(GetParam().name, GetParam().text, &error));
    EXPECT_NE(error.find(GetParam().message_part), std::string::npos) << error;
    EXPECT_EQ(p, before);
}

// GoogleTest needs distinct names within a suite, and inductance with 22u appears three times to
// check three parts of one message, hence the numbering. Zero and negative values get the sign
// message, while positive but extreme ones such as 1e-30 for l get the range message.
INSTANTIATE_TEST_SUITE_P(
    Values, ParamErrors,
    testing::Values(BadCase{"inductance", "22u", "unknown plant parameter 'inductance'"},
                    BadCase{"inductance", "22u", "source_v, source_r"},  // lists the names
                    BadCase{"inductance", "22u", "step_s"},
                    BadCase{"l", "abc", "bad value 'abc' for l"}, BadCase{"l", "", "bad value"},
                    BadCase{"l", "22uF", "unit H"},  // wrong unit
                    BadCase{"l", "22 u", "bad value"}, BadCase{"l", "22x", "bad value"},
                    BadCase{"cin", "nan", "bad value"}, BadCase{"l", "-1u", "above 0"},
                    BadCase{"l", "0", "above 0"}, BadCase{"l", "inf", "finite"},
                    BadCase{"dcr", "-0.1", "0 or more"}, BadCase{"load_r", "0", "above 0"},
                    BadCase{"step_s", "0", "above 0"},
                    // Values that leave the numbers meaningless.
                    BadCase{"l", "1e-30", "10 nH to 10 H"}, BadCase{"cout", "1p", "1 nF to 10 F"},
                    BadCase{"step_s", "1e-15", "1 ns to 1 ms"}, BadCase{"step_s", "1", "1 ns to 1 ms"},
                    BadCase{"ripple", "2", "0 or 1"}, BadCase{"switch_rise_s", "-1u", "0 or more"},
                    BadCase{"switch_rise_s", "1", "0 to 100 ms"}, BadCase{"source_i_limit", "0", "above 0"},
                    BadCase{"source_i_limit", "1V", "unit A"}, BadCase{"l_sat_floor", "1.5", "0.01 to 1"},
                    BadCase{"saturation", "0.5", "0 or 1"}),
    test_support::CaseName{.numbered = true});

// A combination: the averaged stage's step against the stage's resonance.
TEST(ParamCombination, AveragedStepLongerThanHalfTheResonanceIsRefused) {
    PlantParams p;
    EXPECT_FALSE(p.problem().has_value());
    p.ripple = 0;
    // 100 us lies inside the 1 ns to 1 ms that set() allows for step_s, so only the check of the
    // combination can refuse it.
    p.step_s = 100e-6;  // the L-Cin resonance's half period is ~47 us
    const auto problem = p.problem();
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find("half the stage's fastest LC resonance"), std::string::npos) << *problem;
    EXPECT_THROW(BuckPlant{p}, std::invalid_argument);
    p.ripple = 1;  // the switched stage does not step by step_s
    EXPECT_FALSE(p.problem().has_value());
}

// A saturating inductor's fall must start above 0 A (70 % of l at l_isat).
TEST(ParamCombination, SaturationFallStartingBelowZeroIsRefused) {
    PlantParams p;
    p.saturation = 1;
    p.l_isat = 0.5;
    p.l_sat_span = 1.5;  // 0.3 / 0.9 of it is 0.5 A: the knee at 0 A
    EXPECT_FALSE(p.problem().has_value());
    // A third of 1.6 is about 0.533 A, which puts the start of the fall near -0.033 A; the 1.5
    // above lands exactly on 0 A and is still accepted.
    p.l_sat_span = 1.6;
    const auto problem = p.problem();
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find("too wide for l_isat"), std::string::npos) << *problem;
    EXPECT_THROW(BuckPlant{p}, std::invalid_argument);
}

TEST(ParamDescription, EveryDescribedParameterIsSettableAtItsDefault) {
    const auto infos = PlantParams::describe();
    std::set<std::string> names;
    const PlantParams defaults;
    for (const ParamInfo& info : infos) {
        EXPECT_TRUE(names.insert(info.name).second) << "duplicate " << info.name;
        const bool ratio = info.name == "ripple" || info.name == "saturation" || info.name == "l_sat_floor";
        // Comparing the two booleans tests both directions: these three must have no unit, and any
        // other parameter must have one.
        EXPECT_EQ(info.unit.empty(), ratio) << info.name << ": only the switches and the fraction have no unit";
        EXPECT_FALSE(info.meaning.empty()) << info.name;
        EXPECT_EQ(value_of(defaults, info.name), info.default_value) << info.name;
        char text[64];
        // Seventeen significant digits are enough for a double to survive the trip through text
        // unchanged.
        std::snprintf(text, sizeof text, "%.17g", info.default_value);
        PlantParams p;
        std::string error;
        EXPECT_TRUE(p.set(info.name, text, &error)) << info.name << ": " << error;
        EXPECT_TRUE(p.set(info.name, std::string(text) + info.unit, &error)) << info.name << ": " << error;
    }
    // Counted by hand, and equal to the number of rows in value_of(); a new parameter changes
    // both.
    EXPECT_EQ(names.size(), 24u) << "every field of PlantParams is described";
}

// The tools' list: a line a parameter whose default text reads back to the
// default (to rounding), and the board's surroundings each with the argument for theirs.
TEST(ParamDescription, TableListsEachParameterWithADefaultThatReadsBack) {
    const std::string table = PlantParams::table();
    const auto infos = PlantParams::describe();
    size_t lines = 0;
    // Each pass jumps to the character after the next newline. The last line must end in one too,
    // so that at reaches table.size(): "a\nb\n" gives 0, 2, then 4, which is two lines.
    for (size_t at = 0; at < table.size(); at = table.find('\n', at) + 1) ++lines;
    EXPECT_EQ(lines, infos.size());
    for (const ParamInfo& info : infos) {
        // The spaces on both sides keep a short name from matching inside a longer one, such as l
        // in l_isat or source_l.
        const size_t line = table.find("  " + info.name + " ");
        ASSERT_NE(line, std::string::npos) << info.name;
        const std::string text = table.substr(line, table.find('\n', line) - line);
        // Nine is the length of " default " with both its spaces, so value points at the first
        // character of the number.
        const size_t value = text.find(" default ") + 9;
        const std::string shown = text.substr(value, text.find(' ', value) - value);
        PlantParams p;
        std::string error;
        ASSERT_TRUE(p.set(info.name, shown, &error)) << text << ": " << error;
        EXPECT_DOUBLE_EQ(value_of(p, info.name), info.default_value) << text;  // 10u is 10 x 1e-6
        EXPECT_NE(text.find(info.meaning), std::string::npos) << text;
        // Covers the supply, its cable and the input switch; for other parameters the reason is
        // not required in the text.
        if (info.name.starts_with("source_") || info.name.starts_with("switch_")) {
            EXPECT_NE(text.find("; default: " + info.why), std::string::npos) << text;
        }
    }
}

TEST(ParamPresets, DefaultIsTheDefaultStageAndUnknownIsRefused) {
    // Stops the test here if the preset is absent, since the next line dereferences the optional.
    ASSERT_TRUE(PlantParams::preset("default").has_value());
    EXPECT_EQ(*PlantParams::preset("default"), PlantParams{});
    EXPECT_FALSE(PlantParams::preset("nonexistent").has_value());
    for (const std::string& name : PlantParams::preset_names())
        EXPECT_TRUE(PlantParams::preset(name).has_value()) << name;
}

}  // namespace
}  // namespace vboard
