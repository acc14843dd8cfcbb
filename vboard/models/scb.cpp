#include "models/scb.h"

#include <cstdio>

namespace vboard {
namespace {
constexpr uint32_t kPendstclr = 1u << 25;
constexpr uint32_t kPendstset = 1u << 26;
constexpr uint32_t kPendsvclr = 1u << 27;
constexpr uint32_t kPendsvset = 1u << 28;
constexpr uint32_t kVectkey = 0x05FA;
constexpr uint32_t kVectkeyStat = 0xFA05u << 16;
constexpr uint32_t kSysresetreq = 1u << 2;
}  // namespace

Scb::Scb(Clock& clock) : Peripheral("SCB", kBase, kSize, clock) {
    regs_.add(Register{"CPUID", 0x00, kCpuid,
        {{"Revision", 0, 4, Access::ReadOnly}, {"PartNo", 4, 12, Access::ReadOnly},
         {"Architecture", 16, 4, Access::ReadOnly}, {"Variant", 20, 4, Access::ReadOnly},
         {"Implementer", 24, 8, Access::ReadOnly}}});

    // Set/clear bits are handled in the hook: only PENDSVSET is stored.
    auto& icsr = regs_.add(Register{"ICSR", 0x04, 0,
        {{"VECTACTIVE", 0, 9, Access::ReadOnly}, {"RETTOBASE", 11, 1, Access::ReadOnly},
         {"VECTPENDING", 12, 9, Access::ReadOnly}, {"ISRPENDING", 22, 1, Access::ReadOnly},
         {"PENDSTCLR", 25, 1, Access::WriteOnly}, {"PENDSTSET", 26, 1, Access::ReadOnly},
         {"PENDSVCLR", 27, 1, Access::WriteOnly}, {"PENDSVSET", 28, 1, Access::ReadOnly},
         {"NMIPENDSET", 31, 1, Access::ReadOnly}}});
    icsr.view = [this](uint32_t v) {
        const bool st = systick_pending && systick_pending();
        v &= ~(0x1FFu | (0x1FFu << 12) | kPendstset);
        if (active_vector) v |= active_vector() & 0x1FFu;
        // SysTick is the only exception the board makes pending.
        if (st) v |= kPendstset | (kSysTickVector << 12);
        return v;
    };
    icsr.on_write = [this](uint32_t, uint32_t raw, uint32_t) { on_icsr_write(raw); };

    // TBLOFF: bits 31:7 are implemented.
    regs_.add(Register{"VTOR", 0x08, 0, {{"TBLOFF", 7, 25}}});

    auto& aircr = regs_.add(Register{"AIRCR", 0x0C, kVectkeyStat,
        {{"VECTRESET", 0, 1, Access::WriteOnly}, {"VECTCLRACTIVE", 1, 1, Access::WriteOnly},
         {"SYSRESETREQ", 2, 1, Access::WriteOnly}, {"PRIGROUP", 8, 3},
         {"ENDIANNESS", 15, 1, Access::ReadOnly}, {"VECTKEYSTAT", 16, 16, Access::ReadOnly}}});
    aircr.on_write = [this](uint32_t old, uint32_t raw, uint32_t) { on_aircr_write(old, raw); };

    regs_.add(Register{"SCR", 0x10, 0, {{"SLEEPONEXIT", 1, 1}, {"SLEEPDEEP", 2, 1}, {"SEVONPEND", 4, 1}}});
    // STKALIGN is set out of reset on this core.
    regs_.add(Register{"CCR", 0x14, 0x00000200,
        {{"NONBASETHRDENA", 0, 1}, {"USERSETMPEND", 1, 1}, {"UNALIGN_TRP", 3, 1}, {"DIV_0_TRP", 4, 1},
         {"BFHFNMIGN", 8, 1}, {"STKALIGN", 9, 1}}});

    add_priority_registers();
    add_fault_registers();

    // CP10 and CP11 (the FPU) are the only coprocessors; other fields read 0.
    regs_.add(Register{"CPACR", 0x88, 0, {{"CP10", 20, 2}, {"CP11", 22, 2}}});
}

void Scb::add_priority_registers() {
    // With 4 priority bits, only the upper nibble of each priority byte exists.
    const auto prio = [](const char* name, uint8_t byte) { return Field{name, static_cast<uint8_t>(8 * byte + 4), 4}; };
    regs_.add(Register{"SHPR1", 0x18, 0, {prio("PRI_4", 0), prio("PRI_5", 1), prio("PRI_6", 2)}});
    regs_.add(Register{"SHPR2", 0x1C, 0, {prio("PRI_11", 3)}});
    regs_.add(Register{"SHPR3", 0x20, 0, {prio("PRI_12", 0), prio("PRI_14", 2), prio("PRI_15", 3)}});
    regs_.add(Register{"SHCSR", 0x24, 0,
        {{"MEMFAULTACT", 0, 1}, {"BUSFAULTACT", 1, 1}, {"USGFAULTACT", 3, 1}, {"SVCALLACT", 7, 1},
         {"MONITORACT", 8, 1}, {"PENDSVACT", 10, 1}, {"SYSTICKACT", 11, 1}, {"USGFAULTPENDED", 12, 1},
         {"MEMFAULTPENDED", 13, 1}, {"BUSFAULTPENDED", 14, 1}, {"SVCALLPENDED", 15, 1},
         {"MEMFAULTENA", 16, 1}, {"BUSFAULTENA", 17, 1}, {"USGFAULTENA", 18, 1}}});
}

void Scb::add_fault_registers() {
    std::vector<Field> cfsr;
    const std::pair<const char*, uint8_t> bits[] = {
        {"IACCVIOL", 0}, {"DACCVIOL", 1}, {"MUNSTKERR", 3}, {"MSTKERR", 4}, {"MLSPERR", 5}, {"MMARVALID", 7},
        {"IBUSERR", 8}, {"PRECISERR", 9}, {"IMPRECISERR", 10}, {"UNSTKERR", 11}, {"STKERR", 12}, {"LSPERR", 13},
        {"BFARVALID", 15}, {"UNDEFINSTR", 16}, {"INVSTATE", 17}, {"INVPC", 18}, {"NOCP", 19},
        {"UNALIGNED", 24}, {"DIVBYZERO", 25}};
    for (const auto& [name, bit] : bits) cfsr.push_back(Field{name, bit, 1, Access::Write1Clear});
    regs_.add(Register{"CFSR", 0x28, 0, cfsr});
    regs_.add(Register{"HFSR", 0x2C, 0,
        {{"VECTTBL", 1, 1, Access::Write1Clear}, {"FORCED", 30, 1, Access::Write1Clear},
         {"DEBUGEVT", 31, 1, Access::Write1Clear}}});
    regs_.add(Register{"DFSR", 0x30, 0,
        {{"HALTED", 0, 1, Access::Write1Clear}, {"BKPT", 1, 1, Access::Write1Clear}, {"DWTTRAP", 2, 1, Access::Write1Clear},
         {"VCATCH", 3, 1, Access::Write1Clear}, {"EXTERNAL", 4, 1, Access::Write1Clear}}});
    regs_.add(Register{"MMFAR", 0x34, 0, {{"ADDRESS", 0, 32}}});
    regs_.add(Register{"BFAR", 0x38, 0, {{"ADDRESS", 0, 32}}});
    regs_.add(Register{"AFSR", 0x3C, 0, {{"IMPDEF", 0, 32}}});
}

void Scb::on_icsr_write(uint32_t raw) {
    auto& icsr = regs_.at("ICSR");
    icsr.value &= ~kPendstclr;  // write-only bits are not kept
    if (raw & kPendsvset) icsr.value |= kPendsvset;
    else if (raw & kPendsvclr) icsr.value &= ~kPendsvset;
    icsr.value &= ~kPendsvclr;
    // PENDSTSET wins when both are written.
    if (raw & kPendstset) {
        if (set_systick_pending) set_systick_pending(true);
    } else if (raw & kPendstclr) {
        if (set_systick_pending) set_systick_pending(false);
    }
    if (raw & kPendsvset) note("SCB: PendSV set pending; the board does not deliver PendSV");
}

void Scb::on_aircr_write(uint32_t old, uint32_t raw) {
    auto& aircr = regs_.at("AIRCR");
    if ((raw >> 16) != kVectkey) {
        aircr.value = old;  // a write without the key is ignored
        return;
    }
    aircr.value = (aircr.value & 0x700u) | kVectkeyStat;
    if (raw & kSysresetreq) {
        if (on_system_reset_request) on_system_reset_request();
        else note("SCB: SYSRESETREQ written but no reset is wired");
    }
}

void Scb::note(const std::string& text) const {
    if (report) report(text); else std::fprintf(stderr, "vboard: %s\n", text.c_str());
}

}  // namespace vboard
