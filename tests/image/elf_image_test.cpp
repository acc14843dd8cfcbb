/*
 * Checks ElfImage against a fixture program whose symbols, sizes and initial values are known
 * beforehand. The lookups build their own image, take a symbol's value and compare it with the
 * segments, the entry point or another symbol. Demangling is tested on bare strings, and refusal
 * through the text of the exception thrown by the constructor. No state passes between tests, so
 * they run in any order.
 */
#include "image/elf_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/scratch_dir.h"

namespace {

using vboard::ElfImage;

// Turns a run-time address into an offset in the segment's file bytes. All four bytes must lie
// within s.bytes; being inside memsz is not enough, since .bss has no bytes there. memcpy needs no
// alignment.
uint32_t word_at(const ElfImage::Segment& s, uint32_t vaddr) {
    uint32_t value = 0;
    std::memcpy(&value, s.bytes.data() + (vaddr - s.vaddr), sizeof value);
    return value;
}

TEST(ElfImage, DataSegmentLoadsFromFlashAndRunsInRam) {
    const ElfImage elf(DEBUG_FIXTURE_ELF);
    const auto record = elf.symbol("g_fx_config");
    ASSERT_TRUE(record);

    const ElfImage::Segment* data = nullptr;
    for (const auto& s : elf.segments()) {
        // Symbol values are run addresses, so the match is on vaddr, not paddr. The end is
        // exclusive.
        if (s.vaddr <= record->value && record->value < s.vaddr + s.memsz) data = &s;
    }
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->vaddr, 0x2000'0000u);
    EXPECT_GE(data->paddr, 0x0800'0000u);  // the image of .data sits in flash
    EXPECT_LT(data->paddr, 0x0801'0000u);
    EXPECT_GT(data->memsz, data->bytes.size()) << ".bss follows .data and takes no file bytes";

    // The initialised values of the record, as the start-up copies them.
    EXPECT_EQ(word_at(*data, record->value + 0), 1u);
    EXPECT_EQ(word_at(*data, record->value + 8), 200000u);
    // The word is fetched unsigned as 0xFFFFFFFB; the cast turns it back into -5.
    EXPECT_EQ(static_cast<int32_t>(word_at(*data, record->value + 12)), -5);
}

TEST(ElfImage, EntryAndFunctionSymbolsKeepTheThumbBit) {
    const ElfImage elf(DEBUG_FIXTURE_ELF);
    const auto entry = elf.symbol("fx_entry");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->is_function);
    EXPECT_EQ(entry->value, elf.entry());
    EXPECT_EQ(entry->value & 1u, 1u);
    // Bit 0 marks Thumb code and is no part of the location: a value of 0x08000101 would mean code
    // at 0x08000100. Data symbols, checked below, keep their value unchanged.
    EXPECT_EQ(entry->address(), entry->value - 1);
    EXPECT_EQ(vboard::strip_thumb_bit(elf.entry()), entry->address());

    const auto record = elf.symbol("g_fx_config");
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->is_object);
    EXPECT_FALSE(record->is_local);
    EXPECT_EQ(record->size, 100u);
    EXPECT_EQ(record->address(), record->value);
}

TEST(ElfImage, FindsLocalAndCxxSymbolsByTheirPlainName) {
    const ElfImage elf(DEBUG_FIXTURE_ELF);

    const auto anonymous = elf.symbol("s_tally");  // in an anonymous namespace
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->name, "_ZN12_GLOBAL__N_17s_tallyE");
    EXPECT_TRUE(anonymous->is_local);
    EXPECT_EQ(anonymous->size, 12u);

    // An exact name wins over a demangled one: the C unit's s_shared, not
    // the C++ unit's _ZL8s_shared.
    const auto exact = elf.symbol("s_shared");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->name, "s_shared");
    // Both symbols must exist at different addresses, or the exact match above would prove
    // nothing.
    ASSERT_TRUE(elf.symbol("_ZL8s_shared"));
    EXPECT_NE(elf.symbol("_ZL8s_shared")->value, exact->value);

    EXPECT_FALSE(elf.symbol("no_such_symbol"));
    EXPECT_FALSE(elf.symbol(""));
}

TEST(ElfImage, DemangledUnqualifiedNames) {
    // Scopes and parameter lists are dropped, but template arguments stay, with their own
    // qualifiers: ns::Foo::bar(int) gives bar, while max keeps ns::Pair inside its brackets.
    const std::pair<const char*, const char*> cases[] = {
        {"_ZN12_GLOBAL__N_17s_tallyE", "s_tally"},
        {"_ZL8s_shared", "s_shared"},
        {"_ZN2ns3Foo3barEi", "bar"},
        {"_Z3fooIiEvT_", "foo<int>"},
        {"_ZN2ns3maxINS_4PairIiiEEEEvT_", "max<ns::Pair<int, int> >"},
        {"plain_c_name", ""},
        {"_Znot_really_mangled", ""},
    };
    for (const auto& [mangled, plain] : cases) {
        EXPECT_EQ(vboard::demangled_unqualified_name(mangled), plain) << mangled;
    }
}

TEST(ElfImage, RejectsWhatIsNotAnArmExecutable) {
    const firmware_test::ScratchDir scratch;
    const auto text_file = scratch / "not_an_elf.txt";
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read.
    std::ofstream(text_file) << "just some text, long enough to hold an ELF header's worth of bytes\n";

    const std::pair<std::string, const char*> cases[] = {
        {"/nonexistent/firmware.elf", "cannot open"},
        {text_file.string(), "not an ELF file"},
        {"/proc/self/exe", "wrong machine"},           // this host program
        {DEBUG_FIXTURE_OBJECT, "not an executable"},   // ARM, but relocatable
    };
    for (const auto& [path, message] : cases) {
        try {
            ElfImage elf(path);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << path << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << "the message names the file: " << e.what();
        }
    }
}

}  // namespace
