/*
 * Turns paths such as g_fx_config.stages[1].tag into an address, size, kind and type name, and
 * checks the answers against the ARM fixture image. The suite opens that image twice, as an ELF
 * symbol table and as debug information, so that addresses from one reader can be compared with
 * those from the other. Tables of paths drive the tests, first good ones and then bad ones whose
 * error text is checked. The later tests cover the lists of members, leaf paths and variables, and
 * the refusal of images that cannot be used.
 */
#include "image/debug_info.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "image/elf_image.h"

namespace {

using vboard::DebugInfo;
using vboard::ElfImage;
using Kind = DebugInfo::Location::Kind;

// The two readers belong to the suite, not to one test, so the image is read once. A test that
// changed either object would affect the tests run after it.
class DebugInfoTest : public ::testing::Test {
protected:
    // gtest calls this once, before the first test of the suite. Both readers must open the same
    // file, or the address comparisons would mean nothing.
    static void SetUpTestSuite() {
        elf_ = new ElfImage(DEBUG_FIXTURE_ELF);
        info_ = new DebugInfo(DEBUG_FIXTURE_ELF);
    }
    static void TearDownTestSuite() {
        delete info_;
        delete elf_;
    }
    // Throws when the symbol is missing instead of returning 0, so the failure names the symbol
    // and does not look like a wrong address.
    static uint32_t symbol_value(const char* name) {
        auto s = elf_->symbol(name);
        if (!s) throw std::runtime_error(std::string("no symbol ") + name);
        return s->value;
    }
    // The message of the std::invalid_argument that resolving `path` throws.
    static std::string resolve_error(const std::string& path) {
        // Only std::invalid_argument is caught. An exception of another type leaves the helper and
        // fails the test.
        try {
            info_->resolve(path);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        // Contains none of the fragments the tests look for, so a bad path that resolves without
        // complaint shows up as a failed search that prints this text.
        return "(no error)";
    }

    static ElfImage* elf_;
    static DebugInfo* info_;
};
ElfImage* DebugInfoTest::elf_ = nullptr;
DebugInfo* DebugInfoTest::info_ = nullptr;

// Offsets are relative so that the table stays valid wherever the linker places the record.
struct FieldCase {
    const char* path;
    uint32_t offset;  // from the start of g_fx_config
    uint32_t size;
    Kind kind;
    const char* type_name;
};

// Nested indexes add up: a stage takes 40 bytes, so stages[1] starts at 16 + 40 = 56, its trims at
// 72, and trims[1][2] at 72 + 12 + 8 = 92. An index may also be written in hex, as in stages[0x1].
TEST_F(DebugInfoTest, ResolvesRecordFieldsToSymbolPlusOffset) {
    // Offsets under the ARM EABI, padding included (see the fixture's header).
    const FieldCase cases[] = {
        {"g_fx_config", 0, 100, Kind::Struct, "Fx_Config"},
        {"g_fx_config.mode", 0, 4, Kind::Unsigned, "uint32_t"},
        {"g_fx_config.kind", 4, 4, Kind::Enum, "Fx_Mode"},
        {"g_fx_config.pwm", 8, 8, Kind::Struct, "Fx_Pwm"},
        {"g_fx_config.pwm.frequency_hz", 8, 4, Kind::Unsigned, "uint32_t"},
        {"g_fx_config.pwm.trim_ticks", 12, 4, Kind::Signed, "int32_t"},
        {"g_fx_config.stages", 16, 80, Kind::Array, "Fx_Stage[2]"},
        {"g_fx_config.stages[0].gear", 24, 1, Kind::Enum, "Fx_Gear"},
        {"g_fx_config.stages[0].bias", 25, 1, Kind::Signed, "int8_t"},
        {"g_fx_config.stages[0].armed", 26, 1, Kind::Bool, "_Bool"},
        {"g_fx_config.stages[0].gain", 28, 4, Kind::Float, "float"},
        {"g_fx_config.stages[1]", 56, 40, Kind::Struct, "Fx_Stage"},
        {"g_fx_config.stages[0x1].tag", 56, 1, Kind::Unsigned, "uint8_t"},
        {"g_fx_config.stages[1].samples[2]", 62, 2, Kind::Unsigned, "uint16_t"},
        {"g_fx_config.stages[1].trims", 72, 24, Kind::Array, "int32_t[2][3]"},
        {"g_fx_config.stages[1].trims[1]", 84, 12, Kind::Array, "int32_t[3]"},
        {"g_fx_config.stages[1].trims[1][2]", 92, 4, Kind::Signed, "int32_t"},
        {"g_fx_config.label", 96, 4, Kind::Pointer, "char*"},
    };
    // The base comes from the symbol table, not from DebugInfo, which keeps the address check
    // independent of the code under test.
    const uint32_t base = symbol_value("g_fx_config");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto at = info_->resolve(c.path);
        EXPECT_EQ(at.address, base + c.offset);
        EXPECT_EQ(at.size, c.size);
        EXPECT_EQ(at.kind, c.kind) << vboard::to_string(at.kind);
        EXPECT_EQ(at.type_name, c.type_name);
    }
}

// Paths use source names while the symbol column uses linker names, mangled for C++. Where two
// units each have a static s_shared, a "unit::" prefix picks one, with or without its directory.
TEST_F(DebugInfoTest, ResolvesFileLocalVariablesOfCAndCxxUnits) {
    struct Case {
        const char* path;
        const char* symbol;
        uint32_t offset, size;
        Kind kind;
        const char* type_name;
    };
    // Offsets follow the element size and padding: s_history[3] is 3 * 2 = 6 bytes in, and
    // s_tally.hits starts at 4 because three padding bytes follow the bool.
    const Case cases[] = {
        {"s_tally", "_ZN12_GLOBAL__N_17s_tallyE", 0, 12, Kind::Struct, "Tally"},
        {"s_tally.seen", "_ZN12_GLOBAL__N_17s_tallyE", 0, 1, Kind::Bool, "bool"},
        {"s_tally.hits", "_ZN12_GLOBAL__N_17s_tallyE", 4, 4, Kind::Unsigned, "uint32_t"},
        {"s_tally.last", "_ZN12_GLOBAL__N_17s_tallyE", 8, 1, Kind::Enum, "Fx_Gear"},
        {"s_cursor", "_ZN12_GLOBAL__N_18s_cursorE", 0, 4, Kind::Pointer, "uint32_t*"},
        {"s_history[3]", "s_history", 6, 2, Kind::Unsigned, "uint16_t"},
        {"record.c::s_shared", "s_shared", 0, 4, Kind::Unsigned, "uint32_t"},
        {"fixture/extras.cpp::s_shared", "_ZL8s_shared", 0, 4, Kind::Unsigned, "uint32_t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto at = info_->resolve(c.path);
        EXPECT_EQ(at.address, symbol_value(c.symbol) + c.offset);
        EXPECT_EQ(at.size, c.size);
        EXPECT_EQ(at.kind, c.kind) << vboard::to_string(at.kind);
        EXPECT_EQ(at.type_name, c.type_name);
    }
}

// Positions in messages count from zero: in "g_fx_config..mode" the name fills 0 to 10, the first
// dot is 11 and the faulty second one is 12.
TEST_F(DebugInfoTest, ErrorsNameTheBadPartAndTheChoices) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"g_fx_cfg", {"no variable 'g_fx_cfg' in the firmware's debug information", "did you mean: g_fx_config"}},
        {"g_fx_config.pwm.frequncy_hz", {"no field 'frequncy_hz' in g_fx_config.pwm (fields: frequency_hz, trim_ticks)"}},
        {"g_fx_config.stagez[0]", {"no field 'stagez' in g_fx_config (fields: mode, kind, pwm, stages, label)"}},
        {"g_fx_config.stages[2]", {"index 2 out of range for g_fx_config.stages", "0..1"}},
        {"g_fx_config.stages[1].trims[1][3]", {"index 3 out of range for g_fx_config.stages[1].trims[1]", "0..2"}},
        {"g_fx_config.mode.bits", {"'g_fx_config.mode'", "not a record", "'bits'"}},
        {"g_fx_config.stages.tag", {"'g_fx_config.stages' is an array"}},
        {"g_fx_config.pwm[0]", {"'g_fx_config.pwm'", "not an array"}},
        {"g_fx_config..mode", {"malformed path", "position 12"}},
        {"g_fx_config.stages[-1]", {"malformed path", "'-1'"}},
        {"g_fx_config.stages[1", {"malformed path", "missing ']'"}},
        {"s_shared", {"'s_shared' is ambiguous", "record.c", "extras.cpp", "record.c::s_shared"}},
        {"main.c::s_shared", {"no variable 's_shared' in unit 'main.c'", "record.c"}},
    };
    for (const auto& [path, parts] : cases) {
        const std::string message = resolve_error(path);
        // Fragments are searched for one by one, so the wording between them may change without
        // breaking the test.
        for (const auto& part : parts) {
            EXPECT_NE(message.find(part), std::string::npos) << path << ": \"" << message << "\" lacks \"" << part << "\"";
        }
    }
}

// members() gives the bare names one level down and throws for a scalar, while leaf_paths()
// descends to full paths and returns a scalar as its own single leaf.
TEST_F(DebugInfoTest, ListsMembersAndLeafPaths) {
    EXPECT_EQ(info_->members("g_fx_config"), (std::vector<std::string>{"mode", "kind", "pwm", "stages", "label"}));
    EXPECT_EQ(info_->members("g_fx_config.stages[1]"),
              (std::vector<std::string>{"tag", "samples", "gear", "bias", "armed", "gain", "trims"}));
    EXPECT_THROW(info_->members("g_fx_config.mode"), std::invalid_argument);

    EXPECT_EQ(info_->leaf_paths("g_fx_config.pwm"),
              (std::vector<std::string>{"g_fx_config.pwm.frequency_hz", "g_fx_config.pwm.trim_ticks"}));
    EXPECT_EQ(info_->leaf_paths("g_fx_config.mode"), (std::vector<std::string>{"g_fx_config.mode"}));

    // Every scalar of the record once, in memory order, inside the record.
    const auto leaves = info_->leaf_paths("g_fx_config");
    // mode, kind, two pwm fields, two stages of 14 scalars each and label make 33. A change to the
    // fixture record must be matched here and in the indexes below.
    ASSERT_EQ(leaves.size(), 1u + 1 + 2 + 2 * (1 + 3 + 1 + 1 + 1 + 1 + 6) + 1);
    // Leaves 0 to 3 are mode, kind and the pwm pair, and 4 is stages[0].tag. The first stage
    // therefore covers 4 to 17.
    EXPECT_EQ(leaves[5], "g_fx_config.stages[0].samples[0]");
    EXPECT_EQ(leaves[17], "g_fx_config.stages[0].trims[1][2]");
    const auto record = info_->resolve("g_fx_config");
    uint32_t previous_end = record.address;
    for (const auto& path : leaves) {
        const auto at = info_->resolve(path);
        EXPECT_NE(at.kind, Kind::Struct) << path;
        EXPECT_NE(at.kind, Kind::Array) << path;
        // Greater-or-equal allows padding between leaves but catches an overlap or a wrong order.
        EXPECT_GE(at.address, previous_end) << path;
        previous_end = at.address + at.size;
    }
    EXPECT_LE(previous_end, record.address + record.size);
}

TEST_F(DebugInfoTest, VariablesListsEveryStartingName) {
    const auto names = info_->variables();
    // Checks presence only, so the fixture may gain variables. s_shared is listed without a unit
    // although it is ambiguous as a path.
    for (const char* expected : {"g_fx_config", "s_tally", "s_cursor", "s_history", "s_shared"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    }
    EXPECT_EQ(std::find(names.begin(), names.end(), "fx_entry"), names.end()) << "functions are not variables";
}

// A bad image gives std::runtime_error, unlike a bad path, which gives std::invalid_argument. The
// second file is this running test program, which opens but is no firmware image.
TEST(DebugInfo, RejectsUnreadableImages) {
    EXPECT_THROW(DebugInfo("/nonexistent/firmware.elf"), std::runtime_error);
    EXPECT_THROW(DebugInfo("/proc/self/exe"), std::runtime_error);
}

}  // namespace
