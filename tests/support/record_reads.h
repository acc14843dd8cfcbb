// Which instructions read the live record: the firmware reads it a field at
// a time, by base register and offset, which is what is decoded here (with
// the benchmark's instruction decoder; a test using this links vboard_bench).
#pragma once

#include <cstdint>
#include <optional>

#include "bench/m4_timing.h"
#include "board/virtual_board.h"

namespace firmware_test {

constexpr uint32_t kRecordBytes = 64;

// The offset within the record that the instruction at `pc` (about to run)
// loads from, or nothing when it is no load of the record. `record` is the
// record's address.
inline std::optional<uint32_t> record_load_offset(vboard::Board& board, uint32_t record, uint32_t pc, uint32_t size) {
    auto halfword = [&board](uint32_t address) {
        const uint32_t word = board.read_u32(address & ~3u);
        return static_cast<uint16_t>((address & 2u) ? word >> 16 : word);
    };
    const vboard::M4Decoded d = vboard::decode_m4(halfword(pc), size == 4 ? halfword(pc + 2) : 0);
    const bool load = d.kind == vboard::M4Class::Load || d.kind == vboard::M4Class::LoadDouble;
    if (!load || d.literal || d.base == 0xFF) return std::nullopt;
    const uint32_t address = board.cpu().reg(d.base) + d.offset;
    if (address - record >= kRecordBytes) return std::nullopt;
    return address - record;
}

}  // namespace firmware_test
