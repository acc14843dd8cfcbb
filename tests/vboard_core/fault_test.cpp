// Accesses outside the device's memory map stop the run with a fault that
// says where, instead of running on with made-up values.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/firmware_board.h"

namespace {

TEST(CpuFault, FetchOutsideTheMemoryMapStopsTheRun) {
    auto board = firmware_test::make_board();
    firmware_test::run_to_main(*board);
    // Register 15 is the program counter, so the next instruction fetch itself goes to the
    // unmapped address.
    board->cpu().set_reg(15, 0x30000000);  // nothing is mapped there
    const auto r = board->run_ms(1);
    EXPECT_EQ(r.status, vboard::RunStatus::Fault);
    EXPECT_EQ(board->fault().address, 0x30000000u);
    EXPECT_NE(board->fault().what.find("fetch"), std::string::npos) << board->fault().what;
    // The board stays stopped until reset.
    EXPECT_EQ(board->run_ms(1).status, vboard::RunStatus::Fault);
    // Reset must both clear the fault and move the program counter away, or the next run would
    // fault again at its first fetch.
    board->reset();
    EXPECT_TRUE(board->run_ms(1));
}

TEST(CpuFault, AnExceptionReturnWithTheThumbBitClearIsInvstate) {
    // At the tick handler's entry the frame is at SP; its xPSR word (the
    // eighth) loses the Thumb bit, and the handler's return faults.
    auto board = firmware_test::make_board();
    firmware_test::run_to_main(*board);
    ASSERT_EQ(board->run_to("SysTick_Handler", 400'000'000).status, vboard::RunStatus::Reached);
    const uint32_t frame = board->cpu().reg(13);
    const uint32_t psr = board->read_u32(frame + 28);
    ASSERT_TRUE(psr & (1u << 24));
    board->write_u32(frame + 28, psr & ~(1u << 24));
    ASSERT_EQ(board->run_ms(1).status, vboard::RunStatus::Fault);
    EXPECT_NE(board->fault().what.find("Thumb bit of the stacked xPSR clear"), std::string::npos) << board->fault().what;
    EXPECT_NE(board->fault_report().find("UsageFault INVSTATE"), std::string::npos) << board->fault_report();
}

TEST(CpuFault, UnmodelledPeripheralReadsZeroAndIsReportedOnce) {
    auto board = firmware_test::make_board();
    std::vector<std::string> reports;
    // Installed before the boot, so the single report expected at the end also shows that running
    // to main raises none.
    board->set_report([&](const std::string& s) { reports.push_back(s); });
    firmware_test::run_to_main(*board);
    // TIM2's counter: no model behind it.
    EXPECT_EQ(board->bus().read(0x40000024, 4), 0u);
    EXPECT_EQ(board->bus().read(0x40000024, 4), 0u);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("0x40000024"), std::string::npos) << reports[0];
}

TEST(CpuFault, WriteToReservedBitsIsReportedOncePerRegisterLikeAnUnmodelledAccess) {
    auto board = firmware_test::make_board();
    std::vector<std::string> reports;
    board->set_report([&](const std::string& s) { reports.push_back(s); });
    firmware_test::run_to_main(*board);
    const uint32_t apb1enr1 = board->bus().address_of("RCC.APB1ENR1");
    const uint32_t enables = board->peek("RCC.APB1ENR1");
    // The bits already set are written back, so a reserved bit is the only change. This first
    // write is the one reported, as 1 << 6 = 0x40; the second hits another reserved bit of the
    // same register and must stay silent.
    board->bus().write(apb1enr1, enables | (1u << 6), 4);  // bits 7:6 are reserved
    board->bus().write(apb1enr1, enables | (1u << 7), 4);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("RCC.APB1ENR1: write of"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("reserved bits 0x00000040"), std::string::npos) << reports[0];
    EXPECT_EQ(board->peek("RCC.APB1ENR1"), enables) << "the reserved bits are not stored";
}

TEST(BoardFaults, EveryListedFaultIsFoundThroughItsModelsPrefix) {
    auto board = firmware_test::make_board();
    const auto names = board->fault_names();
    // The loop over names would pass on an empty list, so each of these models must first
    // contribute at least one fault.
    for (const char* model : {"rcc.", "pwr.", "flash.", "adc.", "hrtim.", "afe."})
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(model); }))
            << model;
    for (const auto& name : names) {
        EXPECT_TRUE(board->set_fault(name, 1)) << name;
        EXPECT_TRUE(board->set_fault(name, 0)) << name;
    }
    // Only a full name may match: these lack the model, lack the fault, cut the name short, add an
    // instance number, or name a fault that does not exist.
    for (const char* unknown : {"dll_never_ready", "hrtim.", "hrtim.dll_never", "hrtim1.dll_never_ready", "gpioa.x"})
        EXPECT_FALSE(board->set_fault(unknown, 1)) << unknown;
}

}  // namespace
