// The tool against the real firmware image: console, traces, plot, live
// edits, faults and the errors that stop a run before it starts. Runs stay
// at or below 1.5 s of simulated time.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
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

// Runs the board tool and checks what it leaves behind: exit status, console text, error text and
// the CSV, VCD and PNG files it writes. Tests call ToolTest::run, which returns one ToolRun per
// run, then look for fragments in its text or parse the files with csv_rows and read_vcd. The last
// test starts the built program through a shell instead, so that its real exit status and merged
// output are seen.
struct ToolRun {
    // No test expects -1, so a status that was never assigned cannot pass for success (0) or a
    // usage error (2).
    int status = -1;
    std::string out;
    std::string err;
};

class ToolTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so a missing image gives one clear
    // message instead of a string of later ones.
    void SetUp() override {
        ASSERT_TRUE(fs::exists(BRENLOW_ELF)) << "firmware image not built: " << BRENLOW_ELF;
        dir_ = scratch_.path();
    }

    // In-process, as the tool's main does it.
    ToolRun run(std::vector<std::string> args) {
        // Fresh streams for each call: text from an earlier run in the same test cannot satisfy a
        // search meant for this one.
        std::ostringstream out, err;
        ToolRun r;
        r.status = run_tool(args, ToolContext{.default_elf = BRENLOW_ELF, .out = out, .err = err});
        r.out = out.str();
        r.err = err.str();
        return r;
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Binary mode keeps the bytes as written, which the PNG signature check relies on. A file that
    // cannot be opened gives an empty string, so callers notice it through their size or content
    // checks, not here.
    static std::string read_file(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Splits at every comma with no notion of quotes, so it suits only cells that hold no comma.
    // An empty cell in the middle of a line is kept, but one after a trailing comma is dropped:
    // "a,,b" gives three cells, "a,b," gives two. The header, where there is one, is row 0.
    static std::vector<std::vector<std::string>> csv_rows(const std::string& p) {
        std::vector<std::vector<std::string>> rows;
        std::istringstream in(read_file(p));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> cells;
            std::istringstream cell_in(line);
            for (std::string cell; std::getline(cell_in, cell, ',');) cells.push_back(cell);
            rows.push_back(cells);
        }
        return rows;
    }

    firmware_test::ScratchDir scratch_;
    fs::path dir_;
};

TEST_F(ToolTest, BootsAtTheDefaultsAndStreamsTheConsoleAsATerminalShowsIt) {
    // 0.6 s takes in the first status line, which the firmware prints at 0.5 s.
    const ToolRun r = run({"--duration", "0.6s"});
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind with position 0 can only match at the very start, so this is a "starts with" test.
    EXPECT_EQ(r.out.rfind("\nBrenlow starter project\n", 0), 0u) << r.out.substr(0, 80);
    EXPECT_NE(r.out.find("HRTIM DLL: ready\n"), std::string::npos);
    EXPECT_NE(r.out.find("mode=pwm-test state=pwm-test fault=none hrtim=ready"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("duty=2720/27200 dt=34/34\n"), std::string::npos);
    // A lone CR would pass through the console stream unchanged, so this also shows that the
    // firmware sent none.
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

TEST_F(ToolTest, CsvHasOneRowPerMillisecondWithTheConverterState) {
    const ToolRun r = run({"--duration", "0.3s", "--csv", path("run.csv"), "--at", "0.2s", "g_dcdc_config.mode=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = csv_rows(path("run.csv"));
    // Fatal, because rows 101 and 251 are indexed below without a further check.
    ASSERT_GE(rows.size(), 300u);
    const std::vector<std::string> header{"time_s", "vin_v", "iin_a", "vout_v", "il_a", "duty_ticks", "period_ticks",
                                          "outputs_enabled", "input_switch", "state", "fault"};
    EXPECT_EQ(rows[0], header);
    for (size_t i = 1; i < rows.size(); ++i) {
        // Fatal as well: the line below reads a cell that a short row might not have.
        ASSERT_EQ(rows[i].size(), header.size()) << "row " << i;
        EXPECT_NEAR(std::stod(rows[i][0]), 0.001 * static_cast<double>(i - 1), 1e-9) << "row " << i;
    }
    // Row k+1 is t = k ms: the PWM test runs at 0.1 s, the monitor edit at
    // 0.2 s has stopped it by the next millisecond's service.
    const auto& running = rows[101];
    EXPECT_EQ(running[5], "2720");
    EXPECT_EQ(running[6], "27200");
    EXPECT_EQ(running[7], "1");
    EXPECT_EQ(running[9], "pwm-test");
    EXPECT_EQ(running[10], "none");
    const auto& stopped = rows[251];
    EXPECT_EQ(stopped[7], "0");
    EXPECT_EQ(stopped[9], "stopped");
}

TEST_F(ToolTest, SetAtMainSelectsClosedLoopAndPlantEventsReachThePlant) {
    // A stage on which the default loop regulates (the damped stage with a
    // 200 mohm inductor; the default stage trips at its first sample).
    const ToolRun r = run({"--duration", "0.8s", "--stage", "damped", "--plant", "dcr=200m", "--set",
                           "g_dcdc_config.mode=2", "--set", "g_dcdc_config.connect_usbpd_input=1", "--at", "0.4s",
                           "plant.source=off", "--csv", path("run.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The first status line (0.5 s) comes after the source went away.
    EXPECT_NE(r.out.find("mode=closed-loop state=fault fault=vin undervoltage"), std::string::npos) << r.out;
    const auto rows = csv_rows(path("run.csv"));
    ASSERT_GE(rows.size(), 800u);
    // Row 301 is t = 0.3 s, 0.1 s before the source is switched off, so the loop is still
    // regulating.
    EXPECT_EQ(rows[301][8], "1");                       // input switch closed while regulating
    EXPECT_NEAR(std::stod(rows[301][3]), 3.3, 0.3);     // vout near the set point
    // Row 799 is t = 0.798 s, nearly 0.4 s after the source went; the size check above makes this
    // index valid.
    EXPECT_EQ(rows[799][9], "fault");                   // source gone: vin falls below the trip level
    EXPECT_EQ(rows[799][10], "vin undervoltage");
}

TEST_F(ToolTest, InjectedFaultShowsInTheBootReportAndTheStatusLine) {
    const ToolRun r = run({"--duration", "0.6s", "--fault", "hrtim.dll_never_ready"});
    // A fault in the simulated firmware is a result of the run, not an error of the tool, so the
    // status stays 0.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("HRTIM DLL: not ready\n"), std::string::npos);
    EXPECT_NE(r.out.find("state=fault fault=hrtim dll timeout hrtim=not-ready"), std::string::npos) << r.out;
}

// A dead ADC makes the firmware start conversions the device ignores: a
// report of misuse, which --board-log shows or leaves out by its kind.
TEST_F(ToolTest, BoardLogShowsTheKindsOfReportAskedFor) {
    const std::string note = "vboard: ADC1: ADSTART ignored";
    const std::vector<std::string> dead_adc{"--duration", "1.2s", "--fault", "adc.adrdy_never_sets"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = dead_adc;
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    };
    // Each pair holds the extra arguments and whether the note must then appear. With no option
    // the misuse report shows; a comma-separated list shows each kind it names, so
    // "unmodelled,misuse" brings it back.
    for (const auto& [kinds, shown] : std::vector<std::pair<std::vector<std::string>, bool>>{
             {{}, true}, {{"--board-log", "misuse"}, true}, {{"--board-log", "unmodelled"}, false},
             {{"--board-log", "none"}, false}, {{"--board-log", "unmodelled,misuse"}, true}}) {
        const ToolRun r = with(kinds);
        const std::string label = kinds.empty() ? "default" : kinds[1];
        ASSERT_EQ(r.status, 0) << label << ": " << r.err;
        // Comparing the search result with the flag checks both ways: the note must be missing
        // where its kind was not asked for.
        EXPECT_EQ(r.err.find(note) != std::string::npos, shown) << label << ":\n" << r.err;
    }
}

// The VCD's body: PB12's rises and falls, the signals' identifiers and the
// count of USART3 TX changes.
struct VcdBody {
    std::map<std::string, std::string> id_of;  // signal name -> identifier
    // In picoseconds, as the time stamps of the VCD count them.
    std::vector<uint64_t> rises, falls;
    size_t tx_changes = 0;
    bool time_ordered = true;
};

// Goes through the text once, line by line. Declarations fill id_of, "#" lines move the current
// time, and each value line after them takes that time. Initial values count as changes too if
// they are 0 or 1; an initial x matches no branch and leaves no edge.
VcdBody read_vcd(const std::string& text) {
    VcdBody body;
    std::istringstream in(text);
    uint64_t now = 0;
    bool in_body = false;
    for (std::string line; std::getline(in, line);) {
        // The prefix is 12 characters long, so "$var wire 1 ! A $end" leaves "! A $end", read as
        // identifier "!" and name "A".
        if (line.rfind("$var wire 1 ", 0) == 0) {
            std::istringstream v(line.substr(12));
            std::string id, name;
            v >> id >> name;
            body.id_of[name] = id;
        } else if (line == "$enddefinitions $end") {
            in_body = true;
        } else if (in_body && !line.empty() && line[0] == '#') {
            const uint64_t t = std::stoull(line.substr(1));
            // Must come before now is updated. Equal stamps are accepted; only a step backwards
            // clears the flag.
            if (t < now) body.time_ordered = false;
            now = t;
        } else if (in_body && !line.empty() && (line[0] == '0' || line[0] == '1')) {
            // A one-bit change is the value with its identifier right behind it: "1!" sets signal
            // "!" to 1.
            const std::string id = line.substr(1);
            if (id == body.id_of["PB12_TC1_high_side"]) (line[0] == '1' ? body.rises : body.falls).push_back(now);
            if (id == body.id_of["USART3_TX"]) ++body.tx_changes;
        }
    }
    return body;
}

// The PWM edges in the VCD: PB12 rises once per 5 us period with a pulse
// of 10 % of it less the 200 ns rising dead time.
TEST_F(ToolTest, VcdHasPwmEdgesAtThePeriodInTheWindow) {
    const ToolRun r = run({"--duration", "0.3s", "--vcd", path("run.vcd"), "--vcd-window", "0.1s:0.1001s"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(path("run.vcd"));
    ASSERT_NE(text.find("$enddefinitions $end"), std::string::npos);
    const VcdBody body = read_vcd(text);
    EXPECT_TRUE(body.time_ordered) << "time goes backwards";
    const auto& id_of = body.id_of;
    const auto& rises = body.rises;
    const auto& falls = body.falls;
    const size_t tx_changes = body.tx_changes;
    for (const char* name : {"PB12_TC1_high_side", "PB13_TC2_low_side", "PC3_input_switch", "PC14_load1",
                             "PC15_load2", "USART3_TX"})
        EXPECT_TRUE(id_of.count(name)) << name;
    // The window is 100 us long, or 20 periods of 5 us; asking for 19 leaves room for an edge lost
    // at its ends.
    ASSERT_GE(rises.size(), 19u);
    for (uint64_t t : rises) {
        // The window's ends in picoseconds: 0.1 s is 100'000'000'000 and 0.1001 s is
        // 100'100'000'000.
        EXPECT_GE(t, 100'000'000'000u);
        EXPECT_LE(t, 100'100'000'000u);
    }
    for (size_t i = 1; i < rises.size(); ++i) EXPECT_NEAR(double(rises[i] - rises[i - 1]), 5'000'000.0, 2.0);
    ASSERT_FALSE(falls.empty());
    // The first fall strictly after the first rise. falls[0] will not do, since an initial 0 is
    // recorded as a fall before any pulse. The search needs falls in time order.
    const uint64_t fall = *std::upper_bound(falls.begin(), falls.end(), rises[0]);
    // One tick is 5 us / 27200, about 184 ps, so the tolerance is a little over two ticks.
    EXPECT_NEAR(double(fall - rises[0]), 300'000.0, 400.0);  // 500 ns less 200 ns dead time
    // This count covers the whole file, whereas the PB12 rises above are held to the window.
    EXPECT_GT(tx_changes, 1000u);  // the boot report, bit by bit
}

// However short the pulse: at 5.44 MHz (a period of 1000 ticks) a test
// duty of 1 permille without dead time is one tick, 184 ps, every 184 ns.
TEST_F(ToolTest, VcdHasEveryPwmPulseHoweverShort) {
    const ToolRun r = run({"--duration", "0.1s", "--set", "g_dcdc_config.pwm.frequency_hz=5440000", "--set",
                           "g_dcdc_config.pwm.test_duty_permille=1", "--set", "g_dcdc_config.pwm.deadtime_enable=0",
                           "--vcd", path("short.vcd"), "--vcd-window", "0.05s:0.050002s", "--board-log", "none"});
    ASSERT_EQ(r.status, 0) << r.err;
    const VcdBody body = read_vcd(read_file(path("short.vcd")));
    // 2 us / 183.8 ns is about 10.9 periods, so at least ten rises fit whatever the phase.
    ASSERT_GE(body.rises.size(), 10u) << "2 us of 184 ns periods";
    // The window may close inside the last pulse, so that rise alone may lack its fall.
    ASSERT_GE(body.falls.size(), body.rises.size() - 1);
    for (size_t i = 0; i + 1 < body.rises.size(); ++i) {
        const uint64_t fall = *std::upper_bound(body.falls.begin(), body.falls.end(), body.rises[i]);
        // 1e12 / 5.44e9 is 183.82 ps, while the file has whole picoseconds, hence a tolerance of 1
        // ps.
        EXPECT_NEAR(double(fall - body.rises[i]), 1e12 / 5.44e9, 1.0) << "pulse " << i;
        // The period is 183'823.5 ps, so the whole-picosecond gaps between rises cannot all be
        // equal.
        EXPECT_NEAR(double(body.rises[i + 1] - body.rises[i]), 1000 * 1e12 / 5.44e9, 2.0);
    }
}

TEST_F(ToolTest, PlotIsAPng) {
    const ToolRun r = run({"--duration", "0.2s", "--plot", path("run.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string png = read_file(path("run.png"));
    ASSERT_GT(png.size(), 5000u);
    // These eight bytes open every PNG, so another format under a .png name fails here.
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST_F(ToolTest, ScenarioFileDrivesTheRunAndItsOutputs) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool reads it.
    std::ofstream(path("s.toml")) << "duration = \"0.6s\"\n"
                                     "[set]\n\"g_dcdc_config.pwm.test_duty_permille\" = 200\n"
                                     "[outputs]\ncsv = \"s.csv\"\n";
    const ToolRun r = run({"--scenario", path("s.toml")});
    ASSERT_EQ(r.status, 0) << r.err;
    // 200 permille of the 27200-tick period is 5440 ticks.
    EXPECT_NE(r.out.find("duty=5440/27200"), std::string::npos) << r.out;
    // The scenario names plain "s.csv", and it is looked for beside the scenario file: a relative
    // output belongs to that folder, not to the working directory.
    EXPECT_GE(csv_rows(path("s.csv")).size(), 600u);
}

TEST_F(ToolTest, ErrorsStopBeforeTheRunWithStatus2) {
    // Each pair is the arguments and a fragment the error text must hold. The numbers sit just
    // outside their ranges: 0x100000000 is one above the largest unsigned 32-bit value,
    // -2147483649 one below the smallest signed one. The latter is set for 1 s in a 10 ms run, so
    // an edit's value is checked even if its time would never come.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--duration", "1s", "/nonexistent/fw.elf"}, "firmware image '/nonexistent/fw.elf' not found"},
        {{"--set", "g_dcdc_config.pwm.freqency_hz=1"}, "frequency_hz"},
        {{"--set", "g_dcdc_config.nothing=1"}, "no field 'nothing'"},
        {{"--set", "g_dcdc_config.pwm=1"}, "its fields are frequency_hz, test_duty_permille"},
        {{"--set", "g_dcdc_config.mode=-1"}, "value -1 does not fit g_dcdc_config.mode (unsigned 32-bit"},
        {{"--set", "g_dcdc_config.mode=0x100000000"}, "does not fit"},
        {{"--set", "g_dcdc_config.mode=two"}, "bad value 'two' for g_dcdc_config.mode: write a decimal"},
        {{"--set", "s_state=-1"}, "value -1 does not fit s_state (unsigned 8-bit enum DCDC_State: 0 to 255"},
        {{"--at", "5ms", "s_state=DCDC_STATE_LOST"}, "bad value 'DCDC_STATE_LOST' for s_state: write one of its names"},
        {{"--at", "1s", "g_dcdc_config.loop.kp_ticks_per_100mv=-2147483649"}, "signed 32-bit"},
        {{"--set", "g_no_such_variable=1"}, "g_no_such_variable"},
        {{"--set", "AHBPrescTable[0]=1"}, "AHBPrescTable[0]: 0x08"},  // a constant: flash
        {{"--at", "5ms", "AHBPrescTable[1]=1"}, "is flash: only the flash controller writes it"},
        {{"--fault", "hrtim.dll_late"}, "unknown fault 'hrtim.dll_late'; the board's faults are"},
        {{"--plant", "lx=3"}, "--plant lx=3"},
        {{"--stage", "huge"}, "unknown stage preset 'huge'"},
        {{"--plot", "run.jpg"}, "must end in .png or .svg"},
    };
    for (const auto& [args, expected] : cases) {
        std::vector<std::string> with_duration = args;
        // All but the first case give no duration; 10 ms keeps one that wrongly gets through from
        // running long.
        with_duration.insert(with_duration.begin(), {"--duration", "0.01s"});
        const ToolRun r = run(with_duration);
        EXPECT_EQ(r.status, 2) << args.back();
        // The misspelt "freqency_hz" does not contain the expected "frequency_hz", so echoing the
        // argument is not enough: the message must name the real field.
        EXPECT_NE(r.err.find(expected), std::string::npos) << args.back() << " -> " << r.err;
        // The firmware prints its banner at boot, so an empty console shows that it never started.
        EXPECT_EQ(r.out, "") << "nothing may run: " << args.back();
    }
    const ToolRun fault_list = run({"--fault", "x.y"});
    EXPECT_NE(fault_list.err.find("hrtim.dll_never_ready"), std::string::npos);
}

TEST_F(ToolTest, SignedFieldsTakeNegativeValuesAndEnumsTheirRangeAndNames) {
    // The same kind of value is refused for the unsigned g_dcdc_config.mode; here the field's sign
    // decides.
    const ToolRun r = run({"--duration", "0.01s", "--set", "g_dcdc_config.loop.kp_ticks_per_100mv=-5"});
    EXPECT_EQ(r.status, 0) << r.err;
    // An enum takes any number its 8-bit type can hold, named or not, so 200 passes. The name is
    // used in an edit at 5 ms, inside the 10 ms run, so it is applied as well as parsed.
    const ToolRun e = run({"--duration", "0.01s", "--set", "s_state=200", "--at", "5ms", "s_state=DCDC_STATE_READY"});
    EXPECT_EQ(e.status, 0) << e.err;
}

TEST_F(ToolTest, ListsFaultsAndPlantParameters) {
    // The lists are the output asked for, so they are expected on out with status 0, unlike the
    // list of faults in the unknown-fault error.
    const ToolRun faults = run({"--list-faults"});
    EXPECT_EQ(faults.status, 0) << faults.err;
    EXPECT_NE(faults.out.find("hrtim.dll_never_ready"), std::string::npos);
    const ToolRun plant = run({"--list-plant"});
    EXPECT_EQ(plant.status, 0);
    EXPECT_NE(plant.out.find("load_r"), std::string::npos);
    EXPECT_NE(plant.out.find("ohm"), std::string::npos);
}

// The built program itself: exit statuses as a shell sees them.
TEST_F(ToolTest, TheProgramExitsWithTheDocumentedStatus) {
    // Found from the image's place in the build tree: up two levels from the file, then into
    // tools/.
    const fs::path tool = fs::path(BRENLOW_ELF).parent_path().parent_path() / "tools" / "brenlow-vboard";
    ASSERT_TRUE(fs::exists(tool)) << "tool not built: " << tool;
    // Appends to *out without emptying it, so callers clear the string between runs; otherwise
    // text from an earlier run could satisfy a later search.
    auto status_of = [&](const std::string& args, std::string* out) {
        // A tool that hangs ends after a minute with status 124 instead of holding the suite.
        const std::string command = "timeout 60 " + tool.string() + " " + args + " 2>&1";
        // Standard error is merged into the pipe, which is how the "not found" message ends up in
        // the same string.
        FILE* pipe = popen(command.c_str(), "r");
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out->append(buf, n);
        // pclose waits for the shell and returns a wait status, from which WEXITSTATUS takes the
        // exit code. The pipe is read to its end first, so the program is never cut off while
        // still writing.
        return WEXITSTATUS(pclose(pipe));
    };
    std::string out;
    EXPECT_EQ(status_of("--duration 0.6s", &out), 0);
    EXPECT_NE(out.find("Brenlow starter project"), std::string::npos);
    EXPECT_NE(out.find("mode=pwm-test state=pwm-test"), std::string::npos);
    out.clear();
    EXPECT_EQ(status_of("--duration 1s /nonexistent/fw.elf", &out), 2);
    EXPECT_NE(out.find("not found"), std::string::npos);
    out.clear();
    EXPECT_EQ(status_of("--help", &out), 0);
    EXPECT_NE(out.find("Usage: brenlow-vboard"), std::string::npos);
}

}  // namespace
}  // namespace vboard
