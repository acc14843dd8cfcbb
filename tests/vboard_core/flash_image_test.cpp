// What flash holds is what runs: the core programs flash through the
// controller as a debugger's loader does, and each reset takes the code
// range, the vector table's traps and the symbols from what flash holds,
// whoever wrote it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "image/elf_image.h"
#include "models/flash.h"
#include "support/firmware_board.h"

namespace {

using vboard::Board;
using vboard::ElfImage;
using vboard::Flash;
using vboard::RunStatus;

constexpr uint32_t kKeyr = 0x40022008, kSr = 0x40022010, kCr = 0x40022014;
constexpr uint32_t kPg = 1u << 0, kPer = 1u << 1, kBker = 1u << 11, kStrt = 1u << 16;
constexpr uint32_t kProgerr = 1u << 3;
constexpr uint32_t kLoader = 0x20000000;

void unlock(Board& board) {
    board.bus().write(kKeyr, 0x45670123, 4);
    board.bus().write(kKeyr, 0xCDEF89AB, 4);
}

// A debugger's load: erase the pages an image covers, program its bytes.
void program_image(Board& board, const ElfImage& image) {
    Flash& flash = board.flash();
    for (const auto& seg : image.segments()) {
        if (seg.bytes.empty()) continue;
        for (uint32_t page = seg.paddr - seg.paddr % flash.page_size(); page < seg.paddr + seg.bytes.size();
             page += flash.page_size())
            ASSERT_EQ(flash.erase_page(page), Flash::Result::Ok);
    }
    for (const auto& seg : image.segments()) {
        if (seg.bytes.empty()) continue;
        std::vector<uint8_t> padded = seg.bytes;
        padded.resize((padded.size() + 7) / 8 * 8, 0xFF);
        ASSERT_EQ(flash.program(seg.paddr, padded), Flash::Result::Ok) << std::hex << seg.paddr;
    }
}

// Stores r1 and r2 at [r0] and [r0 + 4], then stops on a bkpt: the shape
// of a loader's inner step.
void run_store_pair(Board& board, uint32_t address, uint32_t lo, uint32_t hi) {
    const uint16_t code[] = {0x6001, 0x6042, 0xBE00};  // str r1,[r0]; str r2,[r0,#4]; bkpt #0
    board.cpu().write_memory(kLoader, code, sizeof code);
    board.cpu().set_reg(0, address);
    board.cpu().set_reg(1, lo);
    board.cpu().set_reg(2, hi);
    board.cpu().set_reg(15, kLoader);
    ASSERT_EQ(board.run_cycles(100).status, RunStatus::Fault);
    EXPECT_EQ(board.fault().instruction, "bkpt #0") << board.fault().what;
    board.cpu().clear_fault();
}

TEST(FlashFromTheCore, ALoaderInRamProgramsThroughTheControllerAndTheImageStillRuns) {
    auto board = firmware_test::make_board();
    firmware_test::run_to_main(*board);
    board->cpu().set_ram_code(true);
    unlock(*board);
    board->bus().write(kCr, kPer | kBker, 4);  // page 0 of bank 2
    board->bus().write(kCr, kPer | kBker | kStrt, 4);
    board->bus().write(kCr, kPg, 4);

    const uint32_t target = Flash::kMemoryBase + Flash::kBankSize;
    run_store_pair(*board, target, 0x11223344, 0x55667788);
    EXPECT_EQ(board->read_u32(target), 0x11223344u);
    EXPECT_EQ(board->read_u32(target + 4), 0x55667788u);
    EXPECT_EQ(board->bus().read(kSr, 4), 0u);

    run_store_pair(*board, target, 0x01020304, 0x05060708);
    EXPECT_EQ(board->bus().read(kSr, 4), kProgerr) << "a double word that is not erased";
    EXPECT_EQ(board->read_u32(target), 0x11223344u);

    // Out of programming mode the core runs from flash again, at full speed.
    board->bus().write(kSr, kProgerr, 4);
    board->bus().write(kCr, 0, 4);
    board->reset_line();
    EXPECT_TRUE(board->image_in_flash());
    EXPECT_TRUE(board->run_ms(30));
    EXPECT_NE(board->console().find("Brenlow"), std::string::npos) << board->console();
}

// Each image loaded over the other (the trap build is the larger one) runs
// after a reset, with its own vector table's traps.
TEST(FlashImage, AnotherImageProgrammedOverTheFirstRunsAfterAReset) {
    for (const auto& [first, loaded] : {std::pair{BRENLOW_ELF, BRENLOW_UBSAN_ELF}, {BRENLOW_UBSAN_ELF, BRENLOW_ELF}}) {
        SCOPED_TRACE(std::string(loaded) + " over " + first);
        Board board(first);
        firmware_test::fail_on_report(board);
        ASSERT_TRUE(board.run_ms(20));
        const ElfImage image(loaded);
        program_image(board, image);
        board.reset_line();
        EXPECT_FALSE(board.image_in_flash()) << "the board was given the other image";
        const size_t before = board.console_bytes().size();
        const auto r = board.run_ms(30);
        EXPECT_TRUE(r) << board.fault_report();
        EXPECT_GT(board.console_bytes().size(), before) << "the loaded image boots";
    }
}

TEST(FlashImage, ARebuiltImageAtTheSamePathGivesTheSymbolsOnceFlashHoldsIt) {
    const std::filesystem::path elf =
        std::filesystem::temp_directory_path() / ("brenlow-rebuilt-" + std::to_string(::getpid()) + ".elf");
    std::filesystem::copy_file(BRENLOW_ELF, elf, std::filesystem::copy_options::overwrite_existing);
    Board board(elf.string());
    firmware_test::fail_on_report(board);
    const uint32_t old_main = board.symbol("main");
    std::filesystem::copy_file(BRENLOW_UBSAN_ELF, elf, std::filesystem::copy_options::overwrite_existing);
    const ElfImage rebuilt(elf.string());
    program_image(board, rebuilt);
    board.reset_line();
    EXPECT_TRUE(board.image_in_flash());
    EXPECT_EQ(board.symbol("main"), rebuilt.symbol("main")->address());
    EXPECT_NE(board.symbol("main"), old_main);
    EXPECT_EQ(board.run_to("main", 20'000'000).status, RunStatus::Reached);
    std::filesystem::remove(elf);
}

TEST(FlashImage, ABlankBoardHasErasedFlashAndItsCoreFaultsOnTheErasedVectors) {
    vboard::BoardOptions options;
    options.blank = true;
    Board board(BRENLOW_ELF, options);
    firmware_test::fail_on_report(board);
    EXPECT_EQ(board.read_u32(Flash::kMemoryBase), 0xFFFFFFFFu);
    EXPECT_EQ(board.read_u32(Flash::kMemoryBase + Flash::kMemorySize - 4), 0xFFFFFFFFu);
    EXPECT_FALSE(board.image_in_flash());
    EXPECT_EQ(board.run_ms(1).status, RunStatus::Fault);
    EXPECT_TRUE(board.console().empty());
    program_image(board, ElfImage(BRENLOW_ELF));
    board.reset();
    EXPECT_TRUE(board.image_in_flash());
    EXPECT_TRUE(board.run_ms(30)) << board.fault_report();
    EXPECT_NE(board.console().find("Brenlow"), std::string::npos);
}

}  // namespace
