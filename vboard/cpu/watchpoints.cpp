// Data watchpoints of the core. RAM ranges: unicorn memory hooks on just
// the watched bytes (and on their other view, for the CCM SRAM seen at the
// end of SRAM), present only while the watchpoint is set. Registers: the
// bus path, behind one flag. A hit stops the core before the next
// instruction.
#include <unicorn/unicorn.h>

#include <algorithm>

#include "cortex_m4.h"

namespace vboard {
namespace {

constexpr uint32_t kPeriphBase = 0x40000000, kPeriphEnd = 0x60000000;
constexpr uint32_t kPpbBase = 0xE0000000, kPpbEnd = 0xE0100000;

bool in(uint32_t a, uint64_t len, uint32_t base, uint64_t size) { return a >= base && a - base + len <= size; }

bool is_ram(uint32_t a, uint32_t len) { return in(a, len, kSramBase, kSramSize) || in(a, len, kCcmBase, kCcmSize); }
bool is_registers(uint32_t a, uint32_t len) {
    return in(a, len, kPeriphBase, kPeriphEnd - kPeriphBase) || in(a, len, kPpbBase, kPpbEnd - kPpbBase);
}

// One address for both views of the CCM SRAM.
uint32_t canonical(uint32_t a) {
    return (a >= kCcmBase && a - kCcmBase < kCcmSize) ? kCcmAliasInSram + (a - kCcmBase) : a;
}

bool overlaps(uint32_t a, uint32_t alen, uint32_t b, uint32_t blen) {
    return static_cast<uint64_t>(a) < static_cast<uint64_t>(b) + blen &&
           static_cast<uint64_t>(b) < static_cast<uint64_t>(a) + alen;
}

bool catches(WatchKind kind, bool write) {
    return kind == WatchKind::Access || (write ? kind == WatchKind::Write : kind == WatchKind::Read);
}

}  // namespace

void CortexM4::hook_watch(Watch& w) {
    // The range as the core may reach it: the address given, and for the
    // CCM SRAM its other view too.
    std::vector<std::pair<uint32_t, uint32_t>> views{{w.address, w.address + w.length - 1}};
    const uint32_t first = canonical(w.address), last = canonical(w.address + w.length - 1);
    if (last >= kCcmAliasInSram && first < kSramBase + kSramSize) {
        const uint32_t from = std::max(first, kCcmAliasInSram);
        const uint32_t ccm_from = kCcmBase + (from - kCcmAliasInSram), ccm_to = kCcmBase + (last - kCcmAliasInSram);
        if (w.address >= kCcmBase && w.address < kCcmBase + kCcmSize) views.emplace_back(from, last);
        else views.emplace_back(ccm_from, ccm_to);
    }
    for (const auto& [begin, end] : views) {
        for (const int type : {UC_HOOK_MEM_WRITE, UC_HOOK_MEM_READ}) {
            if (!catches(w.kind, type == UC_HOOK_MEM_WRITE)) continue;
            uc_hook h = 0;
            if (uc_hook_add(uc_, &h, type, reinterpret_cast<void*>(&on_watched_access), this, begin, end) == UC_ERR_OK)
                w.hooks.push_back(h);
        }
    }
}

bool CortexM4::add_watch(uint32_t address, uint32_t length, WatchKind kind) {
    if (length == 0 || watches_.size() >= kMaxWatchpoints) return false;
    const bool ram = is_ram(address, length);
    if (!ram && !is_registers(address, length)) return false;
    watches_.push_back(Watch{address, length, kind, {}});
    if (ram) hook_watch(watches_.back());
    else bus_watched_ = true;
    return true;
}

bool CortexM4::remove_watch(uint32_t address, uint32_t length, WatchKind kind) {
    const auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) {
        return w.address == address && w.length == length && w.kind == kind;
    });
    if (it == watches_.end()) return false;
    for (const uc_hook h : it->hooks) uc_hook_del(uc_, h);
    watches_.erase(it);
    bus_watched_ = std::any_of(watches_.begin(), watches_.end(),
                               [](const Watch& w) { return is_registers(w.address, w.length); });
    return true;
}

void CortexM4::clear_watches() {
    for (const Watch& w : watches_)
        for (const uc_hook h : w.hooks) uc_hook_del(uc_, h);
    watches_.clear();
    bus_watched_ = false;
    watch_hit_pending_ = false;
}

void CortexM4::on_watched_access(uc_struct*, int type, uint64_t address, int size, int64_t, void* self) {
    static_cast<CortexM4*>(self)->note_access(static_cast<uint32_t>(address), static_cast<unsigned>(size),
                                              type == UC_MEM_WRITE);
}

void CortexM4::note_access(uint32_t address, unsigned size, bool write) {
    if (watch_hit_pending_) return;  // the first access of the instruction is reported
    const bool ram = is_ram(address, 1);
    const uint32_t a = ram ? canonical(address) : address;
    for (const Watch& w : watches_) {
        if (!catches(w.kind, write) || is_ram(w.address, w.length) != ram) continue;
        const uint32_t start = ram ? canonical(w.address) : w.address;
        if (!overlaps(a, size, start, w.length)) continue;
        hit_ = WatchHit{w.address + (std::max(a, start) - start), size, write, w.kind, w.address};
        watch_hit_pending_ = true;
        return;
    }
}

}  // namespace vboard
