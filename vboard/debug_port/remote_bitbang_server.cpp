/*
 * Lets a remote probe drive the JTAG chain and the reset lines over a socket while the simulated
 * core runs, all in one loop. Each round of run() checks for the end, accepts a probe or handles
 * one batch of its bytes, then runs the core for a slice unless it is halted. Probe commands
 * therefore take effect only between slices.
 */
#include "debug_port/remote_bitbang_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "board/halting_debug.h"
#include "cli/loopback_listener.h"
#include "board/virtual_board.h"
#include "debug_port/debug_access_port.h"
#include "debug_port/debug_components.h"
#include "debug_port/jtag_chain.h"

namespace vboard {
namespace {

// While the core is halted, a set stop flag may go unnoticed for about this long.
constexpr int kIdlePollMs = 20;

}  // namespace

// Each layer is built on the one before it, so the members must stay declared in this order.
RemoteBitbangServer::RemoteBitbangServer(Board& board, uint16_t port)
    : board_(board),
      debug_(std::make_unique<HaltingDebug>(board)),
      components_(std::make_unique<DebugComponents>(board, *debug_)),
      dap_(std::make_unique<DebugAccessPort>(*components_)),
      chain_(std::make_unique<JtagChain>(*dap_)) {
    const LoopbackListener listener = listen_on_loopback(port, "debug port");
    listen_fd_ = listener.fd;
    port_ = listener.port;
}

RemoteBitbangServer::~RemoteBitbangServer() {
    drop_client();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

void RemoteBitbangServer::drop_client() {
    if (client_fd_ >= 0) ::close(client_fd_);
    client_fd_ = -1;
}

void RemoteBitbangServer::accept_client(int timeout_ms) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN)) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_fd_ = fd;
    // A new probe starts from TCK low, so its first '4' to '7' counts as a rising edge.
    tck_ = false;
}

void RemoteBitbangServer::process(const char* bytes, size_t n, std::string& reply, bool& quit) {
    for (size_t i = 0; i < n; ++i) {
        const char c = bytes[i];
        if (c >= '0' && c <= '7') {
            const unsigned bits = static_cast<unsigned>(c - '0');
            const bool tck = bits & 4u;
            // '2' then '6' clocks once with TMS 1 and TDI 0; a second '6' finds TCK already high
            // and does nothing.
            if (tck && !tck_) chain_->clock(bits & 2u, bits & 1u);
            tck_ = tck;
        } else if (c == 'R') {
            reply.push_back(chain_->tdo() ? '1' : '0');
        } else if (c >= 'r' && c <= 'u') {
            const unsigned bits = static_cast<unsigned>(c - 'r');
            const bool trst = bits & 2u, srst = bits & 1u;
            if (trst && !trst_) chain_->reset();
            trst_ = trst;
            if (srst != srst_) debug_->hold_reset(srst);
            srst_ = srst;
        } else if (c == 'Q') {
            // Bytes after the 'Q' are dropped, but serve_client() still sends the answers gathered
            // before it.
            quit = true;
            return;
        }
        // 'B', 'b' (the LED) and anything else: nothing to do.
    }
}

// Reads what the probe sent (waiting up to timeout_ms for the first byte)
// and answers every 'R' of it in one write.
bool RemoteBitbangServer::serve_client(int timeout_ms) {
    pollfd p{client_fd_, POLLIN, 0};
    // Silence is not a disconnect: the client is kept.
    if (::poll(&p, 1, timeout_ms) <= 0) return true;
    char buf[16384];
    const ssize_t got = ::recv(client_fd_, buf, sizeof buf, 0);
    if (got <= 0) return false;
    std::string reply;
    bool quit = false;
    process(buf, static_cast<size_t>(got), reply, quit);
    for (size_t at = 0; at < reply.size();) {
        // MSG_NOSIGNAL makes a closed connection an error return here rather than a SIGPIPE that
        // would end the process.
        const ssize_t sent = ::send(client_fd_, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        at += static_cast<size_t>(sent);
    }
    return !quit;
}

void RemoteBitbangServer::run_slice(const Hooks& hooks) {
    const uint64_t now = board_.clock().picoseconds();
    uint64_t end = now + slice_ps_;
    if (hooks.end_ps) end = std::min(end, *hooks.end_ps);
    if (end <= now) return;
    // At least one cycle, so a slice shorter than a clock period still advances time. At 170 MHz a
    // 0.2 ms slice is 34,000 cycles.
    const uint64_t cycles = std::max<uint64_t>(board_.clock().cycle_at_ps(end), board_.cycles() + 1) - board_.cycles();
    debug_->run(cycles);
    if (hooks.after_slice) hooks.after_slice();
}

RemoteBitbangServer::End RemoteBitbangServer::run(const Hooks& hooks) {
    for (;;) {
        if (hooks.stop && hooks.stop->load()) return End::Stopped;
        if (hooks.end_ps && board_.clock().picoseconds() >= *hooks.end_ps) return End::TimeUp;
        // A running core must not wait for the socket, so the timeout is 0 then. The state is
        // asked again below, since the probe's commands may have halted or resumed it.
        const bool running = debug_->running();
        if (client_fd_ < 0) {
            accept_client(running ? 0 : kIdlePollMs);
        } else if (!serve_client(running ? 0 : kIdlePollMs)) {
            // The probe quit: the board runs on as it was left, the next may connect.
            drop_client();
            // A probe that leaves with SRST asserted would otherwise keep the board in reset.
            trst_ = srst_ = false;
            debug_->hold_reset(false);
        }
        if (debug_->running()) run_slice(hooks);
    }
}

}  // namespace vboard
