// Declarative register maps for peripheral models. Each register is
// declared once, as the reference manual's table reads: name, offset,
// reset value, and its fields in order, each with a name, a bit range and
// an access kind; reserved bits are declared as reserved. Models resolve
// the registers and fields they work with to handles once, in their
// constructor (a misspelt name throws there, never on a later access), and
// code their behaviour against those handles, not against masks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vboard {

enum class Access : uint8_t {
    ReadWrite,   // plain storage
    ReadOnly,    // writes ignored; the model sets the value
    WriteOnly,   // the write reaches the hook, reads return zero
    Write1Clear, // writing 1 clears the bit, writing 0 leaves it
    Write1Set,   // writing 1 sets the bit (model clears it: self-clearing)
    Reserved,    // no function: reads as zero, must be written as reset value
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

struct Register;

// A field of a register, resolved once. value() and set() work on the
// stored value (no hooks run); of() takes the field out of any word, such
// as the old and new values a write hook is given.
class FieldRef {
public:
    FieldRef() = default;
    FieldRef(Register* reg, uint8_t lsb, uint8_t width)
        : reg_(reg), lsb_(lsb), mask_((width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << lsb) {}

    explicit operator bool() const { return reg_ != nullptr; }
    uint32_t mask() const { return mask_; }
    uint8_t lsb() const { return lsb_; }
    // The field's bits in a word, shifted down.
    uint32_t of(uint32_t word) const { return (word & mask_) >> lsb_; }
    bool on(uint32_t word) const { return (word & mask_) != 0; }
    // A field value placed at its bits (to compose a register word).
    uint32_t bits(uint32_t v) const { return (v << lsb_) & mask_; }
    // A one-bit field going from 0 to 1 between two words.
    bool rose(uint32_t old, uint32_t now) const { return (now & ~old & mask_) != 0; }
    bool changed(uint32_t old, uint32_t now) const { return ((old ^ now) & mask_) != 0; }

    // The stored value.
    inline uint32_t value() const;
    inline bool on() const;
    // Handles are values: setting changes the register, not the handle.
    inline void set(uint32_t v) const;
    inline void set(bool on) const;
    void set(int v) const { set(static_cast<uint32_t>(v)); }
    void clear() const { set(0u); }

private:
    Register* reg_ = nullptr;
    uint8_t lsb_ = 0;
    uint32_t mask_ = 0;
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
    // (read-to-clear). The CPU gets the value as it was before this runs,
    // so a read that clears bits still returns them.
    std::function<void()> on_read{};
    // Computes the value seen by the CPU from the stored one (status bits
    // that the model derives instead of stores). Must have no side effects.
    std::function<uint32_t(uint32_t)> view{};

    uint32_t value{0};  // stored value

    // CPU accesses, counted by the bus (and credited by the core when it
    // skips a poll it has proven stands for so many reads).
    uint64_t reads = 0;
    uint64_t writes = 0;
    // Set once a write that broke the register's rules has been reported.
    bool misuse_reported = false;
    // Declared by the model (settled_by_value()): only the CPU changes the
    // stored value, and the write hook acts on a change of it alone, so a
    // write that leaves the value as it was does nothing (the bus drops it
    // before it brings the model or the plant up to date).
    bool settled_by_value = false;

    // ---- declaring (chained, in bit order as the manual lists them) ------
    Register& field(std::string field_name, uint8_t lsb, uint8_t width = 1, Access access = Access::ReadWrite);
    Register& rw(std::string n, uint8_t lsb, uint8_t width = 1) { return field(std::move(n), lsb, width, Access::ReadWrite); }
    Register& ro(std::string n, uint8_t lsb, uint8_t width = 1) { return field(std::move(n), lsb, width, Access::ReadOnly); }
    Register& wo(std::string n, uint8_t lsb, uint8_t width = 1) { return field(std::move(n), lsb, width, Access::WriteOnly); }
    Register& w1c(std::string n, uint8_t lsb, uint8_t width = 1) { return field(std::move(n), lsb, width, Access::Write1Clear); }
    Register& w1s(std::string n, uint8_t lsb, uint8_t width = 1) { return field(std::move(n), lsb, width, Access::Write1Set); }
    Register& reserved(uint8_t lsb, uint8_t width = 1);
    // A row of one-bit fields of one access kind, from bit `first` up:
    // bits(first, {"A", "B"}) names bits first and first + 1; an empty
    // name leaves that bit reserved.
    Register& bits(uint8_t first, std::initializer_list<const char*> names, Access access = Access::ReadWrite);
    // Fields named stem<first>, stem<first+1>, ... of `width` bits each, `count` of them from `lsb`.
    Register& array(const std::string& stem, unsigned count, uint8_t width, uint8_t lsb = 0,
                    Access access = Access::ReadWrite, unsigned first = 0);
    // A write that sets bits the device reserves, which the device's own
    // rules make the firmware write (named, so the reason is read once).
    Register& tolerate(uint32_t mask, std::string reason);
    // See settled_by_value; only for registers of read-write (and reserved
    // or read-only) fields: the other kinds act by being written.
    Register& settled_by_value_only();

    // ---- resolving ---------------------------------------------------------
    // Throws std::logic_error when the register has no such field.
    FieldRef field(std::string_view field_name);
    const Field* find_field(std::string_view n) const;

    uint32_t mask_of(Access a) const {
        uint32_t m = 0;
        for (const auto& f : fields) if (f.access == a) m |= f.mask();
        return m;
    }
    // Bits that belong to a field with a function.
    uint32_t defined_mask() const { return ~mask_of(Access::Reserved) & any_field_mask(); }

    // Masks by access, kept up to date as fields are declared (every
    // access needs them; fields do not change afterwards).
    struct Masks {
        uint32_t readable = 0, plain = 0, w1c = 0, w1s = 0, read_only = 0, reserved = 0, tolerated = 0;
    } masks{};
    std::string tolerated_because;
    void compute_masks();

private:
    uint32_t any_field_mask() const {
        uint32_t m = 0;
        for (const auto& f : fields) m |= f.mask();
        return m;
    }
};

inline uint32_t FieldRef::value() const { return (reg_->value & mask_) >> lsb_; }
inline bool FieldRef::on() const { return (reg_->value & mask_) != 0; }
inline void FieldRef::set(uint32_t v) const { reg_->value = (reg_->value & ~mask_) | ((v << lsb_) & mask_); }
inline void FieldRef::set(bool on) const { reg_->value = on ? (reg_->value | mask_) : (reg_->value & ~mask_); }

// A register from its name, offset, reset value and fields (for tests that
// build maps from a table).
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
    // Declares a register; chain its fields on the result:
    //   regs_.add("CR", 0x08, 0x2000'0000).w1s("ADEN", 0).w1s("ADDIS", 1)...
    // A second register at the same offset or of the same name throws.
    Register& add(std::string name, uint32_t offset, uint32_t reset = 0);
    Register& add(Register r);

    Register* find(uint32_t offset) {
        return offset / 4 < by_word_.size() ? by_word_[offset / 4] : nullptr;
    }
    const Register* find(uint32_t offset) const {
        return offset / 4 < by_word_.size() ? by_word_[offset / 4] : nullptr;
    }
    Register* find(std::string_view name);
    const Register* find(std::string_view name) const;
    Register& at(std::string_view name);  // throws std::out_of_range
    const Register& at(std::string_view name) const;
    // A model's field handle by register and field name; throws std::logic_error.
    FieldRef field(std::string_view reg, std::string_view field_name);

    // CPU access. Return false when no register lives at the offset.
    bool read(uint32_t offset, uint32_t& out) {
        Register* r = find(offset);
        if (!r) return false;
        out = read(*r);
        return true;
    }
    bool peek(uint32_t offset, uint32_t& out) const {
        const Register* r = find(offset);
        if (!r) return false;
        out = peek(*r);
        return true;
    }
    // byte_mask selects the bytes lanes written (0xFFFFFFFF for a word store).
    bool write(uint32_t offset, uint32_t value, uint32_t byte_mask = 0xFFFFFFFFu) {
        Register* r = find(offset);
        if (!r) return false;
        write(*r, value, byte_mask);
        return true;
    }
    static uint32_t peek(const Register& r) {
        const uint32_t v = r.view ? r.view(r.value) : r.value;
        return v & r.masks.readable;
    }
    static uint32_t read(Register& r) {
        // Value as seen before the read's side effect.
        const uint32_t v = peek(r);
        if (r.on_read) r.on_read();
        return v;
    }
    static void write(Register& r, uint32_t value, uint32_t byte_mask);
    // A write to a settled_by_value register that would store what it holds.
    static bool changes_nothing(const Register& r, uint32_t value, uint32_t byte_mask) {
        return r.settled_by_value && ((r.value ^ value) & r.masks.plain & byte_mask) == 0;
    }

    // Bits of a CPU write that break the register's rules: reserved bits
    // written other than their reset value, or read-only bits written 1
    // where they read 0 (as if they could be set). Writing a read-only bit
    // 0 is in order: whole-register writes and set/clear registers do it.
    // Zero when the write is in order.
    static uint32_t misused_bits(const Register& r, uint32_t value, uint32_t byte_mask);

    void reset();
    void clear_counts();

    const std::deque<Register>& registers() const { return regs_; }

    // Stored-value helpers for tests and debuggers (by name: not for models).
    uint32_t get(std::string_view reg) const { return at(reg).value; }
    void set(std::string_view reg, uint32_t value) { at(reg).value = value; }

private:
    Register& index(Register& r);

    std::deque<Register> regs_;  // stable addresses for hooks and handles
    std::unordered_map<std::string, Register*> by_name_;
    std::vector<Register*> by_word_;  // offset / 4 -> register
};

}  // namespace vboard
