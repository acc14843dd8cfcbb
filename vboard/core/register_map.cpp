#include "register_map.h"

#include <stdexcept>

namespace vboard {

Register& RegisterMap::add(Register r) {
    r.value = r.reset;
    r.compute_masks();
    regs_.push_back(std::move(r));
    Register& added = regs_.back();
    by_name_.emplace(added.name, &added);
    by_offset_.emplace(added.offset, &added);
    return added;
}

Register* RegisterMap::find(uint32_t offset) {
    auto it = by_offset_.find(offset);
    return it == by_offset_.end() ? nullptr : it->second;
}
const Register* RegisterMap::find(uint32_t offset) const {
    auto it = by_offset_.find(offset);
    return it == by_offset_.end() ? nullptr : it->second;
}
Register* RegisterMap::find(const std::string& name) {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
}
const Register* RegisterMap::find(const std::string& name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
}
Register& RegisterMap::at(const std::string& name) {
    if (auto* r = find(name)) return *r;
    throw std::out_of_range("no register " + name);
}

bool RegisterMap::peek(uint32_t offset, uint32_t& out) const {
    const Register* r = find(offset);
    if (!r) return false;
    const uint32_t v = r->view ? r->view(r->value) : r->value;
    out = v & r->masks.readable;
    return true;
}

bool RegisterMap::read(uint32_t offset, uint32_t& out) {
    Register* r = find(offset);
    if (!r) return false;
    if (r->on_read) {
        // Value as seen before the read's side effect.
        peek(offset, out);
        r->on_read();
        return true;
    }
    return peek(offset, out);
}

bool RegisterMap::write(uint32_t offset, uint32_t value, uint32_t byte_mask) {
    Register* r = find(offset);
    if (!r) return false;
    const uint32_t old = r->value;
    const uint32_t plain = r->masks.plain & byte_mask;
    const uint32_t w1c = r->masks.w1c & byte_mask;
    const uint32_t w1s = r->masks.w1s & byte_mask;
    uint32_t v = (old & ~plain) | (value & plain);
    v &= ~(value & w1c);
    v |= (value & w1s);
    r->value = v;
    if (r->on_write) r->on_write(old, value & byte_mask, v);
    return true;
}

void RegisterMap::reset() {
    for (auto& r : regs_) r.value = r.reset;
}

uint32_t RegisterMap::get(const std::string& reg) const {
    const Register* r = find(reg);
    if (!r) throw std::out_of_range("no register " + reg);
    return r->value;
}
void RegisterMap::set(const std::string& reg, uint32_t value) { at(reg).value = value; }
void RegisterMap::set_bits(const std::string& reg, uint32_t mask, bool on) {
    auto& r = at(reg);
    r.value = on ? (r.value | mask) : (r.value & ~mask);
}

}  // namespace vboard
