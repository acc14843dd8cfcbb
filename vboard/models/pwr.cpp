#include "models/pwr.h"

namespace vboard {
namespace {
constexpr uint32_t kVosMask = 3u << 9;
constexpr uint32_t kVosf = 1u << 10;
}  // namespace

Pwr::Pwr(Clock& clock) : Peripheral("PWR", kBase, kSize, clock) {
    auto& cr1 = regs_.add(Register{"CR1", 0x00, 0x00000200,  // Range 1
        {{"LPMS", 0, 3}, {"FPD_STOP", 3, 1}, {"DBP", 8, 1}, {"VOS", 9, 2}, {"LPR", 14, 1}}});
    cr1.on_write = [this](uint32_t old, uint32_t, uint32_t now) { on_cr1_write(old, now); };

    regs_.add(Register{"CR2", 0x04, 0, {{"PVDE", 0, 1}, {"PVDLS", 1, 3}, {"PVMEN1", 6, 1}, {"PVMEN2", 7, 1}}});
    regs_.add(Register{"CR3", 0x08, 0x00008000,
        {{"EWUP1", 0, 1}, {"EWUP2", 1, 1}, {"EWUP3", 2, 1}, {"EWUP4", 3, 1}, {"EWUP5", 4, 1}, {"RRS", 8, 1},
         {"APC", 10, 1}, {"UCPD1_STDBY", 13, 1}, {"UCPD1_DBDIS", 14, 1}, {"EIWUL", 15, 1}}});
    regs_.add(Register{"CR4", 0x0C, 0,
        {{"WP1", 0, 1}, {"WP2", 1, 1}, {"WP3", 2, 1}, {"WP4", 3, 1}, {"WP5", 4, 1}, {"VBE", 8, 1}, {"VBRS", 9, 1}}});
    regs_.add(Register{"SR1", 0x10, 0,
        {{"WUF1", 0, 1, Access::ReadOnly}, {"WUF2", 1, 1, Access::ReadOnly}, {"WUF3", 2, 1, Access::ReadOnly},
         {"WUF4", 3, 1, Access::ReadOnly}, {"WUF5", 4, 1, Access::ReadOnly}, {"SBF", 8, 1, Access::ReadOnly},
         {"WUFI", 15, 1, Access::ReadOnly}}});

    auto& sr2 = regs_.add(Register{"SR2", 0x14, 0,
        {{"REGLPS", 8, 1, Access::ReadOnly}, {"REGLPF", 9, 1, Access::ReadOnly}, {"VOSF", 10, 1, Access::ReadOnly},
         {"PVDO", 11, 1, Access::ReadOnly}, {"PVMO1", 14, 1, Access::ReadOnly}, {"PVMO2", 15, 1, Access::ReadOnly}}});
    sr2.view = [this](uint32_t v) { return (v & ~kVosf) | (vosf() ? kVosf : 0); };
    sr2.on_read = [this] { if (counting_reads_) ++reads_since_write_; };

    regs_.add(Register{"SCR", 0x18, 0,
        {{"CWUF1", 0, 1, Access::WriteOnly}, {"CWUF2", 1, 1, Access::WriteOnly}, {"CWUF3", 2, 1, Access::WriteOnly},
         {"CWUF4", 3, 1, Access::WriteOnly}, {"CWUF5", 4, 1, Access::WriteOnly}, {"CSBF", 8, 1, Access::WriteOnly}}});
    regs_.add(Register{"CR5", 0x80, 0x00000100, {{"R1MODE", 8, 1}}});  // Range 1 normal mode at reset
}

bool Pwr::set_fault(std::string_view name, uint64_t value) {
    if (!faults_.set(name, value)) return false;
    if (!faults_.on(kNeverClears)) vosf_stuck_ = false;
    if (!faults_.on(kClearsOnRead)) counting_reads_ = false;
    return true;
}

void Pwr::on_cr1_write(uint32_t old, uint32_t now) {
    const uint64_t now_ps = clock_.picoseconds();
    // A fault treats every CR1 write as a range change, since the firmware
    // may request the range the device is already in.
    if (faults_.on(kNeverClears)) vosf_stuck_ = true;
    if (faults_.on(kClearsOnRead)) {
        counting_reads_ = true;
        reads_since_write_ = 0;
    }
    if ((old ^ now) & kVosMask) vosf_clear_ps_ = now_ps + kVosSettlePs;
}

bool Pwr::vosf() const {
    if (vosf_stuck_) return true;
    // The read being served is number reads_since_write_ + 1.
    if (counting_reads_) return reads_since_write_ + 1 < faults_.value(kClearsOnRead);
    return vosf_clear_ps_ != kNever && clock_.picoseconds() < vosf_clear_ps_;
}

bool Pwr::read_is_volatile(uint32_t offset) const {
    return offset == 0x14 && counting_reads_ && reads_since_write_ + 1 < faults_.value(kClearsOnRead);
}

void Pwr::sync() {
    if (vosf_clear_ps_ != kNever && clock_.picoseconds() >= vosf_clear_ps_) vosf_clear_ps_ = kNever;
}

uint64_t Pwr::next_event() const {
    if (vosf_stuck_ || counting_reads_ || vosf_clear_ps_ == kNever) return kNever;
    return clock_.cycle_at_ps(vosf_clear_ps_);
}

void Pwr::reset() {
    regs_.reset();
    vosf_clear_ps_ = kNever;
    vosf_stuck_ = false;
    counting_reads_ = false;
    reads_since_write_ = 0;
}

}  // namespace vboard
