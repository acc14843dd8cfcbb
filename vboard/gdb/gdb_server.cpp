/*
 * Lets gdb debug the simulated board over its remote serial protocol, on a TCP port of the
 * loopback interface. Received bytes go through rsp::Reader, which turns them into events; run()
 * takes these in order, acknowledges them and passes packets to handle(), which replies at once or
 * leaves a resume request in resume_step_ for run() to carry out. While the core runs, resume()
 * advances the board slice by slice and looks at the socket between slices, so an interrupt or a
 * lost connection is noticed there. Without a debugger the board stays halted at first, or runs
 * freely after a detach until the next connection halts it. Later connections queue in waiting_
 * and are adopted in turn once the current client has gone.
 */
#include "gdb/gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>

#include "board/virtual_board.h"

namespace vboard {
namespace rsp {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Accepts both letter cases. The -1 for anything else must be tested before two digits are
// combined, since it would otherwise spoil the byte.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// In a packet '#' ends the payload, '$' starts a new one, '}' introduces an escape and '*' marks a
// run-length repeat in replies, so none of them can travel as plain data.
bool needs_escape(char c) { return c == '#' || c == '$' || c == '}' || c == '*'; }

}  // namespace

// The sum is kept modulo 256, as the protocol wants: "OK" is 0x4F + 0x4B = 0x9A.
uint8_t checksum(std::string_view payload) {
    unsigned sum = 0;
    for (char c : payload) sum += static_cast<uint8_t>(c);
    return static_cast<uint8_t>(sum);
}

// Wraps a payload for the wire: "OK" becomes "$OK#9a". Nothing is escaped here, so binary data has
// to pass through escape_binary first; the checksum then covers the escaped bytes, which is what
// the receiver sums too.
std::string frame(std::string_view payload) {
    const uint8_t sum = checksum(payload);
    std::string out;
    out.reserve(payload.size() + 4);
    out += '$';
    out += payload;
    out += '#';
    out += kHex[sum >> 4];
    out += kHex[sum & 15];
    return out;
}

// Each special byte becomes '}' and the byte with bit 5 flipped: '#' (0x23) goes out as '}' 0x03.
// The result can be twice as long as the input, which callers allow for when they size a piece.
std::string escape_binary(std::string_view data) {
    std::string out;
    for (char c : data) {
        if (needs_escape(c)) {
            out += '}';
            out += static_cast<char>(c ^ 0x20);
        } else {
            out += c;
        }
    }
    return out;
}

// The reverse of escape_binary. It flips bit 5 of whatever follows a '}', so it also takes escapes
// of bytes that did not need one.
std::optional<std::string> unescape_binary(std::string_view data) {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '}') {
            out += data[i];
            continue;
        }
        // Steps on to the escaped byte. Data that ends in a lone '}' has lost its last byte, so
        // the whole text is refused rather than shortened.
        if (++i == data.size()) return std::nullopt;
        out += static_cast<char>(data[i] ^ 0x20);
    }
    return out;
}

// A state machine fed one byte at a time. Its state outlives the call, so a packet split over
// several reads is put together, and several packets in one read give several events in order.
void Reader::feed(std::string_view bytes) {
    for (char c : bytes) {
        switch (state_) {
            case State::Idle:
                // Acks are not waited for (a '-' asks for the last reply
                // again); anything else between packets is line noise.
                if (c == '$') {
                    state_ = State::Payload;
                    payload_.clear();
                    oversized_ = false;
                } else if (c == '\x03') {
                    // An interrupt is recognised between packets alone: inside a payload 0x03 is
                    // data, for example the second byte of an escaped '#'.
                    events_.push_back({Event::Kind::Interrupt, {}});
                } else if (c == '-') {
                    events_.push_back({Event::Kind::Nak, {}});
                }
                break;
            case State::Payload:
                // A '#' that belongs to binary data arrives escaped, so a bare one can be taken as
                // the end of the payload.
                if (c == '#') {
                    state_ = State::Check1;
                } else if (c == '$') {
                    // A new start inside a packet: the previous one was cut off.
                    payload_.clear();
                    oversized_ = false;
                } else if (payload_.size() < kMaxPacket) {
                    payload_ += c;
                } else {
                    // The excess bytes are dropped but the packet is still followed to its '#' and
                    // checksum, so the reader stays in step with the stream and memory use stays
                    // bounded.
                    oversized_ = true;
                }
                break;
            case State::Check1:
                check_[0] = c;
                state_ = State::Check2;
                break;
            case State::Check2: {
                check_[1] = c;
                state_ = State::Idle;
                const int hi = hex_digit(check_[0]), lo = hex_digit(check_[1]);
                // Tested before the checksum, which cannot be judged on a cut payload. A checksum
                // failure would make run() ask for the same packet again, and it would be too long
                // again; Oversized is answered with an error instead.
                if (oversized_) {
                    events_.push_back({Event::Kind::Oversized, {}});
                } else if (hi < 0 || lo < 0 || checksum(payload_) != static_cast<uint8_t>(hi * 16 + lo)) {
                    events_.push_back({Event::Kind::BadChecksum, {}});
                } else {
                    events_.push_back({Event::Kind::Packet, std::move(payload_)});
                }
                // The payload may just have been moved from, which leaves its content unspecified,
                // so it is emptied explicitly.
                payload_.clear();
                break;
            }
        }
    }
}

// Hands out events in the order they arrived; nullopt means that no complete one is there yet,
// though a part of a packet may be held.
std::optional<Reader::Event> Reader::next() {
    if (events_.empty()) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

// Used when another debugger is adopted: half a packet or unread events of the previous one must
// not mix with the new one's first bytes.
void Reader::clear() {
    state_ = State::Idle;
    payload_.clear();
    oversized_ = false;
    events_.clear();
}

}  // namespace rsp

namespace {

// Limit for one whole send_raw call, however many partial sends it takes.
constexpr int kSendTimeoutMs = 5000;
// How long one wait for the socket lasts while the core is halted, and so about how long a stop
// request can go unnoticed then.
constexpr int kHaltedPollMs = 50;
// A memory byte takes two hex digits in a reply, hence the division by two; 16 characters are kept
// back from the packet size.
constexpr size_t kMaxMemoryBytes = (rsp::kMaxPacket - 16) / 2;
constexpr unsigned kXpsrRegister = 16;        // after pc in the target description
constexpr unsigned kLegacyXpsrRegister = 25;  // where gdb's built-in ARM layout has it
// Both address ranges here are half open: the end itself is outside. Addresses in them are reached
// through the bus and its peripheral models instead of as plain memory.
constexpr uint32_t kPeriphBase = 0x40000000, kPeriphEnd = 0x60000000;
constexpr uint32_t kPpbBase = 0xE0000000, kPpbEnd = 0xE0100000;
// Length of the address range from CortexM4::kReturnTrap that read_memory accepts although
// region_of finds nothing there.
constexpr uint32_t kTrapSize = 0x1000;
constexpr uint32_t kFlashPage = 0x800;  // flash page of the STM32G474 as it leaves the factory (dual bank)

// No register carries a number of its own, so gdb counts them in this order: r0 is 0, sp 13, lr
// 14, pc 15 and xpsr 16. read_registers, the G packet and kXpsrRegister rely on that order; a
// register added or moved here needs the same change there.
constexpr char kTargetXml[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "  <architecture>arm</architecture>\n"
    "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n"
    "    <reg name=\"r0\" bitsize=\"32\"/>\n"
    "    <reg name=\"r1\" bitsize=\"32\"/>\n"
    "    <reg name=\"r2\" bitsize=\"32\"/>\n"
    "    <reg name=\"r3\" bitsize=\"32\"/>\n"
    "    <reg name=\"r4\" bitsize=\"32\"/>\n"
    "    <reg name=\"r5\" bitsize=\"32\"/>\n"
    "    <reg name=\"r6\" bitsize=\"32\"/>\n"
    "    <reg name=\"r7\" bitsize=\"32\"/>\n"
    "    <reg name=\"r8\" bitsize=\"32\"/>\n"
    "    <reg name=\"r9\" bitsize=\"32\"/>\n"
    "    <reg name=\"r10\" bitsize=\"32\"/>\n"
    "    <reg name=\"r11\" bitsize=\"32\"/>\n"
    "    <reg name=\"r12\" bitsize=\"32\"/>\n"
    "    <reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "    <reg name=\"lr\" bitsize=\"32\"/>\n"
    "    <reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
    "    <reg name=\"xpsr\" bitsize=\"32\"/>\n"
    "  </feature>\n"
    "</target>\n";

// Lowest byte first, the order gdb expects for register values: 0x08000198 becomes "98010008".
std::string hex_u32_le(uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    return buf;
}

// The mask keeps the value to two digits, which with the terminator is what the buffer holds.
std::string hex_u8(unsigned v) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", v & 0xFF);
    return buf;
}

// Strict hex number of at most 8 digits (addresses, lengths, register numbers).
std::optional<uint32_t> parse_hex(std::string_view text) {
    // Eight digits fill 32 bits exactly, so the shifts below lose nothing. Empty text is refused,
    // which makes a missing field an error and not a zero. A sign or an "0x" prefix fails on the
    // digit test.
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t v = 0;
    for (char c : text) {
        const int d = rsp::hex_digit(c);
        if (d < 0) return std::nullopt;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    return v;
}

// Two digits make one byte, so an odd count is an error. Empty text gives an empty string and not
// nullopt, which a write of length 0 depends on.
std::optional<std::string> parse_hex_bytes(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = rsp::hex_digit(text[i]), lo = rsp::hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// Register values travel as target-order (little-endian) bytes.
std::optional<uint32_t> parse_u32_le(std::string_view text) {
    if (text.size() != 8) return std::nullopt;
    const auto bytes = parse_hex_bytes(text);
    if (!bytes) return std::nullopt;
    uint32_t v = 0;
    // Goes from the last byte down, so the first one ends up lowest: "98010008" gives 0x08000198.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>((*bytes)[static_cast<size_t>(i)]);
    return v;
}

// "ADDR,LEN" with an optional tail after `tail_sep` (':' for M and X).
struct AddressLength {
    uint32_t address = 0;
    uint32_t length = 0;
    // A view into the packet text, not a copy: it must not outlive the packet it was parsed from.
    std::string_view tail;
};

// With tail_sep 0 everything after the comma has to be the length, so "20000000,4" passes and
// "20000000,4:ab" does not. With a separator given, its absence is an error, though the tail after
// it may be empty.
std::optional<AddressLength> parse_address_length(std::string_view text, char tail_sep) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view len_text = text.substr(comma + 1);
    std::string_view tail;
    if (tail_sep) {
        // The first separator ends the length. Later ones belong to the data, since ':' is not
        // escaped and may well occur in a binary write.
        const auto sep = len_text.find(tail_sep);
        if (sep == std::string_view::npos) return std::nullopt;
        tail = len_text.substr(sep + 1);
        len_text = len_text.substr(0, sep);
    }
    const auto address = parse_hex(text.substr(0, comma));
    const auto length = parse_hex(len_text);
    if (!address || !length) return std::nullopt;
    return AddressLength{*address, *length, tail};
}

// Tells how an address is accessed: Memory through the core's memory calls, FlashAlias as flash
// seen from address 0, Peripheral through the bus, None not at all.
enum class Region { None, Memory, FlashAlias, Peripheral };

// Ranges are tested as a - base < size after a >= base, so no sum of base and size can overflow at
// the top of the address space.
Region region_of(uint32_t a) {
    if (a < kFlashSize) return Region::FlashAlias;
    if (a >= kFlashBase && a - kFlashBase < kFlashSize) return Region::Memory;
    if (a >= kSramBase && a - kSramBase < kSramSize) return Region::Memory;
    if (a >= kCcmBase && a - kCcmBase < kCcmSize) return Region::Memory;
    if (a >= kPeriphBase && a < kPeriphEnd) return Region::Peripheral;
    if (a >= kPpbBase && a < kPpbEnd) return Region::Peripheral;
    return Region::None;
}

bool is_trap(uint32_t a) { return a >= CortexM4::kReturnTrap && a - CortexM4::kReturnTrap < kTrapSize; }

}  // namespace

// ---- socket -----------------------------------------------------------------

GdbServer::GdbServer(Board& board, uint16_t port) : board_(board) {
    // The listening socket must not block, because accept_waiting calls accept4 until it fails to
    // find out that the queue is empty.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) throw std::runtime_error(std::string("gdb server: socket: ") + std::strerror(errno));
    // Allows the port to be bound again right after an earlier run, while old connections still
    // linger in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Loopback keeps the port out of reach of other machines.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 1) != 0) {
        // The reason is saved first because close may change errno. The socket is closed by hand
        // because a constructor that throws does not get its destructor run.
        const std::string why = std::strerror(errno);
        ::close(listen_fd_);
        throw std::runtime_error("gdb server: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    // With port 0 the system picks a free port; reading the address back gives the real number for
    // port_.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

// Closes the attached debugger, the connections still queued and the listening socket, in that
// order.
GdbServer::~GdbServer() {
    drop_client();
    for (const Waiting& w : waiting_) ::close(w.fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Waits up to timeout_ms for a debugger and makes it the client. A connection already queued is
// taken without waiting. The result can be false even after poll reported one, if it was gone
// again by the time of the accept.
bool GdbServer::accept_client(int timeout_ms) {
    if (adopt_waiting()) return true;
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    accept_waiting();
    return adopt_waiting();
}

// New connections wait here until the debugger before them has gone: a
// script that runs gdb several times in a row connects the next one while
// the server may not yet have read the previous one's end.
void GdbServer::accept_waiting() {
    // Takes everything the kernel has queued; the loop ends when the non-blocking accept4 finds no
    // more.
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        // The protocol is a run of small requests and replies. Without this option TCP may hold a
        // short packet back to join it with the next, which slows each exchange.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (waiting_.size() >= 8) {
            ::close(fd);  // a burst of connections is not queued without end
            continue;
        }
        waiting_.push_back(Waiting{fd, {}, {}, false});
    }
}

// Makes the oldest waiting connection the client, provided there is none. Bytes it sent while it
// waited were kept and are parsed now, so its first request is not lost.
bool GdbServer::adopt_waiting() {
    if (client_fd_ >= 0 || waiting_.empty()) return false;
    Waiting w = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    client_fd_ = w.fd;
    // The reader is emptied before the kept bytes go in. The fields below belong to a connection
    // as well: each starts with acknowledgements on, and an empty last_sent_ keeps a '-' from
    // fetching a reply meant for the debugger before it.
    reader_.clear();
    reader_.feed(w.bytes);
    after_watch_ = false;
    ack_mode_ = true;
    last_sent_.clear();
    return true;
}

// True when the client is connected and has nothing unread, neither as parsed events nor in the
// socket. MSG_PEEK leaves the byte in place. A closed connection makes recv return 0 and so counts
// as not idle: a successor is then kept waiting instead of being refused.
bool GdbServer::client_idle() const {
    if (client_fd_ < 0 || reader_.pending()) return false;
    char c;
    const ssize_t n = ::recv(client_fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Reads what the waiting connections sent. One that asks something while
// another debugger is attached and idle (not ending) is told why it is
// refused, in the reply to its first packet, and closed.
void GdbServer::serve_waiting() {
    // The index moves on at the bottom of the loop alone. After an erase the next element slides
    // into position i, so the continue branches leave it as it is.
    for (size_t i = 0; i < waiting_.size();) {
        Waiting& w = waiting_[i];
        char buf[4096];
        const ssize_t n = ::recv(w.fd, buf, sizeof buf, MSG_DONTWAIT);
        // A return of 0 or a real error means the waiting debugger has left. The excepted codes
        // just say that nothing can be read at the moment.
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
        // The asked flag stays set, so a connection that cannot be judged now is looked at again
        // on a later call, unless it has been adopted by then.
        if (w.asked && client_idle()) {
            // The leading '+' acknowledges the packet, because a debugger that has just connected
            // still expects it. An error reply of the form "E." carries text that gdb can show.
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

// May be called with no client. The -1 is what the send and event loops test, so a client dropped
// deep inside a send ends them too.
void GdbServer::drop_client() {
    if (client_fd_ >= 0) ::close(client_fd_);
    client_fd_ = -1;
}

// False means that there is no client or that it has gone; a timeout gives true. The other sockets
// are polled along, so that new or waiting connections are served while a debugger is attached.
bool GdbServer::read_client(int timeout_ms) {
    if (client_fd_ < 0) return false;
    std::vector<pollfd> p = {{client_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    // Waiting sockets come after the two fixed entries, so p[0] stays the client and p[1] the
    // listening socket.
    for (const Waiting& w : waiting_) p.push_back({w.fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), timeout_ms) <= 0) return true;
    bool alive = true;
    // Hang-ups and errors lead to recv as well, which then tells a real end from bytes that are
    // still to be read.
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

// Sends everything or drops the client. The socket does not block, so a send may take just a part;
// the loop goes on from there until the common deadline. MSG_NOSIGNAL turns a closed peer into an
// error code instead of a SIGPIPE that would end the process.
void GdbServer::send_raw(const std::string& bytes) {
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
        // Sleeps until there is room to send, at most for what remains of the deadline.
        pollfd p{client_fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    // After part of a packet the stream cannot be continued with another one, so the connection is
    // given up.
    if (done < bytes.size()) drop_client();
}

// The framed text is kept because a '-' from gdb asks for exactly these bytes again. With no
// client it is stored and nothing is sent.
void GdbServer::send_packet(const std::string& payload) {
    last_sent_ = rsp::frame(payload);
    send_raw(last_sent_);
}

// ---- the run ----------------------------------------------------------------

void GdbServer::at_address(uint32_t address, std::function<void()> fn) {
    // Bit 0, the Thumb mark in code addresses, is dropped so that the key matches the program
    // counter as it is looked up later. Several actions for one address run in the order they were
    // added.
    address_actions_[address & ~1u].push_back(std::move(fn));
}

// False outside run(), when hooks_ is null, and also when the caller gave no stop flag.
bool GdbServer::stop_requested() const { return hooks_ && hooks_->stop && hooks_->stop->load(); }

// Compares simulated time, not wall time. Without an end_ps there is no limit.
bool GdbServer::time_up() const {
    return hooks_ && hooks_->end_ps && board_.clock().picoseconds() >= *hooks_->end_ps;
}

// Runs the actions registered for the current program counter, once: they do not fire again when
// the core comes back to the address.
void GdbServer::fire_address_actions() {
    const auto it = address_actions_.find(board_.cpu().reg(15) & ~1u);
    if (it == address_actions_.end()) return;
    // The list is moved out and its entry erased before the calls, so an action can register a new
    // one for the same address without disturbing this loop.
    const auto actions = std::move(it->second);
    address_actions_.erase(it);
    for (const auto& fn : actions) fn();
    board_.cpu().note_external_write();
}

// Serves debuggers until the run ends, and returns why. hooks_ points at the caller's object for
// the length of the call, and the helpers below read it there.
GdbServer::End GdbServer::run(const Hooks& hooks) {
    hooks_ = &hooks;
    bool halted = true;  // at reset, as a probe that holds the core
    // Detached (or the debugger went away): the board runs on.
    const auto run_on = [&] {
        drop_client();
        // What a debugger that went away had set goes with it, as on a probe.
        breakpoints_.clear();
        board_.cpu().clear_watches();
        halted = false;
        if (hooks.on_resume) hooks.on_resume();
    };
    // Each way out of run() passes through here, so the client is closed and hooks_ does not keep
    // pointing at an object that is gone. "W00" tells gdb that the program exited, "X0b" that
    // signal 11 ended it; a null reply sends nothing.
    const auto finish = [&](End end, const char* reply) {
        if (client_fd_ >= 0 && reply) send_packet(reply);
        drop_client();
        hooks_ = nullptr;
        return end;
    };
    for (;;) {
        if (stop_requested()) return finish(End::Stopped, nullptr);
        if (client_fd_ < 0) {
            if (halted) {
                // The wait is short so that the loop comes back to the stop request. No simulated
                // time passes while the core is halted, which is why the end of the run is not
                // tested in this branch.
                if (accept_client(kHaltedPollMs)) last_stop_ = StopKind::None;
                continue;
            }
            // Detached: the board runs on; a new debugger halts it.
            if (time_up()) return finish(End::TimeUp, nullptr);
            // With no debugger to look at it, a fault ends the run at once. With one attached, the
            // fault is reported as a stop first.
            if (run_free_slice() == StopKind::Fault) return finish(End::Fault, nullptr);
            if (accept_client(0)) {
                halted = true;
                last_stop_ = StopKind::None;
            }
            continue;
        }
        if (!read_client(kHaltedPollMs)) {
            run_on();  // a debugger that went away leaves the board running, as a detach
            continue;
        }
        // Works through what has arrived so far. A failed send inside handle() can drop the
        // client, so the descriptor is tested on each pass.
        while (client_fd_ >= 0) {
            const auto ev = reader_.next();
            if (!ev) break;
            using Kind = rsp::Reader::Event::Kind;
            if (ev->kind == Kind::Nak) {
                // The reply is repeated byte for byte and the request is not executed again, so a
                // write or a step cannot happen twice.
                if (ack_mode_ && !last_sent_.empty()) send_raw(last_sent_);
                continue;
            }
            if (ev->kind == Kind::Interrupt) continue;  // already halted
            if (ev->kind == Kind::BadChecksum) {
                // The '-' makes gdb send the packet again. With acknowledgements off a damaged
                // packet is just dropped.
                if (ack_mode_) send_raw("-");
                continue;
            }
            // Sent before the packet is handled: QStartNoAckMode must itself still be
            // acknowledged, and handling it switches ack_mode_ off.
            if (ack_mode_) send_raw("+");
            if (ev->kind == Kind::Oversized) {
                send_packet("E01");
                continue;
            }
            // Emptied for each packet, so a request left from an earlier one cannot resume the
            // core a second time.
            resume_step_.reset();
            // handle() answers the detach with OK; the connection is closed and the board let go
            // afterwards, by run_on.
            const bool detach = ev->payload == "D" || ev->payload.starts_with("D;");
            handle(ev->payload);
            if (kill_) return finish(End::Killed, nullptr);
            if (detach) {
                run_on();
                break;
            }
            if (!resume_step_) continue;
            // A faulted core can still be examined, but a step or continue ends the run. A monitor
            // reset clears the flag and makes running possible again.
            if (faulted_) return finish(End::Fault, "X0b");
            // gdb expects an ARM watchpoint to stop before the access and
            // steps once to complete it; the core stopped after it (as a
            // DWT does), so that step has been made already.
            const bool stepped_already = after_watch_ && *resume_step_ == 1;
            // Cleared for a continue as well: one step is swallowed after a watchpoint stop, and
            // the step after that executes an instruction.
            after_watch_ = false;
            const StopKind k = stepped_already ? StopKind::Step : resume(*resume_step_ == 1);
            after_watch_ = k == StopKind::Watch;
            switch (k) {
                case StopKind::TimeUp: return finish(End::TimeUp, "W00");
                case StopKind::Stopped: return finish(End::Stopped, "W00");
                // This break leaves just the switch; run_on has closed the client, so the packet
                // loop ends by its own condition.
                case StopKind::Detached: run_on(); break;
                default:
                    // The fault is told as an ordinary stop, which lets the debugger read
                    // registers and memory before the next resume ends the run.
                    if (k == StopKind::Fault) faulted_ = true;
                    last_stop_ = k;
                    send_packet(stop_reply());
                    break;
            }
        }
    }
}

// Advances the board by one slice with no debugger attached, cut short at the end of the run.
// run_on has already removed breakpoints and watchpoints, so a fault is the one outcome reported.
GdbServer::StopKind GdbServer::run_free_slice() {
    const uint64_t now = board_.clock().picoseconds();
    uint64_t end = now + slice_ps_;
    if (hooks_->end_ps) end = std::min(end, *hooks_->end_ps);
    // Picoseconds to seconds: a difference of 1000000 ps is 1e-6 s. The caller has checked time_up
    // just before, so end lies after now and the unsigned difference does not wrap.
    const RunResult r = board_.run_seconds(static_cast<double>(end - now) * 1e-12);
    if (hooks_->after_slice) hooks_->after_slice();
    return r.status == RunStatus::Fault ? StopKind::Fault : StopKind::None;
}

// Executes one instruction, judged by the core's instruction count and not by elapsed time. If 64
// tries pass without one, the step is still reported as done and gdb sees the same program
// counter.
GdbServer::StopKind GdbServer::step_once() {
    CortexM4& cpu = board_.cpu();
    const uint64_t before = cpu.instructions();
    // A slice may end before its instruction when the idle detector jumps
    // the clock (or an exception is entered first): try again, bounded.
    for (int attempt = 0; attempt < 64 && cpu.instructions() == before; ++attempt) {
        const RunStatus status = board_.run_cycles(cpu.cycles_per_instruction()).status;
        if (status == RunStatus::Fault) return StopKind::Fault;
        if (status == RunStatus::Watch) return StopKind::Watch;
    }
    // The step may have landed on an address with actions. Breakpoints need no look here, as the
    // core stops after a step anyway.
    fire_address_actions();
    return StopKind::Step;
}

// Runs the core until something stops it and says what. The order of tests in the loop decides
// when several reasons meet: a fault or watchpoint hit comes before a breakpoint, and a breakpoint
// before an interrupt from gdb.
GdbServer::StopKind GdbServer::resume(bool step) {
    if (hooks_->on_resume) hooks_->on_resume();
    if (step) return step_once();

    CortexM4& cpu = board_.cpu();
    // Remembered so that a core that has not moved is not reported as having reached the
    // breakpoint it is standing on, which would make it impossible to continue from there.
    const uint64_t resumed_at = cpu.instructions();
    for (;;) {
        if (stop_requested()) return StopKind::Stopped;
        if (time_up()) return StopKind::TimeUp;
        // Built anew for each slice, because fired actions remove their address. The set also
        // merges an address that has both a breakpoint and an action.
        std::set<uint32_t> stops;
        for (const auto& [address, hw] : breakpoints_) stops.insert(address);
        for (const auto& [address, fns] : address_actions_) stops.insert(address);

        const uint64_t now_ps = board_.clock().picoseconds();
        uint64_t end_ps = now_ps + slice_ps_;
        if (hooks_->end_ps) end_ps = std::min(end_ps, *hooks_->end_ps);
        const uint64_t now = board_.cycles();
        // At least one cycle is asked for. If the end falls into the current cycle, say both are
        // 1000, the result is 1001 - 1000 = 1; without the maximum it would be 0 and the loop
        // would stand still, or wrap to a huge number if the end came out lower.
        const uint64_t cycles = std::max<uint64_t>(board_.clock().cycle_at_ps(end_ps), now + 1) - now;

        RunResult r;
        if (stops.empty()) {
            r = board_.run_cycles(cycles);
        } else {
            r = board_.run_to(std::vector<uint32_t>(stops.begin(), stops.end()), cycles);
        }
        if (hooks_->after_slice) hooks_->after_slice();
        if (r.status == RunStatus::Fault) return StopKind::Fault;
        if (r.status == RunStatus::Watch) return StopKind::Watch;

        // A slice that ends right at a stop address has reached it too
        // (the next slice would run that instruction first).
        const uint32_t pc = cpu.reg(15) & ~1u;
        if (r.status == RunStatus::Reached || (stops.count(pc) && cpu.instructions() != resumed_at)) {
            // Actions run before the breakpoint is considered, so both happen at a shared address.
            // An address with actions alone lets the core run on with the next slice.
            fire_address_actions();
            const auto bp = breakpoints_.find(pc);
            if (bp != breakpoints_.end()) return bp->second ? StopKind::HwBreakpoint : StopKind::Breakpoint;
        }

        // A look without waiting, once per slice. It brings in a pending interrupt, and its false
        // result means that the debugger has gone.
        if (!read_client(0)) return StopKind::Detached;
        bool interrupted = false;
        // While the core runs an interrupt is the one event that counts; others are taken off the
        // queue and dropped. The loop reads to the end, so two interrupts in a row give one stop.
        while (const auto ev = reader_.next())
            if (ev->kind == rsp::Reader::Event::Kind::Interrupt) interrupted = true;
        if (interrupted) return StopKind::Interrupt;
    }
}

// ---- packets ----------------------------------------------------------------

std::string GdbServer::stop_reply() const {
    // A stop packet is "T", a signal number in hex and a list of fields: 02 is SIGINT, 05 SIGTRAP,
    // 0b SIGSEGV. The reason field (swbreak, hwbreak or a kind of watch) tells gdb which of its
    // points was hit. A step, or no stop yet, gives a plain 05.
    std::string s;
    switch (last_stop_) {
        case StopKind::Fault: s = "T0b"; break;
        case StopKind::Interrupt: s = "T02"; break;
        case StopKind::Breakpoint: s = "T05swbreak:;"; break;
        case StopKind::HwBreakpoint: s = "T05hwbreak:;"; break;
        case StopKind::Watch: {
            const WatchHit& hit = board_.cpu().watch_hit();
            const char* kind = hit.kind == WatchKind::Write ? "watch" : hit.kind == WatchKind::Read ? "rwatch" : "awatch";
            char buf[48];
            std::snprintf(buf, sizeof buf, "T05%s:%08x;", kind, hit.address);
            s = buf;
            break;
        }
        default: s = "T05"; break;
    }
    const CortexM4& cpu = board_.cpu();
    // Registers 0d (sp) and 0f (pc) are sent along, so gdb need not ask for them after each stop.
    // For a pc of 0x08000198 the field is "0f:98010008".
    s += "0d:" + hex_u32_le(cpu.reg(13)) + ";0f:" + hex_u32_le(cpu.reg(15) & ~1u) + ";thread:1;";
    return s;
}

// An unknown number gives an empty string, which the p packet turns into an error. xPSR answers
// under two numbers, for a gdb that uses the target description and for one that uses its built-in
// layout.
std::string GdbServer::read_register(unsigned n) const {
    const CortexM4& cpu = board_.cpu();
    if (n < 15) return hex_u32_le(cpu.reg(n));
    if (n == 15) return hex_u32_le(cpu.reg(15) & ~1u);
    if (n == kXpsrRegister || n == kLegacyXpsrRegister) return hex_u32_le(cpu.xpsr());
    return {};
}

std::string GdbServer::read_registers() const {
    std::string out;
    // Registers 0 to 16 at 8 digits each make 136 digits, the same size and order that the G
    // packet demands.
    for (unsigned n = 0; n <= kXpsrRegister; ++n) out += read_register(n);
    return out;
}

// False means that the register does not exist or cannot take the value; the caller turns it into
// an error reply.
bool GdbServer::write_register(unsigned n, uint32_t value) {
    if (n <= 15) {
        board_.cpu().set_reg(n, value);
        return true;
    }
    // The core offers no xPSR write; the unchanged value is accepted (a G
    // packet carries it along).
    if (n == kXpsrRegister || n == kLegacyXpsrRegister) return value == board_.cpu().xpsr();
    return false;
}

// Reads byte by byte and stops at the first address that cannot be read. A shorter reply is valid
// in the protocol: 8 bytes asked for 4 before the end of a readable range give 4. An error is
// returned when not even the first byte is readable; a length of 0 gives an empty reply.
std::string GdbServer::read_memory(uint32_t address, size_t length) const {
    length = std::min(length, kMaxMemoryBytes);
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        if (a < address) break;  // wrapped past the top of the address space
        const Region region = region_of(a);
        uint8_t byte = 0;
        // Peripherals are looked at by the word and the byte is cut out: address 0x40000002 is
        // bits 16 to 23 of the word at 0x40000000.
        if (region == Region::Peripheral) {
            // peek, never read: a debugger's view must not clear a flag.
            byte = static_cast<uint8_t>(board_.bus().peek(a & ~3u) >> ((a & 3u) * 8));
        } else if (region != Region::None || is_trap(a)) {
            try {
                board_.cpu().read_memory(a, &byte, 1);
            } catch (const std::out_of_range&) {
                break;
            }
        } else {
            break;
        }
        out += hex_u8(byte);
    }
    return out.empty() && length ? "E01" : out;
}

// Checks both ends of the range before the first byte is written. A range that wraps past the top
// of the address space, or whose ends lie in different kinds of region, is refused whole.
bool GdbServer::write_memory(uint32_t address, const std::string& bytes) {
    // A write of no bytes succeeds, and has to leave here because size() - 1 below would wrap.
    if (bytes.empty()) return true;
    const uint32_t last = address + static_cast<uint32_t>(bytes.size() - 1);
    if (last < address) return false;
    const Region region = region_of(address);
    if (region == Region::None || region_of(last) != region) return false;
    CortexM4& cpu = board_.cpu();
    if (region == Region::Peripheral) {
        Bus& bus = board_.bus();
        // Joins n bytes with the first one lowest: 34 12 becomes 0x1234.
        auto word_of = [&](size_t at, unsigned n) {
            uint32_t v = 0;
            for (unsigned k = 0; k < n; ++k) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + k])) << (8 * k);
            return v;
        };
        // One access of the width the debugger wrote (a register write is
        // a word), bytes otherwise.
        if (bytes.size() == 4 && (address & 3u) == 0) {
            bus.write(address, word_of(0, 4), 4);
        } else if (bytes.size() == 2 && (address & 1u) == 0) {
            bus.write(address, word_of(0, 2), 2);
        } else {
            for (size_t i = 0; i < bytes.size(); ++i)
                bus.write(address + static_cast<uint32_t>(i), word_of(i, 1), 1);
        }
        bus.clear_side_effects();
        cpu.note_external_write();
        return true;
    }
    // The view of flash at address 0 is for reading; a write there is moved to the flash itself,
    // so 0x198 becomes kFlashBase + 0x198.
    const uint32_t target = region == Region::FlashAlias ? kFlashBase + address : address;
    try {
        cpu.write_memory(target, bytes.data(), bytes.size());
    } catch (const std::out_of_range&) {
        return false;
    }
    return true;
}

// Serves the register description in pieces. 'm' before the text means that more follows, 'l' that
// this was the last piece; gdb raises the offset and asks again until it sees the 'l'.
std::string GdbServer::features_reply(std::string_view annex, std::string_view range) const {
    if (annex != "target.xml") return "E00";
    const auto comma = range.find(',');
    if (comma == std::string_view::npos) return "E01";
    const auto offset = parse_hex(range.substr(0, comma));
    const auto length = parse_hex(range.substr(comma + 1));
    if (!offset || !length) return "E01";
    // The terminating zero of the array is not part of the document.
    const std::string_view xml(kTargetXml, sizeof kTargetXml - 1);
    if (*offset >= xml.size()) return "l";
    // Escaping can double the size; stay within one packet.
    const size_t n = std::min<size_t>(*length, (rsp::kMaxPacket - 8) / 2);
    const std::string_view part = xml.substr(*offset, n);
    // The end is judged by the unescaped length, since gdb counts its offsets in decoded bytes.
    return (*offset + part.size() >= xml.size() ? "l" : "m") + rsp::escape_binary(part);
}

// Acts on one packet. It sends the reply itself, except for a resume, whose answer is the later
// stop reply sent by run(), and for 'k', which has none. An empty reply tells gdb that a request
// is not supported.
void GdbServer::handle(const std::string& packet) {
    if (packet.empty()) {
        send_packet("");
        return;
    }
    const std::string_view p(packet);
    const std::string_view args = p.substr(1);
    // Notes the request and does not run anything: run() picks up resume_step_ after handle()
    // returns. A bad address gives an error and leaves the core halted.
    auto resume_at = [&](std::string_view addr_text, int step) {
        if (!addr_text.empty()) {
            const auto a = parse_hex(addr_text);
            if (!a) {
                send_packet("E01");
                return;
            }
            board_.cpu().set_reg(15, *a);
        }
        resume_step_ = step;
    };

    switch (p[0]) {
        case '?': send_packet(stop_reply()); return;
        case 'g': send_packet(read_registers()); return;
        case 'G': {
            if (args.size() != 8 * (kXpsrRegister + 1)) {
                send_packet("E01");
                return;
            }
            // The values are collected first and xPSR is compared before the first register is
            // written, so a refused packet leaves the registers as they were.
            uint32_t values[kXpsrRegister + 1];
            for (unsigned n = 0; n <= kXpsrRegister; ++n) {
                const auto v = parse_u32_le(args.substr(8 * n, 8));
                if (!v) {
                    send_packet("E01");
                    return;
                }
                values[n] = *v;
            }
            if (values[kXpsrRegister] != board_.cpu().xpsr()) {
                send_packet("E01");
                return;
            }
            for (unsigned n = 0; n < kXpsrRegister; ++n) write_register(n, values[n]);
            send_packet("OK");
            return;
        }
        case 'p': {
            // Register numbers are hex like the rest: "p19" asks for number 25.
            const auto n = parse_hex(args);
            const std::string v = n ? read_register(*n) : std::string();
            send_packet(v.empty() ? "E01" : v);
            return;
        }
        case 'P': {
            const auto eq = args.find('=');
            // "Pf=98010008" sets register 15 to 0x08000198. Each optional is computed only if the
            // one before it is there, so one test at the end covers a missing '=', a bad number
            // and a bad value.
            const auto n = eq == std::string_view::npos ? std::nullopt : parse_hex(args.substr(0, eq));
            const auto v = n ? parse_u32_le(args.substr(eq + 1)) : std::nullopt;
            send_packet(v && write_register(*n, *v) ? "OK" : "E01");
            return;
        }
        case 'm': {
            const auto al = parse_address_length(args, 0);
            send_packet(al ? read_memory(al->address, al->length) : "E01");
            return;
        }
        case 'M': {
            const auto al = parse_address_length(args, ':');
            const auto bytes = al ? parse_hex_bytes(al->tail) : std::nullopt;
            // The data must be as long as the header says, or nothing is written.
            send_packet(bytes && bytes->size() == al->length && write_memory(al->address, *bytes) ? "OK" : "E01");
            return;
        }
        case 'X': {
            const auto al = parse_address_length(args, ':');
            // The same write as M with raw bytes in place of hex digits. gdb tries an X of length
            // 0 to learn whether the packet is known, and gets OK since an empty write succeeds.
            const auto bytes = al ? rsp::unescape_binary(al->tail) : std::nullopt;
            send_packet(bytes && bytes->size() == al->length && write_memory(al->address, *bytes) ? "OK" : "E01");
            return;
        }
        case 'c': resume_at(args, 0); return;
        case 's': resume_at(args, 1); return;
        case 'C':
        case 'S': {
            // The signal means nothing to the board; an address may follow.
            const auto semi = args.find(';');
            // "C05;08000198" continues at that address; without a semicolon the core goes on from
            // where it is. The comparison yields 1 for a step and 0 for a continue.
            resume_at(semi == std::string_view::npos ? std::string_view() : args.substr(semi + 1), p[0] == 'S');
            return;
        }
        case 'Z':
        // With nothing after the letter the type is passed as 0, which is no valid digit and gets
        // the reply for an unsupported kind.
        case 'z': handle_breakpoint(args.empty() ? 0 : args[0], p[0] == 'Z', args); return;
        case 'H': {
            // One thread: 0 (any), -1 (all) and 1 are it.
            const std::string_view id = args.size() > 1 ? args.substr(1) : std::string_view();
            send_packet(id == "0" || id == "-1" || id == "1" ? "OK" : "E01");
            return;
        }
        case 'T': send_packet(args == "1" ? "OK" : "E01"); return;
        case 'D': send_packet("OK"); return;
        case 'k': kill_ = true; return;
        default: break;
    }

    if (p == "qSupported" || p.starts_with("qSupported:")) {
        char reply[128];
        // The size is printed in hex, as gdb reads it, and is the limit that Reader enforces, so
        // gdb splits its longer transfers to fit.
        std::snprintf(reply, sizeof reply,
                      "PacketSize=%zx;QStartNoAckMode+;qXfer:features:read+;qXfer:memory-map:read+;swbreak+;hwbreak+;"
                      "vContSupported+",
                      rsp::kMaxPacket);
        send_packet(reply);
    } else if (p == "QStartNoAckMode") {
        send_packet("OK");
        // From the next packet on, neither side sends '+' or '-'. The mode lasts for this
        // connection.
        ack_mode_ = false;
    } else if (p.starts_with("qXfer:features:read:")) {
        const std::string_view rest = p.substr(std::strlen("qXfer:features:read:"));
        const auto colon = rest.find(':');
        send_packet(colon == std::string_view::npos ? "E01" : features_reply(rest.substr(0, colon), rest.substr(colon + 1)));
    } else if (p == "qAttached" || p.starts_with("qAttached:")) {
        // Says that gdb attached to something already running, so it detaches on quit instead of
        // killing the target.
        send_packet("1");
    } else if (p == "qC") {
        send_packet("QC1");
    } else if (p == "qfThreadInfo") {
        // The thread list in one piece: thread 1 here, and the 'l' of the follow-up query ends it.
        send_packet("m1");
    } else if (p == "qsThreadInfo") {
        send_packet("l");
    } else if (p == "qOffsets") {
        // The image runs at the addresses it was linked for, so gdb must not shift its symbols.
        send_packet("Text=0;Data=0;Bss=0");
    } else if (p.starts_with("qSymbol")) {
        send_packet("OK");
    } else if (p == "vCont?") {
        send_packet("vCont;c;C;s;S");
    } else if (p.starts_with("vCont;")) {
        handle_vcont(p.substr(6));
    } else if (p.starts_with("qRcmd,")) {
        // The command text comes as hex: "68616c74" is "halt".
        const auto text = parse_hex_bytes(p.substr(6));
        if (!text) {
            send_packet("E01");
            return;
        }
        bool ok = true;
        const std::string out = monitor(*text, ok);
        if (!ok) {
            send_packet(out);
            return;
        }
        // Console text travels in packets of its own; the OK after it tells gdb that the command
        // is complete.
        send_console(out);
        send_packet("OK");
    } else if (p.starts_with("qXfer:memory-map:read::")) {
        send_packet(memory_map_reply(p.substr(std::strlen("qXfer:memory-map:read::"))));
    } else if (p.starts_with("vFlash")) {
        handle_flash(p);
    } else if (p.starts_with("vKill")) {
        // Unlike 'k' this request is answered, and the reply goes out before run() closes the
        // connection.
        send_packet("OK");
        kill_ = true;
    } else {
        // gdb probes with requests that a server may not know and relies on the empty reply to
        // fall back on others.
        send_packet("");
    }
    return;
}

// ---- breakpoints and watchpoints ----------------------------------------------

void GdbServer::handle_breakpoint(char type, bool insert, std::string_view args) {
    // Z0 software, Z1 hardware: both are the core's stop addresses.
    // Z2 write, Z3 read, Z4 access watchpoints: the core's data watchpoints.
    if (args.size() < 2 || type < '0' || type > '4' || args[1] != ',') {
        send_packet("");  // no such kind
        return;
    }
    // For a watchpoint the second number is the length in bytes. For a breakpoint it is the kind
    // of instruction, which is parsed but makes no difference here.
    const auto al = parse_address_length(args.substr(2), 0);
    // "ADDR,KIND" may be followed by conditions (";X..."): not offered.
    if (!al) {
        send_packet("E01");
        return;
    }
    if (type >= '2') {
        const WatchKind kind = type == '2' ? WatchKind::Write : type == '3' ? WatchKind::Read : WatchKind::Access;
        CortexM4& cpu = board_.cpu();
        if (!insert) {
            // Removal is answered with OK whether or not there was such a watchpoint, so gdb can
            // repeat a request.
            cpu.remove_watch(al->address, al->length, kind);
            send_packet("OK");
        } else {
            // E0e: no room (more than the core's comparators), E01: not RAM
            // or registers; gdb then says it could not insert the watchpoint.
            const bool full = cpu.watch_count() >= CortexM4::kMaxWatchpoints;
            // The core is asked to add one only if there is room, and the two failures get
            // different codes.
            send_packet(!full && cpu.add_watch(al->address, al->length, kind) ? "OK" : full ? "E0e" : "E01");
        }
        return;
    }
    // Without the Thumb bit the address equals the masked program counter that resume() looks up.
    const uint32_t address = al->address & ~1u;
    if (!insert) {
        breakpoints_.erase(address);
    } else if (breakpoints_.size() >= kMaxBreakpoints && !breakpoints_.count(address)) {
        // Setting a breakpoint that already exists is accepted even at the limit, because it adds
        // no entry.
        send_packet("E0e");
        return;
    } else {
        // The value remembers whether gdb asked for a hardware breakpoint, so that the stop reply
        // can name the same sort. There is one entry per address, and a later request replaces the
        // earlier one.
        breakpoints_[address] = type == '1';
    }
    send_packet("OK");
}

// "vCont;ACTION[:THREAD];...": the first action for thread 1 (or for all
// threads) decides; an action only for threads that do not exist is an error.
void GdbServer::handle_vcont(std::string_view actions) {
    // Takes the actions from left to right: "s:1;c" steps, because the first action already fits
    // thread 1, and the 'c' for the rest is not looked at.
    while (!actions.empty()) {
        const auto semi = actions.find(';');
        const std::string_view action = actions.substr(0, semi);
        actions = semi == std::string_view::npos ? std::string_view() : actions.substr(semi + 1);
        const auto colon = action.find(':');
        const std::string_view verb = action.substr(0, colon);
        // An action without a thread applies to all, which "-1" stands for.
        const std::string_view thread = colon == std::string_view::npos ? std::string_view("-1") : action.substr(colon + 1);
        const bool ours = thread == "-1" || thread == "0" || thread == "1" || thread == "p1.1" || thread == "p1.-1" ||
                          thread == "p-1.-1";
        // The verb is checked before the thread, so an unsupported action gets the empty reply
        // even when it is meant for another thread.
        if (verb.empty() || (verb[0] != 'c' && verb[0] != 'C' && verb[0] != 's' && verb[0] != 'S')) {
            send_packet("");
            return;
        }
        if (!ours) continue;
        // 1 for a step and 0 for a continue. The signal number after 'C' or 'S' is not used.
        resume_step_ = verb[0] == 's' || verb[0] == 'S';
        return;
    }
    send_packet("E01");  // no action for the one thread there is
}

// ---- memory map and flash programming ----------------------------------------

std::string GdbServer::memory_map_reply(std::string_view range) const {
    // Flash as flash (gdb's load programs it with vFlash packets, in pages
    // of 2 KiB, as through a probe); the rest as RAM, so gdb reads the
    // registers and RAM and leaves the rest to the server's replies.
    char xml[640];
    // Three ranges cover the 32-bit space without a gap: below flash, flash, and from its end to
    // the top. The last length is a subtraction from 0 that wraps on purpose: with flash ending at
    // 0x08080000 it gives 0xF7F80000.
    std::snprintf(xml, sizeof xml,
                  "<?xml version=\"1.0\"?>\n"
                  "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                  "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
                  "<memory-map>\n"
                  "  <memory type=\"ram\" start=\"0x0\" length=\"0x%x\"/>\n"
                  "  <memory type=\"flash\" start=\"0x%x\" length=\"0x%x\">\n"
                  "    <property name=\"blocksize\">0x%x</property>\n"
                  "  </memory>\n"
                  "  <memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "</memory-map>\n",
                  kFlashBase, kFlashBase, kFlashSize, kFlashPage, kFlashBase + kFlashSize,
                  0u - (kFlashBase + kFlashSize));
    const auto comma = range.find(',');
    if (comma == std::string_view::npos) return "E01";
    const auto offset = parse_hex(range.substr(0, comma));
    const auto length = parse_hex(range.substr(comma + 1));
    if (!offset || !length) return "E01";
    const std::string_view text(xml);
    // Pieces are served as in features_reply: a request at or past the end gets an empty last
    // piece.
    if (*offset >= text.size()) return "l";
    const std::string_view part = text.substr(*offset, std::min<size_t>(*length, (rsp::kMaxPacket - 8) / 2));
    return (*offset + part.size() >= text.size() ? "l" : "m") + rsp::escape_binary(part);
}

// gdb's load: vFlashErase (whole pages), vFlashWrite, vFlashDone. Only
// flash changes; the core stays halted where it is and every peripheral,
// RAM and the power stage keep their state (gdb then sets the PC to the
// image's entry point; `monitor reset halt` starts it cleanly).
void GdbServer::handle_flash(std::string_view p) {
    CortexM4& cpu = board_.cpu();
    // Written without a + n, which could overflow. The length is tested first, so that kFlashSize
    // - n cannot wrap; a length of the whole flash passes for the start address alone.
    const auto in_flash = [](uint32_t a, uint32_t n) { return a >= kFlashBase && n <= kFlashSize && a - kFlashBase <= kFlashSize - n; };
    if (p.starts_with("vFlashErase:")) {
        const auto al = parse_address_length(p.substr(std::strlen("vFlashErase:")), 0);
        // Start and length must both be multiples of the page: with pages of 0x800 a length of
        // 0x1000 erases two, and 0x900 is refused.
        if (!al || !in_flash(al->address, al->length) || (al->address - kFlashBase) % kFlashPage ||
            al->length % kFlashPage) {
            send_packet("E01");
            return;
        }
        // Erased flash reads as ones, so the pages are filled with 0xFF.
        const std::vector<uint8_t> erased(al->length, 0xFF);
        cpu.write_memory(al->address, erased.data(), erased.size());
        flash_erased_ = true;
        send_packet("OK");
    } else if (p.starts_with("vFlashWrite:")) {
        const std::string_view rest = p.substr(std::strlen("vFlashWrite:"));
        const auto colon = rest.find(':');
        const auto address = colon == std::string_view::npos ? std::nullopt : parse_hex(rest.substr(0, colon));
        // The address ends at the first ':', and the rest is raw data that may hold more of them.
        // The range check needs the decoded length, so the data is unescaped first.
        const auto bytes = address ? rsp::unescape_binary(rest.substr(colon + 1)) : std::nullopt;
        if (!bytes || !in_flash(*address, static_cast<uint32_t>(bytes->size()))) {
            send_packet("E01");
            return;
        }
        cpu.write_memory(*address, bytes->data(), bytes->size());
        send_packet("OK");
    } else if (p == "vFlashDone") {
        flash_erased_ = false;
        send_packet("OK");
    } else {
        send_packet("");
    }
}

// ---- monitor commands -----------------------------------------------------------

void GdbServer::send_console(const std::string& text) {
    // "O" packets carry console text as hex, in pieces that fit a packet.
    constexpr size_t kPiece = (rsp::kMaxPacket - 8) / 2;
    // Empty text sends no packet at all.
    for (size_t at = 0; at < text.size(); at += kPiece) {
        std::string payload = "O";
        for (char c : text.substr(at, kPiece)) payload += hex_u8(static_cast<uint8_t>(c));
        send_packet(payload);
    }
}

// Puts the server's own notes back along with the board. A faulted_ left set would end the run at
// the next continue, and after_watch_ would swallow the first step. Breakpoints are kept, so a
// program can be restarted and stopped at the same places.
void GdbServer::reset_board() {
    board_.reset_line();
    faulted_ = false;
    after_watch_ = false;
    last_stop_ = StopKind::None;
}

namespace {

// Splits at blanks, tabs and line ends and returns the first word, or an empty string if there is
// none. Runs of blanks give no empty words.
std::string words_of(const std::string& text, std::vector<std::string>& out) {
    std::string word;
    // The added space ends the last word, which would otherwise not be stored.
    for (char c : text + " ") {
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return out.empty() ? std::string() : out[0];
}

// Accepts a number that fills the whole text: "10k" fails because strtod stops at the k. Infinity
// is accepted in the one spelling "inf"; other spellings and "nan" fail the finite test.
std::optional<double> number_of(const std::string& text) {
    if (text == "inf") return std::numeric_limits<double>::infinity();
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || !std::isfinite(v)) return std::nullopt;
    return v;
}

// nullopt marks text that is neither, so that the caller can explain what it expects.
std::optional<bool> on_off(const std::string& text) {
    if (text == "on" || text == "1") return true;
    if (text == "off" || text == "0") return false;
    return std::nullopt;
}

// The limits in the last line are plain text; they have to be changed by hand along with
// kMaxWatchpoints and kMaxBreakpoints.
constexpr char kMonitorHelp[] =
    "Monitor commands of the virtual board:\n"
    "  reset [halt]          core and peripherals back to reset, as the reset line does; the core\n"
    "                        stays halted at the reset vector until you continue. Flash keeps what\n"
    "                        was programmed, simulated time runs on, the power stage keeps its charge.\n"
    "  halt                  the core is halted (it is whenever gdb shows its prompt)\n"
    "  status                one line of the converter: firmware state and the stage's measurements\n"
    "  faults                the fault injections of the peripheral models\n"
    "  fault NAME [VALUE]    switch a fault injection on (VALUE, default 1)\n"
    "  plant load_r OHMS     resistive load in ohms (inf removes it)\n"
    "  plant source_v VOLTS  source voltage\n"
    "  plant source on|off   connect or disconnect the source\n"
    "  plant short on|off    short the output\n"
    "  help                  this list\n"
    "Limits: 16 data watchpoints (a real STM32G474 has 4 DWT comparators), 1024 breakpoints.\n";

}  // namespace

// Builds the line from firmware variables read by name and from measurements of the power stage. A
// variable that cannot be read shows as "?", so the rest of the line still appears with another
// image.
std::string GdbServer::status_line() {
    auto text_of = [&](const char* path, std::initializer_list<const char*> names) -> std::string {
        try {
            const auto v = static_cast<uint64_t>(board_.read(path));
            // A value with no name in the list is shown as its number.
            return v < names.size() ? names.begin()[v] : std::to_string(v);
        } catch (const std::exception&) {
            return "?";
        }
    };
    auto value_of = [&](const char* path) -> std::string {
        try {
            return std::to_string(board_.read(path));
        } catch (const std::exception&) {
            return "?";
        }
    };
    std::string mode = text_of("g_dcdc_config.mode", {"monitor", "pwm-test", "closed-loop"});
    // A mode number outside the list is shown as monitor with the number behind it: 7 gives
    // "monitor (7)".
    if (mode != "monitor" && mode != "pwm-test" && mode != "closed-loop" && mode != "?") mode = "monitor (" + mode + ")";
    const PlantState st = board_.plant_state();
    const StageDrive drive = board_.stage_drive();
    char stage[160];
    std::snprintf(stage, sizeof stage, "vin=%.3fV iin=%.3fA vout=%.3fV il=%.3fA stage=%s input-switch=%s", st.vin,
                  st.iin, st.vout, st.il, drive.switching ? "switching" : "off",
                  drive.input_switch_closed ? "closed" : "open");
    char when[48];
    std::snprintf(when, sizeof when, "t=%.6fs pc=0x%08x", board_.seconds(), board_.cpu().reg(15) & ~1u);
    return std::string(when) + " mode=" + mode +
           " state=" + text_of("s_state", {"stopped", "ready", "pwm-test", "running", "fault"}) +
           " fault=" + text_of("s_fault", {"none", "vin undervoltage", "vout overvoltage", "input overcurrent",
                                          "hrtim dll timeout"}) +
           " duty=" + value_of("s_duty_ticks") + "/" + value_of("s_period_ticks") + " | " + stage + "\n";
}

// Runs one command and returns the text for gdb's console. Mistakes in the arguments come back as
// text too. It is reached while the core is halted, because packets that arrive during a run are
// dropped by resume().
std::string GdbServer::monitor(const std::string& command, bool& ok) {
    std::vector<std::string> w;
    const std::string verb = words_of(command, w);
    const auto usage = [&](const std::string& why) {
        ok = true;  // shown as text, so gdb prints it as it is
        return "monitor " + command + ": " + why + " (monitor help lists the commands)\n";
    };
    if (verb.empty() || verb == "help") return kMonitorHelp;
    if (verb == "reset") {
        if (w.size() > 2 || (w.size() == 2 && w[1] != "halt" && w[1] != "init" && w[1] != "run"))
            return usage("reset takes nothing, halt, init or run");
        // The words init and run are accepted with the same result as halt: the core stays halted
        // until gdb resumes it.
        reset_board();
        char buf[96];
        std::snprintf(buf, sizeof buf, "board reset; core halted at the reset vector, pc=0x%08x sp=0x%08x\n",
                      board_.cpu().reg(15) & ~1u, board_.cpu().reg(13));
        return buf;
    }
    // Nothing needs to be done, since the core is already halted whenever a command gets here; the
    // reply just says where.
    if (verb == "halt") {
        char buf[64];
        std::snprintf(buf, sizeof buf, "core halted, pc=0x%08x\n", board_.cpu().reg(15) & ~1u);
        return buf;
    }
    if (verb == "status") return status_line();
    if (verb == "faults") {
        std::string out = "fault injections (monitor fault NAME [VALUE]):\n";
        for (const auto& name : board_.fault_names()) out += "  " + name + "\n";
        return out;
    }
    if (verb == "fault") {
        if (w.size() < 2 || w.size() > 3) return usage("give a fault name and an optional value");
        uint64_t value = 1;
        if (w.size() == 3) {
            const auto v = number_of(w[2]);
            // A negative or fractional value such as -1 or 1.5 is refused instead of being
            // rounded.
            if (!v || *v < 0 || *v != std::floor(*v)) return usage("the value is a whole number");
            value = static_cast<uint64_t>(*v);
        }
        if (!board_.set_fault(w[1], value)) return usage("no fault '" + w[1] + "' (monitor faults lists them)");
        return "fault " + w[1] + " = " + std::to_string(value) + "\n";
    }
    if (verb == "plant") {
        if (w.size() != 3) return usage("plant takes a quantity and a value");
        board_.sync_plant();
        BuckPlant& plant = board_.plant();
        // The value is read both ways up front and each quantity uses the form that fits it; "1"
        // is a number for load_r and means on for source.
        const auto v = number_of(w[2]);
        const auto flag = on_off(w[2]);
        if (w[1] == "load_r") {
            // Written as a negated comparison so that 0 is refused along with negative values.
            // Infinity passes and stands for no load.
            if (!v || !(*v > 0)) return usage("load_r is a resistance in ohms above 0, or inf");
            plant.set_load_ohms(*v);
        } else if (w[1] == "source_v") {
            if (!v || *v < 0) return usage("source_v is a voltage of 0 or more");
            plant.set_source_voltage(*v);
        } else if (w[1] == "source") {
            if (!flag) return usage("source is on or off");
            // The plant call takes the opposite sense: "source on" passes false for disconnect.
            plant.disconnect_source(!*flag);
        } else if (w[1] == "short") {
            if (!flag) return usage("short is on or off");
            plant.short_output(*flag);
        } else {
            return usage("the plant quantities are load_r, source_v, source and short");
        }
        board_.cpu().note_external_write();
        return "plant " + w[1] + " = " + w[2] + "\n";
    }
    ok = true;
    return usage("unknown command");
}

}  // namespace vboard
