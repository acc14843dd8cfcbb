/*
 * Routes each access by address to an attached model and its register. Reads and writes share one
 * order: find the window, count the access, stop if the block is unclocked, sync the model, then
 * touch the register. Along the way they update the side-effect flag and the change counter that
 * callers use to tell whether anything may have moved. Reports pass through emit, which filters
 * them by kind.
 */
#include "bus.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace vboard {

// Windows are rebuilt from the map, which keeps them sorted by base for the binary search. last_
// points into that vector, so it must be dropped whenever the vector is refilled. The bus stores a
// pointer to the model, and the sink captures the bus itself, so neither may move or go away while
// the other uses it.
void Bus::attach(Peripheral& p) {
    by_base_[p.base()] = &p;
    list_.push_back(&p);
    windows_.clear();
    for (const auto& [base, q] : by_base_) windows_.push_back(Window{base, q->size(), q});
    last_ = nullptr;
    p.set_bus_sink([this](ReportKind kind, const std::string& text) { emit(kind, text); });
}

const Bus::Window* Bus::window(uint32_t address) const {
    // One unsigned comparison checks both ends: with base 0x40020000, address 0x4001FFFF wraps to
    // 0xFFFFFFFF, which is beyond the size.
    if (last_ && address - last_->base < last_->size) return last_;
    // Finds the first window whose base lies above the address; the one before it is the only
    // candidate, and there is none when the address is below every base.
    auto it = std::upper_bound(windows_.begin(), windows_.end(), address,
                               [](uint32_t a, const Window& w) { return a < w.base; });
    if (it == windows_.begin()) return nullptr;
    --it;
    if (address - it->base >= it->size) return nullptr;
    last_ = &*it;
    return last_;
}

Peripheral* Bus::find(uint32_t address) const {
    const Window* w = window(address);
    return w ? w->p : nullptr;
}

Peripheral* Bus::find(const std::string& name) const {
    for (auto* p : list_) if (p->name() == name) return p;
    return nullptr;
}

Register* Bus::register_at(uint32_t address) const {
    const Window* w = window(address & ~3u);
    return w ? w->p->regs().find((address & ~3u) - w->base) : nullptr;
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

// Zeros come back where no register is modelled, the same as for a register not yet accessed.
AccessCount Bus::count(uint32_t address) const {
    const Register* r = register_at(address);
    return r ? AccessCount{r->reads, r->writes} : AccessCount{};
}

void Bus::clear_counts() {
    for (Peripheral* p : list_) p->regs().clear_counts();
}

void Bus::credit_reads(uint32_t address, uint64_t n) {
    if (Register* r = register_at(address)) r->reads += n;
}

void Bus::emit(ReportKind kind, const std::string& text) const {
    if (!(report_kinds & static_cast<uint8_t>(kind))) return;
    if (report) report(text); else std::fprintf(stderr, "vboard: %s\n", text.c_str());
}

void Bus::report_once(uint32_t address, const char* what) {
    // Reads and writes share this set, so a word first reported for a read is not reported again
    // for a write.
    if (!reported_.insert(address).second) return;
    char buf[96];
    std::snprintf(buf, sizeof buf, "unmodelled %s at 0x%08X (reads as zero)", what, address);
    emit(ReportKind::unmodelled, buf);
}

void Bus::report_misuse(const Peripheral& p, Register& r, uint32_t value, uint32_t bits) {
    // Set even if emit drops the report; write() then skips the misuse check for this register.
    r.misuse_reported = true;
    // When both sorts of bits are hit, the message speaks of the reserved ones.
    const bool reserved = bits & r.masks.reserved;
    char buf[192];
    std::snprintf(buf, sizeof buf, "%s.%s: write of 0x%08X %s bits 0x%08X (reported once per register)",
                  p.name().c_str(), r.name.c_str(), value,
                  reserved ? "changes the reset value of reserved" : "sets read-only", bits);
    emit(ReportKind::misuse, buf);
}

uint32_t Bus::read(uint32_t address, unsigned size) {
    const uint32_t word = address & ~3u;
    // A one-byte read at 0x40020002 uses word 0x40020000 and shift 16, so the result is bits 16 to
    // 23.
    const unsigned shift = (address & 3u) * 8;
    const Window* w = window(word);
    if (!w) {
        report_once(word, "read");
        return 0;
    }
    Peripheral* p = w->p;
    const uint32_t off = word - w->base;
    Register* r = p->regs().find(off);
    // Counted ahead of the clock gate: a read of an unclocked block returns 0 but still counts.
    if (r) ++r->reads;
    if (!p->clocked()) return 0;
    // Must come before the register is read, so that its value belongs to the present time.
    p->sync();
    if (p->read_is_volatile(off)) side_effects_ = true;
    if (!r) {
        report_once(word, "read");
        return 0;
    }
    if (r->on_read) ++changes_;
    uint32_t v = RegisterMap::read(*r) >> shift;
    // Full words skip the mask, since shifting a 32-bit value by 32 is undefined.
    if (size < 4) v &= (1u << (size * 8)) - 1u;
    return v;
}

void Bus::write(uint32_t address, uint32_t value, unsigned size) {
    const uint32_t word = address & ~3u;
    const unsigned shift = (address & 3u) * 8;
    // Set before decoding, so a write that reaches no model also counts as a side effect.
    side_effects_ = true;
    const Window* w = window(word);
    if (!w) {
        report_once(word, "write");
        return;
    }
    Peripheral* p = w->p;
    Register* r = p->regs().find(word - w->base);
    if (r) ++r->writes;
    // A two-byte write of 0x1234 at offset 2 gives lanes 0xFFFF0000 and a placed value of
    // 0x12340000.
    const uint32_t lanes = (size >= 4) ? 0xFFFFFFFFu : (((1u << (size * 8)) - 1u) << shift);
    const uint32_t placed = value << shift;
    if (on_write) on_write(word, placed, lanes, *p, r);
    if (!p->clocked()) return;
    // A write that leaves a settled register as it was does nothing: the
    // model and the plant need not be brought up to date for it.
    const bool no_change = r && RegisterMap::changes_nothing(*r, placed, lanes) && p->settled_writes_hold();
    // Both calls must precede RegisterMap::write, so that the time up to now is worked out with
    // the old register values.
    if (!no_change) {
        if (before_write) before_write(*p);
        p->sync();
    }
    if (!r) {
        report_once(word, "write");
        return;
    }
    // Checked for writes that change nothing too, so a rule broken without effect is still
    // reported.
    if (!r->misuse_reported) {
        if (const uint32_t bad = RegisterMap::misused_bits(*r, placed, lanes)) report_misuse(*p, *r, placed, bad);
    }
    if (no_change) return;
    // Counted on both sides of the write, so the number has already moved for code that runs
    // inside it; one storing write adds 2.
    ++changes_;
    RegisterMap::write(*r, placed, lanes);
    ++changes_;  // the hooks may have called on other models
}

// Leaves out the counting, clock gate, sync and reports of read(), so looking does not disturb the
// run.
uint32_t Bus::peek(uint32_t address) const {
    const Register* r = register_at(address);
    return r ? RegisterMap::peek(*r) : 0;
}

}  // namespace vboard
