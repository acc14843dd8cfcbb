// The live board behind the web view, driven through its command protocol:
// edits and knobs land between instructions on a grid the saved session
// writes back exactly, bad commands are answered and change nothing, and a
// saved session replays through the tool's scenario path to the same console.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "board/virtual_board.h"
#include "image/debug_info.h"
#include "plant/plant_params.h"
#include "plan/scenario.h"
#include "run/session.h"
#include "web/live_board.h"
#include "web/protocol.h"

namespace {

using json = nlohmann::json;
using namespace vboard;

LiveSetup setup_for(const std::string& stage = "damped") {
    LiveSetup s;
    s.elf_path = BRENLOW_ELF;
    s.plan.stage = stage;
    s.stages = PlantParams::preset_names();
    s.make_board = [](const std::string& name) {
        BoardOptions options;
        const auto preset = PlantParams::preset(name);
        if (!preset) throw std::runtime_error("unknown preset " + name);
        options.plant = *preset;
        return std::make_unique<Board>(BRENLOW_ELF, options);
    };
    s.speed = 0;  // as fast as it goes: tests wait on simulated time only
    return s;
}

// Polls (bounded in wall time) until the board's simulated time reaches t.
void wait_sim_time(const LiveBoard& live, double t) {
    // The bound is on the steady clock, which a change of the system time does not move. A failed
    // ASSERT below returns from this helper only: the test is marked as failed but goes on with
    // its next line.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A time already passed returns at once, and with speed 0 the board may be well past t on
    // return, so callers take t as a lower bound. A board that has stopped fails at once instead
    // of using up the 60 s.
    while (live.status().time_s < t) {
        ASSERT_FALSE(live.status().stopped) << live.status().stop_reason;
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the board did not reach " << t << " s of simulated time";
        std::this_thread::yield();
    }
}

// The command goes out as text and its answer is parsed from text, so the tests take the same way
// in as any client of the protocol. An answer that is not JSON throws, which fails the test.
json reply(LiveBoard& live, const json& command) { return json::parse(handle_command(live, command.dump())); }

// Carriage returns are dropped and empty lines kept, so consoles with different line ends compare
// equal: "a\r\n\nb" gives "a" and "".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (const char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return out;  // a last line without its line feed is left out
}

TEST(LiveBoardTest, EditsFromThePageRegulateAndReadBackInTheWatchWindow) {
    // Paused at main, so the edits land at one known instant: whether a
    // closed-loop start trips depends on the phase it meets.
    LiveSetup setup = setup_for();
    // Has to be set before the setup is moved into the board on the next line.
    setup.start_paused = true;
    LiveBoard live(std::move(setup));
    live.start();
    // The start duty settles the damped stage above the 3.8 V trip before
    // the first control step: raise the trip for the start-up, as on a bench.
    EXPECT_EQ(reply(live, {{"type", "set"}, {"path", "g_dcdc_config.limits.max_vout_mv"}, {"value", 4500}})["type"], "ack");
    EXPECT_EQ(reply(live, {{"id", 1}, {"type", "set"}, {"path", "g_dcdc_config.connect_usbpd_input"}, {"value", 1}}),
              json({{"type", "ack"}, {"id", 1}}));
    // The number is sent as hexadecimal text here; the watch and the log below both show it as
    // plain 2.
    EXPECT_EQ(reply(live, {{"id", 2}, {"type", "set"}, {"path", "g_dcdc_config.mode"}, {"value", "0x2"}})["type"], "ack");
    // The edits are only queued by their acks. Waiting for them before the pause ends is what puts
    // all three at the same instant, which the log check at the end relies on.
    ASSERT_TRUE(live.wait_applied(30));
    live.set_paused(false);
    const double applied_at = live.status().time_s;
    wait_sim_time(live, applied_at + 1.0);

    LiveBoard::Cursor cursor;
    const LiveBoard::Update u = live.read(cursor, 100'000);
    ASSERT_FALSE(u.samples.empty());
    double mean = 0;
    // The mean of the last 100 samples, each adding a hundredth of its voltage, so that one sample
    // on a ripple peak does not decide. The index is unsigned: with fewer than 100 samples it
    // wraps, the loop adds nothing, and the mean of 0 fails the check.
    for (size_t i = u.samples.size() - 100; i < u.samples.size(); ++i) mean += u.samples[i].vout / 100.0;
    EXPECT_NEAR(mean, 3.3, 0.15) << "closed loop regulates the damped stage to the set point";
    EXPECT_EQ(u.samples.back().state, 3) << "running";
    // Starts false, so a mode entry missing from the watch fails just as one that could not be
    // read or holds another value.
    bool found_mode = false;
    for (const WatchValue& w : u.watch)
        if (w.path == "g_dcdc_config.mode") found_mode = w.ok && w.value == 2;
    EXPECT_TRUE(found_mode);
    ASSERT_EQ(u.log.size(), 3u);
    EXPECT_EQ(u.log[1].text, "g_dcdc_config.connect_usbpd_input = 1");
    EXPECT_EQ(u.log[2].text, "g_dcdc_config.mode = 2");
    // Queued while paused: all three at the one instant the board stood at.
    EXPECT_EQ(u.log[0].time_ps, u.log[2].time_ps);
    EXPECT_TRUE(u.console.find("Brenlow") != std::string::npos) << "the boot report";
}

TEST(LiveBoardTest, BadCommandsAreAnsweredWithAnErrorAndChangeNothing) {
    LiveBoard live(setup_for());
    live.start();
    struct Case {
        const char* name;
        std::string message;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"not json", "{\"type\": \"set\", ", "not JSON"},
        {"not an object", "[1, 2]", "JSON object"},
        {"no type", "{\"id\": 3}", "missing \"type\""},
        {"unknown type", R"({"type": "format_disk"})", "unknown command"},
        {"set without path", R"({"type": "set", "value": 1})", "needs a \"path\""},
        {"unknown field", R"({"type": "set", "path": "g_dcdc_config.speed", "value": 1})", "no field 'speed'"},
        {"record not a field", R"({"type": "set", "path": "g_dcdc_config.pwm", "value": 1})", "record"},
        {"too large for 32 bits", R"({"type": "set", "path": "g_dcdc_config.mode", "value": 4294967296})", "does not fit"},
        {"negative unsigned", R"({"type": "set", "path": "g_dcdc_config.mode", "value": -1})", "does not fit"},
        // The board's rule: an enum on uint8_t is unsigned, so -1 is refused here, not acked and then failed.
        {"enum below its range", R"({"type": "set", "path": "s_state", "value": -1})",
         "does not fit s_state (unsigned 8-bit enum DCDC_State: 0 to 255"},
        {"fraction", R"({"type": "set", "path": "g_dcdc_config.mode", "value": 2.5})", "integer"},
        {"text not a number", R"({"type": "set", "path": "g_dcdc_config.mode", "value": "two"})", "integer"},
        {"unknown plant event", R"({"type": "plant", "event": "earthquake", "value": 1})", "unknown plant event"},
        {"zero load", R"({"type": "plant", "event": "load_r", "value": 0})", "above 0"},
        {"switch not a switch", R"({"type": "plant", "event": "short", "value": "maybe"})", "on"},
        {"unknown fault", R"({"type": "fault", "name": "cpu.melts"})", "unknown fault"},
        {"unknown stage", R"({"type": "stage", "name": "nuclear"})", "unknown stage"},
        {"negative speed", R"({"type": "speed", "value": -2})", "speed"},
        {"sampling too fast", R"({"type": "sample", "value": 1e-9})", "1 us to 100 ms"},
        {"oversized", "{\"type\": \"set\", \"path\": \"" + std::string(20'000, 'x') + "\"}", "too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json r = json::parse(handle_command(live, c.message));
        EXPECT_EQ(r["type"], "error");
        EXPECT_NE(r["message"].get<std::string>().find(c.says), std::string::npos) << r["message"];
    }
    // An id comes back with its error, so the page knows which edit failed.
    EXPECT_EQ(reply(live, {{"id", 9}, {"type", "set"}, {"path", "nope"}, {"value", 1}})["id"], 9);
    const double t = live.status().time_s;
    wait_sim_time(live, t + 0.1);
    EXPECT_TRUE(live.log().empty()) << "nothing was queued";
    EXPECT_EQ(live.status().generation, 1u) << "nor was the board rebuilt";
}

TEST(LiveBoardTest, AnEnumTakesItsWholeUnderlyingRangeAndItsNames) {
    LiveBoard live(setup_for());
    live.start();
    EXPECT_EQ(reply(live, {{"type", "set"}, {"path", "s_state"}, {"value", 200}})["type"], "ack");
    EXPECT_EQ(reply(live, {{"type", "set"}, {"path", "s_state"}, {"value", "DCDC_STATE_FAULT"}})["type"], "ack");
    ASSERT_TRUE(live.wait_applied(30));
    const std::vector<LoggedAction> log = live.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(std::get<FieldEdit>(log[1].action).value, 4) << "queued as its number";
    EXPECT_EQ(log[1].text, "s_state = 4");
}

// As in a plain run: an edit planned before main would be overwritten by the
// start-up's data copy, so it lands at main.
TEST(LiveBoardTest, APlannedEditBeforeMainLandsAtMain) {
    LiveSetup setup = setup_for();
    TimedAction early;
    early.time_s = 0;
    early.action = parse_field_edit("g_dcdc_config.limits.target_vout_mv", "2500", "--at 0");
    setup.plan.timed.push_back(early);
    const LiveBoard live(std::move(setup));
    LiveBoard::Cursor cursor;
    const LiveBoard::Update u = live.read(cursor, 0);
    const auto target = std::find_if(u.watch.begin(), u.watch.end(), [](const WatchValue& w) {
        return w.path == "g_dcdc_config.limits.target_vout_mv";
    });
    ASSERT_NE(target, u.watch.end());
    EXPECT_EQ(target->value, 2500);
}

TEST(LiveBoardTest, KnobsLandInTheLogAndTheSavedSessionReplaysToTheSameConsole) {
    LiveSetup setup = setup_for();
    setup.start_paused = true;  // the closed-loop start at main, a known instant
    LiveBoard live(std::move(setup));
    live.start();
    auto send = [&](const json& c) {
        const json r = reply(live, c);
        ASSERT_EQ(r["type"], "ack") << r.dump();
        ASSERT_TRUE(live.wait_applied(30));
    };
    send({{"type", "set"}, {"path", "g_dcdc_config.limits.max_vout_mv"}, {"value", 4500}});
    send({{"type", "set"}, {"path", "g_dcdc_config.connect_usbpd_input"}, {"value", 1}});
    send({{"type", "set"}, {"path", "g_dcdc_config.mode"}, {"value", 2}});
    send({{"type", "pause"}, {"on", false}});
    wait_sim_time(live, 0.7);
    // Refused by the board's rule (an enum on uint8_t): answered, never
    // logged, never saved.
    EXPECT_EQ(reply(live, {{"type", "set"}, {"path", "s_state"}, {"value", -1}})["type"], "error");
    send({{"type", "plant"}, {"event", "load_r"}, {"value", 5}});
    wait_sim_time(live, 1.2);
    send({{"type", "plant"}, {"event", "source_v"}, {"value", 4.2}});
    wait_sim_time(live, 1.4);
    send({{"type", "plant"}, {"event", "load_r"}, {"value", "inf"}});
    wait_sim_time(live, 1.8);
    send({{"type", "pause"}, {"on", true}});
    // Paused: the time stands still once the slice under way has ended.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!live.status().paused) ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    const double paused_at = live.status().time_s;

    const std::vector<LoggedAction> log = live.log();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_LT(log[2].time_ps, 1'000'000'000u) << "applied at main, while paused";
    // Running, actions land at the end of a slice: the first cycle at or
    // after a whole millisecond.
    for (size_t i = 3; i < log.size(); ++i) EXPECT_LT(log[i].time_ps % 1'000'000'000, 10'000u) << log[i].time_ps;
    EXPECT_EQ(log[3].text, "load 5 ohm");
    EXPECT_EQ(log[4].text, "source 4.2 V");
    EXPECT_EQ(log[5].text, "load removed");

    const std::string toml = live.scenario_toml();
    EXPECT_EQ(toml.find("s_state"), std::string::npos) << toml;
    const RunPlan plan = parse_scenario(toml, "session.toml", "");
    ASSERT_TRUE(plan.duration_s.has_value()) << toml;
    EXPECT_NEAR(*plan.duration_s, paused_at, 1e-9);
    EXPECT_EQ(plan.stage, "damped");
    ASSERT_EQ(plan.timed.size(), 6u) << toml;
    for (size_t i = 0; i < log.size(); ++i)
        EXPECT_EQ(static_cast<uint64_t>(std::llround(plan.timed[i].time_s * 1e12)), log[i].time_ps) << toml;

    std::ostringstream console, diagnostics;
    Session replay(plan, BRENLOW_ELF, SessionIo{console, diagnostics});
    ASSERT_EQ(replay.run(), 0) << diagnostics.str();
    const std::vector<std::string> live_lines = lines_of(live.console_text());
    const std::vector<std::string> replay_lines = lines_of(console.str());
    ASSERT_GE(replay_lines.size(), 10u) << "boot report and status lines";
    ASSERT_GE(live_lines.size(), replay_lines.size() - 1);
    for (size_t i = 0; i + 1 < replay_lines.size(); ++i) EXPECT_EQ(replay_lines[i], live_lines[i]) << "line " << i;
    bool saw_regulation = false;
    for (const std::string& l : replay_lines) saw_regulation = saw_regulation || l.find("state=running") != std::string::npos;
    EXPECT_TRUE(saw_regulation) << console.str();
}

TEST(LiveBoardTest, ResetStageAndFaultStartANewSegmentFromTimeZero) {
    LiveBoard live(setup_for());
    live.start();
    wait_sim_time(live, 0.05);
    LiveBoard::Cursor cursor;
    (void)live.read(cursor, 10);
    ASSERT_EQ(reply(live, {{"type", "fault"}, {"name", "hrtim.dll_never_ready"}})["type"], "ack");
    ASSERT_TRUE(live.wait_applied(30));
    const LiveStatus s = live.status();
    EXPECT_EQ(s.generation, 2u);
    ASSERT_EQ(s.faults.size(), 1u);
    EXPECT_EQ(s.faults[0].name, "hrtim.dll_never_ready");
    const LiveBoard::Update u = live.read(cursor, 10);
    EXPECT_TRUE(u.new_generation);
    wait_sim_time(live, 0.02);
    const RunPlan plan = parse_scenario(live.scenario_toml(), "s.toml", "");
    ASSERT_EQ(plan.faults.size(), 1u);
    EXPECT_EQ(plan.faults[0].name, "hrtim.dll_never_ready");
    EXPECT_TRUE(plan.timed.empty());
    // The boot report of the new board tells of the fault (after the bounded wait).
    for (double t = 0.05; live.console_text().find("HRTIM DLL: not ready") == std::string::npos; t += 0.05) {
        ASSERT_LT(t, 2.0) << live.console_text();
        wait_sim_time(live, t);
    }

    ASSERT_EQ(reply(live, {{"type", "stage"}, {"name", "fast"}})["type"], "ack");
    ASSERT_TRUE(live.wait_applied(30));
    EXPECT_EQ(live.status().stage, "fast");
    EXPECT_EQ(parse_scenario(live.scenario_toml(), "s.toml", "").stage, "fast");
    ASSERT_EQ(reply(live, {{"type", "fault"}, {"name", "hrtim.dll_never_ready"}, {"value", 0}})["type"], "ack");
    ASSERT_TRUE(live.wait_applied(30));
    EXPECT_TRUE(live.status().faults.empty());
}

// A dead ADC: the firmware's conversions are ignored, a report of misuse,
// which reaches the tool's stderr when that kind is asked for.
TEST(LiveBoardTest, TheBoardsReportsOfTheKindsAskedForReachTheTool) {
    for (const auto& [kinds, shown] : {std::pair{kAllReportKinds, true},
                                       std::pair{static_cast<uint8_t>(ReportKind::unmodelled), false}}) {
        SCOPED_TRACE(shown ? "all kinds" : "unmodelled only");
        std::mutex mutex;
        std::vector<std::string> reports;
        LiveSetup s = setup_for();
        s.plan.faults.push_back(parse_fault("adc.adrdy_never_sets", "test"));
        s.report_kinds = kinds;
        s.on_report = [&](const std::string& text) {
            std::lock_guard lock(mutex);
            reports.push_back(text);
        };
        LiveBoard live(std::move(s));
        live.start();
        wait_sim_time(live, 1.2);  // past the first status line's conversions
        live.stop();
        std::lock_guard lock(mutex);
        const bool found = std::any_of(reports.begin(), reports.end(),
                                       [](const std::string& r) { return r.find("ADSTART ignored") != std::string::npos; });
        EXPECT_EQ(found, shown) << ::testing::PrintToString(reports);
    }
}

TEST(LiveBoardTest, ThePageSetsTheSamplingAndReadersThatFallBehindGetItThinned) {
    LiveBoard live(setup_for());
    live.start();
    wait_sim_time(live, 0.01);
    // This first read takes away what was sampled at the setup's own period before the period is
    // changed.
    LiveBoard::Cursor cursor;
    (void)live.read(cursor, 100'000);
    ASSERT_EQ(reply(live, {{"type", "sample"}, {"value", 10e-6}})["type"], "ack");
    const double from = live.status().time_s;
    wait_sim_time(live, from + 0.2);  // some 20000 samples waiting
    // The limit is far above the 20000 or so samples waiting, so nothing needs thinning and the
    // decimation stays 1.
    const LiveBoard::Update all = live.read(cursor, 1'000'000);
    ASSERT_GT(all.samples.size(), 10'000u);
    EXPECT_EQ(all.decimation, 1u);
    const size_t n = all.samples.size();
    // The last two samples are compared because the first ones may still date from before the
    // change.
    EXPECT_NEAR(all.samples[n - 1].t - all.samples[n - 2].t, 10e-6, 1e-9) << "on the new period's grid";

    const double t = live.status().time_s;
    wait_sim_time(live, t + 0.2);
    // Now some 20000 samples meet a limit of 1000, so only about every 20th can be handed out. At
    // a decimation of 20, neighbours would be 200 us apart, which is the relation checked below.
    const LiveBoard::Update u = live.read(cursor, 1000);
    EXPECT_LE(u.samples.size(), 1000u);
    EXPECT_GT(u.decimation, 1u);
    ASSERT_GE(u.samples.size(), 2u);
    EXPECT_NEAR(u.samples[1].t - u.samples[0].t, 10e-6 * u.decimation, 1e-9);
    // Tells thinning from cutting off: the first 1000 samples at 10 us would reach only 0.01 s
    // past t.
    EXPECT_GT(u.samples.back().t, t + 0.19) << "the newest samples are in";
}

TEST(LiveBoardTest, WatchAddsAnyVariableByName) {
    LiveBoard live(setup_for());
    live.start();
    // The answer to a watch carries the variable's type tree, so a page can show it before any
    // value arrives.
    EXPECT_EQ(reply(live, {{"type", "watch"}, {"path", "SystemCoreClock"}})["tree"]["type"], "uint32_t");
    EXPECT_EQ(reply(live, {{"type", "watch"}, {"path", "no_such_thing"}})["type"], "error");
    // On a busy machine the board may already be past any fixed instant: wait
    // for slices published after the watch was added, and for the clock set-up.
    wait_sim_time(live, std::max(live.status().time_s, 0.01) + 0.005);
    LiveBoard::Cursor cursor;
    const LiveBoard::Update u = live.read(cursor, 10);
    bool clock_ok = false;
    for (const WatchValue& w : u.watch) clock_ok = clock_ok || (w.path == "SystemCoreClock" && w.value == 170'000'000);
    EXPECT_TRUE(clock_ok);
    // The children are looked up by position, so this depends on the order of the record's fields.
    // A nested field carries its full path from the variable down, in the form a set command
    // takes.
    const json hello = json::parse(hello_message(live));
    EXPECT_EQ(hello["record"]["children"][0]["name"], "mode");
    EXPECT_EQ(hello["record"]["children"][2]["name"], "pwm");
    EXPECT_EQ(hello["record"]["children"][2]["children"][0]["path"], "g_dcdc_config.pwm.frequency_hz");
}

// Two pages, each with its own list. The overlapping case: g_dcdc_config.limits
// added on top of the record, whose own limits rows must keep their values
// (and keep them when the added tree goes again).
TEST(LiveBoardTest, EachPageHasAWatchListOfItsOwnAndAddingToItIsAllOrNothing) {
    LiveBoard live(setup_for());
    const LiveBoard::ViewerId a = live.open_viewer(), b = live.open_viewer();
    auto on = [&](LiveBoard::ViewerId viewer, const json& command) {
        return json::parse(handle_command(live, command.dump(), viewer));
    };
    auto watches = [&](LiveBoard::ViewerId viewer, const std::string& path) {
        const std::vector<std::string> list = live.watch_list(viewer);
        return std::find(list.begin(), list.end(), path) != list.end();
    };
    const std::vector<std::string> record = live.watch_list(a);
    ASSERT_TRUE(watches(a, "g_dcdc_config.limits.max_vout_mv"));

    // More fields than the window holds: refused whole, and the list still takes more.
    const json refused = on(a, {{"id", 1}, {"type", "watch"}, {"path", "Stack_Mem"}});
    EXPECT_EQ(refused["type"], "error");
    EXPECT_NE(refused["message"].get<std::string>().find("nothing was added"), std::string::npos) << refused;
    EXPECT_EQ(live.watch_list(a), record);
    EXPECT_EQ(on(a, {{"type", "watch"}, {"path", "SystemCoreClock"}})["type"], "ack");
    EXPECT_TRUE(watches(a, "SystemCoreClock"));
    EXPECT_FALSE(watches(b, "SystemCoreClock")) << "another page's list changed";

    EXPECT_EQ(on(a, {{"type", "watch"}, {"path", "g_dcdc_config.limits"}})["type"], "ack");
    EXPECT_EQ(on(a, {{"type", "unwatch"}, {"path", "g_dcdc_config.limits"}})["type"], "ack");
    EXPECT_TRUE(watches(a, "g_dcdc_config.limits.max_vout_mv")) << "removing the added tree took the record's row";

    // b adds and removes the same variable: a's row goes on being read.
    EXPECT_EQ(on(b, {{"type", "watch"}, {"path", "SystemCoreClock"}})["type"], "ack");
    EXPECT_EQ(on(b, {{"type", "unwatch"}, {"path", "SystemCoreClock"}})["type"], "ack");
    live.start();
    wait_sim_time(live, 0.02);
    LiveBoard::Cursor mine{.viewer = a}, theirs{.viewer = b};
    auto value_of = [&](LiveBoard::Cursor& cursor, const std::string& path) -> std::optional<int64_t> {
        for (const WatchValue& w : live.read(cursor, 10).watch)
            if (w.path == path && w.ok) return w.value;
        return std::nullopt;
    };
    EXPECT_EQ(value_of(mine, "SystemCoreClock"), 170'000'000);
    EXPECT_EQ(value_of(theirs, "SystemCoreClock"), std::nullopt);
    live.close_viewer(a);
    EXPECT_TRUE(live.watch_list(a).empty());
}

// A traced slot taken over by another variable: the samples from before
// carry no value for it (they held the first variable's).
TEST(LiveBoardTest, ATracedVariableHasValuesOnlyFromWhenItWasPutOnTheScope) {
    LiveBoard live(setup_for());
    EXPECT_EQ(reply(live, {{"type", "trace"}, {"path", "SystemCoreClock"}})["type"], "ack");
    EXPECT_EQ(reply(live, {{"type", "trace"}, {"path", "g_dcdc_config.pwm"}})["type"], "error") << "a record";
    live.start();
    wait_sim_time(live, 0.02);
    EXPECT_EQ(reply(live, {{"type", "trace"}, {"path", "SystemCoreClock"}, {"on", false}})["type"], "ack");
    // The board runs on while the swap is asked for and applied: the slot's
    // start is no earlier than the asking, however the threads ran.
    const double asked = live.status().time_s;
    EXPECT_EQ(reply(live, {{"type", "trace"}, {"path", "s_ms_ticks"}})["type"], "ack");
    const double swapped = live.status().time_s;
    wait_sim_time(live, swapped + 0.02);
    const auto slots = live.traces();
    ASSERT_EQ(slots[0].path, "s_ms_ticks") << "the freed slot is reused";
    LiveBoard::Cursor cursor;
    const LiveBoard::Update u = live.read(cursor, 1'000'000);
    size_t with_value = 0;
    for (const LiveSample& s : u.samples) {
        if (s.t <= slots[0].since) {
            EXPECT_TRUE(std::isnan(s.vars[0])) << "at " << s.t << " s: " << s.vars[0];
        } else {
            ++with_value;
            EXPECT_NEAR(s.vars[0], s.t * 1000, 1.5) << "at " << s.t << " s";
        }
    }
    EXPECT_GT(with_value, 10u);
    EXPECT_GE(slots[0].since, asked);
}

// Through the console stream's put function: the next print jumps into nothing.
TEST(LiveBoardTest, AFaultedCoreShowsItsReportWaitsAndIsRebuiltByAReset) {
    LiveBoard live(setup_for());
    live.start();
    wait_sim_time(live, 0.01);
    ASSERT_EQ(reply(live, {{"type", "plant"}, {"event", "load_r"}, {"value", 22}})["type"], "ack");
    ASSERT_EQ(reply(live, {{"type", "plant"}, {"event", "source"}, {"value", false}})["type"], "ack");
    const json flash = reply(live, {{"type", "set"}, {"path", "AHBPrescTable[0]"}, {"value", 1}});
    EXPECT_EQ(flash["type"], "error") << "a constant lives in flash";
    EXPECT_NE(flash.dump().find("only the flash controller writes it"), std::string::npos) << flash;
    ASSERT_EQ(reply(live, {{"type", "set"}, {"path", "__stdout.put"}, {"value", "0x30000000"}})["type"], "ack");
    ASSERT_TRUE(live.wait_applied(30));
    EXPECT_EQ(live.status().load_r, 22);
    EXPECT_FALSE(live.status().source_connected);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!live.status().faulted) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the core never faulted";
        std::this_thread::yield();
    }
    const LiveStatus faulted = live.status();
    EXPECT_NE(faulted.fault_report.find("CPU fault at 0x"), std::string::npos) << faulted.fault_report;
    EXPECT_NE(faulted.fault_report.find("r0"), std::string::npos) << "the registers";
    const json refused = reply(live, {{"type", "set"}, {"path", "g_dcdc_config.mode"}, {"value", 1}});
    EXPECT_EQ(refused["type"], "error");
    EXPECT_NE(refused["message"].get<std::string>().find("Reset"), std::string::npos) << refused;

    ASSERT_EQ(reply(live, {{"type", "reset"}})["type"], "ack");
    ASSERT_TRUE(live.wait_applied(30));
    const LiveStatus rebuilt = live.status();
    EXPECT_EQ(rebuilt.generation, faulted.generation + 1);
    EXPECT_FALSE(rebuilt.faulted);
    EXPECT_EQ(rebuilt.fault_report, "");
    // The bench reads back the preset's, not what was set before the reset.
    EXPECT_EQ(rebuilt.load_r, PlantParams::preset("damped")->load_r);
    EXPECT_TRUE(rebuilt.source_connected);
    wait_sim_time(live, 0.05);  // it runs again
    EXPECT_NE(live.console_text().find("Brenlow"), std::string::npos) << live.console_text();
}

}  // namespace
