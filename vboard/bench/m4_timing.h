// An estimate of what the instructions the board runs would cost on a
// Cortex-M4 at 170 MHz from flash, so figures can be held against a real
// board's cycle counter. The board itself counts one cycle per instruction;
// this model is used only by the benchmark. docs/benchmark.md states the
// table and every assumption; kModelText below is the short form printed
// with the figures.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace vboard {

// What an instruction's encoding says about its timing.
enum class M4Class : uint8_t {
    Alu,          // data processing, moves, shifts, compares, IT, NOP, MUL
    MulAcc,       // MLA, MLS
    LongMul,      // UMULL, SMULL, UMLAL, SMLAL
    Divide,       // UDIV, SDIV
    Load,         // LDR/LDRB/LDRH/LDRSB/LDRSH (single)
    LoadDouble,   // LDRD
    Store,        // STR/STRB/STRH (single)
    StoreDouble,  // STRD
    LoadMultiple,   // LDM, POP
    StoreMultiple,  // STM, PUSH
    Branch,       // B, BL, BX, BLX, CBZ/CBNZ, TBB/TBH; taken or not
};

struct M4Decoded {
    M4Class kind = M4Class::Alu;
    uint8_t registers = 0;       // LDM/STM/PUSH/POP: registers transferred
    bool writes_pc = false;      // a load or move into the PC (a branch too)
    bool literal = false;        // a PC-relative load (from flash)
    uint8_t base = 0xFF;         // base register of a load, 0xFF: none decoded
    uint32_t offset = 0;         // immediate offset of a load, when decoded
    uint8_t div_n = 0, div_m = 0;  // UDIV/SDIV operands (dividend, divisor)
    bool div_signed = false;
};

// Decodes a 16-bit instruction, or a 32-bit one (first halfword, second).
M4Decoded decode_m4(uint16_t hw1, uint16_t hw2);

// Counts the estimated cycles of an instruction stream, in execution order.
class M4CycleModel {
public:
    static constexpr unsigned kFlashWaitStates = 4;   // 170 MHz, range 1 boost
    static constexpr unsigned kRefill = 2;            // P of a taken branch
    static constexpr unsigned kICacheLines = 32;      // ART: 32 lines of 4 x 64 bits
    static constexpr unsigned kDCacheLines = 8;       // ART: 8 lines of 4 x 64 bits
    static constexpr unsigned kExceptionEntry = 12;
    static constexpr unsigned kExceptionReturn = 10;
    static constexpr unsigned kSkippedInItBlock = 1;  // a failed condition still issues
    static const char* const kModelText;

    // `read_reg` gives a core register (only for divides and load bases);
    // `fetch` reads the code halfword at an address.
    M4CycleModel(std::function<uint32_t(unsigned)> read_reg, std::function<uint16_t(uint32_t)> fetch);

    // One instruction about to run; returns the cycles charged to it (those
    // of a taken branch or an exception entry land on the instruction that
    // follows, as the refill does).
    uint64_t step(uint32_t pc, uint32_t size);
    // A gap in the stream (the observer was off): forget the previous
    // instruction, keep the caches.
    void restart() { have_prev_ = false; }

private:
    const M4Decoded& decoded(uint32_t pc, uint32_t size);
    // Instructions between `from` and `to` that an IT block skipped (the
    // emulator runs no hook for them), or -1 if `to` is not reached so.
    int skipped_in_it_block(uint32_t from, uint32_t to) const;
    bool touch(std::vector<uint32_t>& lru, unsigned capacity, uint32_t line);  // true on a hit

    std::function<uint32_t(unsigned)> read_reg_;
    std::function<uint16_t(uint32_t)> fetch_;
    std::vector<M4Decoded> flash_cache_;   // by (pc - flash base) / 2
    std::vector<uint8_t> flash_known_;
    M4Decoded other_;                      // code outside flash: decoded afresh
    std::vector<uint32_t> icache_, dcache_;
    bool have_prev_ = false;
    uint32_t prev_pc_ = 0, prev_size_ = 0;
    M4Decoded prev_;
    unsigned it_left_ = 0;                 // instructions of an IT block still to come
    std::vector<uint32_t> exception_returns_;
};

}  // namespace vboard
