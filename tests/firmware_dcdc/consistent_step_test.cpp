// Pins two design decisions (docs/design-decisions.md): the step reads each
// field of the record once, and it sums its exact terms and clamps once.
//
// The regulator step against its exact arithmetic, on the plain image and
// on the image with undefined-behaviour traps: over the extreme domain of
// the record (targets up to 2^32 - 1 mV, gains at the int32 ends, every
// period), and with an edit of the record landing between any two of the
// step's reads of it, where the duty must be the exact step on either the
// old or the new value.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>

#include "firmware_dcdc/converter.h"
#include "support/exact_regulator.h"
#include "support/record_reads.h"

using namespace dcdc_test;

namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max(), kMin = std::numeric_limits<int32_t>::min();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

struct Image {
    const char* name;
    const char* path;
};
void PrintTo(const Image& i, std::ostream* os) { *os << i.name; }

class ConsistentStep : public ::testing::TestWithParam<Image> {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(GetParam().path)) GTEST_SKIP() << "image not built: " << GetParam().path;
        c = std::make_unique<Converter>(std::function<void(Converter&)>{}, true, GetParam().path);
        // The extreme domain drives the duty to 0 with the outputs on: the
        // compare below its documented minimum is reported, and only it.
        c->board->set_report([](const std::string& text) {
            if (text.find("below the documented minimum") == std::string::npos)
                ADD_FAILURE() << "unexpected board report: " << text;
        });
        c->start_closed_loop();
        // The trips are tested elsewhere: here every reading regulates.
        c->set("limits.min_vin_mv", 0);
        c->set("limits.max_vout_mv", kU32Max);
        c->set("limits.hard_current_ma", kU32Max);
    }

    void load(const exact::Record& r, uint32_t period, int32_t integrator) {
        c->set("limits.target_vout_mv", r.target_vout_mv);
        c->set("loop.ki_ticks_per_100mv", r.ki);
        c->set("loop.kp_ticks_per_100mv", r.kp);
        c->set("limits.current_limit_ma", r.current_limit_ma);
        c->set("loop.current_limit_kp", r.current_limit_kp);
        c->set("pwm.max_duty_permille", r.max_duty_permille);
        c->board->write("s_period_ticks", period);
        c->board->write("s_integrator_ticks", integrator);
    }

    exact::Step stepped() const { return {c->integrator(), c->duty()}; }

    std::unique_ptr<Converter> c;
};

TEST_P(ConsistentStep, DutyIsTheClampOfTheExactSumOverTheExtremeDomain) {
    const uint32_t targets[] = {0, 1, 3300, 65536, static_cast<uint32_t>(kMax), 0x80000000u, 2147485628u, kU32Max};
    const int32_t gains[] = {kMin, kMin + 1, -200, -1, 0, 1, 3, 90, 100, kMax - 1, kMax};
    const uint32_t limits[] = {0, 1, 300, 3879, 4576, kU32Max};
    const uint32_t periods[] = {100, 101, 6163, 27200, 53017, 54400, 65534, 65535};
    std::mt19937_64 random(22);
    auto pick = [&](const auto& table) { return table[random() % std::size(table)]; };
    for (int reading = 0; reading < 120; ++reading) {
        c->set_codes(static_cast<uint16_t>(random() % 4096), static_cast<uint16_t>(random() % 4096),
                     static_cast<uint16_t>(random() % 4096));
        const Measurements m = c->measure();
        for (int i = 0; i < 12; ++i) {
            exact::Record r;
            r.target_vout_mv = random() % 4 == 0 ? static_cast<uint32_t>(random()) : pick(targets);
            r.ki = random() % 4 == 0 ? static_cast<int32_t>(random()) : pick(gains);
            r.kp = random() % 4 == 0 ? static_cast<int32_t>(random()) : pick(gains);
            r.current_limit_ma = random() % 4 == 0 ? static_cast<uint32_t>(random() % 5000) : pick(limits);
            r.current_limit_kp = random() % 4 == 0 ? static_cast<int32_t>(random()) : pick(gains);
            r.max_duty_permille = static_cast<uint32_t>(random() % 1100);
            const uint32_t period = random() % 2 == 0 ? pick(periods) : 100 + static_cast<uint32_t>(random() % 65436);
            const auto integrator = static_cast<int32_t>(random() % 6001) - 3000;
            load(r, period, integrator);
            c->step();
            ASSERT_EQ(c->state(), kRunning);
            const exact::Step want = exact::step(r, {m.vin_mv, m.iin_ma, m.vout_mv}, period, integrator);
            ASSERT_EQ(stepped(), want) << "period " << period << " target " << r.target_vout_mv << " ki " << r.ki
                                       << " kp " << r.kp << " limit " << r.current_limit_ma << " kp_c "
                                       << r.current_limit_kp << " permille " << r.max_duty_permille << " vin "
                                       << m.vin_mv << " iin " << m.iin_ma << " vout " << m.vout_mv << " integrator "
                                       << integrator;
        }
    }
}

// One field edited from `before` to `after` while the step runs.
struct Edit {
    const char* field;
    int64_t before, after;
};

exact::Record with(exact::Record r, const std::string& field, int64_t v) {
    if (field == "limits.target_vout_mv") r.target_vout_mv = static_cast<uint32_t>(v);
    else if (field == "loop.ki_ticks_per_100mv") r.ki = static_cast<int32_t>(v);
    else if (field == "loop.kp_ticks_per_100mv") r.kp = static_cast<int32_t>(v);
    else if (field == "limits.current_limit_ma") r.current_limit_ma = static_cast<uint32_t>(v);
    else if (field == "loop.current_limit_kp") r.current_limit_kp = static_cast<int32_t>(v);
    else if (field == "pwm.max_duty_permille") r.max_duty_permille = static_cast<uint32_t>(v);
    else ADD_FAILURE() << "no such field " << field;
    return r;
}

// The edit lands after the step's k-th read of the record (k = 0: before
// the first), at every k up to after the last read: every place an edit
// can fall relative to the reads, since the step sees the record only
// through them.
TEST_P(ConsistentStep, AnEditBetweenTwoReadsGivesTheExactStepOnTheOldOrTheNewValue) {
    const Edit edits[] = {
        {"limits.target_vout_mv", 3300, 3400},
        {"limits.target_vout_mv", 3300, kU32Max},
        {"loop.ki_ticks_per_100mv", 3, 300},
        {"loop.kp_ticks_per_100mv", 90, 900},
        {"loop.kp_ticks_per_100mv", 90, kMin},
        // Past the reading and back: a second read of the limit for the
        // excess would wrap it to about 2^32 mA.
        {"limits.current_limit_ma", 300, 360},
        {"limits.current_limit_ma", 360, 300},
        {"limits.current_limit_ma", 300, 1043},
        {"loop.current_limit_kp", 60, 600},
        {"loop.current_limit_kp", 60, -60},
        {"pwm.max_duty_permille", 900, 500},
        {"pwm.max_duty_permille", 500, 900},
    };
    c->set_codes(kV5000, kI350, kV3294);
    const Measurements m = c->measure();
    const exact::Reading reading{m.vin_mv, m.iin_ma, m.vout_mv};
    constexpr uint32_t kPeriod = 27200;
    constexpr int32_t kIntegrator = 40;
    vboard::Board& board = *c->board;
    const uint32_t record = board.symbol("g_dcdc_config");

    for (const Edit& e : edits) {
        SCOPED_TRACE(std::string(e.field) + " " + std::to_string(e.before) + " -> " + std::to_string(e.after));
        const exact::Record old_record = with({}, e.field, e.before), new_record = with({}, e.field, e.after);
        const exact::Step on_old = exact::step(old_record, reading, kPeriod, kIntegrator);
        const exact::Step on_new = exact::step(new_record, reading, kPeriod, kIntegrator);
        ASSERT_NE(on_old, on_new) << "the edit must change the step for the case to show anything";
        const uint32_t address = board.variable(std::string("g_dcdc_config.") + e.field).address;

        int reads = 0, edit_after = -1;
        bool pending = false;
        board.cpu().on_instruction = [&](uint32_t pc, uint32_t size) {
            if (pending) {
                board.write_u32(address, static_cast<uint32_t>(e.after));
                pending = false;
            }
            if (firmware_test::record_load_offset(board, record, pc, size) && ++reads == edit_after) pending = true;
        };
        load(old_record, kPeriod, kIntegrator);
        c->step();
        const int reads_in_a_step = reads;
        ASSERT_GE(reads_in_a_step, 6) << "the step reads the limits and the loop's fields";
        ASSERT_EQ(stepped(), on_old);

        for (edit_after = 0; edit_after <= reads_in_a_step; ++edit_after) {
            load(old_record, kPeriod, kIntegrator);
            if (edit_after == 0) board.write_u32(address, static_cast<uint32_t>(e.after));
            reads = 0;
            c->step();
            const exact::Step got = stepped();
            EXPECT_TRUE(got == on_old || got == on_new)
                << "edit after read " << edit_after << " of " << reads_in_a_step << ": " << got << ", exact "
                << on_old << " on the old value, " << on_new << " on the new";
            if (edit_after == 0) EXPECT_EQ(got, on_new) << "an edit before the step counts in it";
            if (edit_after == reads_in_a_step) EXPECT_EQ(got, on_old) << "an edit after the step's reads waits";
        }
        board.cpu().on_instruction = nullptr;
    }
}

INSTANTIATE_TEST_SUITE_P(Images, ConsistentStep,
                         ::testing::Values(Image{"plain", BRENLOW_ELF}, Image{"ubsan", BRENLOW_UBSAN_ELF}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
