// Shared set-up for tests that run the firmware image on the virtual board.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "board/virtual_board.h"

namespace firmware_test {

inline std::unique_ptr<vboard::Board> make_board(vboard::BoardOptions options = {}) {
    auto board = std::make_unique<vboard::Board>(BRENLOW_ELF, std::move(options));
    board->set_report([](const std::string&) {});  // unmodelled accesses are not under test here
    return board;
}

// Runs the start-up up to the first instruction of main: the data are
// initialised (the record holds its defaults), nothing of main has run.
inline void run_to_main(vboard::Board& board) {
    ASSERT_EQ(board.run_to("main", 20'000'000).status, vboard::RunStatus::Reached);
}

}  // namespace firmware_test
