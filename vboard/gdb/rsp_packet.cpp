/*
 * Builds and takes apart the packets exchanged with the debugger. Incoming bytes go through a
 * state machine that queues whole events, and its state outlives each call, so a packet may arrive
 * split over several reads. Outgoing payloads are wrapped with their checksum. The other functions
 * convert numbers and binary data to and from packet text, and the parsers return none on
 * malformed input instead of a partial value.
 */
#include "gdb/rsp_packet.h"

#include <algorithm>

namespace vboard::rsp {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A raw '#' would end the packet early and a raw '$' restart it; '*' marks run-length encoding in
// replies.
bool needs_escape(char c) { return c == '#' || c == '$' || c == '}' || c == '*'; }

}  // namespace

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

uint8_t checksum(std::string_view payload) {
    unsigned sum = 0;
    // The cast keeps bytes from 0x80 up from being added as negative numbers where char is signed.
    for (char c : payload) sum += static_cast<uint8_t>(c);
    return static_cast<uint8_t>(sum);
}

// The payload goes in as given, so binary data must be escaped beforehand; the checksum then
// covers the escaped form. "OK" sums to 0x4f + 0x4b = 0x9a and becomes "$OK#9a".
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

std::optional<std::string> unescape_binary(std::string_view data) {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '}') {
            out += data[i];
            continue;
        }
        if (++i == data.size()) return std::nullopt;
        // Whatever follows '}' is flipped, not just the four bytes that need it: '}' and 0x03 give
        // '#'.
        out += static_cast<char>(data[i] ^ 0x20);
    }
    return out;
}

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
                    // Only between packets does 0x03 mean an interrupt; inside a payload it is
                    // ordinary data.
                    events_.push_back({Event::Kind::Interrupt, {}});
                } else if (c == '-') {
                    events_.push_back({Event::Kind::Nak, {}});
                }
                break;
            case State::Payload:
                if (c == '#') {
                    state_ = State::Check1;
                } else if (c == '$') {
                    // A new start inside a packet: the previous one was cut off.
                    payload_.clear();
                    oversized_ = false;
                } else if (payload_.size() < kMaxPacket) {
                    payload_ += c;
                } else {
                    // The excess is dropped but scanning goes on to '#' and the two check digits,
                    // so the next packet is still found at its start.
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
                // Tested before the checksum, which cannot be judged on a payload that was cut
                // short.
                if (oversized_) {
                    events_.push_back({Event::Kind::Oversized, {}});
                } else if (hi < 0 || lo < 0 || checksum(payload_) != static_cast<uint8_t>(hi * 16 + lo)) {
                    events_.push_back({Event::Kind::BadChecksum, {}});
                } else {
                    // Handed on still escaped, since only the command's handler knows whether it
                    // carries binary data.
                    events_.push_back({Event::Kind::Packet, std::move(payload_)});
                }
                payload_.clear();
                break;
            }
        }
    }
}

std::optional<Reader::Event> Reader::next() {
    if (events_.empty()) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

// Also forgets a half-received packet, so that the bytes of a new connection are not joined to it.
// check_ can stay, as both digits are written before they are read.
void Reader::clear() {
    state_ = State::Idle;
    payload_.clear();
    oversized_ = false;
    events_.clear();
}

std::string hex_u8(unsigned v) {
    return {kHex[(v >> 4) & 15], kHex[v & 15]};
}

// Least significant byte first: 0x20001000 becomes "00100020".
std::string hex_u32_le(uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += hex_u8((v >> (8 * i)) & 0xFF);
    return out;
}

std::string hex_bytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) out += hex_u8(static_cast<uint8_t>(c));
    return out;
}

std::optional<uint32_t> parse_hex(std::string_view text) {
    // Eight digits fill 32 bits exactly; a ninth would shift the top one out unnoticed.
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t v = 0;
    for (char c : text) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    return v;
}

// Empty text gives an empty string, not none; an odd number of digits is refused.
std::optional<std::string> parse_hex_bytes(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

std::optional<uint32_t> parse_u32_le(std::string_view text) {
    if (text.size() != 8) return std::nullopt;
    const auto bytes = parse_hex_bytes(text);
    if (!bytes) return std::nullopt;
    uint32_t v = 0;
    // Starts at the last byte, which ends up on top: "00100020" gives 0x20001000.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>((*bytes)[static_cast<size_t>(i)]);
    return v;
}

// With ':' as separator, "20000000,4:deadbeef" gives address 0x20000000, length 4 and tail
// "deadbeef". Only the first separator after the comma splits, so a binary tail may contain more.
// The tail points into text and must not outlive it; its size is not compared with length.
std::optional<AddressLength> parse_address_length(std::string_view text, char tail_sep) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view len_text = text.substr(comma + 1);
    std::string_view tail;
    if (tail_sep) {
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

std::string xfer_reply(std::string_view document, std::string_view range) {
    const auto comma = range.find(',');
    if (comma == std::string_view::npos) return "E01";
    const auto offset = parse_hex(range.substr(0, comma));
    const auto length = parse_hex(range.substr(comma + 1));
    if (!offset || !length) return "E01";
    // Reading at or past the end is no error: an empty last piece tells the debugger to stop.
    if (*offset >= document.size()) return "l";
    // Escaping can double the size; stay within one packet.
    const std::string_view part = document.substr(*offset, std::min<size_t>(*length, (kMaxPacket - 8) / 2));
    // Offsets count bytes before escaping. A piece has at most 2044 of them, so even fully escaped
    // it takes 4088, plus the letter and 4 framing bytes. A 5000-byte document asked for in large
    // pieces comes as 2044, 2044 and 912, the last one marked "l".
    return (*offset + part.size() >= document.size() ? "l" : "m") + escape_binary(part);
}

}  // namespace vboard::rsp
