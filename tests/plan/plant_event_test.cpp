// A plant event's range is the plant parameter's: the same answer for an
// event built in code (the live view's queue checks it) and for its text.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "cli/usage_error.h"
#include "plan/run_plan.h"

namespace vboard {
namespace {

// Each row is tried twice, as a PlantEvent and as text, and both answers must match taken. The
// source voltage includes its ends 0 and 60 and refuses 60.5 and -1; the load refuses 0 ohm but
// takes infinity, which is no load.
TEST(PlantEvent, BuiltAndWrittenEventsMeetOneRange) {
    struct Case {
        PlantEvent::Kind kind;
        const char* name;
        double value;
        const char* text;
        bool taken;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : {Case{PlantEvent::Kind::SourceVoltage, "plant.source_v", 0, "0", true},
                          Case{PlantEvent::Kind::SourceVoltage, "plant.source_v", 60, "60", true},
                          Case{PlantEvent::Kind::SourceVoltage, "plant.source_v", 60.5, "60.5", false},
                          Case{PlantEvent::Kind::SourceVoltage, "plant.source_v", -1, "-1", false},
                          Case{PlantEvent::Kind::LoadOhms, "plant.load_r", 0, "0", false},
                          Case{PlantEvent::Kind::LoadOhms, "plant.load_r", 0.5, "0.5", true},
                          Case{PlantEvent::Kind::LoadOhms, "plant.load_r", inf, "inf", true}}) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.text);
        PlantEvent e;
        e.kind = c.kind;
        e.value = c.value;
        // An empty problem text means the event is accepted.
        EXPECT_EQ(plant_event_problem(e).empty(), c.taken) << plant_event_problem(e);
        bool parsed = true;
        // A refusal by the parser is a UsageError; another exception type would escape and fail
        // the test.
        try {
            parse_action(c.name, c.text, "--at 1s");
        } catch (const UsageError&) {
            parsed = false;
        }
        EXPECT_EQ(parsed, c.taken);
    }
}

}  // namespace
}  // namespace vboard
