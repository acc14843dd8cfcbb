// Shared set-up for tests that run the firmware image on the virtual board.
//
// The board is strict: every report it makes (an access to a register it
// does not model, a mode a model does not implement, anything else a model
// reports) fails the test that caused it, so a test passes only on
// behaviour the board really models. A test that provokes a report on
// purpose says so with ExpectedReports.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board/virtual_board.h"

namespace firmware_test {

inline void fail_on_report(vboard::Board& board) {
    board.set_report([](const std::string& text) { ADD_FAILURE() << "unexpected board report: " << text; });
}

inline std::unique_ptr<vboard::Board> make_board(vboard::BoardOptions options = {}, const std::string& elf = BRENLOW_ELF) {
    auto board = std::make_unique<vboard::Board>(elf, std::move(options));
    fail_on_report(*board);
    return board;
}

// The named exception to the strict board: `why` says what the test
// provokes, `expected` holds a part of the text of each report it provokes.
// Reports that match none of them still fail the test, and each expected
// report must have arrived by the time the guard goes out of scope.
class ExpectedReports {
public:
    ExpectedReports(vboard::Board& board, std::string why, std::vector<std::string> expected)
        : state_(std::make_shared<State>()) {
        state_->why = std::move(why);
        state_->expected = std::move(expected);
        state_->arrived.assign(state_->expected.size(), false);
        board.set_report([state = state_](const std::string& text) {
            state->seen.push_back(text);
            bool known = false;
            for (size_t i = 0; i < state->expected.size(); ++i) {
                if (text.find(state->expected[i]) != std::string::npos) {
                    state->arrived[i] = true;
                    known = true;
                }
            }
            if (!known) ADD_FAILURE() << "unexpected board report: " << text << " (expected only: " << state->why << ")";
        });
    }
    ~ExpectedReports() {
        for (size_t i = 0; i < state_->expected.size(); ++i)
            EXPECT_TRUE(state_->arrived[i]) << "no board report containing \"" << state_->expected[i]
                                            << "\" (" << state_->why << ")";
    }
    ExpectedReports(const ExpectedReports&) = delete;
    ExpectedReports& operator=(const ExpectedReports&) = delete;

    // Every report since the guard was set, in order.
    const std::vector<std::string>& seen() const { return state_->seen; }

private:
    struct State {
        std::string why;
        std::vector<std::string> expected;
        std::vector<bool> arrived;
        std::vector<std::string> seen;
    };
    // Shared with the board's sink, which may outlive the guard.
    std::shared_ptr<State> state_;
};

// Runs the start-up up to the first instruction of main: the data are
// initialised (the record holds its defaults), nothing of main has run.
inline void run_to_main(vboard::Board& board) {
    ASSERT_EQ(board.run_to_main().status, vboard::RunStatus::Reached);
}

// Closed loop with every gain at 0: the duty is the feed-forward alone
// (target over measured vin). The trips are moved out of the way so that the
// LC filter's ringing at the first step cannot end the run.
inline std::unique_ptr<vboard::Board> feed_forward_board(const vboard::PlantParams& plant, uint32_t target_mv) {
    vboard::BoardOptions options;
    options.plant = plant;
    auto board = make_board(options);
    run_to_main(*board);
    board->write("g_dcdc_config.mode", 2);
    board->write("g_dcdc_config.connect_usbpd_input", 1);
    board->write("g_dcdc_config.loop.kp_ticks_per_100mv", 0);
    board->write("g_dcdc_config.loop.ki_ticks_per_100mv", 0);
    board->write("g_dcdc_config.loop.current_limit_kp", 0);
    board->write("g_dcdc_config.limits.max_vout_mv", 20000);
    board->write("g_dcdc_config.limits.hard_current_ma", 20000);
    board->write("g_dcdc_config.limits.target_vout_mv", target_mv);
    return board;
}

}  // namespace firmware_test
