// Declarative register maps for peripheral models: every register has a
// name, an offset, a reset value and named fields with their access; bits
// that belong to no field are reserved (read as zero, writes ignored).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <deque>
#include <unordered_map>
#include <vector>

namespace vboard {

enum class Access : uint8_t {
    ReadWrite,   // plain storage
    ReadOnly,    // writes ignored; the model sets the value
    WriteOnly,   // the write reaches the hook, reads return zero
    Write1Clear, // writing 1 clears the bit, writing 0 leaves it
    Write1Set,   // writing 1 sets the bit (model clears it: self-clearing)
};

struct Field {
    std::string name;
    uint8_t lsb;
    uint8_t width;
    Access access = Access::ReadWrite;

    uint32_t mask() const {
        return (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << lsb;
    }
};

struct Register {
    std::string name;
    uint32_t offset = 0;
    uint32_t reset = 0;
    std::vector<Field> fields;

    // Called after the stored value changed by a CPU write:
    // (previous stored value, raw value written, new stored value).
    std::function<void(uint32_t, uint32_t, uint32_t)> on_write{};
    // Called on a CPU read (not on a peek); may change model state
    // (read-to-clear). Returns nothing: the value read is taken afterwards.
    std::function<void()> on_read{};
    // Computes the value seen by the CPU from the stored one (status bits
    // that the model derives instead of stores). Must have no side effects.
    std::function<uint32_t(uint32_t)> view{};

    uint32_t value{0};  // stored value

    uint32_t mask_of(Access a) const {
        uint32_t m = 0;
        for (const auto& f : fields) if (f.access == a) m |= f.mask();
        return m;
    }
    uint32_t defined_mask() const {
        uint32_t m = 0;
        for (const auto& f : fields) m |= f.mask();
        return m;
    }

    // Masks by access, computed once when the register joins its map
    // (every access needs them; fields do not change afterwards).
    struct Masks {
        uint32_t readable = 0, plain = 0, w1c = 0, w1s = 0;
    } masks{};
    void compute_masks() {
        masks.readable = defined_mask() & ~mask_of(Access::WriteOnly);
        masks.plain = mask_of(Access::ReadWrite) | mask_of(Access::WriteOnly);
        masks.w1c = mask_of(Access::Write1Clear);
        masks.w1s = mask_of(Access::Write1Set);
    }
    const Field* field(const std::string& n) const {
        for (const auto& f : fields) if (f.name == n) return &f;
        return nullptr;
    }
};

// A register from its name, offset, reset value and fields (the aggregate
// form would need every hook spelled out under -Wextra).
inline Register make_register(std::string name, uint32_t offset, uint32_t reset, std::vector<Field> fields) {
    Register r;
    r.name = std::move(name);
    r.offset = offset;
    r.reset = reset;
    r.fields = std::move(fields);
    return r;
}

class RegisterMap {
public:
    // Adds a register; returns it so the model can attach hooks.
    Register& add(Register r);

    Register* find(uint32_t offset);
    const Register* find(uint32_t offset) const;
    Register* find(const std::string& name);
    const Register* find(const std::string& name) const;
    Register& at(const std::string& name);  // throws std::out_of_range

    // CPU access. Return false when no register lives at the offset.
    bool read(uint32_t offset, uint32_t& out);
    bool peek(uint32_t offset, uint32_t& out) const;
    // byte_mask selects the bytes lanes written (0xFFFFFFFF for a word store).
    bool write(uint32_t offset, uint32_t value, uint32_t byte_mask = 0xFFFFFFFFu);

    void reset();

    const std::deque<Register>& registers() const { return regs_; }

    // Stored-value helpers for the model itself (no hooks run).
    uint32_t get(const std::string& reg) const;
    void set(const std::string& reg, uint32_t value);
    void set_bits(const std::string& reg, uint32_t mask, bool on);

private:
    std::deque<Register> regs_;  // stable addresses for hooks
    std::unordered_map<std::string, Register*> by_name_;
    std::unordered_map<uint32_t, Register*> by_offset_;
};

}  // namespace vboard
