/*
 * Shows firmware a regulator range change that takes time, by working out VOSF whenever SR2 is
 * read instead of storing it. A CR1 write that alters VOS sets a deadline, and the flag reads 1
 * until the clock passes it. Two fault switches can override the deadline: one holds the flag at
 * 1, the other ties it to the number of SR2 reads.
 */
#include "models/pwr.h"

namespace vboard {

Pwr::Pwr(Clock& clock) : Peripheral("PWR", kBase, kSize, clock) {
    Register& cr1 = regs_.add("CR1", 0x00, 0x0000'0200)  // Range 1
        .rw("LPMS", 0, 3).rw("FPD_STOP", 3).reserved(4, 4).rw("DBP", 8).rw("VOS", 9, 2).reserved(11, 3)
        .rw("LPR", 14).reserved(15, 17);
    vos_ = cr1.field("VOS");
    cr1.on_write = [this](uint32_t old, uint32_t, uint32_t now) { on_cr1_write(old, now); };

    regs_.add("CR2", 0x04).rw("PVDE", 0).rw("PVDLS", 1, 3).reserved(4, 2).rw("PVMEN1", 6).rw("PVMEN2", 7)
        .reserved(8, 24);
    regs_.add("CR3", 0x08, 0x0000'8000)
        .bits(0, {"EWUP1", "EWUP2", "EWUP3", "EWUP4", "EWUP5"}).reserved(5, 3).rw("RRS", 8).reserved(9).rw("APC", 10)
        .reserved(11, 2).rw("UCPD1_STDBY", 13).rw("UCPD1_DBDIS", 14).rw("EIWUL", 15).reserved(16, 16);
    regs_.add("CR4", 0x0C).bits(0, {"WP1", "WP2", "WP3", "WP4", "WP5"}).reserved(5, 3).rw("VBE", 8).rw("VBRS", 9)
        .reserved(10, 22);
    regs_.add("SR1", 0x10).bits(0, {"WUF1", "WUF2", "WUF3", "WUF4", "WUF5"}, Access::ReadOnly).reserved(5, 3)
        .ro("SBF", 8).reserved(9, 6).ro("WUFI", 15).reserved(16, 16);

    Register& sr2 = regs_.add("SR2", 0x14)
        .reserved(0, 8).bits(8, {"REGLPS", "REGLPF", "VOSF", "PVDO"}, Access::ReadOnly).reserved(12, 2)
        .ro("PVMO1", 14).ro("PVMO2", 15).reserved(16, 16);
    sr2_ = &sr2;
    vosf_ = sr2.field("VOSF");
    sr2.view = [this](uint32_t v) { return (v & ~vosf_.mask()) | (vosf() ? vosf_.mask() : 0); };
    // Counts after the view has supplied the value, which is why vosf() adds 1 for the read in
    // progress.
    sr2.on_read = [this] { if (counting_reads_) ++reads_since_write_; };

    regs_.add("SCR", 0x18).bits(0, {"CWUF1", "CWUF2", "CWUF3", "CWUF4", "CWUF5"}, Access::WriteOnly).reserved(5, 3)
        .wo("CSBF", 8).reserved(9, 23);
    r1mode_ = regs_.add("CR5", 0x80, 0x0000'0100)  // Range 1 normal mode at reset
                  .reserved(0, 8).rw("R1MODE", 8).reserved(9, 23).field("R1MODE");
}

void Pwr::fault_changed(const FaultSwitch&) {
    // Disarming a fault takes effect at once; VOSF then follows whatever deadline is still stored.
    if (!fault_never_clears_.on()) vosf_stuck_ = false;
    if (!fault_clears_on_read_.on()) counting_reads_ = false;
}

void Pwr::on_cr1_write(uint32_t old, uint32_t now) {
    const uint64_t now_ps = clock_.picoseconds();
    // A fault treats every CR1 write as a range change, since the firmware
    // may request the range the device is already in.
    if (fault_never_clears_.on()) vosf_stuck_ = true;
    if (fault_clears_on_read_.on()) {
        counting_reads_ = true;
        reads_since_write_ = 0;
    }
    // Rewriting the same range leaves a running deadline alone, while a different range starts the
    // full settling time again.
    if (vos_.changed(old, now)) vosf_clear_ps_ = now_ps + kVosSettlePs;
}

bool Pwr::vosf() const {
    // With a fault value of 3, reads 1 and 2 return 1 and read 3 returns 0, however much time has
    // passed.
    if (vosf_stuck_) return true;
    // The read being served is number reads_since_write_ + 1.
    if (counting_reads_) return reads_since_write_ + 1 < fault_clears_on_read_.value;
    return vosf_clear_ps_ != kNever && clock_.picoseconds() < vosf_clear_ps_;
}

bool Pwr::read_is_volatile(uint32_t offset) const {
    return offset == sr2_->offset && counting_reads_ && reads_since_write_ + 1 < fault_clears_on_read_.value;
}

void Pwr::sync() {
    // vosf() compares times itself, so this only retires a past deadline and keeps next_event()
    // from reporting it again.
    if (vosf_clear_ps_ != kNever && clock_.picoseconds() >= vosf_clear_ps_) vosf_clear_ps_ = kNever;
}

uint64_t Pwr::next_event() const {
    // While a fault decides the flag, the passing of time cannot change it, so there is nothing to
    // wake for.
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
