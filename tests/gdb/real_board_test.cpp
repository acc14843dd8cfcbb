// What flashing and debugging a real board rests on, checked without a
// probe: the project's OpenOCD configuration parses with the installed
// OpenOCD (a config-only run, ending before it looks for a probe), the
// flash target names files that exist, and the image is one any SWD
// programmer takes: only flash carries file contents, and strip and
// objcopy give images of the image's real size.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image/elf_image.h"
#include "shell_command.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kRoot = BRENLOW_SOURCE_DIR;
const std::string kConfig = kRoot + "/tools/openocd/brenlow.cfg";

bool installed(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

Output run(const std::string& command) { return run_command("timeout 60 " + command); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override { dir_ = scratch_.path(); }
    firmware_test::ScratchDir scratch_;
    fs::path dir_;
};

using OpenOcdConfig = ScratchDir;

TEST_F(OpenOcdConfig, ParsesWithTheInstalledOpenOcdWithoutAProbe) {
    if (!installed("openocd")) GTEST_SKIP() << "openocd is not installed (scripts/setup.sh installs it)";
    const Output ok = run("bash " + kRoot + "/scripts/board.sh check");
    EXPECT_EQ(ok.status, 0) << ok.text;
    EXPECT_NE(ok.text.find("shutdown command invoked"), std::string::npos) << ok.text;
    EXPECT_EQ(ok.text.find("Error"), std::string::npos) << ok.text;

    // The same run catches a broken file: a probe OpenOCD does not ship.
    std::ifstream in(kConfig);
    std::stringstream text;
    text << in.rdbuf();
    std::string broken = text.str();
    const std::string line = "\nsource [find interface/stlink.cfg]";  // the line itself, not a comment
    const auto at = broken.find(line);
    ASSERT_NE(at, std::string::npos) << "the project file names the ST-LINK interface";
    broken.replace(at, line.size(), "\nsource [find interface/no-such-probe.cfg]");
    const fs::path copy = dir_ / "broken.cfg";
    std::ofstream(copy) << broken;
    const Output bad = run("openocd -f " + copy.string() + " -c shutdown");
    EXPECT_NE(bad.status, 0) << bad.text;
}

TEST(FlashTarget, CommandLineNamesFilesThatExist) {
    const Output out = run("bash " + kRoot + "/scripts/board.sh --dry-run flash " BRENLOW_ELF);
    ASSERT_EQ(out.status, 0) << out.text;
    const auto args = lines_of(out.text);
    ASSERT_GE(args.size(), 5u) << out.text;
    EXPECT_EQ(args[0], "openocd");
    EXPECT_EQ(args[1], "-f");
    EXPECT_TRUE(fs::exists(args[2])) << args[2];
    EXPECT_EQ(fs::canonical(args[2]), fs::canonical(kConfig));
    EXPECT_EQ(args[args.size() - 2], "-c");
    EXPECT_EQ(args.back(), std::string("program {") + BRENLOW_ELF + "} verify reset exit");
    EXPECT_NE(out.text.find("telnet_port disabled"), std::string::npos) << "no port for another session to meet";

    // The virtual board: the same program command through its own file and port.
    const Output virt = run("bash " + kRoot + "/scripts/board.sh --dry-run --target virtual --port 4444 flash " BRENLOW_ELF);
    ASSERT_EQ(virt.status, 0) << virt.text;
    const auto vargs = lines_of(virt.text);
    ASSERT_GE(vargs.size(), 5u) << virt.text;
    EXPECT_EQ(vargs[2], "set VBOARD_PORT 4444");
    EXPECT_EQ(fs::canonical(vargs[4]), fs::canonical(kRoot + "/tools/openocd/virtual-board.cfg"));
    EXPECT_EQ(vargs.back(), args.back());
    for (const char* bad : {"--target simulated flash", "--target virtual --port 70000 flash"}) {
        const Output refused = run("bash " + kRoot + "/scripts/board.sh " + bad);
        EXPECT_EQ(refused.status, 2) << bad << "\n" << refused.text;
    }
    EXPECT_TRUE(fs::exists(BRENLOW_ELF));

    const Output debug = run("bash " + kRoot + "/scripts/board.sh --dry-run debug " BRENLOW_ELF);
    ASSERT_EQ(debug.status, 0) << debug.text;
    const auto dargs = lines_of(debug.text);
    ASSERT_GE(dargs.size(), 4u) << debug.text;
    EXPECT_EQ(dargs[0], "gdb-multiarch");
    EXPECT_TRUE(fs::exists(dargs[2])) << "the gdb command file: " << dargs[2];
    EXPECT_EQ(dargs[3], BRENLOW_ELF);
    EXPECT_NE(debug.text.find("gdb_port pipe"), std::string::npos) << debug.text;
    EXPECT_NE(debug.text.find("load-if-changed.py"), std::string::npos) << "debug loads a changed image\n" << debug.text;

    // A missing image is said so, before any probe is looked for.
    const Output missing = run("bash " + kRoot + "/scripts/board.sh flash /nonexistent/Brenlow.elf");
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.text.find("no firmware image /nonexistent/Brenlow.elf"), std::string::npos) << missing.text;
}

// The image's flash contents: code, constants and .data's initial values.
uint64_t flash_bytes(const vboard::ElfImage& image) {
    uint64_t end = 0;
    for (const auto& s : image.segments())
        if (!s.bytes.empty()) end = std::max<uint64_t>(end, s.paddr + s.bytes.size() - 0x08000000u);
    return end;
}

TEST(FirmwareImage, OnlyFlashCarriesFileContents) {
    const vboard::ElfImage image(BRENLOW_ELF);
    const auto data_size = image.symbol("__data_size");
    const auto data_source = image.symbol("__data_source");
    ASSERT_TRUE(data_size && data_source);
    bool data_seen = false;
    for (const auto& s : image.segments()) {
        if (s.bytes.empty()) continue;  // stack, heap and .bss: room, no contents
        EXPECT_GE(s.paddr, 0x08000000u) << "a loadable segment with file contents outside flash";
        EXPECT_LE(s.paddr + s.bytes.size(), 0x08080000u);
        if (s.vaddr != s.paddr) {
            // .data: runs in RAM, loads from flash, exactly its initial values.
            EXPECT_EQ(s.vaddr, 0x20000000u);
            EXPECT_EQ(s.paddr, data_source->value);
            EXPECT_EQ(s.bytes.size(), data_size->value);
            data_seen = true;
        }
    }
    EXPECT_TRUE(data_seen);
}

using StrippedImage = ScratchDir;

TEST_F(StrippedImage, StripAndObjcopyGiveImagesOfTheRealSize) {
    if (!installed("arm-none-eabi-strip") || !installed("arm-none-eabi-objcopy")) GTEST_SKIP() << "no binutils for ARM";
    const vboard::ElfImage image(BRENLOW_ELF);
    const uint64_t flash = flash_bytes(image);
    ASSERT_GT(flash, 4096u);

    const fs::path stripped = dir_ / "Brenlow.elf", bin = dir_ / "Brenlow.bin";
    const Output s = run("arm-none-eabi-strip -o " + stripped.string() + " " BRENLOW_ELF);
    ASSERT_EQ(s.status, 0) << s.text;
    const Output b = run("arm-none-eabi-objcopy -O binary " + stripped.string() + " " + bin.string());
    ASSERT_EQ(b.status, 0) << b.text;
    struct stat st{};
    ASSERT_EQ(::stat(stripped.c_str(), &st), 0);
    // Flash contents plus headers and a page of alignment, not a file
    // stretched from flash up to RAM.
    EXPECT_LT(static_cast<uint64_t>(st.st_size), flash + 16 * 1024) << "stripped image";
    EXPECT_EQ(fs::file_size(bin), flash) << "raw image: flash from its start to the end of .data's values";
    // Stripping keeps what is loaded.
    EXPECT_EQ(flash_bytes(vboard::ElfImage(stripped.string())), flash);
}

}  // namespace
