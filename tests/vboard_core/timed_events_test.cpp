// Timed events (scripted changes, trace samples): each fires once at its
// time, earliest first, and events of the same instant in the order they
// were registered, however many there are and in whatever order they came;
// observers, which run without the core stopping, keep that order too.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/firmware_board.h"

namespace {

struct Fired {
    std::string name;
    double at_s;
};

TEST(TimedEvents, FireInTimeOrderAndTiesInRegistrationOrder) {
    auto board = firmware_test::make_board();
    std::vector<Fired> fired;
    auto note = [&](const std::string& name) {
        return [&, name] { fired.push_back({name, board->seconds()}); };
    };
    board->at(0.003, note("c"));
    board->at(0.001, note("a1"));
    board->every(0.002, note("tick"));  // 2, 4, 6 ms
    board->at(0.001, note("a2"));
    board->at(0.004, note("d"));       // the same instant as the second tick, registered after it
    board->at(0.0, note("now"));
    board->observe_every(0.002, note("seen"));   // at the ticks, after them
    board->observe_every(0.0015, note("look"));  // 1.5, 3, 4.5, 6 ms: mostly alone, run in place
    ASSERT_TRUE(board->run_ms(7));
    const std::vector<Fired> expected = {
        {"now", 0.0},    {"a1", 0.001},   {"a2", 0.001},   {"look", 0.0015}, {"tick", 0.002}, {"seen", 0.002},
        {"c", 0.003},    {"look", 0.003}, {"tick", 0.004}, {"d", 0.004},     {"seen", 0.004}, {"look", 0.0045},
        {"tick", 0.006}, {"seen", 0.006}, {"look", 0.006}};
    ASSERT_EQ(fired.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(fired[i].name, expected[i].name) << "event " << i;
        EXPECT_NEAR(fired[i].at_s, expected[i].at_s, 1e-7) << fired[i].name;  // within a core cycle
    }
}

TEST(TimedEvents, ManyEventsRegisteredBackwardsEachFireOnceInOrder) {
    auto board = firmware_test::make_board();
    constexpr int kEvents = 20'000;
    std::vector<int> order;
    order.reserve(kEvents);
    for (int i = kEvents - 1; i >= 0; --i)
        board->at(0.01 * (i + 1) / kEvents, [&order, i] { order.push_back(i); });
    ASSERT_TRUE(board->run_ms(11));
    ASSERT_EQ(order.size(), static_cast<size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(order[i], i) << "position " << i;
}

}  // namespace
