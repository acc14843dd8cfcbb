// Clock bring-up on the real image: the 170 MHz plan, every fallback to
// HSI16 and what it leaves behind, the bound of the readiness polls and the
// core-clock bookkeeping over the RCC register cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "models/flash.h"
#include "models/pwr.h"
#include "models/rcc.h"
#include "models/scb.h"
#include "support/firmware_board.h"

namespace {

using firmware_test::make_board;
using firmware_test::run_to_main;
using vboard::Board;
using vboard::RunStatus;

// Three failed polls of a million reads each at 16 MHz fit with room.
constexpr uint64_t kBootBudget = 400'000'000;

constexpr uint32_t kPlanPllcfgr = 0x01005532;
constexpr uint32_t kPllcfgrReset = 0x00001000;
constexpr uint32_t kPllon = 1u << 24;
constexpr uint32_t kPllrdy = 1u << 25;

// Runs main until Board_Init has returned (the console is started next).
void boot_through_board_init(Board& board) {
    run_to_main(board);
    ASSERT_EQ(board.run_to("Retarget_Init", kBootBudget).status, RunStatus::Reached);
}

uint32_t system_core_clock(const Board& board) { return static_cast<uint32_t>(board.read_unsigned("SystemCoreClock")); }

// Every value the register holds after a CPU write, in order (the model's
// own hook still runs first).
std::shared_ptr<std::vector<uint32_t>> record_writes(vboard::Peripheral& p, const std::string& name) {
    auto log = std::make_shared<std::vector<uint32_t>>();
    auto& reg = p.regs().at(name);
    auto model_hook = reg.on_write;
    reg.on_write = [log, model_hook](uint32_t old, uint32_t raw, uint32_t now) {
        if (model_hook) model_hook(old, raw, now);
        log->push_back(now);
    };
    return log;
}

// PRFTEN/ICEN/DCEN as the device comes out of reset (the caches start on).
uint32_t acr_reset_caches(Board& board) { return board.flash().regs().at("ACR").reset & 0x700u; }

bool any_latency(const std::vector<uint32_t>& acr_writes, uint32_t latency) {
    return std::any_of(acr_writes.begin(), acr_writes.end(), [&](uint32_t v) { return (v & 0xFu) == latency; });
}

TEST(ClockPlan, BoardInitBringsTheCoreTo170MHzFromThePll) {
    auto board = make_board();
    // What is in force at the moment the firmware selects the PLL.
    struct AtSwitch {
        unsigned latency;
        uint32_t acr;
        uint32_t cfgr_written;
    };
    std::optional<AtSwitch> at_switch;
    auto& cfgr = board->rcc().regs().at("CFGR");
    auto model_hook = cfgr.on_write;
    cfgr.on_write = [&](uint32_t old, uint32_t raw, uint32_t now) {
        if (model_hook) model_hook(old, raw, now);
        if ((now & 3u) == 3u && !at_switch)
            at_switch = AtSwitch{board->flash().latency(), board->flash().regs().get("ACR"), raw};
    };

    boot_through_board_init(*board);

    EXPECT_EQ(system_core_clock(*board), 170'000'000u);
    EXPECT_EQ(board->clock().hclk_hz(), 170'000'000u);
    EXPECT_EQ(board->rcc().pclk1_hz(), 170'000'000u);
    EXPECT_EQ(board->rcc().pclk2_hz(), 170'000'000u);

    EXPECT_EQ(board->peek("RCC.PLLCFGR"), kPlanPllcfgr);
    EXPECT_EQ(board->peek("RCC.CFGR"), 0xFu) << "SW = SWS = PLL, every prescaler undivided";
    EXPECT_EQ(board->peek("RCC.CR") & (kPllon | kPllrdy), kPllon | kPllrdy);
    EXPECT_EQ(board->peek("FLASH.ACR") & 0x70Fu, 0x704u) << "LATENCY 4 with PRFTEN, ICEN, DCEN";
    EXPECT_EQ(board->flash().latency(), 4u);
    EXPECT_EQ(board->pwr().voltage_range(), 1u);
    EXPECT_TRUE(board->pwr().boost_mode());
    EXPECT_EQ(board->peek("PWR.CR5") & 0x100u, 0u);
    EXPECT_EQ(board->peek("RCC.APB1ENR1") & (1u << 28), 1u << 28) << "PWR interface clocked";

    // Raised wait states before the switch, caches only after it, and a
    // single step with AHB already undivided.
    ASSERT_TRUE(at_switch.has_value());
    EXPECT_EQ(at_switch->latency, 4u);
    EXPECT_EQ(at_switch->acr & 0x700u, acr_reset_caches(*board)) << "prefetch not yet on";
    EXPECT_EQ(at_switch->cfgr_written, 3u);

    // The tick is started from the final clock.
    EXPECT_EQ(board->peek("SysTick.LOAD"), 169'999u);

    // Reset-time core set-up.
    EXPECT_TRUE(board->scb().fpu_enabled());
    EXPECT_EQ(board->scb().vtor(), board->symbol("__Vectors"));
}

TEST(ClockPlan, SystemCoreClockHoldsTheResetClockUntilBoardInit) {
    auto board = make_board();
    run_to_main(*board);
    EXPECT_EQ(system_core_clock(*board), 16'000'000u);
    EXPECT_EQ(board->access_count("RCC.PLLCFGR").writes, 0u) << "SystemInit leaves the clock alone";
}

// ---- fallbacks --------------------------------------------------------------

struct Fallback {
    const char* fault;
    bool pll_programmed;   // PLLCFGR holds the plan
    bool pllon;            // PLLON left set
    bool pllrdy;           // CR.PLLRDY as read
    bool latency_raised;   // 4 wait states were programmed on the way
};

std::ostream& operator<<(std::ostream& os, const Fallback& c) { return os << c.fault; }

class ClockFallback : public ::testing::TestWithParam<Fallback> {};

TEST_P(ClockFallback, EndsOnHsi16WithWhatTheFailedStepLeft) {
    const Fallback& c = GetParam();
    auto board = make_board();
    const auto names = board->fault_names();
    ASSERT_NE(std::find(names.begin(), names.end(), c.fault), names.end()) << c.fault;
    ASSERT_TRUE(board->set_fault(c.fault, 1));
    const auto acr_writes = record_writes(board->flash(), "ACR");

    boot_through_board_init(*board);

    EXPECT_EQ(system_core_clock(*board), 16'000'000u);
    EXPECT_EQ(board->clock().hclk_hz(), 16'000'000u);
    EXPECT_EQ(board->peek("RCC.CFGR"), 0x5u) << "SW = SWS = HSI16, every prescaler undivided";
    EXPECT_EQ(board->peek("SysTick.LOAD"), 15'999u);

    // Wait states back to 0, prefetch and caches as they came out of reset.
    EXPECT_EQ(board->flash().latency(), 0u);
    EXPECT_EQ(board->peek("FLASH.ACR") & 0x70Fu, acr_reset_caches(*board));
    EXPECT_EQ(any_latency(*acr_writes, 4), c.latency_raised);

    // The regulator settings always stay.
    EXPECT_EQ(board->pwr().voltage_range(), 1u);
    EXPECT_TRUE(board->pwr().boost_mode());

    const uint32_t cr = board->peek("RCC.CR");
    EXPECT_EQ((cr & kPllon) != 0, c.pllon);
    EXPECT_EQ((cr & kPllrdy) != 0, c.pllrdy);
    if (c.pll_programmed) {
        EXPECT_EQ(board->peek("RCC.PLLCFGR"), kPlanPllcfgr);
    } else {
        EXPECT_EQ(board->peek("RCC.PLLCFGR"), kPllcfgrReset);
        EXPECT_EQ(board->access_count("RCC.PLLCFGR").writes, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachFailedStep, ClockFallback,
    ::testing::Values(
        // Regulator never settles: neither the wait states nor the PLL are touched.
        Fallback{"pwr.vosf_never_clears", false, false, false, false},
        // Wait states never confirmed: the PLL is not touched.
        Fallback{"flash.latency_never_reads_back", false, false, false, true},
        Fallback{"rcc.hsirdy_never_sets", false, false, false, true},
        // The old PLL never reports stopped: PLLCFGR is not rewritten.
        Fallback{"rcc.pllrdy_never_clears", false, false, true, true},
        // No lock: PLLON stays set, programmed but unlocked.
        Fallback{"rcc.pllrdy_never_sets", true, true, false, true},
        // The switch never shows: the PLL stays on and locked but unused.
        Fallback{"rcc.sws_never_follows", true, true, true, true}),
    [](const auto& info) {
        std::string n = info.param.fault;
        std::replace(n.begin(), n.end(), '.', '_');
        return n;
    });

// ---- poll bound ---------------------------------------------------------------

struct PollCase {
    const char* fault;  // nullptr: no fault
    uint64_t value;
    uint32_t core_clock_hz;
    std::optional<uint64_t> sr2_reads;  // PWR.SR2 is read by its poll only
};

std::ostream& operator<<(std::ostream& os, const PollCase& c) {
    return os << (c.fault ? c.fault : "no fault") << " = " << c.value;
}

class PollBound : public ::testing::TestWithParam<PollCase> {};

TEST_P(PollBound, SuccessOnlyWithinTheFirstMillionReads) {
    const PollCase& c = GetParam();
    auto board = make_board();
    if (c.fault) {
        ASSERT_TRUE(board->set_fault(c.fault, c.value)) << c.fault;
    }

    boot_through_board_init(*board);

    EXPECT_EQ(system_core_clock(*board), c.core_clock_hz);
    EXPECT_EQ(board->clock().hclk_hz(), c.core_clock_hz);
    if (c.sr2_reads) {
        EXPECT_EQ(board->access_count("PWR.SR2").reads, *c.sr2_reads);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ReadsOfTheFlag, PollBound,
    ::testing::Values(
        // The range requested is already in force: VOSF is clear at once.
        PollCase{nullptr, 0, 170'000'000, 1},
        PollCase{"pwr.vosf_clears_on_read", 1, 170'000'000, 1},
        PollCase{"pwr.vosf_clears_on_read", 1'000'000, 170'000'000, 1'000'000},
        PollCase{"pwr.vosf_clears_on_read", 1'000'001, 16'000'000, 1'000'001},
        PollCase{"pwr.vosf_never_clears", 1, 16'000'000, 1'000'001},
        PollCase{"flash.latency_reads_back_on_read", 1'000'000, 170'000'000, std::nullopt},
        PollCase{"flash.latency_reads_back_on_read", 1'000'001, 16'000'000, std::nullopt}),
    [](const auto& info) {
        std::string n = info.param.fault ? info.param.fault : "no_fault";
        std::replace(n.begin(), n.end(), '.', '_');
        return n + "_" + std::to_string(info.param.value);
    });

// ---- SystemCoreClockUpdate ------------------------------------------------------

// The RCC model derives SWS from its own switch state, and this board has no
// crystal to switch to; so SWS is pinned in the register's view while the
// other CFGR bits still come from the stored value.
void pin_sws(Board& board, uint32_t sws) {
    board.rcc().regs().at("CFGR").view = [sws](uint32_t stored) { return (stored & ~0xCu) | sws; };
}

uint32_t update_with(Board& board, uint32_t sws, uint32_t hpre, uint32_t pllcfgr) {
    pin_sws(board, sws);
    board.rcc().regs().set("CFGR", hpre << 4);
    board.rcc().regs().set("PLLCFGR", pllcfgr);
    EXPECT_TRUE(board.call("SystemCoreClockUpdate").returned());
    return system_core_clock(board);
}

TEST(SystemCoreClockUpdate, FollowsSwsPllcfgrAndHpre) {
    struct Case {
        uint32_t sws, hpre, pllcfgr, expected;
    };
    const Case cases[] = {
        {0xC, 0, 0x01005532, 170'000'000},
        {0xC, 0, 0x01005533, 85'000'000},     // PLL from HSE at 8 MHz
        {0xC, 0, 0x01005530, 170'000'000},    // PLLSRC 0 counts as HSI16
        {0xC, 0, 0x01005531, 170'000'000},    // and so does 1
        {0xC, 0, 0x01005522, 226'666'652},    // /3 first, truncating, then x85
        {0xC, 0, 0x07005532, 42'500'000},     // PLLR /8
        {0xC, 0, 0x00007F02, 1'016'000'000},  // /1 x127: the largest product, no overflow
        {0x8, 0, 0x01005532, 8'000'000},      // HSE, crystal or not
        {0x4, 0, 0x01005532, 16'000'000},
        {0x0, 0, 0x01005532, 16'000'000},
        {0xC, 8, 0x01005532, 85'000'000},
        {0xC, 15, 0x01005532, 332'031},
        {0x4, 15, 0x01005532, 31'250},
    };
    auto board = make_board();
    run_to_main(*board);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "SWS " << c.sws << " HPRE " << c.hpre << " PLLCFGR 0x" << std::hex
                                        << c.pllcfgr);
        EXPECT_EQ(update_with(*board, c.sws, c.hpre, c.pllcfgr), c.expected);
    }
}

TEST(SystemCoreClockUpdate, AhbPrescalerShiftsOverEveryHpre) {
    constexpr unsigned kShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
    auto board = make_board();
    run_to_main(*board);
    for (uint32_t hpre = 0; hpre < 16; ++hpre) {
        SCOPED_TRACE(testing::Message() << "HPRE " << hpre);
        EXPECT_EQ(update_with(*board, 0xC, hpre, kPlanPllcfgr), 170'000'000u >> kShift[hpre]);
    }
}

// The same arithmetic on the model's own switch state, no pinned view.
TEST(SystemCoreClockUpdate, ReadsTheSwitchTheModelReports) {
    auto board = make_board();
    boot_through_board_init(*board);
    board->rcc().regs().set("PLLCFGR", 0x01005533);
    ASSERT_TRUE(board->call("SystemCoreClockUpdate").returned());
    EXPECT_EQ(system_core_clock(*board), 85'000'000u);

    board->rcc().regs().set("PLLCFGR", kPlanPllcfgr);
    board->rcc().regs().set("CFGR", 0x83u);  // HPRE 8, SW PLL
    ASSERT_TRUE(board->call("SystemCoreClockUpdate").returned());
    EXPECT_EQ(system_core_clock(*board), 85'000'000u);
}

}  // namespace
