#include "models/flash.h"

#include <cstdio>

namespace vboard {
namespace {
constexpr uint32_t kLatencyMask = 0xFu;
constexpr uint32_t kKey1 = 0x45670123;
constexpr uint32_t kKey2 = 0xCDEF89AB;
constexpr uint32_t kOptKey1 = 0x08192A3B;
constexpr uint32_t kOptKey2 = 0x4C5D6E7F;
constexpr uint32_t kLock = 1u << 31;
constexpr uint32_t kOptLock = 1u << 30;
constexpr uint32_t kStartBits = (1u << 16) | (1u << 17) | (1u << 27);  // STRT, OPTSTRT, OBL_LAUNCH
}  // namespace

Flash::Flash(Clock& clock) : Peripheral("FLASH", kBase, kSize, clock) {
    // Instruction and data caches are on at reset (0x600), zero wait states.
    auto& acr = regs_.add(Register{"ACR", 0x00, 0x00000600,
        {{"LATENCY", 0, 4}, {"PRFTEN", 8, 1}, {"ICEN", 9, 1}, {"DCEN", 10, 1}, {"ICRST", 11, 1},
         {"DCRST", 12, 1}, {"RUN_PD", 13, 1}, {"SLEEP_PD", 14, 1}, {"DBG_SWEN", 18, 1}}});
    acr.view = [this](uint32_t v) { return (v & ~kLatencyMask) | shown_latency(); };
    acr.on_read = [this] { if (counting_reads_) ++reads_since_write_; };
    acr.on_write = [this](uint32_t old, uint32_t, uint32_t now) { on_acr_write(old, now); };

    regs_.add(Register{"PDKEYR", 0x04, 0, {{"PDKEYR", 0, 32, Access::WriteOnly}}});
    auto& keyr = regs_.add(Register{"KEYR", 0x08, 0, {{"KEYR", 0, 32, Access::WriteOnly}}});
    keyr.on_write = [this](uint32_t, uint32_t raw, uint32_t) { on_keyr_write(raw); };
    auto& optkeyr = regs_.add(Register{"OPTKEYR", 0x0C, 0, {{"OPTKEYR", 0, 32, Access::WriteOnly}}});
    optkeyr.on_write = [this](uint32_t, uint32_t raw, uint32_t) { on_optkeyr_write(raw); };

    regs_.add(Register{"SR", 0x10, 0,
        {{"EOP", 0, 1, Access::Write1Clear}, {"OPERR", 1, 1, Access::Write1Clear}, {"PROGERR", 3, 1, Access::Write1Clear},
         {"WRPERR", 4, 1, Access::Write1Clear}, {"PGAERR", 5, 1, Access::Write1Clear}, {"SIZERR", 6, 1, Access::Write1Clear},
         {"PGSERR", 7, 1, Access::Write1Clear}, {"MISERR", 8, 1, Access::Write1Clear}, {"FASTERR", 9, 1, Access::Write1Clear},
         {"RDERR", 14, 1, Access::Write1Clear}, {"OPTVERR", 15, 1, Access::Write1Clear}, {"BSY", 16, 1, Access::ReadOnly}}});
    auto& cr = regs_.add(Register{"CR", 0x14, 0xC0000000,  // LOCK and OPTLOCK set
        {{"PG", 0, 1}, {"PER", 1, 1}, {"MER1", 2, 1}, {"PNB", 3, 7}, {"STRT", 16, 1}, {"OPTSTRT", 17, 1},
         {"FSTPG", 18, 1}, {"EOPIE", 24, 1}, {"ERRIE", 25, 1}, {"RDERRIE", 26, 1}, {"OBL_LAUNCH", 27, 1},
         {"SEC_PROT1", 28, 1}, {"OPTLOCK", 30, 1}, {"LOCK", 31, 1}}});
    cr.on_write = [this](uint32_t old, uint32_t, uint32_t now) { on_cr_write(old, now); };

    regs_.add(Register{"ECCR", 0x18, 0,
        {{"ADDR_ECC", 0, 19, Access::ReadOnly}, {"BK_ECC", 21, 1, Access::ReadOnly}, {"SYSF_ECC", 22, 1, Access::ReadOnly},
         {"ECCIE", 24, 1}, {"ECCC2", 28, 1, Access::Write1Clear}, {"ECCD2", 29, 1, Access::Write1Clear},
         {"ECCC", 30, 1, Access::Write1Clear}, {"ECCD", 31, 1, Access::Write1Clear}}});
    // OPTR is loaded from the option bytes; this is the factory setting
    // (read protection level 0, user options at their defaults).
    regs_.add(Register{"OPTR", 0x20, 0xFFEFF8AA,
        {{"RDP", 0, 8}, {"BOR_LEV", 8, 3}, {"nRST_STOP", 12, 1}, {"nRST_STDBY", 13, 1}, {"nRST_SHDW", 14, 1},
         {"IDWG_SW", 16, 1}, {"IWDG_STOP", 17, 1}, {"IWDG_STDBY", 18, 1}, {"WWDG_SW", 19, 1}, {"nBOOT1", 23, 1},
         {"SRAM2_PE", 24, 1}, {"SRAM2_RST", 25, 1}, {"nSWBOOT0", 26, 1}, {"nBOOT0", 27, 1}, {"NRST_MODE", 28, 2},
         {"IRHEN", 30, 1}}});
    regs_.add(Register{"PCROP1SR", 0x24, 0xFFFF0000, {{"PCROP1_STRT", 0, 15}}});
    regs_.add(Register{"PCROP1ER", 0x28, 0x0FFF0000, {{"PCROP1_END", 0, 15}, {"PCROP_RDP", 31, 1}}});
    regs_.add(Register{"WRP1AR", 0x2C, 0, {{"WRP1A_STRT", 0, 7}, {"WRP1A_END", 16, 7}}});
    regs_.add(Register{"WRP1BR", 0x30, 0, {{"WRP1B_STRT", 0, 7}, {"WRP1B_END", 16, 7}}});
    regs_.add(Register{"SEC1R", 0x70, 0xFF00FF00, {{"SEC_SIZE1", 0, 8}, {"BOOT_LOCK", 16, 1}}});
}

bool Flash::set_fault(std::string_view name, uint64_t value) {
    const uint32_t shown = shown_latency();
    if (!faults_.set(name, value)) return false;
    if (name == "latency_never_reads_back") frozen_latency_ = shown;
    if (!faults_.on(kReadsBackOnRead)) counting_reads_ = false;
    return true;
}

uint32_t Flash::shown_latency() const {
    if (faults_.on(kNeverReadsBack)) return frozen_latency_;
    if (read_back_pending()) return previous_latency_;
    return latency();
}

bool Flash::read_back_pending() const {
    // The read being served is number reads_since_write_ + 1.
    return counting_reads_ && reads_since_write_ + 1 < faults_.value(kReadsBackOnRead);
}

bool Flash::read_is_volatile(uint32_t offset) const {
    return offset == 0x00 && read_back_pending();
}

void Flash::on_acr_write(uint32_t old, uint32_t now) {
    if (((old ^ now) & kLatencyMask) && faults_.on(kReadsBackOnRead)) {
        previous_latency_ = read_back_pending() ? previous_latency_ : (old & kLatencyMask);
        counting_reads_ = true;
        reads_since_write_ = 0;
    }
}

void Flash::on_keyr_write(uint32_t key) {
    auto& cr = regs_.at("CR");
    if (keys_blocked_ || !(cr.value & kLock)) return;
    if (key_step_ == 0 && key == kKey1) {
        key_step_ = 1;
    } else if (key_step_ == 1 && key == kKey2) {
        key_step_ = 0;
        cr.value &= ~kLock;
    } else {
        key_step_ = 0;
        keys_blocked_ = true;
        note("FLASH: wrong KEYR sequence; CR stays locked until reset");
    }
}

void Flash::on_optkeyr_write(uint32_t key) {
    auto& cr = regs_.at("CR");
    if (cr.value & kLock) return;  // options unlock only with CR unlocked
    if (optkey_step_ == 0 && key == kOptKey1) {
        optkey_step_ = 1;
    } else if (optkey_step_ == 1 && key == kOptKey2) {
        optkey_step_ = 0;
        cr.value &= ~kOptLock;
    } else {
        optkey_step_ = 0;
    }
}

void Flash::on_cr_write(uint32_t old, uint32_t now) {
    auto& cr = regs_.at("CR");
    if (old & kLock) {
        cr.value = old;  // locked: the write is ignored
        return;
    }
    // LOCK and OPTLOCK are set by software and cleared only by the key sequences.
    cr.value = now | (old & kOptLock);
    if (now & kStartBits) {
        cr.value &= ~kStartBits;
        note("FLASH: program/erase/option load not modelled; request ignored");
    }
}

void Flash::reset() {
    regs_.reset();
    counting_reads_ = false;
    reads_since_write_ = 0;
    key_step_ = optkey_step_ = 0;
    keys_blocked_ = false;
}

void Flash::note(const std::string& text) const {
    if (report) report(text); else std::fprintf(stderr, "vboard: %s\n", text.c_str());
}

}  // namespace vboard
