/*
 * Builds the register map of the system control block and gives some of its registers behaviour.
 * Hooks on ICSR, AIRCR and CCR turn register accesses into calls on the board's callbacks, most of
 * them tested for being wired first. The SysTick pending state is not stored here: it is asked for
 * through a callback when ICSR is viewed and changed through another when it is written. The core
 * side uses the same registers in the other direction, asking for fault enables and priorities and
 * recording fault status for firmware to read.
 */
#include "models/scb.h"


namespace vboard {
namespace {
constexpr uint32_t kVectkey = 0x05FA;     // written to AIRCR[31:16]
constexpr uint32_t kVectkeyStat = 0xFA05; // read from it
}  // namespace

Scb::Scb(Clock& clock) : Peripheral("SCB", kBase, kSize, clock) {
    regs_.add("CPUID", 0x00, kCpuid)
        .ro("Revision", 0, 4).ro("PartNo", 4, 12).ro("Architecture", 16, 4).ro("Variant", 20, 4).ro("Implementer", 24, 8);

    // Set/clear bits are handled in the hook: only PENDSVSET is stored;
    // PENDSTSET and PENDSVSET read the pending state and take a 1 to set it.
    Register& icsr = regs_.add("ICSR", 0x04)
        .ro("VECTACTIVE", 0, 9).reserved(9, 2).ro("RETTOBASE", 11).ro("VECTPENDING", 12, 9).ro("ISRPENDING", 22)
        .reserved(23, 2).wo("PENDSTCLR", 25).rw("PENDSTSET", 26).wo("PENDSVCLR", 27).rw("PENDSVSET", 28)
        .reserved(29, 2).ro("NMIPENDSET", 31);
    icsr_ = &icsr;
    vectactive_ = icsr.field("VECTACTIVE");
    vectpending_ = icsr.field("VECTPENDING");
    pendstset_ = icsr.field("PENDSTSET");
    pendstclr_ = icsr.field("PENDSTCLR");
    pendsvset_ = icsr.field("PENDSVSET");
    pendsvclr_ = icsr.field("PENDSVCLR");
    // Works on a copy of the stored word, replacing the active and pending fields with the board's
    // present state. With SysTick pending, PENDSTSET (bit 26) and vector 15 in VECTPENDING (bits
    // 12 up) together add 0x0400F000. Without the callbacks these fields read 0.
    icsr.view = [this](uint32_t v) {
        const bool st = systick_pending && systick_pending();
        v &= ~(vectactive_.mask() | vectpending_.mask() | pendstset_.mask());
        if (active_vector) v |= vectactive_.bits(active_vector());
        // SysTick is the only exception the board makes pending.
        if (st) v |= pendstset_.mask() | vectpending_.bits(kSysTickVector);
        return v;
    };
    icsr.on_write = [this](uint32_t old, uint32_t raw, uint32_t) { on_icsr_write(old, raw); };

    // TBLOFF: bits 31:7 are implemented.
    vtor_ = &regs_.add("VTOR", 0x08).reserved(0, 7).rw("TBLOFF", 7, 25);

    // The upper half takes the key on a write and reads as its complement.
    Register& aircr = regs_.add("AIRCR", 0x0C, kVectkeyStat << 16)
        .wo("VECTRESET", 0).wo("VECTCLRACTIVE", 1).wo("SYSRESETREQ", 2).reserved(3, 5).rw("PRIGROUP", 8, 3)
        .reserved(11, 4).ro("ENDIANNESS", 15).rw("VECTKEYSTAT", 16, 16);
    aircr_ = &aircr;
    prigroup_ = aircr.field("PRIGROUP");
    vectkey_ = aircr.field("VECTKEYSTAT");
    sysresetreq_ = aircr.field("SYSRESETREQ");
    aircr.on_write = [this](uint32_t old, uint32_t raw, uint32_t) { on_aircr_write(old, raw); };

    regs_.add("SCR", 0x10).reserved(0).rw("SLEEPONEXIT", 1).rw("SLEEPDEEP", 2).reserved(3).rw("SEVONPEND", 4)
        .reserved(5, 27);
    // STKALIGN is set out of reset on this core.
    Register& ccr = regs_.add("CCR", 0x14, 0x0000'0200)
        .rw("NONBASETHRDENA", 0).rw("USERSETMPEND", 1).reserved(2).rw("UNALIGN_TRP", 3).rw("DIV_0_TRP", 4)
        .reserved(5, 3).rw("BFHFNMIGN", 8).rw("STKALIGN", 9).reserved(10, 22);
    unalign_trp_ = ccr.field("UNALIGN_TRP");
    // Reports UNALIGN_TRP only when the write flips it, so rewriting CCR with the same bit does
    // not call the board again.
    ccr.on_write = [this](uint32_t old, uint32_t, uint32_t now) {
        if (unalign_trp_.changed(old, now) && on_unaligned_trap) on_unaligned_trap(unalign_trp_.on(now));
    };

    add_priority_registers();
    add_fault_registers();

    // CP10 and CP11 (the FPU) are the only coprocessors; other fields read 0.
    Register& cpacr = regs_.add("CPACR", 0x88).reserved(0, 20).rw("CP10", 20, 2).rw("CP11", 22, 2).reserved(24, 8);
    cpacr_ = &cpacr;
    // fpu_enabled() wants both fields at 3, which is CPACR 0x00F00000; full access to just one of
    // them still counts as off.
    cp10_ = cpacr.field("CP10");
    cp11_ = cpacr.field("CP11");
}

void Scb::add_priority_registers() {
    // With 4 priority bits, only the upper nibble of each priority byte exists.
    // Bytes 0..3 of each register hold one handler's priority; with 4
    // priority bits only the upper nibble exists.
    const auto prio = [](Register& r, std::initializer_list<const char*> names) {
        uint8_t byte = 0;
        for (const char* n : names) {
            // For byte 3 this reserves bits 24 to 27 and leaves the name bits 28 to 31.
            r.reserved(8 * byte, 4);
            if (*n) r.rw(n, static_cast<uint8_t>(8 * byte + 4), 4);
            else r.reserved(8 * byte + 4, 4);
            ++byte;
        }
    };
    prio(regs_.add("SHPR1", 0x18), {"PRI_4", "PRI_5", "PRI_6", ""});
    prio(regs_.add("SHPR2", 0x1C), {"", "", "", "PRI_11"});
    Register& shpr3 = regs_.add("SHPR3", 0x20);
    prio(shpr3, {"PRI_12", "", "PRI_14", "PRI_15"});
    // The field holds the upper nibble alone, so systick_priority() shifts it back up by 4: a
    // field value of 0xF becomes priority 0xF0.
    pri_15_ = shpr3.field("PRI_15");
    regs_.add("SHCSR", 0x24)
        .rw("MEMFAULTACT", 0).rw("BUSFAULTACT", 1).reserved(2).rw("USGFAULTACT", 3).reserved(4, 3).rw("SVCALLACT", 7)
        .rw("MONITORACT", 8).reserved(9).bits(10, {"PENDSVACT", "SYSTICKACT", "USGFAULTPENDED", "MEMFAULTPENDED",
                                                   "BUSFAULTPENDED", "SVCALLPENDED", "MEMFAULTENA", "BUSFAULTENA",
                                                   "USGFAULTENA"})
        .reserved(19, 13);
}

void Scb::add_fault_registers() {
    constexpr Access W1C = Access::Write1Clear;
    // Bit numbers follow from the position in the list, so an entry must not be dropped or moved:
    // BFARVALID has to land on 15 and NOCP on 19, just below the reserved bits.
    regs_.add("CFSR", 0x28)
        .bits(0, {"IACCVIOL", "DACCVIOL", "", "MUNSTKERR", "MSTKERR", "MLSPERR", "", "MMARVALID", "IBUSERR",
                  "PRECISERR", "IMPRECISERR", "UNSTKERR", "STKERR", "LSPERR", "", "BFARVALID", "UNDEFINSTR",
                  "INVSTATE", "INVPC", "NOCP"}, W1C)
        .reserved(20, 4).w1c("UNALIGNED", 24).w1c("DIVBYZERO", 25).reserved(26, 6);
    regs_.add("HFSR", 0x2C).reserved(0).w1c("VECTTBL", 1).reserved(2, 28).w1c("FORCED", 30).w1c("DEBUGEVT", 31);
    regs_.add("DFSR", 0x30).bits(0, {"HALTED", "BKPT", "DWTTRAP", "VCATCH", "EXTERNAL"}, W1C).reserved(5, 27);
    regs_.add("MMFAR", 0x34).rw("ADDRESS", 0, 32);
    regs_.add("BFAR", 0x38).rw("ADDRESS", 0, 32);
    regs_.add("AFSR", 0x3C).rw("IMPDEF", 0, 32);
}

// Maps exceptions 4, 5 and 6 to table entries 0, 1 and 2; number 6 thus tests USGFAULTENA, bit 18.
// The lookups are dereferenced directly, so the names here must match those given to SHCSR.
bool Scb::fault_enabled(unsigned number) const {
    static const char* const enables[3] = {"MEMFAULTENA", "BUSFAULTENA", "USGFAULTENA"};
    if (number < 4 || number > 6) return true;
    const Register* shcsr = regs_.find("SHCSR");
    return shcsr->find_field(enables[number - 4])->mask() & shcsr->value;
}

uint8_t Scb::priority(unsigned number) const {
    if (number < 4 || number > 15) return 0;
    const Register* shpr = regs_.find(number < 8 ? "SHPR1" : number < 12 ? "SHPR2" : "SHPR3");
    // Picks the byte by number modulo 4: exception 11 is byte 3 of SHPR2, bits 24 to 31. The mask
    // keeps the implemented nibble in place, so the result is a multiple of 16.
    return static_cast<uint8_t>((shpr->value >> (8 * (number % 4))) & 0xF0u);
}

// Stores into the register values directly, because these flags are write-1-to-clear for firmware.
// Bits are ORed in, so causes from earlier faults stay visible until cleared, while a new address
// replaces the previous one. The address is used only for PRECISERR and DACCVIOL.
void Scb::record_fault(std::string_view cfsr_bit, uint32_t address, bool forced, bool debug_event) {
    Register& cfsr = *regs_.find("CFSR");
    if (!cfsr_bit.empty()) {
        if (const Field* f = cfsr.find_field(cfsr_bit)) cfsr.value |= f->mask();
    }
    if (cfsr_bit == "PRECISERR") {
        cfsr.value |= cfsr.find_field("BFARVALID")->mask();
        regs_.find("BFAR")->value = address;
    } else if (cfsr_bit == "DACCVIOL") {
        cfsr.value |= cfsr.find_field("MMARVALID")->mask();
        regs_.find("MMFAR")->value = address;
    }
    Register& hfsr = *regs_.find("HFSR");
    if (forced) hfsr.value |= hfsr.find_field("FORCED")->mask();
    if (debug_event) hfsr.value |= hfsr.find_field("DEBUGEVT")->mask();
}

void Scb::on_icsr_write(uint32_t old, uint32_t raw) {
    Register& icsr = *icsr_;
    // Only PENDSVSET is kept: the set and clear bits act, they do not store.
    icsr.value = (icsr.value & ~(pendstclr_.mask() | pendstset_.mask() | pendsvset_.mask() | pendsvclr_.mask())) |
                 (old & pendsvset_.mask());
    // Set also beats clear for PendSV when one write carries both.
    if (pendsvset_.on(raw)) pendsvset_.set(true);
    else if (pendsvclr_.on(raw)) pendsvset_.clear();
    // PENDSTSET wins when both are written.
    if (pendstset_.on(raw)) {
        if (set_systick_pending) set_systick_pending(true);
    } else if (pendstclr_.on(raw)) {
        if (set_systick_pending) set_systick_pending(false);
    }
    if (pendsvset_.on(raw)) note(ReportKind::unmodelled, "PendSV set pending; the board does not deliver PendSV");
}

void Scb::on_aircr_write(uint32_t old, uint32_t raw) {
    Register& aircr = *aircr_;
    if (vectkey_.of(raw) != kVectkey) {
        aircr.value = old;  // a write without the key is ignored
        return;
    }
    // Rebuilds the word from PRIGROUP and the read-back key, so the write-only request bits are
    // not kept. Writing 0x05FA0304 stores 0xFA050300 and then requests a reset.
    aircr.value = prigroup_.bits(prigroup_.value()) | vectkey_.bits(kVectkeyStat);
    // Comes after the store, so that a callback which resets these registers does not have its
    // result overwritten here.
    if (sysresetreq_.on(raw)) {
        if (on_system_reset_request) on_system_reset_request();
        else note(ReportKind::unmodelled, "SYSRESETREQ written but no reset is wired");
    }
}

}  // namespace vboard
