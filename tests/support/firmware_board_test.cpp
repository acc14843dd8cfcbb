// The shared firmware fixture cannot go quiet: whatever the board reports
// fails the test, unless the test named it as expected.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/firmware_board.h"

namespace {

constexpr uint32_t kTim2Cnt = 0x40000024;  // no model behind it
constexpr uint32_t kRccCr = 0x40021000;
constexpr uint32_t kHseon = 1u << 16;       // the board has no crystal

// EXPECT_NONFATAL_FAILURE passes when its statement causes exactly one non-fatal failure holding
// the given text; a second report in the same statement would fail it.
TEST(StrictBoard, AnUnmodelledAccessFailsTheTest) {
    auto board = firmware_test::make_board();
    EXPECT_NONFATAL_FAILURE(board->bus().read(kTim2Cnt, 4), "unmodelled read at 0x40000024");
}

TEST(StrictBoard, AModelsNoteOfAnUnmodelledModeFailsTheTest) {
    auto board = firmware_test::make_board();
    EXPECT_NONFATAL_FAILURE(board->bus().write(kRccCr, board->bus().read(kRccCr, 4) | kHseon, 4), "HSEON");
}

TEST(StrictBoard, ExpectedReportsAcceptsWhatItNames) {
    auto board = firmware_test::make_board();
    firmware_test::ExpectedReports expected(*board, "reads TIM2 on purpose", {"0x40000024"});
    // The read still returns 0 after the report, so the caller can go on.
    EXPECT_EQ(board->bus().read(kTim2Cnt, 4), 0u);
    ASSERT_EQ(expected.seen().size(), 1u);
    EXPECT_NE(expected.seen()[0].find("unmodelled read"), std::string::npos) << expected.seen()[0];
}

TEST(StrictBoard, ExpectedReportsStillFailsOnAnyOtherReport) {
    auto board = firmware_test::make_board();
    firmware_test::ExpectedReports expected(*board, "reads TIM2 on purpose", {"0x40000024"});
    // Brings the expected report; without it the guard's destructor would add a failure of its
    // own.
    board->bus().read(kTim2Cnt, 4);
    // The address 0x40000028 does not match the expected text, so this report counts as unknown.
    EXPECT_NONFATAL_FAILURE(board->bus().read(kTim2Cnt + 4, 4), "expected only: reads TIM2 on purpose");
}

TEST(StrictBoard, ExpectedReportsFailsWhenTheReportNeverCame) {
    auto board = firmware_test::make_board();
    // The inner braces end the guard's life inside the checked statement, so the failure from its
    // destructor is caught there.
    EXPECT_NONFATAL_FAILURE(
        { firmware_test::ExpectedReports expected(*board, "reads TIM2 on purpose", {"0x40000024"}); },
        "no board report containing \"0x40000024\" (reads TIM2 on purpose)");
}

}  // namespace
