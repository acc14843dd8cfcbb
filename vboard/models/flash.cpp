#include "models/flash.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace vboard {
namespace {
// Each pair must arrive in this order, the first at KEYR and the second at OPTKEYR.
constexpr uint32_t kKey1 = 0x45670123;
constexpr uint32_t kKey2 = 0xCDEF89AB;
constexpr uint32_t kOptKey1 = 0x08192A3B;
constexpr uint32_t kOptKey2 = 0x4C5D6E7F;
}  // namespace

Flash::Flash(Clock& clock) : Peripheral("FLASH", kBase, kSize, clock) {
    // Instruction and data caches are on at reset (0x600), zero wait states.
    Register& acr = regs_.add("ACR", 0x00, 0x0000'0600)
        .rw("LATENCY", 0, 4).reserved(4, 4).rw("PRFTEN", 8).rw("ICEN", 9).rw("DCEN", 10).rw("ICRST", 11)
        .rw("DCRST", 12).rw("RUN_PD", 13).rw("SLEEP_PD", 14).reserved(15, 3).rw("DBG_SWEN", 18).reserved(19, 13);
    acr_ = &acr;
    latency_ = acr.field("LATENCY");
    acr.view = [this](uint32_t v) { return (v & ~latency_.mask()) | latency_.bits(shown_latency()); };
    acr.on_read = [this] { if (counting_reads_) ++reads_since_write_; };
    acr.on_write = [this](uint32_t old, uint32_t, uint32_t now) { on_acr_write(old, now); };

    regs_.add("PDKEYR", 0x04).wo("PDKEYR", 0, 32);
    Register& keyr = regs_.add("KEYR", 0x08).wo("KEYR", 0, 32);
    keyr.on_write = [this](uint32_t, uint32_t raw, uint32_t) { on_keyr_write(raw); };
    Register& optkeyr = regs_.add("OPTKEYR", 0x0C).wo("OPTKEYR", 0, 32);
    optkeyr.on_write = [this](uint32_t, uint32_t raw, uint32_t) { on_optkeyr_write(raw); };

    Register& sr = regs_.add("SR", 0x10)
        .w1c("EOP", 0).w1c("OPERR", 1).reserved(2).bits(3, {"PROGERR", "WRPERR", "PGAERR", "SIZERR", "PGSERR",
                                                            "MISERR", "FASTERR"}, Access::Write1Clear)
        .reserved(10, 4).w1c("RDERR", 14).w1c("OPTVERR", 15).ro("BSY", 16).reserved(17, 15);
    sr_ = &sr;
    eop_ = sr.field("EOP");
    progerr_ = sr.field("PROGERR");
    pgaerr_ = sr.field("PGAERR");
    sizerr_ = sr.field("SIZERR");
    pgserr_ = sr.field("PGSERR");
    for (const char* n : {"PROGERR", "WRPERR", "PGAERR", "SIZERR", "PGSERR", "MISERR", "FASTERR"})
        program_errors_ |= sr.field(n).mask();
    // BKER, MER2 and SEC_PROT2 are the reference manual's; the register
    // description leaves them out.
    Register& cr = regs_.add("CR", 0x14, 0xC000'0000)  // LOCK and OPTLOCK set
        .rw("PG", 0).rw("PER", 1).rw("MER1", 2).rw("PNB", 3, 7).reserved(10).rw("BKER", 11).reserved(12, 3)
        .rw("MER2", 15).rw("STRT", 16).rw("OPTSTRT", 17).rw("FSTPG", 18).reserved(19, 5).rw("EOPIE", 24)
        .rw("ERRIE", 25).rw("RDERRIE", 26).rw("OBL_LAUNCH", 27).rw("SEC_PROT1", 28).rw("SEC_PROT2", 29)
        .rw("OPTLOCK", 30).rw("LOCK", 31);
    cr_ = &cr;
    lock_ = cr.field("LOCK");
    optlock_ = cr.field("OPTLOCK");
    pg_ = cr.field("PG");
    per_ = cr.field("PER");
    mer1_ = cr.field("MER1");
    mer2_ = cr.field("MER2");
    pnb_ = cr.field("PNB");
    bker_ = cr.field("BKER");
    strt_ = cr.field("STRT");
    optstrt_ = cr.field("OPTSTRT");
    fstpg_ = cr.field("FSTPG");
    obl_launch_ = cr.field("OBL_LAUNCH");
    eopie_ = cr.field("EOPIE");
    cr.on_write = [this](uint32_t old, uint32_t, uint32_t now) { on_cr_write(old, now); };

    regs_.add("ECCR", 0x18)
        .ro("ADDR_ECC", 0, 19).reserved(19, 2).ro("BK_ECC", 21).ro("SYSF_ECC", 22).reserved(23).rw("ECCIE", 24)
        .reserved(25, 3).w1c("ECCC2", 28).w1c("ECCD2", 29).w1c("ECCC", 30).w1c("ECCD", 31);
    // OPTR is loaded from the option bytes; this is the factory setting
    // (read protection level 0, user options at their defaults).
    // DBANK (bit 22, set: two banks of 128 pages of 2 KiB) is the
    // reference manual's; the register description leaves it out.
    Register& optr = regs_.add("OPTR", 0x20, 0xFFEF'F8AA)
        .rw("RDP", 0, 8).rw("BOR_LEV", 8, 3).reserved(11).rw("nRST_STOP", 12).rw("nRST_STDBY", 13)
        .rw("nRST_SHDW", 14).reserved(15).rw("IDWG_SW", 16).rw("IWDG_STOP", 17).rw("IWDG_STDBY", 18)
        .rw("WWDG_SW", 19).reserved(20, 2).rw("DBANK", 22).rw("nBOOT1", 23).rw("SRAM2_PE", 24).rw("SRAM2_RST", 25)
        .rw("nSWBOOT0", 26).rw("nBOOT0", 27).rw("NRST_MODE", 28, 2).rw("IRHEN", 30).reserved(31);
    optr_ = &optr;
    dbank_ = optr.field("DBANK");
    // Written only with the options unlocked; what is written takes effect
    // through option programming and loading (not modelled): the bank
    // layout in force is the one loaded at reset.
    optr.on_write = [this](uint32_t old, uint32_t, uint32_t) {
        if (optlock_.on()) optr_->value = old;
    };
    regs_.add("PCROP1SR", 0x24, 0xFFFF'0000).rw("PCROP1_STRT", 0, 15).reserved(15, 17);
    regs_.add("PCROP1ER", 0x28, 0x0FFF'0000).rw("PCROP1_END", 0, 15).reserved(15, 16).rw("PCROP_RDP", 31);
    regs_.add("WRP1AR", 0x2C).rw("WRP1A_STRT", 0, 7).reserved(7, 9).rw("WRP1A_END", 16, 7).reserved(23, 9);
    regs_.add("WRP1BR", 0x30).rw("WRP1B_STRT", 0, 7).reserved(7, 9).rw("WRP1B_END", 16, 7).reserved(23, 9);
    regs_.add("SEC1R", 0x70, 0xFF00'FF00).rw("SEC_SIZE1", 0, 8).reserved(8, 8).rw("BOOT_LOCK", 16).reserved(17, 15);
}

// Has to run before the switch takes effect, since shown_latency() would otherwise return the old
// frozen value. If a delayed read-back is pending, the value frozen is the previous latency, not
// the stored one.
void Flash::fault_changing(const FaultSwitch& f) {
    // Freezing keeps what was shown before the switch.
    if (&f == &fault_never_reads_back_) frozen_latency_ = shown_latency();
}

// Switching the delay off ends a pending read-back, so the stored latency shows at once unless the
// freeze is on.
void Flash::fault_changed(const FaultSwitch&) {
    if (!fault_reads_back_on_read_.on()) counting_reads_ = false;
}

// The freeze takes priority over the delay, and both leave the stored field untouched.
uint32_t Flash::shown_latency() const {
    if (fault_never_reads_back_.on()) return frozen_latency_;
    if (read_back_pending()) return previous_latency_;
    return latency_.value();
}

// With a fault value of 3, the first two reads after a change show the old latency (1 < 3, 2 < 3)
// and the third shows the new one. A value of 1 gives no delay.
bool Flash::read_back_pending() const {
    // The read being served is number reads_since_write_ + 1.
    return counting_reads_ && reads_since_write_ + 1 < fault_reads_back_on_read_.value;
}

// While a read-back is pending, each ACR read advances the counter, so repeating the read can give
// a different answer.
bool Flash::read_is_volatile(uint32_t offset) const {
    return offset == acr_->offset && read_back_pending();
}

void Flash::on_acr_write(uint32_t old, uint32_t now) {
    if (latency_.changed(old, now) && fault_reads_back_on_read_.on()) {
        // Must precede the counter reset, as it depends on whether the earlier change is still
        // pending. If latency goes 0 to 4 and then to 2 before 4 was shown, reads go on showing 0
        // and the count starts again.
        previous_latency_ = read_back_pending() ? previous_latency_ : latency_.of(old);
        counting_reads_ = true;
        reads_since_write_ = 0;
    }
}

// One wrong key blocks further attempts, even correct ones, until reset(). Writes while CR is
// already unlocked are ignored and do no harm to the sequence.
void Flash::on_keyr_write(uint32_t key) {
    if (keys_blocked_ || !lock_.on()) return;
    if (key_step_ == 0 && key == kKey1) {
        key_step_ = 1;
    } else if (key_step_ == 1 && key == kKey2) {
        // Back to the first step, so setting LOCK again calls for the full sequence.
        key_step_ = 0;
        lock_.clear();
    } else {
        key_step_ = 0;
        keys_blocked_ = true;
        note(ReportKind::misuse, "wrong KEYR sequence; CR stays locked until reset");
    }
}

// Unlike KEYR, a wrong key here only restarts the sequence and blocks nothing.
void Flash::on_optkeyr_write(uint32_t key) {
    if (lock_.on()) return;  // options unlock only with CR unlocked
    if (optkey_step_ == 0 && key == kOptKey1) {
        optkey_step_ = 1;
    } else if (optkey_step_ == 1 && key == kOptKey2) {
        optkey_step_ = 0;
        optlock_.clear();
    } else {
        optkey_step_ = 0;
    }
}

void Flash::on_cr_write(uint32_t old, uint32_t now) {
    Register& cr = *cr_;
    if (lock_.on(old)) {
        cr.value = old;  // locked: the write is ignored
        return;
    }
    // LOCK and OPTLOCK are set by software and cleared only by the key sequences.
    cr.value = now | (old & optlock_.mask());
    if (pg_.on(old) != pg_.on(cr.value) || lock_.on(cr.value)) latched_ = false;
    if (strt_.on()) start_operation();
    if (optstrt_.on() || obl_launch_.on()) {
        optstrt_.clear();
        obl_launch_.clear();
        note(ReportKind::unmodelled, "option byte programming and loading not modelled; request ignored");
    }
    if (fstpg_.on()) note_once(ReportKind::unmodelled, "fast programming (FSTPG) not modelled");
    const bool was = pg_.on(old) && !lock_.on(old);
    if (was != programming() && on_programming_mode) on_programming_mode(programming());
}


bool Flash::error_pending() const { return (sr_->value & program_errors_) != 0; }

void Flash::finish_ok() {
    if (eopie_.on()) eop_.set(true);
}

// STRT: a page erase (PER, PNB, BKER) or a bank erase (MER1, MER2). Starting
// with PG set, with nothing to erase, or with an error flag of an earlier
// operation still set is a sequence error.
void Flash::start_operation() {
    strt_.clear();
    const bool mass = mer1_.on() || mer2_.on();
    if (pg_.on() || error_pending() || (!per_.on() && !mass) || (per_.on() && mass)) {
        pgserr_.set(true);
        return;
    }
    if (per_.on()) {
        const uint32_t page = pnb_.value();
        if (dual_bank()) erase((bker_.on() ? kBankSize : 0) + page * page_size(), page_size());
        else erase(page * page_size(), page_size());
    } else if (!dual_bank()) {
        erase(0, kMemorySize);
    } else {
        if (mer1_.on()) erase(0, kBankSize);
        if (mer2_.on()) erase(kBankSize, kBankSize);
    }
    finish_ok();
}

void Flash::erase(uint32_t offset, uint32_t length) {
    if (!write_array) return;
    const std::vector<uint8_t> erased(length, kErased);
    write_array(offset, erased.data(), erased.size());
}

// The memory takes a double word that is erased, or zeros over anything.
bool Flash::erased_or_zero(uint32_t offset, uint64_t value) const {
    if (value == 0) return true;
    uint64_t now = 0;
    if (read_array) read_array(offset, &now, sizeof now);
    return now == ~uint64_t{0};
}

void Flash::program_double_word(uint32_t offset, uint64_t value) {
    if (!erased_or_zero(offset, value)) {
        progerr_.set(true);
        return;
    }
    if (write_array) write_array(offset, &value, sizeof value);
    finish_ok();
}

void Flash::store(uint32_t address, uint32_t value, unsigned size) {
    const uint32_t offset = address - kMemoryBase;
    if (offset >= kMemorySize) return;
    if (!programming()) {
        pgserr_.set(true);  // a write to the memory outside a programming sequence
        return;
    }
    if (size != 4) {
        sizerr_.set(true);
        latched_ = false;
        return;
    }
    if (latched_) {
        latched_ = false;
        if (offset != latched_offset_ + 4) {
            pgaerr_.set(true);  // the second word is not in the same double word
            return;
        }
        program_double_word(latched_offset_, uint64_t{latched_word_} | uint64_t{value} << 32);
        return;
    }
    if (offset % 8 != 0) {
        pgaerr_.set(true);
        return;
    }
    if (error_pending()) {
        pgserr_.set(true);  // an earlier error not cleared
        return;
    }
    latched_ = true;
    latched_offset_ = offset;
    latched_word_ = value;
}

Flash::Result Flash::erase_page(uint32_t address) {
    const uint32_t offset = address - kMemoryBase;
    if (offset >= kMemorySize) return Result::OutOfRange;
    erase(offset - offset % page_size(), page_size());
    return Result::Ok;
}

Flash::Result Flash::program(uint32_t address, std::span<const uint8_t> bytes) {
    const uint32_t offset = address - kMemoryBase;
    if (offset >= kMemorySize || bytes.size() > kMemorySize - offset) return Result::OutOfRange;
    if (offset % 8 != 0 || bytes.size() % 8 != 0) return Result::Misaligned;
    for (size_t at = 0; at < bytes.size(); at += 8) {
        uint64_t value = 0;
        std::memcpy(&value, bytes.data() + at, 8);
        if (!erased_or_zero(offset + static_cast<uint32_t>(at), value)) return Result::NotErased;
    }
    if (write_array) write_array(offset, bytes.data(), bytes.size());
    return Result::Ok;
}

const char* Flash::describe(Result r) {
    switch (r) {
        case Result::Ok: return "ok";
        case Result::OutOfRange: return "outside the flash memory";
        case Result::Misaligned: return "not whole double words at a double-word address";
        case Result::NotErased: return "a double word that is not erased (erase its page first)";
    }
    return "?";
}

void Flash::reset() {
    const bool was_programming = programming();
    regs_.reset();
    dual_bank_ = dbank_.on();
    counting_reads_ = false;
    reads_since_write_ = 0;
    key_step_ = optkey_step_ = 0;
    keys_blocked_ = false;
    latched_ = false;
    if (was_programming && on_programming_mode) on_programming_mode(false);
}

}  // namespace vboard
