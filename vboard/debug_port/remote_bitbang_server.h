// The board's debug port on a socket: OpenOCD's remote_bitbang protocol on
// 127.0.0.1 (a debug port must not be reachable from the network), driving
// the JTAG chain, the JTAG-DP and the AHB-AP; the reset lines reach the
// board. One probe at a time; after it quits the board runs on and the
// next may connect. Between the probe's requests the core runs, in slices,
// whenever it is not halted.
//
// The protocol, one byte each: '0'-'7' set TCK, TMS, TDI (bits 2, 1, 0) and
// clock the chain on a rising TCK edge; 'R' answers TDO as '0' or '1';
// 'r' 's' 't' 'u' set TRST and SRST (bits 1 and 0, 1: asserted); 'B' 'b'
// the probe's LED; 'Q' quits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vboard {

class Board;
class HaltingDebug;
class DebugComponents;
class DebugAccessPort;
class JtagChain;

class RemoteBitbangServer {
public:
    struct Hooks {
        std::optional<uint64_t> end_ps;           // the run ends at this simulated time
        const std::atomic<bool>* stop = nullptr;  // set: the run ends
        std::function<void()> after_slice;        // after each slice the core ran (pacing, progress)
    };
    enum class End { TimeUp, Stopped };

    // Binds 127.0.0.1:port (0: any free port); throws std::runtime_error
    // when it cannot.
    RemoteBitbangServer(Board& board, uint16_t port);
    ~RemoteBitbangServer();
    RemoteBitbangServer(const RemoteBitbangServer&) = delete;
    RemoteBitbangServer& operator=(const RemoteBitbangServer&) = delete;

    uint16_t port() const { return port_; }
    HaltingDebug& halting_debug() { return *debug_; }

    // Simulated time the core runs between two looks at the socket.
    void set_slice_ps(uint64_t ps) { slice_ps_ = ps ? ps : 1; }

    // Serves probes until the end time or the stop flag.
    End run(const Hooks& hooks);

private:
    void accept_client(int timeout_ms);
    bool serve_client(int timeout_ms);  // false when the probe quit or went away
    void process(const char* bytes, size_t n, std::string& reply, bool& quit);
    void drop_client();
    void run_slice(const Hooks& hooks);

    Board& board_;
    std::unique_ptr<HaltingDebug> debug_;
    std::unique_ptr<DebugComponents> components_;
    std::unique_ptr<DebugAccessPort> dap_;
    std::unique_ptr<JtagChain> chain_;
    int listen_fd_ = -1;
    int client_fd_ = -1;
    uint16_t port_ = 0;
    uint64_t slice_ps_ = 200'000'000;  // 0.2 ms
    bool tck_ = false;
    bool trst_ = false, srst_ = false;
};

}  // namespace vboard
