// Which instructions read the live record: the firmware reads it a field at
// a time, by base register and offset, which is what is decoded here.
#pragma once

#include <cstdint>
#include <optional>

#include "board/virtual_board.h"
#include "cpu/thumb_decode.h"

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
    const vboard::ThumbInstruction i = vboard::decode_thumb(halfword(pc), size == 4 ? halfword(pc + 2) : 0);
    const bool load = i.load && (i.form == vboard::ThumbForm::LoadStore || i.form == vboard::ThumbForm::LoadStoreDual);
    if (!load || i.rn == 15) return std::nullopt;
    // [rn, #imm], [rn, #-imm], the pre-indexed forms, a register offset.
    uint32_t offset = 0;
    if (i.addressing == vboard::ThumbAddressing::Register) offset = board.cpu().reg(i.rm) << i.shift;
    else if (i.pre_index) offset = i.up ? i.imm : 0u - i.imm;
    const uint32_t address = board.cpu().reg(i.rn) + offset;
    if (address - record >= kRecordBytes) return std::nullopt;
    return address - record;
}

}  // namespace firmware_test
