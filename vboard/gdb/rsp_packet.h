// The remote protocol's packets: "$payload#xx" framing with a modulo-256
// checksum, the binary escapes, the reader that splits the debugger's byte
// stream into events, and the hex encodings packets carry numbers in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace vboard::rsp {

inline constexpr size_t kMaxPacket = 4096;  // announced as PacketSize; longer packets are refused

std::string frame(std::string_view payload);
uint8_t checksum(std::string_view payload);
// Binary data of X packets and qXfer replies: '#', '$', '}' and '*' go as
// '}' followed by the byte xor 0x20.
std::string escape_binary(std::string_view data);
std::optional<std::string> unescape_binary(std::string_view data);  // none on a dangling '}'

// Splits the byte stream from the debugger into events. Bounded: a packet
// longer than kMaxPacket is dropped and reported as Oversized.
class Reader {
public:
    struct Event {
        enum class Kind { Packet, BadChecksum, Oversized, Interrupt, Nak } kind;
        std::string payload;
    };
    void feed(std::string_view bytes);
    std::optional<Event> next();
    bool pending() const { return !events_.empty(); }
    void clear();

private:
    enum class State { Idle, Payload, Check1, Check2 } state_ = State::Idle;
    std::string payload_;  // never longer than kMaxPacket
    bool oversized_ = false;
    char check_[2] = {};
    std::deque<Event> events_;
};

// ---- numbers in packets ----

int hex_digit(char c);  // -1 when not a hex digit
std::string hex_u8(unsigned v);
std::string hex_u32_le(uint32_t v);  // register values: target-order (little-endian) bytes
std::string hex_bytes(std::string_view bytes);
// Strict hex number of at most 8 digits (addresses, lengths, register numbers).
std::optional<uint32_t> parse_hex(std::string_view text);
std::optional<std::string> parse_hex_bytes(std::string_view text);
std::optional<uint32_t> parse_u32_le(std::string_view text);

// "ADDR,LEN" with an optional tail after `tail_sep` (':' for M and X).
struct AddressLength {
    uint32_t address = 0;
    uint32_t length = 0;
    std::string_view tail;
};
std::optional<AddressLength> parse_address_length(std::string_view text, char tail_sep);

// A qXfer read of a document: "OFFSET,LENGTH" into the reply "m..." (more
// follows) or "l..." (the last piece), escaped, within one packet.
std::string xfer_reply(std::string_view document, std::string_view range);

}  // namespace vboard::rsp
