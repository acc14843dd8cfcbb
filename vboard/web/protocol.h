// The live view's messages, JSON over a WebSocket. The page sends commands
// ({"id": 7, "type": "set", "path": "g_dcdc_config.mode", "value": 2}) and
// gets one reply each ({"type": "ack", "id": 7} or {"type": "error", "id": 7,
// "message": "..."}); the server pushes "hello" once and "update"s after.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "web/live_board.h"

namespace vboard {

// Commands larger than this are refused with an error (a page never sends
// more than a few hundred bytes).
constexpr size_t kMaxCommandBytes = 16 * 1024;

// The reply to one message from the page; never throws. Watch commands
// change the list of `viewer` (the connection's own).
std::string handle_command(LiveBoard& live, std::string_view message,
                           LiveBoard::ViewerId viewer = LiveBoard::kSharedViewer);

// The first message on a new connection: the watch window's record tree,
// the presets, faults and modes the page offers.
std::string hello_message(const LiveBoard& live);

// What is new since `cursor`, at most `max_samples` scope points.
std::string update_message(const LiveBoard& live, LiveBoard::Cursor& cursor, size_t max_samples);

}  // namespace vboard
