// The register builder every model is written with, and the bus rules that
// come with it: names resolved at construction, flat access counters, and
// writes that break a register's rules reported once per register.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/bus.h"

using namespace vboard;

namespace {

// A small block with one register of each kind the rules tell apart.
class Block : public Peripheral {
public:
    // CR starts with ON set, since 0x100 is bit 8, and its declarations cover bits 0 to 31 without
    // a gap: 10 + 22 = 32. The tests rely on these positions when they write raw words.
    explicit Block(Clock& clock) : Peripheral("BLK", 0x4000'0000, 0x100, clock) {
        Register& cr = regs_.add("CR", 0x00, 0x0000'0100)
            .w1s("START", 0).rw("MODE", 1, 2).reserved(3, 5).rw("ON", 8).ro("READY", 9).reserved(10, 22);
        start_ = cr.field("START");
        mode_ = cr.field("MODE");
        // The hook sees the value before and after the write, so a start counts on a 0 to 1 change
        // of START. The bit stays set in the register afterwards, as the read of 0x303 in
        // BehaviourRunsOnNamedFields shows.
        cr.on_write = [this](uint32_t old, uint32_t now, uint32_t) {
            if (start_.rose(old, now)) ++starts;
        };
        // READY is added when CR is read and is not part of the stored value. A check that looks
        // at value directly does not see it, while a bus read does.
        cr.view = [ready = cr.field("READY")](uint32_t v) { return v | ready.mask(); };
        regs_.add("SR", 0x04).bits(0, {"A", "", "B"}, Access::ReadOnly).reserved(3, 29);
        // Bits 4 to 7 are reserved but reset to 1, so writing 0x05 would break the reset-value
        // rule. The tolerance covers just those four bits; bits 8 and up are still checked.
        regs_.add("KEY", 0x08, 0x0000'00F0).rw("LOW", 0, 4).reserved(4, 4).reserved(8, 24)
            .tolerate(0xF0u, "written whole as a key");
        // Declares that a write to PRG matters through the value it leaves, which lets the bus
        // drop one that changes nothing. The hook below counts its runs, so a dropped write shows
        // as an unchanged count.
        Register& prg = regs_.add("PRG", 0x0C).rw("VALUE", 0, 8).reserved(8, 24).settled_by_value_only();
        prg.on_write = [this](uint32_t, uint32_t, uint32_t) { ++programmes; };
    }
    void sync() override { ++syncs; }
    bool settled_writes_hold() const override { return holds; }
    FieldRef start_, mode_;
    int starts = 0;
    int programmes = 0;
    int syncs = 0;
    bool holds = true;
};

// The block is built from the clock and so is declared after it. GoogleTest makes a new fixture
// for each test, so counters, register values and the bus's memory of reported registers start
// afresh.
struct BusFixture : ::testing::Test {
    Clock clock;
    Block block{clock};
    Bus bus;
    std::vector<std::string> reports;
    BusFixture() {
        bus.attach(block);
        bus.report = [this](const std::string& s) { reports.push_back(s); };
    }
};

TEST(RegisterBuilder, MistakesFailAtConstruction) {
    RegisterMap map;
    Register& r = map.add("CR", 0x00).rw("EN", 0).rw("MODE", 1, 2);
    EXPECT_THROW(r.field("MDOE"), std::logic_error) << "a misspelt field is found when the handle is made";
    EXPECT_THROW(map.field("CRR", "EN"), std::logic_error);
    EXPECT_THROW(r.rw("WIDE", 2, 2), std::logic_error) << "overlaps MODE";
    // Bit 5 is free, so the repeated name alone must cause the throw.
    EXPECT_THROW(r.rw("EN", 5), std::logic_error) << "declared twice";
    EXPECT_THROW(r.rw("HIGH", 31, 2), std::logic_error) << "past bit 31";
    EXPECT_THROW(map.add("OTHER", 0x00), std::logic_error) << "offset taken";
    EXPECT_THROW(map.add("CR", 0x04), std::logic_error) << "name taken";
    EXPECT_THROW(map.add("ODD", 0x06), std::logic_error) << "not word aligned";
    EXPECT_THROW(r.field(""), std::logic_error) << "reserved bits have no handle";
}

TEST(RegisterBuilder, HandlesReadAndComposeTheirBits) {
    RegisterMap map;
    Register& r = map.add("CFGR", 0x0C, 0x8000'0000).rw("RES", 3, 2).rw("EXTEN", 10, 2).reserved(12, 19).rw("JQDIS", 31);
    const FieldRef exten = r.field("EXTEN"), res = r.field("RES");
    EXPECT_EQ(exten.mask(), 0xC00u);
    // EXTEN starts at bit 10 and RES at bit 3: 2 << 10 is 0x800 and 3 << 3 is 0x18, together
    // 0x818.
    EXPECT_EQ(exten.bits(2) | res.bits(3), 0x818u);
    exten.set(3u);
    EXPECT_EQ(r.value, 0x8000'0C00u);
    EXPECT_EQ(exten.value(), 3u);
    // of() decodes the word passed in, not the register: 0x400 >> 10 is 1, although the field
    // itself now holds 3.
    EXPECT_EQ(exten.of(0x400), 1u);
    EXPECT_TRUE(r.field("JQDIS").on());
    // The named fields cover 0x80000C18, and the mask is the complement of that. Bits 0 to 2 and 5
    // to 9 appear in no declaration and still count as reserved.
    EXPECT_EQ(r.masks.reserved, 0x7FFF'F3E7u) << "undeclared bits are reserved too";
}

TEST_F(BusFixture, AccessesAreCountedInTheRegisterAndCreditedPollsAddUp) {
    for (int i = 0; i < 3; ++i) bus.read(0x4000'0004, 4);
    bus.write(0x4000'0000, 0x2, 4);
    bus.read(0x4000'0000, 1);
    EXPECT_EQ(bus.count("BLK.SR").reads, 3u);
    EXPECT_EQ(bus.count(0x4000'0000).writes, 1u);
    EXPECT_EQ(bus.count(0x4000'0001).reads, 1u) << "a byte access counts on its word";
    bus.credit_reads(0x4000'0004, 1'000'000);
    EXPECT_EQ(bus.count("BLK.SR").reads, 1'000'003u);
    bus.clear_counts();
    EXPECT_EQ(bus.count("BLK.SR").reads, 0u);
    EXPECT_EQ(bus.count(0x4000'0040).reads, 0u) << "no register there";
}

TEST_F(BusFixture, BehaviourRunsOnNamedFields) {
    bus.write(0x4000'0000, 0x0000'0103, 4);  // START, MODE = 1, ON
    EXPECT_EQ(block.starts, 1);
    EXPECT_EQ(block.mode_.value(), 1u);
    EXPECT_EQ(bus.read(0x4000'0000, 4), 0x0000'0303u) << "READY from the view";
}

// A settled register's write that stores what it holds does nothing: no
// catch-up of the model or of what hangs on the bus, no hook; it is still
// counted, and still reported when it breaks the register's rules.
TEST_F(BusFixture, WritesThatChangeNothingAreDroppedEarly) {
    const uint32_t prg = 0x4000'000C;
    int caught_up = 0;
    bus.before_write = [&](const Peripheral& p) {
        EXPECT_EQ(&p, &block);
        ++caught_up;
    };
    bus.write(prg, 0x5A, 4);
    EXPECT_EQ(block.programmes, 1);
    const int syncs = block.syncs;
    const uint64_t changes = bus.changes();
    bus.write(prg, 0x5A, 4);
    // Offset 1 is bits 8 to 15, which hold 0, so the merged word is still 0x5A and the byte write
    // is dropped like the whole one.
    bus.write(prg + 1, 0x00, 1);  // a byte lane holding what it holds
    EXPECT_EQ(block.programmes, 1);
    EXPECT_EQ(block.syncs, syncs);
    EXPECT_EQ(caught_up, 1);
    EXPECT_EQ(bus.changes(), changes) << "no model can have moved";
    EXPECT_EQ(bus.count(prg).writes, 3u);
    // Bit 24 is reserved and is not stored, so the value stays 0x5A and the hook does not run, yet
    // the rule check still sees the word as it was written.
    bus.write(prg, 0x0100'005A, 4);
    ASSERT_EQ(reports.size(), 1u) << "a reserved bit set, even where the value stays";
    EXPECT_NE(reports[0].find("BLK.PRG"), std::string::npos) << reports[0];
    EXPECT_EQ(block.programmes, 1);

    bus.write(prg, 0x5B, 4);
    EXPECT_EQ(block.programmes, 2);
    EXPECT_EQ(caught_up, 2);
    EXPECT_GT(bus.changes(), changes);
    // The model says what it takes up at a write has moved: the full path.
    block.holds = false;
    // The value is the one already stored, but with holds false the write may not be dropped, so
    // both counters go from 2 to 3.
    bus.write(prg, 0x5B, 4);
    EXPECT_EQ(block.programmes, 3);
    EXPECT_EQ(caught_up, 3);
    // A register that acts by being written cannot be declared settled.
    EXPECT_THROW(block.regs().add("CMD", 0x10).w1s("GO", 0).settled_by_value_only(), std::logic_error);
}

TEST_F(BusFixture, RuleBreakingWritesAreReportedOncePerRegister) {
    struct Case {
        const char* what;
        uint32_t address, value;
        const char* report;  // nullptr: the write is in order
    };
    // The rows run in order on one bus and depend on that. CR is reported at 0x320, where bit 5 is
    // reserved, so 0x1000 with reserved bit 12 stays silent right after it. The tolerated KEY
    // write makes no report and leaves KEY's single report for the last row.
    const Case cases[] = {
        {"reserved bits at their reset value, READY as it reads", 0x4000'0000, 0x0000'0303, nullptr},
        {"read-modify-write of MODE", 0x4000'0000, 0x0000'0304, nullptr},
        {"whole write with READY 0 while it reads 1", 0x4000'0000, 0x0000'0100, nullptr},
        {"a key register's tolerated reserved bits", 0x4000'0008, 0x0000'0005, nullptr},
        {"reserved bit set", 0x4000'0000, 0x0000'0320, "BLK.CR: write of 0x00000320 changes the reset value of reserved bits 0x00000020"},
        {"the same register again", 0x4000'0000, 0x0000'1000, nullptr},
        {"read-only register", 0x4000'0004, 0x0000'0001, "BLK.SR: write of 0x00000001 sets read-only bits 0x00000001"},
        {"reserved bit beside a tolerated one", 0x4000'0008, 0x0000'0100, "BLK.KEY: write of 0x00000100 changes the reset value of reserved bits 0x00000100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the collected texts but not the bus's memory of registers already reported.
        reports.clear();
        bus.write(c.address, c.value, 4);
        if (!c.report) {
            EXPECT_TRUE(reports.empty()) << reports.front();
            continue;
        }
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find(c.report), std::string::npos) << reports[0];
    }
    // The write still acts on the bits that have a function.
    EXPECT_EQ(block.mode_.value(), 0u);
    // The low byte is masked out because START was set by the first row and writing 0 to a
    // set-by-one bit does not clear it. The last CR write was 0x1000.
    EXPECT_EQ(block.regs().at("CR").value & 0xFFFF'FF00u, 0u) << "ON written 0, reserved bit 12 not stored";
}

TEST_F(BusFixture, ModelNotesAndUnmodelledAccessesShareTheReportChannel) {
    // The identical note is passed on once, so together with the read below two reports arrive.
    block.note_once(ReportKind::unmodelled, "mode 3 is not modelled");
    block.note_once(ReportKind::unmodelled, "mode 3 is not modelled");
    bus.read(0x4000'0040, 4);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], "BLK: mode 3 is not modelled");
    EXPECT_NE(reports[1].find("unmodelled read at 0x40000040"), std::string::npos) << reports[1];
    block.report = [](const std::string&) {};  // a model's own sink takes precedence
    block.note(ReportKind::unmodelled, "quiet");
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(BusFixture, EachKindOfReportIsSwitchedOnItsOwn) {
    struct Case {
        const char* what;
        uint8_t kinds;
        std::vector<std::string> expected;  // beginnings of the reports that get through
    };
    // Each expected list follows the order of the four stimuli below: a misuse note, an unmodelled
    // note, an unmodelled read and a rule-breaking write. The kinds act as bits of a mask, so 0
    // lets nothing through.
    const Case cases[] = {
        {"all", kAllReportKinds, {"BLK: request out of order", "BLK: mode 3", "unmodelled read", "BLK.CR: write of"}},
        {"unmodelled only", static_cast<uint8_t>(ReportKind::unmodelled), {"BLK: mode 3", "unmodelled read"}},
        {"misuse only", static_cast<uint8_t>(ReportKind::misuse), {"BLK: request out of order", "BLK.CR: write of"}},
        {"none", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Block fresh{clock};  // its notes and the bus's once-only memory start empty
        Bus quiet_bus;
        quiet_bus.attach(fresh);
        std::vector<std::string> got;
        quiet_bus.report = [&](const std::string& s) { got.push_back(s); };
        quiet_bus.report_kinds = c.kinds;
        fresh.note(ReportKind::misuse, "request out of order");
        fresh.note_once(ReportKind::unmodelled, "mode 3 is not modelled");
        quiet_bus.read(0x4000'0040, 4);
        quiet_bus.write(0x4000'0000, 0x0000'0320, 4);  // a reserved bit set
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(c.expected[i])) << got[i];
    }
}

}  // namespace
