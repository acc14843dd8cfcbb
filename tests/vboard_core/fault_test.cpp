// Accesses outside the device's memory map stop the run with a fault that
// says where, instead of running on with made-up values.
#include <gtest/gtest.h>

#include "support/firmware_board.h"

namespace {

TEST(CpuFault, FetchOutsideTheMemoryMapStopsTheRun) {
    auto board = firmware_test::make_board();
    firmware_test::run_to_main(*board);
    board->cpu().set_reg(15, 0x30000000);  // nothing is mapped there
    const auto r = board->run_ms(1);
    EXPECT_EQ(r.status, vboard::RunStatus::Fault);
    EXPECT_EQ(board->fault().address, 0x30000000u);
    EXPECT_NE(board->fault().what.find("fetch"), std::string::npos) << board->fault().what;
    // The board stays stopped until reset.
    EXPECT_EQ(board->run_ms(1).status, vboard::RunStatus::Fault);
    board->reset();
    EXPECT_TRUE(board->run_ms(1));
}

TEST(CpuFault, UnmodelledPeripheralReadsZeroAndIsReportedOnce) {
    auto board = firmware_test::make_board();
    std::vector<std::string> reports;
    board->set_report([&](const std::string& s) { reports.push_back(s); });
    firmware_test::run_to_main(*board);
    // TIM2's counter: no model behind it.
    EXPECT_EQ(board->bus().read(0x40000024, 4), 0u);
    EXPECT_EQ(board->bus().read(0x40000024, 4), 0u);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("0x40000024"), std::string::npos) << reports[0];
}

}  // namespace
