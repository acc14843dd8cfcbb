// The firmware's operator record as a debugger finds it: by name, with its
// fields in order, one aligned word each, and the defaults in the image.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "image/debug_info.h"
#include "image/elf_image.h"

namespace {

using vboard::DebugInfo;
using vboard::ElfImage;
using Kind = DebugInfo::Location::Kind;

// The initial value of a RAM word: where the start-up copies it from.
std::optional<uint32_t> initial_word(const ElfImage& elf, uint32_t address) {
    // Matches run addresses against file bytes only, so a .bss word, which has no stored value,
    // ends in nullopt.
    for (const auto& s : elf.segments()) {
        // The + 4 requires the whole word to fit, not just its first byte.
        if (address >= s.vaddr && address + 4 <= s.vaddr + s.bytes.size()) {
            uint32_t value;
            std::memcpy(&value, s.bytes.data() + (address - s.vaddr), 4);
            return value;
        }
    }
    return std::nullopt;
}

TEST(FirmwareRecord, FieldsInOrderAsWordsWithTheirDefaults) {
    // Stops here with a clear message when the image is missing, before the constructors below try
    // to open it.
    ASSERT_TRUE(std::filesystem::exists(BRENLOW_ELF)) << "firmware image not built: " << BRENLOW_ELF;
    const ElfImage elf(BRENLOW_ELF);
    const DebugInfo info(BRENLOW_ELF);

    // int64_t holds both the unsigned and the signed defaults without loss, so one column serves
    // both kinds.
    struct Field {
        const char* path;
        Kind kind;
        int64_t default_value;
    };
    // The order of the rows is part of the test, because the loop below derives each address from
    // it.
    const Field fields[] = {
        {"mode", Kind::Unsigned, 1},
        {"connect_usbpd_input", Kind::Unsigned, 0},
        {"pwm.frequency_hz", Kind::Unsigned, 200000},
        {"pwm.test_duty_permille", Kind::Unsigned, 100},
        {"pwm.max_duty_permille", Kind::Unsigned, 900},
        {"pwm.deadtime_enable", Kind::Unsigned, 1},
        {"pwm.deadtime_rising_ticks", Kind::Unsigned, 34},
        {"pwm.deadtime_falling_ticks", Kind::Unsigned, 34},
        {"limits.target_vout_mv", Kind::Unsigned, 3300},
        {"limits.min_vin_mv", Kind::Unsigned, 4500},
        {"limits.max_vout_mv", Kind::Unsigned, 3800},
        {"limits.current_limit_ma", Kind::Unsigned, 300},
        {"limits.hard_current_ma", Kind::Unsigned, 450},
        {"loop.kp_ticks_per_100mv", Kind::Signed, 90},
        {"loop.ki_ticks_per_100mv", Kind::Signed, 3},
        {"loop.current_limit_kp", Kind::Signed, 60},
    };

    const auto record = info.resolve("g_dcdc_config");
    EXPECT_EQ(record.kind, Kind::Struct);
    EXPECT_EQ(record.type_name, "DCDC_RuntimeConfig");
    // 16 fields of 4 bytes make 64. Together with the leaf count this rules out padding and any
    // field absent from the table.
    EXPECT_EQ(record.size, 4u * std::size(fields));
    EXPECT_EQ(info.leaf_paths("g_dcdc_config").size(), std::size(fields));
    const auto symbol = elf.symbol("g_dcdc_config");
    ASSERT_TRUE(symbol);
    EXPECT_EQ(record.address, symbol->value);

    // Advances by one word per row, so a moved or inserted field fails from that point on. The
    // ninth row, limits.target_vout_mv, must sit at the base + 32.
    uint32_t expected_address = record.address;
    for (const auto& f : fields) {
        SCOPED_TRACE(f.path);
        const auto at = info.resolve(std::string("g_dcdc_config.") + f.path);
        EXPECT_EQ(at.address, expected_address);
        EXPECT_EQ(at.size, 4u);
        EXPECT_EQ(at.kind, f.kind);
        const auto value = initial_word(elf, at.address);
        // Has to be an ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(value) << "not in an initialised data segment";
        // Signed fields pass through int32_t first: a stored 0xFFFFFFFF must widen to -1, not to
        // 4294967295.
        EXPECT_EQ(f.kind == Kind::Signed ? int64_t{static_cast<int32_t>(*value)} : int64_t{*value}, f.default_value);
        expected_address += 4;
    }
}

}  // namespace
