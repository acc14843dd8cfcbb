// The one rule for writing a firmware field by name, on the types of a small
// image of known layout, and on the real firmware's board.
#include "board/field_rule.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

#include "support/case_name.h"
#include "support/firmware_board.h"

namespace {

using vboard::DebugInfo;
using vboard::FieldRule;

constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::min();

struct RuleCase {
    const char* path;
    int64_t min, max;
    const char* name = nullptr;  // a value it takes by name
    int64_t named_value = 0;
    friend std::ostream& operator<<(std::ostream& os, const RuleCase& c) { return os << c.path; }
};

class FieldRuleTable : public ::testing::TestWithParam<RuleCase> {
protected:
    static void SetUpTestSuite() { info_ = new DebugInfo(DEBUG_FIXTURE_ELF); }
    static void TearDownTestSuite() { delete info_; }
    static DebugInfo* info_;
};
DebugInfo* FieldRuleTable::info_ = nullptr;

// Both ends are inside, one step past either is outside: a bound moved by
// one either way fails here.
TEST_P(FieldRuleTable, TakesItsRangeExactlyAndItsNames) {
    const RuleCase& c = GetParam();
    const FieldRule rule = FieldRule::of(*info_, c.path);
    EXPECT_EQ(rule.problem(c.min), "");
    EXPECT_EQ(rule.problem(c.max), "");
    if (c.min != kNoLimit) {
        EXPECT_NE(rule.problem(c.min - 1), "") << "below the range";
    }
    if (c.max != std::numeric_limits<int64_t>::max()) {
        EXPECT_NE(rule.problem(c.max + 1), "") << "above the range";
    }
    EXPECT_EQ(rule.min, c.min);
    EXPECT_EQ(rule.max, c.max);
    if (c.name) {
        EXPECT_EQ(rule.value_of(c.name), c.named_value);
    }
    EXPECT_EQ(rule.value_of("no_such_name"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, FieldRuleTable,
    ::testing::Values(RuleCase{"g_fx_config.mode", 0, 4294967295},
                      RuleCase{"g_fx_config.pwm.trim_ticks", -2147483648, 2147483647},
                      RuleCase{"g_fx_config.stages[1].tag", 0, 255},
                      RuleCase{"g_fx_config.stages[0].samples[2]", 0, 65535},
                      RuleCase{"g_fx_config.stages[0].bias", -128, 127},
                      RuleCase{"g_fx_config.stages[1].trims[1][2]", -2147483648, 2147483647},
                      // Enums by their underlying type: a 4-byte and a 1-byte C
                      // enum, and a C++ one on int8_t with a negative value.
                      RuleCase{"g_fx_config.kind", 0, 4294967295, "FX_MODE_ALL", 0x7FFFFFFF},
                      RuleCase{"g_fx_config.stages[0].gear", 0, 255, "FX_GEAR_HIGH", 1},
                      RuleCase{"s_step", -128, 127, "Down", -1},
                      RuleCase{"g_fx_config.stages[0].armed", 0, 1, "true", 1},
                      RuleCase{"g_fx_config.label", 0, 4294967295}),
    test_support::CaseName{});

TEST(FieldRule, RefusesWhatIsNotOneIntegerField) {
    const DebugInfo info(DEBUG_FIXTURE_ELF);
    struct Refused {
        const char* path;
        const char* says;
    };
    for (const Refused& r : {Refused{"g_fx_config", "is a record, not one field; its fields are mode, kind, pwm"},
                             Refused{"g_fx_config.stages", "is an array"},
                             Refused{"g_fx_config.stages[0].trims[1]", "is an array"},
                             Refused{"g_fx_config.stages[0].gain", "floating-point"},
                             Refused{"g_fx_config.nosuch", "no field 'nosuch'"}}) {
        try {
            FieldRule::of(info, r.path);
            ADD_FAILURE() << r.path << " was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos) << r.path << ": " << e.what();
        }
    }
}

TEST(FieldRule, SaysTheRangeInWords) {
    const DebugInfo info(DEBUG_FIXTURE_ELF);
    EXPECT_EQ(FieldRule::of(info, "g_fx_config.stages[0].bias").problem(128),
              "value 128 does not fit g_fx_config.stages[0].bias (signed 8-bit: -128 to 127)");
    EXPECT_EQ(FieldRule::of(info, "g_fx_config.stages[0].gear").problem(-1),
              "value -1 does not fit g_fx_config.stages[0].gear (unsigned 8-bit enum Fx_Gear: 0 to 255 "
              "(FX_GEAR_LOW, FX_GEAR_HIGH))");
}

// The board writes by the same rule: the converter's state, an enum on
// uint8_t, takes 200 and refuses -1 (a rule that called enums signed
// would do the opposite).
TEST(BoardWrite, FollowsTheRule) {
    auto board = firmware_test::make_board();
    board->write("s_state", 200);
    EXPECT_EQ(board->read("s_state"), 200);
    EXPECT_THROW(board->write("s_state", -1), std::invalid_argument);
    EXPECT_THROW(board->write("s_state", 256), std::invalid_argument);
    EXPECT_EQ(board->read("s_state"), 200) << "a refused write leaves the field alone";
    const FieldRule rule = board->field_rule("s_state");
    ASSERT_TRUE(rule.value_of("DCDC_STATE_FAULT").has_value());
    board->write("s_state", *rule.value_of("DCDC_STATE_FAULT"));
    EXPECT_EQ(board->read("s_state"), *rule.value_of("DCDC_STATE_FAULT"));
    EXPECT_THROW(board->write("g_dcdc_config", 1), std::invalid_argument);
}

}  // namespace
