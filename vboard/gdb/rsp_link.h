// The debugger's connection: the listening socket on 127.0.0.1 only (a
// debug port must not be reachable from the network), one debugger at a
// time, the acknowledgements of ack mode. A debugger that connects while
// the previous one is still ending waits until its end has been read; one
// that connects while another is attached is told so and closed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gdb/rsp_packet.h"

namespace vboard {

class RspLink {
public:
    // What the debugger sent, acks and retransmissions already dealt with.
    struct Incoming {
        enum class Kind { Packet, Interrupt } kind;
        std::string payload;
    };

    // Binds 127.0.0.1:port (0: a free port) and listens; throws
    // std::runtime_error when the port cannot be had.
    explicit RspLink(uint16_t port);
    ~RspLink();
    RspLink(const RspLink&) = delete;
    RspLink& operator=(const RspLink&) = delete;

    uint16_t port() const { return port_; }
    bool attached() const { return client_fd_ >= 0; }

    // Takes the next debugger, waiting up to `timeout_ms`; a new debugger
    // starts in ack mode.
    bool accept(int timeout_ms);
    // Reads what the debugger sent, waiting up to `timeout_ms`; false when
    // it went away.
    bool read(int timeout_ms);
    // The next packet or interrupt read; a packet is acknowledged here (in
    // ack mode), a corrupt one asked for again, an oversized one refused.
    std::optional<Incoming> next();
    // True when a Ctrl-C came among the bytes read (other bytes dropped):
    // all the debugger may send while the core runs in all-stop mode.
    bool take_interrupt();

    void send_packet(const std::string& payload);
    // An asynchronous notification ("%payload#xx", non-stop mode's stop
    // reports): not acknowledged, never sent again.
    void send_notification(const std::string& payload);
    void set_ack_mode(bool on) { ack_mode_ = on; }
    void drop();

private:
    // A connection not yet served: the debugger before it may still be ending.
    struct Waiting {
        int fd = -1;
        std::string bytes;   // everything it sent so far
        rsp::Reader probe;   // to see whether it has asked something
        bool asked = false;
    };

    void accept_waiting();
    bool adopt_waiting();
    void serve_waiting();
    bool client_idle() const;  // attached, nothing unread, not at its end
    void send_raw(const std::string& bytes);

    int listen_fd_ = -1;
    int client_fd_ = -1;
    uint16_t port_ = 0;
    rsp::Reader reader_;
    bool ack_mode_ = true;
    std::string last_sent_;
    std::vector<Waiting> waiting_;
};

}  // namespace vboard
