#include "bus.h"

#include <cstdio>
#include <stdexcept>

namespace vboard {

void Bus::attach(Peripheral& p) {
    by_base_[p.base()] = &p;
    list_.push_back(&p);
}

Peripheral* Bus::find(uint32_t address) const {
    auto it = by_base_.upper_bound(address);
    if (it == by_base_.begin()) return nullptr;
    --it;
    Peripheral* p = it->second;
    return (address - p->base() < p->size()) ? p : nullptr;
}

Peripheral* Bus::find(const std::string& name) const {
    for (auto* p : list_) if (p->name() == name) return p;
    return nullptr;
}

uint32_t Bus::address_of(const std::string& pr) const {
    const auto dot = pr.find('.');
    if (dot == std::string::npos) throw std::invalid_argument("expected PERIPH.REGISTER: " + pr);
    Peripheral* p = find(pr.substr(0, dot));
    if (!p) throw std::invalid_argument("no peripheral " + pr.substr(0, dot));
    const Register* r = p->regs().find(pr.substr(dot + 1));
    if (!r) throw std::invalid_argument("no register " + pr);
    return p->base() + r->offset;
}

AccessCount Bus::count(uint32_t address) const {
    auto it = counts_.find(address);
    return it == counts_.end() ? AccessCount{} : it->second;
}

void Bus::credit_reads(uint32_t address, uint64_t n) {
    const uint32_t word = address & ~3u;
    if (find(word)) counts_[word].reads += n;  // as read(): unmodelled addresses are not counted
}

void Bus::report_once(uint32_t address, const char* what) {
    if (!reported_.insert(address).second) return;
    char buf[96];
    std::snprintf(buf, sizeof buf, "unmodelled %s at 0x%08X (reads as zero)", what, address);
    if (report) report(buf); else std::fprintf(stderr, "vboard: %s\n", buf);
}

uint32_t Bus::read(uint32_t address, unsigned size) {
    const uint32_t word = address & ~3u;
    const unsigned shift = (address & 3u) * 8;
    Peripheral* p = find(word);
    if (!p) {
        report_once(word, "read");
        return 0;
    }
    ++counts_[word].reads;
    if (p->is_clocked && !p->is_clocked()) return 0;
    p->sync();
    const uint32_t off = word - p->base();
    if (p->read_is_volatile(off)) side_effects_ = true;
    uint32_t v = 0;
    if (!p->read(off, v)) {
        report_once(word, "read");
        return 0;
    }
    v >>= shift;
    if (size < 4) v &= (1u << (size * 8)) - 1u;
    return v;
}

void Bus::write(uint32_t address, uint32_t value, unsigned size) {
    const uint32_t word = address & ~3u;
    const unsigned shift = (address & 3u) * 8;
    side_effects_ = true;
    Peripheral* p = find(word);
    if (!p) {
        report_once(word, "write");
        return;
    }
    ++counts_[word].writes;
    if (p->is_clocked && !p->is_clocked()) return;
    if (before_write) before_write();
    p->sync();
    const uint32_t lanes = (size >= 4) ? 0xFFFFFFFFu : (((1u << (size * 8)) - 1u) << shift);
    if (!p->write(word - p->base(), value << shift, lanes)) report_once(word, "write");
}

uint32_t Bus::peek(uint32_t address) const {
    Peripheral* p = find(address & ~3u);
    if (!p) return 0;
    uint32_t v = 0;
    p->peek((address & ~3u) - p->base(), v);
    return v;
}

}  // namespace vboard
