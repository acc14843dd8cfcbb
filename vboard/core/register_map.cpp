#include "register_map.h"

#include <stdexcept>

namespace vboard {

Register& Register::field(std::string field_name, uint8_t lsb, uint8_t width, Access access) {
    // The sum is done in int, so it cannot wrap at 256: lsb 250 with width 10 gives 260 and
    // throws.
    if (width == 0 || lsb + width > 32)
        throw std::logic_error(name + "." + field_name + ": bits " + std::to_string(lsb) + "+" +
                               std::to_string(width) + " do not fit a 32-bit register");
    // The name is moved from here on, so later messages use f.name. Nothing is stored until every
    // check has passed.
    const Field f{std::move(field_name), lsb, width, access};
    for (const auto& other : fields) {
        if (other.mask() & f.mask())
            throw std::logic_error(name + "." + f.name + " overlaps " + name + "." + other.name);
        // Reserved fields share the empty name, so only non-empty names must be unique.
        if (!f.name.empty() && other.name == f.name) throw std::logic_error(name + "." + f.name + " declared twice");
    }
    fields.push_back(f);
    compute_masks();
    return *this;
}

Register& Register::reserved(uint8_t lsb, uint8_t width) { return field("", lsb, width, Access::Reserved); }

Register& Register::bits(uint8_t first, std::initializer_list<const char*> names, Access access) {
    uint8_t b = first;
    for (const char* n : names) {
        if (n && *n) field(n, b, 1, access);
        else reserved(b);
        ++b;
    }
    return *this;
}

Register& Register::array(const std::string& stem, unsigned count, uint8_t width, uint8_t lsb, Access access,
                          unsigned first) {
    // The cast cannot wrap unnoticed: positions grow by width, so field() throws on the first
    // element past bit 31. With width 2 and lsb 0, element 3 lands on bits 6 and 7.
    for (unsigned i = 0; i < count; ++i)
        field(stem + std::to_string(first + i), static_cast<uint8_t>(lsb + i * width), width, access);
    return *this;
}

Register& Register::tolerate(uint32_t mask, std::string reason) {
    masks.tolerated |= mask;
    tolerated_because = std::move(reason);
    return *this;
}

Register& Register::settled_by_value_only() {
    if (masks.w1c | masks.w1s | mask_of(Access::WriteOnly))
        throw std::logic_error("register " + name + " acts when written: it cannot be settled by its value");
    settled_by_value = true;
    return *this;
}

// The pointer goes into the fields vector, so declaring another field can invalidate it; a
// FieldRef copies the position instead.
const Field* Register::find_field(std::string_view n) const {
    for (const auto& f : fields) if (f.access != Access::Reserved && f.name == n) return &f;
    return nullptr;
}

FieldRef Register::field(std::string_view n) {
    const Field* f = find_field(n);
    if (!f) throw std::logic_error("register " + name + " has no field " + std::string(n));
    return FieldRef(this, f->lsb, f->width);
}

void Register::compute_masks() {
    // Tolerated bits come from tolerate(), not from the fields, so they must survive the rebuild.
    const uint32_t tolerated = masks.tolerated;
    masks = Masks{};
    masks.tolerated = tolerated;
    const uint32_t defined = defined_mask();
    masks.readable = defined & ~mask_of(Access::WriteOnly);
    // Write-only bits are stored like read-write ones; peek() hides them through the readable
    // mask.
    masks.plain = mask_of(Access::ReadWrite) | mask_of(Access::WriteOnly);
    masks.w1c = mask_of(Access::Write1Clear);
    masks.w1s = mask_of(Access::Write1Set);
    masks.read_only = mask_of(Access::ReadOnly);
    // Bits that no field covers count as reserved too: with only bits 0 to 7 defined, this is
    // 0xFFFFFF00.
    masks.reserved = ~defined;
}

Register& RegisterMap::index(Register& r) {
    r.value = r.reset;
    if (!by_name_.emplace(r.name, &r).second) throw std::logic_error("register " + r.name + " declared twice");
    const size_t word = r.offset / 4;
    if (r.offset % 4) throw std::logic_error("register " + r.name + " is not word aligned");
    // Gaps between offsets stay null, which find() reports as no register.
    if (word >= by_word_.size()) by_word_.resize(word + 1, nullptr);
    if (by_word_[word])
        throw std::logic_error("registers " + by_word_[word]->name + " and " + r.name + " share an offset");
    by_word_[word] = &r;
    return r;
}

Register& RegisterMap::add(std::string name, uint32_t offset, uint32_t reset) {
    Register r;
    r.name = std::move(name);
    r.offset = offset;
    r.reset = reset;
    r.compute_masks();
    regs_.push_back(std::move(r));
    // The stored element is indexed, not the moved-from local; growing the deque at its end leaves
    // earlier registers in place.
    return index(regs_.back());
}

Register& RegisterMap::add(Register r) {
    // Fields filled in directly never went through field(), so their masks are still unset.
    r.compute_masks();
    regs_.push_back(std::move(r));
    return index(regs_.back());
}

Register* RegisterMap::find(std::string_view name) {
    auto it = by_name_.find(std::string(name));
    return it == by_name_.end() ? nullptr : it->second;
}
const Register* RegisterMap::find(std::string_view name) const {
    auto it = by_name_.find(std::string(name));
    return it == by_name_.end() ? nullptr : it->second;
}
Register& RegisterMap::at(std::string_view name) {
    if (auto* r = find(name)) return *r;
    throw std::out_of_range("no register " + std::string(name));
}
const Register& RegisterMap::at(std::string_view name) const {
    if (auto* r = find(name)) return *r;
    throw std::out_of_range("no register " + std::string(name));
}
FieldRef RegisterMap::field(std::string_view reg, std::string_view field_name) {
    Register* r = find(reg);
    if (!r) throw std::logic_error("no register " + std::string(reg));
    return r->field(field_name);
}

void RegisterMap::write(Register& r, uint32_t value, uint32_t byte_mask) {
    const uint32_t old = r.value;
    const uint32_t plain = r.masks.plain & byte_mask;
    const uint32_t w1c = r.masks.w1c & byte_mask;
    const uint32_t w1s = r.masks.w1s & byte_mask;
    // With plain 0x0F, w1c 0x10 and w1s 0x20, writing 0x3A over 0x15 gives 0x1A here, 0x0A after
    // the clear and 0x2A after the set. Read-only and reserved bits keep their old value.
    uint32_t v = (old & ~plain) | (value & plain);
    v &= ~(value & w1c);
    v |= (value & w1s);
    r.value = v;
    // The hook runs even if the value is unchanged, and after the store, so what it sets through a
    // handle stays.
    if (r.on_write) r.on_write(old, value & byte_mask, v);
}

uint32_t RegisterMap::misused_bits(const Register& r, uint32_t value, uint32_t byte_mask) {
    // XOR marks reserved bits that differ from reset, so writing 0 to one that resets to 1 counts
    // as misuse.
    const uint32_t reserved = (value ^ r.reset) & r.masks.reserved;
    // peek() may call the view, so it is skipped when there are no read-only bits.
    const uint32_t read_only = r.masks.read_only ? value & ~peek(r) & r.masks.read_only : 0;
    return (reserved | read_only) & byte_mask & ~r.masks.tolerated;
}

// Only stored values return to reset: no hook runs, and the access counts and misuse flag stay.
void RegisterMap::reset() {
    for (auto& r : regs_) r.value = r.reset;
}

void RegisterMap::clear_counts() {
    for (auto& r : regs_) r.reads = r.writes = 0;
}

}  // namespace vboard
