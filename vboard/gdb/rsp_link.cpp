#include "gdb/rsp_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "cli/loopback_listener.h"

namespace vboard {
namespace {

constexpr int kSendTimeoutMs = 5000;

}  // namespace

RspLink::RspLink(uint16_t port) {
    const LoopbackListener listener = listen_on_loopback(port, "gdb server");
    listen_fd_ = listener.fd;
    port_ = listener.port;
    // Accepts are polled; a connection gone before accept() must not block.
    ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
}

RspLink::~RspLink() {
    drop();
    for (const Waiting& w : waiting_) ::close(w.fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool RspLink::accept(int timeout_ms) {
    if (adopt_waiting()) return true;
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    accept_waiting();
    return adopt_waiting();
}

// New connections wait here until the debugger before them has gone: a
// script that runs gdb several times in a row connects the next one while
// the server may not yet have read the previous one's end.
void RspLink::accept_waiting() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (waiting_.size() >= 8) {
            ::close(fd);  // a burst of connections is not queued without end
            continue;
        }
        waiting_.push_back(Waiting{fd, {}, {}, false});
    }
}

bool RspLink::adopt_waiting() {
    if (client_fd_ >= 0 || waiting_.empty()) return false;
    Waiting w = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    client_fd_ = w.fd;
    reader_.clear();
    reader_.feed(w.bytes);
    ack_mode_ = true;
    last_sent_.clear();
    return true;
}

bool RspLink::client_idle() const {
    if (client_fd_ < 0 || reader_.pending()) return false;
    char c;
    const ssize_t n = ::recv(client_fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Reads what the waiting connections sent. One that asks something while
// another debugger is attached and idle (not ending) is told why it is
// refused, in the reply to its first packet, and closed.
void RspLink::serve_waiting() {
    for (size_t i = 0; i < waiting_.size();) {
        Waiting& w = waiting_[i];
        char buf[4096];
        const ssize_t n = ::recv(w.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ::close(w.fd);
            waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (n > 0) {
            // Kept as bytes for the day it is served; a scratch reader tells
            // whether a whole packet has come.
            w.bytes.append(buf, static_cast<size_t>(n));
            w.probe.feed(std::string_view(buf, static_cast<size_t>(n)));
            while (const auto ev = w.probe.next())
                if (ev->kind == rsp::Reader::Event::Kind::Packet) w.asked = true;
        }
        if (w.asked && client_idle()) {
            const std::string why = "+" + rsp::frame("E.another debugger is attached to this board; "
                                                     "detach it (or quit it) first");
            ::send(w.fd, why.data(), why.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(w.fd);
            waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++i;
    }
}

void RspLink::drop() {
    if (client_fd_ >= 0) ::close(client_fd_);
    client_fd_ = -1;
}

bool RspLink::read(int timeout_ms) {
    if (client_fd_ < 0) return false;
    std::vector<pollfd> p = {{client_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const Waiting& w : waiting_) p.push_back({w.fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), timeout_ms) <= 0) return true;
    bool alive = true;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t n = ::recv(client_fd_, buf, sizeof buf, 0);
        if (n == 0) alive = false;
        else if (n < 0) alive = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        else reader_.feed(std::string_view(buf, static_cast<size_t>(n)));
    }
    if (p[1].revents & POLLIN) accept_waiting();
    // Judged after the client's own bytes were read: its end comes first.
    if (alive && !waiting_.empty()) serve_waiting();
    return alive;
}

void RspLink::send_raw(const std::string& bytes) {
    size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
    while (client_fd_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::send(client_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        // A debugger that stops reading is dropped, not waited for.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{client_fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    if (done < bytes.size()) drop();
}

void RspLink::send_packet(const std::string& payload) {
    last_sent_ = rsp::frame(payload);
    send_raw(last_sent_);
}

void RspLink::send_notification(const std::string& payload) {
    std::string framed = rsp::frame(payload);
    framed[0] = '%';
    send_raw(framed);
}

std::optional<RspLink::Incoming> RspLink::next() {
    while (client_fd_ >= 0) {
        auto ev = reader_.next();
        if (!ev) return std::nullopt;
        using Kind = rsp::Reader::Event::Kind;
        switch (ev->kind) {
            case Kind::Nak:
                if (ack_mode_ && !last_sent_.empty()) send_raw(last_sent_);
                break;
            case Kind::Interrupt: return Incoming{Incoming::Kind::Interrupt, {}};
            case Kind::BadChecksum:
                if (ack_mode_) send_raw("-");
                break;
            case Kind::Oversized:
                if (ack_mode_) send_raw("+");
                send_packet("E01");
                break;
            case Kind::Packet:
                if (ack_mode_) send_raw("+");
                return Incoming{Incoming::Kind::Packet, std::move(ev->payload)};
        }
    }
    return std::nullopt;
}

bool RspLink::take_interrupt() {
    bool interrupted = false;
    while (const auto ev = reader_.next())
        if (ev->kind == rsp::Reader::Event::Kind::Interrupt) interrupted = true;
    return interrupted;
}


}  // namespace vboard
