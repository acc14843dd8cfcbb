// The tool's answers to bad input, as a table: what a user typed and what
// they get (exit status and the words of the message). Usage errors (2)
// come before anything runs; run failures (1) after it started; notes for
// edits that can never apply as written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run/cli.h"
#include "support/scratch_dir.h"

namespace vboard {
namespace {

namespace fs = std::filesystem;

// Runs the command-line tool in-process once per table row and checks its exit status, its
// messages and what it left on disk. For each row the fixture fills a new scratch folder with
// links, a FIFO, a truncated image and other awkward files, and the test then replaces {dir} in
// the arguments and expected texts with that folder's path. A snapshot of the folder taken just
// before the run is compared afterwards when the tool reports a usage error. The FIFO is watched
// separately through descriptors the fixture holds open. One further test checks that the help
// text states the exit codes.
struct BadInput {
    const char* name;
    std::vector<std::string> args;  // {dir} is a fresh folder, {elf} the firmware image
    int status;
    // Each fragment must occur somewhere in stderr; their order and the text between them are not
    // checked.
    std::vector<std::string> said;  // on stderr ({dir} replaced)
    // Written as it stands, without replacing {dir}, so paths inside a scenario are given
    // relative, as in vcd = "scenario.toml".
    const char* scenario = nullptr;  // written to {dir}/s/scenario.toml when given
    // Null skips the check; a row that needs this but no scenario passes nullptr for the scenario
    // to reach it.
    const char* out = nullptr;       // on stdout
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadInput; failures then show the row's name instead of a dump of its bytes.
void PrintTo(const BadInput& b, std::ostream* os) { *os << b.name; }

// The first column becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores. Trailing members left out of a row keep their null defaults.
const BadInput kBadInputs[] = {
    // Times the board cannot count: an error, never a run of nothing.
    {"duration_1e99", {"--duration", "1e99"}, kExitUsage, {"time '1e99' is beyond the longest run"}},
    {"duration_2e7", {"--duration", "2e7"}, kExitUsage, {"time '2e7' is beyond the longest run"}},
    {"at_2e7s", {"--duration", "1s", "--at", "2e7s", "g_dcdc_config.mode=0"}, kExitUsage, {"time '2e7s' is beyond"}},
    {"duration_0", {"--duration", "0"}, kExitUsage, {"--duration 0: give a time above 0"}},
    {"duration_negative", {"--duration", "-1s"}, kExitUsage, {"cannot be negative"}},
    {"scenario_duration_1e99", {"--scenario", "{dir}/s/scenario.toml"}, kExitUsage, {"'duration'", "beyond the longest run"},
     "duration = 1e99\n"},
    // Edits that cannot apply as written get a note, and the one before
    // main is applied at main (the start-up's data copy would undo it).
    {"at_0_applied_at_main", {"--duration", "20ms", "--at", "0", "g_dcdc_config.mode=0"}, kExitOk,
     {"note: --at 0 g_dcdc_config.mode=0 falls before main", "applied at main instead"}, nullptr,
     "Runtime mode: monitor"},
    {"at_after_the_end", {"--duration", "20ms", "--at", "1s", "g_dcdc_config.mode=0"}, kExitOk,
     {"note: --at 1s g_dcdc_config.mode=0 comes after the end of the run (20 ms) and is never applied"}, nullptr,
     "Runtime mode: pwm-test"},
    // Outputs checked before the run.
    {"plot_into_a_missing_folder", {"--duration", "20ms", "--plot", "{dir}/nope/run.png"}, kExitUsage,
     {"the plot '{dir}/nope/run.png': the folder '{dir}/nope' does not exist", "nothing was run"}},
    {"csv_into_a_missing_folder", {"--duration", "20ms", "--csv", "{dir}/nope/run.csv"}, kExitUsage,
     {"the CSV trace", "does not exist"}},
    {"vcd_into_a_missing_folder", {"--duration", "20ms", "--vcd", "{dir}/nope/run.vcd"}, kExitUsage,
     {"the VCD trace", "does not exist"}},
    {"csv_is_a_folder", {"--duration", "20ms", "--csv", "{dir}/folder"}, kExitUsage, {"is a folder; give a file name"}},
    {"csv_and_vcd_the_same_file", {"--duration", "20ms", "--csv", "{dir}/x", "--vcd", "{dir}/./x"}, kExitUsage,
     {"the CSV trace and the VCD trace are both", "own file"}},
    {"csv_over_the_firmware", {"--duration", "20ms", "--csv", "{dir}/copy.elf", "{dir}/copy.elf"}, kExitUsage,
     {"is the firmware image itself"}},
    // Outputs by identity: a hard link or a symlink of an input is the input.
    {"csv_over_a_hard_link_of_the_firmware", {"--duration", "20ms", "--csv", "{dir}/hard-link.elf", "{dir}/copy.elf"},
     kExitUsage, {"the CSV trace '{dir}/hard-link.elf' is the firmware image itself ('{dir}/copy.elf')"}},
    {"vcd_over_a_symlink_of_the_firmware", {"--duration", "20ms", "--vcd", "{dir}/symlink.elf", "{dir}/copy.elf"},
     kExitUsage, {"the VCD trace '{dir}/symlink.elf' is the firmware image itself"}},
    {"csv_over_the_scenario", {"--scenario", "{dir}/s/scenario.toml", "--csv", "{dir}/s/scenario.toml"}, kExitUsage,
     {"the CSV trace '{dir}/s/scenario.toml' is the scenario file itself"}, "duration = \"20ms\"\n"},
    {"scenario_naming_itself_as_its_vcd", {"--scenario", "{dir}/s/scenario.toml"}, kExitUsage,
     {"the VCD trace '{dir}/s/scenario.toml' is the scenario file itself"},
     "duration = \"20ms\"\n[outputs]\nvcd = \"scenario.toml\"\n"},
    {"csv_and_vcd_one_file_by_two_names", {"--duration", "20ms", "--csv", "{dir}/notes.txt", "--vcd", "{dir}/notes-link.txt"},
     kExitUsage, {"the CSV trace and the VCD trace are both", "own file"}},
    {"plot_over_the_firmware_by_a_hard_link", {"--duration", "20ms", "--plot", "{dir}/image.png", "{dir}/copy.elf"},
     kExitUsage, {"the plot '{dir}/image.png' is the firmware image itself"}},
    // An output is a regular file or a new name in an existing folder.
    {"csv_empty_name", {"--duration", "20ms", "--csv", ""}, kExitUsage, {"--csv: an empty file name"}},
    {"vcd_empty_name", {"--duration", "20ms", "--vcd="}, kExitUsage, {"--vcd: an empty file name"}},
    {"csv_into_a_fifo", {"--duration", "20ms", "--csv", "{dir}/fifo"}, kExitUsage,
     {"the CSV trace '{dir}/fifo' is a FIFO (named pipe): an output must be a regular file or a new name"}},
    {"csv_onto_a_device", {"--duration", "20ms", "--csv", "/dev/null"}, kExitUsage, {"'/dev/null' is a character device"}},
    {"csv_through_a_dangling_symlink", {"--duration", "20ms", "--csv", "{dir}/dangling"}, kExitUsage,
     {"is a symlink to a file that does not exist"}},
    {"csv_into_proc", {"--duration", "20ms", "--csv", "/proc/version"}, kExitUsage,
     {"'/proc/version' is a file of the kernel's views (/proc, /sys), not storage"}},
    {"csv_under_a_file", {"--duration", "20ms", "--csv", "{dir}/notes.txt/run.csv"}, kExitUsage,
     {"'{dir}/notes.txt' is not a folder"}},
    // Firmware images that are not one.
    {"truncated_elf", {"--duration", "20ms", "{dir}/truncated.elf"}, kExitUsage, {"truncated", "build or copy it again"}},
    {"folder_as_firmware", {"--duration", "20ms", "{dir}/folder"}, kExitUsage, {"is a folder; give the ELF file in it"}},
    {"missing_firmware", {"--duration", "20ms", "{dir}/none.elf"}, kExitUsage, {"'{dir}/none.elf' not found"}},
    {"text_as_firmware", {"--duration", "20ms", "{dir}/notes.txt"}, kExitUsage, {"not an ELF file"}},
    {"fifo_as_firmware", {"--duration", "20ms", "{dir}/fifo"}, kExitUsage, {"'{dir}/fifo' is a FIFO (named pipe)"}},
    {"dev_zero_as_firmware", {"--duration", "20ms", "/dev/zero"}, kExitUsage, {"'/dev/zero' is a character device"}},
    {"dev_null_as_firmware", {"--duration", "20ms", "/dev/null"}, kExitUsage, {"'/dev/null' is a character device"}},
    {"symlink_loop_as_firmware", {"--duration", "20ms", "{dir}/loop"}, kExitUsage, {"'{dir}/loop' is a symlink loop"}},
    // Scenario files that are not one.
    {"folder_as_scenario", {"--scenario", "{dir}/folder"}, kExitUsage,
     {"the scenario file '{dir}/folder' is a folder, not a file it can read"}},
    {"fifo_as_scenario", {"--scenario", "{dir}/fifo"}, kExitUsage, {"the scenario file '{dir}/fifo' is a FIFO"}},
    // Plain usage errors keep their code.
    {"unknown_option", {"--durration", "1s"}, kExitUsage, {"unknown option '--durration'"}},
    {"gdb_port_out_of_range", {"--gdb", "70000"}, kExitUsage, {"--gdb 70000: a TCP port is a whole number from 0 to 65535"}},
    {"web_port_not_a_number", {"--web", "abc"}, kExitUsage, {"--web abc: a TCP port is a whole number"}},
    {"time_unit_apart", {"--duration", "2", "s"}, kExitUsage, {"'s' stands alone: write a time with its unit attached"}},
    {"board_log_unknown_kind", {"--board-log", "unmodeled"}, kExitUsage,
     {"'unmodeled' is not a kind of report", "unmodelled and/or misuse"}},
    {"web_address_not_an_address", {"--web", "0", "--web-address", "localhost"}, kExitUsage,
     {"--web-address localhost: not an IP address"}},
    {"web_token_file_missing", {"--web", "0", "--web-token-file", "{dir}/none.txt"}, kExitUsage,
     {"--web-token-file {dir}/none.txt: cannot read a token"}},
    {"web_short_token_away_from_loopback", {"--web", "0", "--web-address", "0.0.0.0", "--web-token", "short"},
     kExitRunFailed, {"at least 16 characters", "visible to every local user"}},
    {"bad_field", {"--duration", "20ms", "--set", "g_dcdc_config.nope=1"}, kExitUsage, {"nope"}},
    // Plant values that leave the numbers meaningless: refused with the range and why.
    {"plant_l_1e_30", {"--duration", "20ms", "--plant", "l=1e-30"}, kExitUsage, {"--plant l=1e-30", "l must lie within 10 nH to 10 H"}},
    {"plant_step_1e_15", {"--duration", "20ms", "--plant", "step_s=1e-15"}, kExitUsage, {"step_s must lie within 1 ns to 1 ms"}},
    {"averaged_step_beyond_resonance", {"--duration", "20ms", "--plant", "ripple=0", "--plant", "step_s=1m"}, kExitUsage,
     {"longer than half the stage's fastest LC resonance"}},
    // A scenario says where its outputs go (beside the file, not here).
    {"scenario_outputs_folder", {"--scenario", "{dir}/s/scenario.toml"}, kExitOk,
     {"note: scenario {dir}/s/scenario.toml: outputs go to {dir}/s/out.csv"},
     "duration = \"20ms\"\n[outputs]\ncsv = \"out.csv\"\n"},
    // A run that fails after it started.
    {"cpu_fault", {"--duration", "20ms", CPU_FAULT_ELF}, kExitRunFailed,
     {"CPU fault at", "in trap_here", "r0 ", "pc "}},
};

class BadInputs : public ::testing::TestWithParam<BadInput> {
protected:
    void SetUp() override {
        // A skip here also skips the test body, but TearDown still runs, with both descriptors
        // still at -1.
        if (!fs::exists(BRENLOW_ELF)) GTEST_SKIP() << "firmware image not built";
        dir_ = scratch_.path();
        fs::create_directories(dir_ / "folder");
        fs::create_directories(dir_ / "s");
        // Rows name this copy as input and output at once, so a tool that did write over it would
        // spoil only the scratch file and not the built image.
        fs::copy_file(BRENLOW_ELF, dir_ / "copy.elf");
        std::ifstream in(BRENLOW_ELF, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // Keeps the first third, so the ELF magic at the start survives and the row tests the
        // truncation message, not the "not an ELF file" one that notes.txt gets. The temporary
        // stream closes at the end of the statement, so the file is complete before the next step.
        std::ofstream(dir_ / "truncated.elf", std::ios::binary) << bytes.substr(0, bytes.size() / 3);
        std::ofstream(dir_ / "notes.txt") << "not firmware\n";
        // Shares its inode with copy.elf under an unrelated name, so comparing path strings cannot
        // tell that they are one file. The source must exist already, which is why the links come
        // after the copies.
        fs::create_hard_link(dir_ / "copy.elf", dir_ / "hard-link.elf");
        fs::create_symlink(dir_ / "copy.elf", dir_ / "symlink.elf");
        fs::create_hard_link(dir_ / "notes.txt", dir_ / "notes-link.txt");
        // The same image again under a .png name, for the row that gives it to --plot.
        fs::create_hard_link(dir_ / "copy.elf", dir_ / "image.png");
        // The folder "nowhere" is not created, and creating a symlink does not check its target,
        // so this one stays dangling.
        fs::create_symlink(dir_ / "nowhere" / "x.csv", dir_ / "dangling");
        // A link to itself: following it fails with ELOOP, which files() has to cope with as well.
        fs::create_symlink(dir_ / "loop", dir_ / "loop");
        // Both ends held open, so a tool that opened it would not block:
        // the test fails on what it then did, never hangs.
        ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
        // The reader must be opened first: a non-blocking open for writing fails with ENXIO while
        // a FIFO has no reader, whereas one for reading succeeds at once.
        fifo_reader_ = ::open((dir_ / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
        fifo_writer_ = ::open((dir_ / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
        // A fatal failure in SetUp keeps the test body from running, so the body can rely on both
        // descriptors being valid.
        ASSERT_GE(fifo_reader_, 0);
        ASSERT_GE(fifo_writer_, 0);
    }
    // Runs after a skip or a failed SetUp too, so it closes only the descriptors that were really
    // opened.
    void TearDown() override {
        if (fifo_writer_ >= 0) ::close(fifo_writer_);
        if (fifo_reader_ >= 0) ::close(fifo_reader_);
    }
    // Every regular file of the folder with its content.
    std::map<std::string, std::string> files() const {
        // Keyed by full path, so comparing two snapshots shows a file that was added, removed or
        // changed in content.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir_)) {
            // The error_code overloads return false where the throwing ones would end the walk
            // with an exception, as the self-referring link would cause.
            std::error_code ec;
            // is_regular_file follows symlinks, so symlink.elf would pass without the second test.
            // The FIFO is left out here too; reading it would block, since its writer end is open
            // and no data arrives. Hard links stay in, each under its own name.
            if (!e.is_regular_file(ec) || e.is_symlink(ec)) continue;
            std::ifstream in(e.path(), std::ios::binary);
            out[e.path().string()] = std::string((std::istreambuf_iterator<char>(in)), {});
        }
        return out;
    }
    bool fifo_got_bytes() const {
        char byte;
        // Does not block: an empty FIFO with its writer open gives -1 and one without a writer
        // gives 0, so only a real byte counts. The byte is consumed by the check.
        return ::read(fifo_reader_, &byte, 1) > 0;
    }
    std::string expand(std::string s) const {
        // Replaces every occurrence, 5 being the length of "{dir}": with /tmp/a as the folder,
        // "{dir}/./x" becomes "/tmp/a/./x". Each search starts again from the beginning, so the
        // folder's own path must not contain the placeholder.
        for (auto at = s.find("{dir}"); at != std::string::npos; at = s.find("{dir}"))
            s.replace(at, 5, dir_.string());
        return s;
    }
    firmware_test::ScratchDir scratch_;
    fs::path dir_;
    // -1 marks a descriptor that is not open, which TearDown relies on.
    int fifo_reader_ = -1, fifo_writer_ = -1;
};

TEST_P(BadInputs, GetAClearAnswerAndTheRightExitStatus) {
    const BadInput& b = GetParam();
    // Must come before the snapshot below, or the scenario file itself would count as written by
    // the tool.
    if (b.scenario) std::ofstream(dir_ / "s" / "scenario.toml") << b.scenario;
    const auto before = files();
    std::vector<std::string> args;
    // Text without the placeholder, such as an empty file name or "/dev/null", passes through
    // unchanged.
    for (const auto& a : b.args) args.push_back(expand(a));
    std::ostringstream out, err;
    // Both streams are captured in strings, so console text and messages can be checked apart from
    // each other.
    const int status = run_tool(args, ToolContext{.default_elf = BRENLOW_ELF, .out = out, .err = err});
    // Not fatal, so a wrong status still lets the message and file checks below report; the
    // captured stderr is printed to show what the tool said instead.
    EXPECT_EQ(status, b.status) << err.str();
    for (const auto& text : b.said) EXPECT_NE(err.str().find(expand(text)), std::string::npos) << expand(text) << "\n" << err.str();
    if (b.out) {
        EXPECT_NE(out.str().find(b.out), std::string::npos) << out.str();
    }
    // A usage error stops before anything runs: no console text at all,
    // no file written.
    if (status == kExitUsage) {
        // Depends on the status the tool returned, not the one the row expects, so an unexpected
        // usage error is held to the same rule.
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(files(), before) << "a file of the folder was written";
    }
    EXPECT_TRUE(fs::exists(dir_ / "copy.elf")) << "the image was not overwritten";
    // Checked for every row, whatever its status, because the snapshots leave the FIFO out.
    EXPECT_FALSE(fifo_got_bytes()) << "something was written into the FIFO";
}

// Names each test after its row, as in
// Table/BadInputs.GetAClearAnswerAndTheRightExitStatus/duration_0, so a single row can be picked
// with a test filter.
INSTANTIATE_TEST_SUITE_P(Table, BadInputs, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// Uses no fixture, so it is not skipped when the firmware image has not been built.
TEST(ExitStatus, HelpDocumentsBothCodes) {
    std::ostringstream out, err;
    ASSERT_EQ(run_tool({"--help"}, ToolContext{.default_elf = BRENLOW_ELF, .out = out, .err = err}), kExitOk);
    // Matches the sentence word for word, line breaks included, so rewording or rewrapping it in
    // the help means changing it here as well.
    EXPECT_NE(out.str().find("0 success, 2 a usage error (nothing was run), 1 a failure during the run"),
              std::string::npos);
}

}  // namespace
}  // namespace vboard
