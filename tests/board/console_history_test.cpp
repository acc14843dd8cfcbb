#include <gtest/gtest.h>

#include <numeric>

#include "board/console_history.h"

namespace vboard {
namespace {

// However long the run, the history holds at most twice what it keeps, the
// newest bytes in order, and counts every byte sent.
TEST(ConsoleHistory, KeepsTheNewestBytesInBoundedMemory) {
    ConsoleHistory history(8);
    for (unsigned i = 0; i < 1000; ++i) {
        history.put(static_cast<uint8_t>(i));
        ASSERT_LE(history.bytes().size(), 16u) << "after " << i + 1 << " bytes";
        ASSERT_GE(history.bytes().size(), std::min<size_t>(i + 1, 8)) << "after " << i + 1 << " bytes";
    }
    EXPECT_EQ(history.sent(), 1000u);
    EXPECT_EQ(history.dropped() + history.bytes().size(), 1000u);
    std::vector<uint8_t> newest(history.bytes().size());
    std::iota(newest.begin(), newest.end(), static_cast<uint8_t>(1000 - newest.size()));
    EXPECT_EQ(history.bytes(), newest);
}

}  // namespace
}  // namespace vboard
