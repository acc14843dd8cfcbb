/*
 * Declares the register map of the high-resolution timer block and turns Timer C's registers into
 * a waveform over time; the master and the other timers store values but do not count. A write
 * that affects the waveform runs retime(): sync() raises the flags earned so far under the old
 * settings, unsupported settings are reported, and open_segment() starts a new waveform segment if
 * the programme read from the registers differs. Reads of the counter and of the output copies are
 * computed from the current segment and the clock. sync() must come before open_segment(), which
 * restarts the tick count that sync() works from.
 */
#include "models/hrtim.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace vboard {
namespace {

// Indexed by the timer number passed around below, 0 for A to 5 for F; index 2 is Timer C, the one
// with a waveform.
const char kLetters[] = "ABCDEF";

// SETxyR / RSTxyR: the sources that set or reset an output, one per bit.
void set_reset_fields(Register& r, bool set) {
    // The runs fill the word without a gap: MSTCMP takes bits 8 to 11, TIMEVNT 12 to 20, EXTEVNT
    // 21 to 30. PER and CMP1 to CMP4 must stay at bits 2 to 6, because add_timer() checks for that
    // and the event arithmetic in sync() shifts by it.
    r.rw(set ? "SST" : "SRT", 0).rw("RESYNC", 1).rw("PER", 2).rw("CMP1", 3).rw("CMP2", 4).rw("CMP3", 5)
        .rw("CMP4", 6).rw("MSTPER", 7).array("MSTCMP", 4, 1, 8, Access::ReadWrite, 1)
        .array("TIMEVNT", 9, 1, 12, Access::ReadWrite, 1).array("EXTEVNT", 10, 1, 21, Access::ReadWrite, 1)
        .rw("UPDATE", 31);
}

// Five groups of six bits, each a latch bit, a four-bit filter and a reserved bit. `first` is the
// number of the first external event: with first = 6 and k = 2 the group is EE8, with its latch at
// bit 12 and its filter at bits 13 to 16.
void event_filter_fields(Register& r, unsigned first) {
    for (uint8_t k = 0; k < 5; ++k) {
        const std::string n = "EE" + std::to_string(first + k);
        r.rw(n + "LTCH", 6 * k).rw(n + "FLTR", 6 * k + 1, 4).reserved(6 * k + 5);
    }
    r.reserved(30, 2);
}

// Each other timer gets four bits from bit 12 up. For Timer C (own = 2) the slots read A, B, F, D,
// E, so F's sources sit at bits 20 to 23. For Timer F (own = 5) no slot matches and the order is
// plainly A to E.
void capture_control_fields(Register& r, unsigned own) {
    r.rw("SWCPT", 0).rw("UDPCPT", 1);
    for (uint8_t i = 0; i < 10; ++i) r.rw("EXEV" + std::to_string(i + 1) + "CPT", 2 + i);
    // Slots for timers A..E; the timer's own slot holds timer F.
    for (uint8_t slot = 0; slot < 5; ++slot) {
        const std::string t = std::string("T") + (slot == own ? 'F' : kLetters[slot]);
        const uint8_t b = 12 + 4 * slot;
        r.rw(t + "1SET", b).rw(t + "1RST", b + 1).rw(t + "CMP1", b + 2).rw(t + "CMP2", b + 3);
    }
}

// The layout depends on which timer owns the register, since a timer does not list itself. Timer F
// gets numbered names for bits 19 to 31 and bit 0; the others use bits 0 and 31 for F's compares
// and bits 19 to 30 for the remaining four timers.
void counter_reset_fields(Register& r, unsigned own) {
    r.rw("UPDT", 1).rw("CMP2", 2).rw("CMP4", 3).rw("MSTPER", 4).array("MSTCMP", 4, 1, 5, Access::ReadWrite, 1)
        .array("EXTEVNT", 10, 1, 9, Access::ReadWrite, 1);
    if (own == 5) {
        for (uint8_t b = 19; b < 32; ++b) r.rw("RST" + std::to_string(b), b);
        r.rw("RST0", 0);
        return;
    }
    r.rw("TIMFCMP1", 0).rw(own == 2 ? "TIMFCPM2" : "TIMFCMP2", 31);
    // Skipping the owner closes the gap rather than leaving a hole. For Timer C, A takes bits 19
    // to 21, B 22 to 24, D 25 to 27 and E 28 to 30, which ends just below bit 31.
    uint8_t b = 19;
    for (unsigned t = 0; t < 5; ++t) {
        if (t == own) continue;
        const std::string n = std::string("TIM") + kLetters[t];
        r.rw(n + "CMP1", b).rw(n + "CMP2", b + 1).rw(n + "CMP4", b + 2);
        b += 3;
    }
}

// Taking the table by reference to an array of 32 makes the compiler refuse a table declared with
// another size, so the loop cannot run past its end.
void named_bits(Register& r, const char* const (&names)[32]) {
    for (uint8_t b = 0; b < 32; ++b) r.rw(names[b], b);
}

}  // namespace

// ---- Hrtim -------------------------------------------------------------------

Hrtim::Hrtim(Clock& clock) : Peripheral("HRTIM1", kBase, kSize, clock, "hrtim") {
    // The first programme can be read only after all three calls: add_master() binds the counter
    // enable, add_timer(2) the Timer C fields, and add_common() the output enables.
    add_master();
    for (unsigned t = 0; t < 6; ++t) add_timer(t);
    add_common();
    waveform_.reset(program_from_registers(), 0);
}

void Hrtim::add_master() {
    const std::string p = "HRTIM_Master.";
    Register& mcr = regs_.add(p + "MCR", 0x00)
        .rw("CK_PSC", 0, 3).rw("CONT", 3).rw("RETRIG", 4).rw("HALF", 5).rw("INTLVD", 6, 2).rw("SYNC_IN", 8, 2)
        .rw("SYNCRSTM", 10).rw("SYNCSTRTM", 11).rw("SYNC_OUT", 12, 2).rw("SYNC_SRC", 14, 2)
        .bits(16, {"MCEN", "TACEN", "TBCEN", "TCCEN", "TDCEN", "TECEN", "TFCEN"}).reserved(23, 2)
        .rw("DACSYNC", 25, 2).rw("PREEN", 27).reserved(28).rw("MREPU", 29).rw("BRSTDMA", 30, 2);
    tccen_ = mcr.field("TCCEN");
    // Collects the enable bits of every counter except Timer C's, so that the write hook can tell
    // them apart from TCCEN.
    uint32_t other_counters = 0;
    for (const char* n : {"MCEN", "TACEN", "TBCEN", "TDCEN", "TECEN", "TFCEN"}) other_counters |= mcr.field(n).mask();
    mcr.on_write = [this, other_counters](uint32_t old, uint32_t, uint32_t now) {
        // Only a bit going from 0 to 1 counts: rewriting MCR with TACEN already set does not reach
        // the report again.
        if (now & ~old & other_counters) note_once(ReportKind::unmodelled, "master and timers A, B, D, E, F do not count");
        // TCCEN lives in this register and starts or stops the waveform, so each MCR write has to
        // pass through here.
        retime();
    };
    static const char* const kFlags[] = {"MCMP1", "MCMP2", "MCMP3", "MCMP4", "MREP", "SYNC", "MUPD"};
    // Hooks below keep references and pointers to registers returned by add(), so regs_ must not
    // move its registers when later ones are added.
    Register& misr = regs_.add(p + "MISR", 0x04);
    Register& micr = regs_.add(p + "MICR", 0x08);
    Register& mdier = regs_.add(p + "MDIER", 0x0C);
    // A flag, its clear bit and its interrupt enable share one position, and the DMA enable sits
    // 16 higher. MREP, for example, is bit 4 in MISR, MICR and as MREPIE, and bit 20 as MREPDE.
    // The clear hook relies on the shared position.
    for (uint8_t b = 0; b < 7; ++b) {
        const std::string n = kFlags[b];
        misr.ro(n, b);
        micr.wo(n + "C", b);
        mdier.rw(n + "IE", b).rw(n + "DE", b + 16);
    }
    misr.reserved(7, 25);
    micr.reserved(7, 25);
    mdier.reserved(7, 9).reserved(23, 9);
    // Writing 1 to a clear bit clears the flag of the same position.
    micr.on_write = [&misr, clears = micr.mask_of(Access::WriteOnly)](uint32_t, uint32_t v, uint32_t) {
        misr.value &= ~(v & clears);
    };
    regs_.add(p + "MCNTR", 0x10).rw("MCNT", 0, 16).reserved(16, 16);
    regs_.add(p + "MPER", 0x14, 0xFFDF).rw("MPER", 0, 16).reserved(16, 16);
    regs_.add(p + "MREP", 0x18).rw("MREP", 0, 8).reserved(8, 24);
    regs_.add(p + "MCMP1R", 0x1C).rw("MCMP1", 0, 16).reserved(16, 16);
    regs_.add(p + "MCMP2R", 0x24).rw("MCMP2", 0, 16).reserved(16, 16);
    regs_.add(p + "MCMP3R", 0x28).rw("MCMP3", 0, 16).reserved(16, 16);
    regs_.add(p + "MCMP4R", 0x2C).rw("MCMP4", 0, 16).reserved(16, 16);
}

void Hrtim::add_timer(unsigned t) {
    const char x = kLetters[t];
    const std::string X(1, x);
    const std::string p = "HRTIM_TIM" + X + ".";
    // Timer blocks are 0x80 apart, following the master: A starts at 0x80, C at 0x180 and F at
    // 0x300.
    const uint32_t base = 0x80 + 0x80 * t;
    const bool is_c = (t == 2);
    auto add = [&](std::string name, uint32_t off, uint32_t reset = 0) -> Register& {
        return regs_.add(p + std::move(name), base + off, reset);
    };

    Register& timcr = add("TIM" + X + "CR", 0x00)
        .rw("CK_PSCx", 0, 3).rw("CONT", 3).rw("RETRIG", 4).rw("HALF", 5).rw("PSHPLL", 6).rw("INTLVD", 7, 2)
        .rw("RSYNCU", 9).rw("SYNCRSTx", 10).rw("SYNCSTRTx", 11).rw("DELCMP2", 12, 2).rw("DELCMP4", 14, 2)
        .rw("TxREPU", 17).rw("TxRSTU", 18).rw("MSTU", 24).rw("DACSYNC", 25, 2).rw("PREEN", 27).rw("UPDGAT", 28, 4);
    if (t != 5) timcr.rw("TFU", 16);
    // The device description gives Timer F no update-by-Timer-E bit; follow it.
    for (unsigned o = 0; o < 5; ++o)
        if (o != t && !(t == 5 && o == 4)) timcr.rw(std::string("T") + kLetters[o] + "U", static_cast<uint8_t>(19 + o));

    // The empty names hold places at bits 5 and 15, which keeps UPD at bit 6 and O1CPY at bit 20.
    // Removing one would shift all later flags away from their clear bits in ICR.
    Register& isr = add("TIM" + X + "ISR", 0x04)
        .bits(0, {"CMP1", "CMP2", "CMP3", "CMP4", "REP", "", "UPD", "CPT1", "CPT2", "SETx1", "RSTx1", "SETx2",
                  "RSTx2", "RST", "DLYPRT", "", "CPPSTAT", "IPPSTAT", "O1STAT", "O2STAT", "O1CPY", "O2CPY"},
              Access::ReadOnly)
        .reserved(22, 10);
    Register& icr = add("TIM" + X + "ICR", 0x08)
        .bits(0, {"CMP1C", "CMP2C", "CMP3C", "CMP4C", "REPC", "", "UPDC", "CPT1C", "CPT2C", "SET1xC", "RSTx1C",
                  "SET2xC", "RSTx2C", "RSTC", "DLYPRTC"},
              Access::WriteOnly)
        .reserved(15, 17);
    // Each clear bit clears the flag at its position.
    icr.on_write = [&isr, clears = icr.mask_of(Access::WriteOnly)](uint32_t, uint32_t v, uint32_t) {
        isr.value &= ~(v & clears);
    };
    {
        static const char* const kIrq[] = {"CMP1", "CMP2", "CMP3", "CMP4", "REP", nullptr, "UPD", "CPT1",
                                           "CPT2", "SET1x", "RSTx1", "SETx2", "RSTx2", "RST", "DLYPRT"};
        Register& dier = add("TIM" + X + "DIER", 0x0C);
        for (uint8_t b = 0; b < 15; ++b) {
            // Bit 5 has no interrupt source, so neither its IE bit nor its DE bit at 21 is
            // declared.
            if (!kIrq[b]) continue;
            dier.rw(std::string(kIrq[b]) + "IE", b).rw(std::string(kIrq[b]) + "DE", static_cast<uint8_t>(b + 16));
        }
    }
    Register& cnt = add(t == 1 ? "CNTR" : "CNT" + X + "R", 0x10).rw("CNTx", 0, 16).reserved(16, 16);
    Register& per = add("PER" + X + "R", 0x14, 0xFFDF).rw("PERx", 0, 16).reserved(16, 16);
    Register& rep = add("REP" + X + "R", 0x18).rw("REPx", 0, 8).reserved(8, 24);
    Register& cmp1 = add("CMP1" + X + "R", 0x1C).rw("CMP1x", 0, 16).reserved(16, 16);
    Register& cmp1c = add("CMP1C" + X + "R", 0x20).rw("CMP1x", 0, 16).rw("REPx", 16, 8).reserved(24, 8);
    Register& cmp2 = add("CMP2" + X + "R", 0x24).rw("CMP2x", 0, 16).reserved(16, 16);
    Register& cmp3 = add("CMP3" + X + "R", 0x28).rw("CMP3x", 0, 16).reserved(16, 16);
    Register& cmp4 = add("CMP4" + X + "R", 0x2C).rw("CMP4x", 0, 16).reserved(16, 16);
    add("CPT1" + X + "R", 0x30).ro("CPT1x", 0, 16).ro("DIR", 16).reserved(17, 15);
    add("CPT2" + X + "R", 0x34).ro("CPT2x", 0, 16).ro("DIR", 16).reserved(17, 15);
    Register& dt = add("DT" + X + "R", 0x38)
        .rw("DTRx", 0, 9).rw("SDTRx", 9).rw("DTPRSC", 10, 3).reserved(13).rw("DTRSLKx", 14).rw("DTRLKx", 15)
        .rw("DTFx", 16, 9).rw("SDTFx", 25).reserved(26, 4).rw("DTFSLKx", 30).rw("DTFLKx", 31);
    Register& set1 = add("SET" + X + "1R", 0x3C);
    Register& rst1 = add(t == 5 ? "RSTE1R" : "RST" + X + "1R", 0x40);
    Register& set2 = add("SET" + X + "2R", 0x44);
    Register& rst2 = add("RST" + X + "2R", 0x48);
    // One helper builds all four registers, so a mask taken from the first set register is valid
    // for the other three; the Timer C setup below depends on this.
    set_reset_fields(set1, true);
    set_reset_fields(rst1, false);
    set_reset_fields(set2, true);
    set_reset_fields(rst2, false);
    event_filter_fields(add("EEF" + X + "R1", 0x4C), 1);
    event_filter_fields(add("EEF" + X + "R2", 0x50), 6);
    counter_reset_fields(add("RST" + X + "R", 0x54), t);
    add("CHP" + X + "R", 0x58).rw("CHPFRQ", 0, 4).rw("CHPDTY", 4, 3).rw("STRTPW", 7, 4).reserved(11, 21);
    capture_control_fields(add("CPT1" + X + "CR", 0x5C), t);
    capture_control_fields(add("CPT2" + X + "CR", 0x60), t);
    Register& out = add("OUT" + X + "R", 0x64)
        .reserved(0).rw("POL1", 1).rw("IDLEM1", 2).rw("IDLES1", 3).rw("FAULT1", 4, 2).rw("CHP1", 6).rw("DIDL1", 7)
        .rw("DTEN", 8).rw("DLYPRTEN", 9).rw("DLYPRT", 10, 3).reserved(13).rw("BIAR", 14).reserved(15, 2)
        .rw("POL2", 17).rw("IDLEM2", 18).rw("IDLES2", 19).rw("FAULT2", 20, 2).rw("CHP2", 22).rw("DIDL2", 23)
        .reserved(24, 8);
    add("FLT" + X + "R", 0x68).bits(0, {"FLT1EN", "FLT2EN", "FLT3EN", "FLT4EN", "FLT5EN", "FLT6EN"}).reserved(6, 25)
        .rw("FLTLCK", 31);
    add("TIM" + X + "CR2", 0x6C)
        .rw("DCDE", 0).rw("DCDS", 1).rw("DCDR", 2).reserved(3).rw("UDM", 4).reserved(5).rw("ROM", 6, 2)
        .rw("OUTROM", 8, 2).rw("ADROM", 10, 2).rw("BMROM", 12, 2).rw("FEROM", 14, 2).rw("GTCMP1", 16)
        .rw("GTCMP3", 17).reserved(18, 2).rw("TRGHLF", 20).reserved(21, 11);
    add(X + "EEFR3", 0x70)
        .rw("EEVACE", 0).rw("EEVACRES", 1).rw("EEVARSTM", 2).reserved(3).rw("EEVASEL", 4, 4).rw("EEVACNT", 8, 6)
        .reserved(14, 18);

    // CMP1CxR is an alias of CMP1xR (low half) and REPxR (bits 23:16).
    const FieldRef cmp1_value = cmp1.field("CMP1x"), rep_value = rep.field("REPx");
    // These handles are copied into the hooks, which outlive this call. Reads are assembled from
    // the real CMP1 and REP registers, so a direct write to either of those shows up in the alias
    // at once.
    const FieldRef alias_cmp1 = cmp1c.field("CMP1x"), alias_rep = cmp1c.field("REPx");
    cmp1c.view = [=](uint32_t) { return alias_cmp1.bits(cmp1_value.value()) | alias_rep.bits(rep_value.value()); };
    // Splits the written word over both registers: 0x00020100 stores 0x100 in CMP1 and 2 in REP.
    // retime() runs once, after both are stored, so its checks never see a half-updated pair.
    cmp1c.on_write = [this, cmp1_value, rep_value, alias_cmp1, alias_rep, is_c](uint32_t, uint32_t, uint32_t now) {
        cmp1_value.set(alias_cmp1.of(now));
        rep_value.set(alias_rep.of(now));
        if (is_c) retime();
    };
    // Beyond this point everything serves Timer C's waveform. The other timers keep their
    // registers, flag clearing and the CMP1/REP alias, but nothing here makes them run.
    if (!is_c) return;

    TimerC& c = tc_;
    c.cr = &timcr;
    c.isr = &isr;
    c.cnt = &cnt;
    c.ckpsc = timcr.field("CK_PSCx");
    c.cont = timcr.field("CONT");
    c.preen = timcr.field("PREEN");
    // Gathers the mode bits that the waveform ignores; check_timer_c_programme() reports when any
    // of them is set.
    for (const char* n : {"RETRIG", "HALF", "PSHPLL", "DELCMP2", "DELCMP4"}) c.unmodelled_modes |= timcr.field(n).mask();
    c.per = per.field("PERx");
    c.rep = rep.field("REPx");
    Register* cmps[4] = {&cmp1, &cmp2, &cmp3, &cmp4};
    for (unsigned i = 0; i < 4; ++i) c.cmp[i] = cmps[i]->field("CMP" + std::to_string(i + 1) + "x");
    c.dt = &dt;
    c.dtr = dt.field("DTRx");
    c.dtf = dt.field("DTFx");
    c.dtprsc = dt.field("DTPRSC");
    // The sign bits of the two dead times. The programme takes the magnitudes DTR and DTF without
    // them, so a set sign is reported and otherwise has no effect.
    c.negative_deadtime = dt.field("SDTRx").mask() | dt.field("SDTFx").mask();
    // The order is a contract: for output y (0 or 1) the set register is at 2 * y and the reset
    // register at 2 * y + 1. program_from_registers() and the toggle check index it that way.
    c.setrst[0] = &set1; c.setrst[1] = &rst1; c.setrst[2] = &set2; c.setrst[3] = &rst2;
    // The mask comes out as 0x7C, bits 2 to 6. The check that follows protects the fixed shifts
    // elsewhere: by 2 in sync() to match event bits, and by 3 in check_compare_minimum() to drop
    // PER and bring CMP1 to bit 0.
    for (const char* n : {"PER", "CMP1", "CMP2", "CMP3", "CMP4"}) c.modelled_sources |= set1.field(n).mask();
    // The programme packs the sources PER, CMP1..CMP4 from bit 2 up.
    if (c.modelled_sources != 0x7Cu) throw std::logic_error("HRTIM: set/reset sources are not at bits 2..6");
    c.out = &out;
    c.dten = out.field("DTEN");
    c.pol[0] = out.field("POL1");
    c.pol[1] = out.field("POL2");
    c.idles[0] = out.field("IDLES1");
    c.idles[1] = out.field("IDLES2");
    // Built as everything defined minus what is supported, so a field added to OUTR later is
    // reported as unmodelled until it is also excluded here.
    c.unmodelled_outputs = out.defined_mask() & ~(c.dten.mask() | c.pol[0].mask() | c.pol[1].mask() |
                                                  c.idles[0].mask() | c.idles[1].mask());
    c.cmp_flag[0] = isr.field("CMP1");
    c.cmp_flag[1] = isr.field("CMP2");
    c.cmp_flag[2] = isr.field("CMP3");
    c.cmp_flag[3] = isr.field("CMP4");
    c.rep_flag = isr.field("REP");
    c.set_flag[0] = isr.field("SETx1");
    c.rst_flag[0] = isr.field("RSTx1");
    c.set_flag[1] = isr.field("SETx2");
    c.rst_flag[1] = isr.field("RSTx2");
    c.copy[0] = isr.field("O1CPY");
    c.copy[1] = isr.field("O2CPY");
    c.cnt_value = cnt.field("CNTx");

    // The programme is read from these registers as they stand: a write
    // that leaves one as it was changes nothing.
    auto retime_hook = [this](uint32_t, uint32_t, uint32_t) { retime(); };
    // REP, ISR, CNT and the CMP1/REP alias are absent because each has its own hook. Adding the
    // alias to this list would replace the hook that forwards its writes to the real registers.
    for (Register* r : {&timcr, &per, &cmp1, &cmp2, &cmp3, &cmp4, &dt, &set1, &rst1, &set2, &rst2, &out}) {
        r->on_write = retime_hook;
        r->settled_by_value_only();
    }
    // The repetition counter is no part of the waveform; a value it does
    // not follow is said when it is written.
    rep.on_write = [this](uint32_t, uint32_t, uint32_t) { check_timer_c_programme(); };
    // The counter runs on its own; a write loads it.
    cnt.view = [this](uint32_t) { return live_counter(); };
    // Loading the counter leaves the programme equal, so open_segment() would return early without
    // the force flag. sync() goes first to raise the flags for events that passed before the jump.
    cnt.on_write = [this](uint32_t, uint32_t, uint32_t now) {
        sync();
        open_segment(true, tc_.cnt_value.of(now));
    };
    // O1CPY / O2CPY copy the outputs' present raw levels.
    isr.view = [this](uint32_t v) {
        // The view replaces only the two copy bits with levels computed for this instant; all
        // other flags pass through as stored.
        const uint64_t ps = clock_.picoseconds();
        const TimerCSegment& s = waveform_.current();
        v &= ~(tc_.copy[0].mask() | tc_.copy[1].mask());
        for (unsigned y = 0; y < 2; ++y)
            if (s.raw_output(y, ps)) v |= tc_.copy[y].mask();
        return v;
    };
}

void Hrtim::add_common() {
    const std::string p = "HRTIM_Common.";
    auto add = [&](const char* name, uint32_t off, uint32_t reset = 0) -> Register& {
        return regs_.add(p + name, kCommon + off, reset);
    };
    // Declares one single-bit field for each of timers A to F at consecutive positions from
    // `first`. With first = 9, as for the reset bits of CR2, Timer C lands on bit 11.
    auto per_timer = [](Register& r, const char* prefix, const char* suffix, uint8_t first, Access a) {
        for (uint8_t t = 0; t < 6; ++t)
            r.field(std::string(prefix) + kLetters[t] + suffix, static_cast<uint8_t>(first + t), 1, a);
    };

    Register& cr1 = add("CR1", 0x00).rw("MUDIS", 0);
    per_timer(cr1, "T", "UDIS", 1, Access::ReadWrite);
    for (uint8_t i = 0; i < 4; ++i) cr1.rw("AD" + std::to_string(i + 1) + "USRC", 16 + 3 * i, 3);

    Register& cr2 = add("CR2", 0x04).w1s("MSWU", 0);
    per_timer(cr2, "T", "SWU", 1, Access::Write1Set);
    cr2.w1s("MRST", 8);
    per_timer(cr2, "T", "RST", 9, Access::Write1Set);
    per_timer(cr2, "SWP", "", 16, Access::ReadWrite);
    uint32_t swap = 0;
    for (const char* n : {"SWPA", "SWPB", "SWPC", "SWPD", "SWPE", "SWPF"}) swap |= cr2.field(n).mask();
    const FieldRef tcrst = cr2.field("TCRST");
    cr2.on_write = [this, &cr2, swap, tcrst](uint32_t, uint32_t, uint32_t now) {
        // Software update and reset requests act at once and clear themselves.
        cr2.value &= ~cr2.masks.w1s;
        if (now & swap) note_once(ReportKind::unmodelled, "output swapping is not modelled");
        // Tested on the written word, since the request bit has already been cleared in the
        // register. The restart at 0 is forced because a reset changes no setting, and sync()
        // first keeps the flags of the period being cut short.
        if (tcrst.on(now)) {
            sync();
            open_segment(true, 0);
        }
    };

    const auto flag_list = {std::pair{"FLT1", 0}, {"FLT2", 1}, {"FLT3", 2}, {"FLT4", 3}, {"FLT5", 4},
                            {"SYSFLT", 5}, {"FLT6", 6}, {"DLLRDY", 16}, {"BMPER", 17}};
    Register& isr = add("ISR", 0x08);
    Register& icr = add("ICR", 0x0C);
    Register& ier = add("IER", 0x10);
    // The same position serves the flag, its clear bit and its enable. SYSFLT is the one name
    // whose enable is not formed by adding IE.
    for (const auto& [n, b] : flag_list) {
        const std::string s(n);
        const uint8_t bit = static_cast<uint8_t>(b);
        isr.ro(s, bit);
        icr.wo(s + "C", bit);
        ier.rw(s == "SYSFLT" ? "SYSFLTE" : s + "IE", bit);
    }
    // Both handles are kept for use outside this function: sync() sets DLLRDY when a calibration
    // ends, and the clear hook edits the flag register.
    isr_ = &isr;
    dllrdy_ = isr.field("DLLRDY");
    // DLLRDY is cleared like any other flag here. dll_ready() then returns false until another
    // calibration completes, as nothing else sets the flag again.
    icr.on_write = [this, clears = icr.mask_of(Access::WriteOnly)](uint32_t, uint32_t v, uint32_t) {
        isr_->value &= ~(v & clears);
    };

    Register& oen = add("OENR", 0x14);
    Register& odis = add("ODISR", 0x18);
    Register& ods = add("ODSR", 0x1C);
    for (uint8_t t = 0; t < 6; ++t)
        for (uint8_t o = 1; o <= 2; ++o) {
            const std::string n = std::string("T") + kLetters[t] + std::to_string(o);
            // Two bits per timer: Timer C is t = 2, so its output 1 is bit 4 and its output 2 is
            // bit 5. OENR and ODISR must agree on this, because a write of 0x30 to ODISR clears
            // exactly those bits of OENR.
            const uint8_t b = 2 * t + o - 1;
            oen.w1s(n + "OEN", b);
            odis.wo(n + "ODIS", b);
            ods.ro(n + "ODS", b);
        }
    for (Register* r : {&oen, &odis, &ods}) r->reserved(12, 20);
    oenr_ = &oen;
    tc_.out_enable[0] = oen.field("TC1OEN");
    tc_.out_enable[1] = oen.field("TC2OEN");
    // The output enables are part of the programme, so both enabling here and disabling through
    // ODISR must retime the waveform.
    oen.on_write = [this](uint32_t, uint32_t, uint32_t) { retime(); };
    odis.on_write = [this, disables = odis.mask_of(Access::WriteOnly)](uint32_t, uint32_t v, uint32_t) {
        // OENR is a set-only register, so writing 0 there turns nothing off; this is where an
        // enable bit gets cleared outside a reset.
        oenr_->value &= ~(v & disables);
        retime();
    };
    // Disabled outputs sit in the idle state, not the fault state: ODSR reads 0.

    Register& bmcr = add("BMCR", 0x20).rw("BME", 0).rw("BMOM", 1).rw("BMCLK", 2, 4).rw("BMPRSC", 6, 4)
        .rw("BMPREN", 10).rw("MTBM", 16).rw("BMSTAT", 31);
    per_timer(bmcr, "T", "BM", 17, Access::ReadWrite);
    {
        Register& r = add("BMTRG", 0x24).rw("SW", 0).rw("MSTRST", 1).rw("MSTREP", 2)
            .array("MSTCMP", 4, 1, 3, Access::ReadWrite, 1);
        // Timers A to E have four trigger bits each, from bit 7 to bit 26; Timer F has none in
        // this register.
        for (uint8_t t = 0; t < 5; ++t) {
            const std::string n = std::string("T") + kLetters[t];
            const uint8_t b = 7 + 4 * t;
            r.rw(n + "RST", b).rw(n + "REP", b + 1).rw(n + "CMP1", b + 2).rw(n + "CMP2", b + 3);
        }
        r.rw("TDEEV7", 27).rw("TDEEV8", 28).rw("EEV7", 29).rw("EEV8", 30).rw("OCHPEV", 31);
    }
    add("BMCMPR", 0x28).rw("BMCMP", 0, 16).reserved(16, 16);
    add("BMPER", 0x2C).rw("BMPER", 0, 16).reserved(16, 16);
    {
        Register& e1 = add("EECR1", 0x30);
        Register& e2 = add("EECR2", 0x34);
        Register& e3 = add("EECR3", 0x38);
        // Each external event takes six bits. Events 1 to 5 have a FAST bit at the top of their
        // group; events 6 to 10 have none there and get a four-bit filter in EECR3 instead.
        for (uint8_t k = 0; k < 5; ++k) {
            const std::string a = "EE" + std::to_string(k + 1), b = "EE" + std::to_string(k + 6);
            e1.rw(a + "SRC", 6 * k, 2).rw(a + "POL", 6 * k + 2).rw(a + "SNS", 6 * k + 3, 2).rw(a + "FAST", 6 * k + 5);
            e2.rw(b + "SRC", 6 * k, 2).rw(b + "POL", 6 * k + 2).rw(b + "SNS", 6 * k + 3, 2);
            e3.rw(b + "F", 6 * k, 4);
        }
        e3.rw("EEVSD", 30, 2);
    }
    static const char* const kAdc1[32] = {
        "AD1MC1", "AD1MC2", "AD1MC3", "AD1MC4", "AD1MPER", "AD1EEV1", "AD1EEV2", "AD1EEV3",
        "AD1EEV4", "AD1EEV5", "AD1TAC2", "AD1TAC3", "AD1TAC4", "AD1TAPER", "AD1TARST", "AD1TBC2",
        "AD1TBC3", "AD1TBC4", "AD1TBPER", "AD1TBRST", "AD1TCC2", "AD1TCC3", "AD1TCC4", "AD1TCPER",
        "AD1TDC2", "AD1TDC3", "AD1TDC4", "AD1TDPER", "AD1TEC2", "AD1TEC3", "AD1TEC4", "AD1TEPER"};
    static const char* const kAdc2[32] = {
        "AD2MC1", "AD2MC2", "AD2MC3", "AD2MC4", "AD2MPER", "AD2EEV6", "AD2EEV7", "AD2EEV8",
        "AD2EEV9", "AD2EEV10", "AD2TAC2", "AD2TAC3", "AD2TAC4", "AD2TAPER", "AD2TBC2", "AD2TBC3",
        "AD2TBC4", "AD2TBPER", "AD2TCC2", "AD2TCC3", "AD2TCC4", "AD2TCPER", "AD2TCRST", "AD2TDC2",
        "AD2TDC3", "AD2TDC4", "AD2TDPER", "AD2TDRST", "AD2TEC2", "AD2TEC3", "AD2TEC4", "AD2TERST"};
    named_bits(add("ADC1R", 0x3C), kAdc1);
    named_bits(add("ADC2R", 0x40), kAdc2);
    // The third and fourth registers reuse the tables of the first and second, so their fields are
    // found under the AD1 and AD2 names.
    named_bits(add("ADC3R", 0x44), kAdc1);
    named_bits(add("ADC4R", 0x48), kAdc2);
    Register& dll = add("DLLCR", 0x4C).wo("CAL", 0).rw("CALEN", 1).rw("CALRTE", 2, 2).reserved(4, 28);
    dll.on_write = [this, cal = dll.field("CAL")](uint32_t, uint32_t v, uint32_t) {
        // Only a write with CAL set starts a calibration. Another one while the first is pending
        // moves the ready time later, since the deadline is computed afresh from now. A DLLRDY
        // already set stays set meanwhile.
        if (!cal.on(v)) return;
        dll_pending_ = true;
        dll_ready_ps_ = clock_.picoseconds() + kDllCalibrationPs;
    };
    {
        auto input = [](Register& r, unsigned k, uint8_t b, bool src_0) {
            const std::string n = "FLT" + std::to_string(k);
            r.rw(n + "E", b).rw(n + "P", b + 1).rw(src_0 ? n + "SRC_0" : n + "SRC", b + 2).rw(n + "F", b + 3, 4)
                .rw(n + "LCK", b + 7);
        };
        auto blank = [](Register& r, unsigned k, uint8_t b) {
            const std::string n = "FLT" + std::to_string(k);
            r.rw(n + "BLKE", b).rw(n + "BLKS", b + 1).rw(n + "CNT", b + 2, 4).rw(n + "CRES", b + 6)
                .rw(n + "RSTM", b + 7);
        };
        Register& f1 = add("FLTINR1", 0x50);
        Register& f2 = add("FLTINR2", 0x54);
        Register& f3 = add("FLTINR3", 0x88);
        Register& f4 = add("FLTINR4", 0x8C);
        // Each fault input takes one byte, so inputs 1 to 4 fill FLTINR1 and inputs 5 and 6 take
        // the low half of FLTINR2.
        for (unsigned k = 1; k <= 4; ++k) input(f1, k, static_cast<uint8_t>(8 * (k - 1)), false);
        input(f2, 5, 0, false);
        input(f2, 6, 8, true);
        // The source selection is split: the upper bits of all six inputs sit together here at
        // bits 16 to 21, apart from the lower bit in each input's byte.
        for (uint8_t k = 1; k <= 6; ++k) f2.rw("FLT" + std::to_string(k) + "SRC_1", 15 + k);
        f2.rw("FLTSD", 24, 2);
        for (unsigned k = 1; k <= 4; ++k) blank(f3, k, static_cast<uint8_t>(8 * (k - 1)));
        blank(f4, 5, 0);
        blank(f4, 6, 8);
    }
    add("BDMUPDR", 0x58).bits(0, {"MCR", "MICR", "MDIER", "MCNT", "MPER", "MREP", "MCMP1", "MCMP2", "MCMP3", "MCMP4"});
    static const char* const kBurst[] = {"BDTAUPR", "BDTBUPR", "BDTCUPR", "BDTDUPR", "BDTEUPR", "BDTFUPR"};
    // Timers A to E run from 0x5C to 0x6C. Timer F cannot follow at 0x70, which BDMADR occupies,
    // so it sits at 0x74.
    for (unsigned t = 0; t < 6; ++t)
        add(kBurst[t], t < 5 ? 0x5C + 4 * t : 0x74)
            .bits(0, {"TIMxCR", "TIMxICR", "TIMxDIER", "TIMxCNT", "TIMxPER", "TIMxREP", "TIMxCMP1", "TIMxCMP2",
                      "TIMxCMP3", "TIMxCMP4", "TIMx_DTxR", "TIMxSET1R", "TIMxRST1R", "TIMxSET2R", "TIMxRST2R",
                      "TIMxEEFR1", "TIMxEEFR2", "TIMxRSTR", "TIMxCHPR", "TIMxOUTR", "TIMxFLTR", "TIMxCR2",
                      "TIMxEEFR3"});
    add("BDMADR", 0x70).wo("BDMADR", 0, 32);
    add("ADCER", 0x78).rw("ADC5TRG", 0, 5).rw("ADC6TRG", 5, 5).rw("ADC7TRG", 10, 5).rw("ADC8TRG", 16, 5)
        .rw("ADC9TRG", 21, 5).rw("ADC10TRG", 26, 5);
    {
        Register& ur = add("ADCUR", 0x7C);
        Register& ps1 = add("ADCPS1", 0x80);
        Register& ps2 = add("ADCPS2", 0x84);
        for (uint8_t i = 0; i < 6; ++i) ur.rw("AD" + std::to_string(i + 5) + "USRC", 4 * i, 3);
        for (uint8_t i = 0; i < 5; ++i) {
            ps1.rw("ADC" + std::to_string(i + 1) + "PSC", 6 * i, 5);
            ps2.rw("ADC" + std::to_string(i + 6) + "PSC", 6 * i, 5);
        }
    }
}

// Without a clock callback the timer is taken to run at the core clock. The callback may return 0,
// which timer_c_state() reports as a counter that is not running.
uint32_t Hrtim::hrtim_hz() const { return fhrtim_hz ? fhrtim_hz() : clock_.hclk_hz(); }

// Takes a snapshot of all settings that shape the waveform. open_segment() compares it with the
// segment in force, so any new setting that affects the outputs must be copied here or its writes
// will go unnoticed.
TimerCProgram Hrtim::program_from_registers() const {
    const TimerC& c = tc_;
    TimerCProgram p;
    p.running = tccen_.on();
    p.continuous = c.cont.on();
    p.ckpsc = c.ckpsc.value();
    p.period = c.per.value();
    for (unsigned i = 0; i < 4; ++i) p.cmp[i] = c.cmp[i].value();
    for (unsigned y = 0; y < 2; ++y) {
        // The masks keep their register positions and lose the unsupported sources. Set on PER and
        // reset on CMP1 gives 0x4 and 0x8.
        p.set_mask[y] = c.setrst[2 * y]->value & c.modelled_sources;
        p.rst_mask[y] = c.setrst[2 * y + 1]->value & c.modelled_sources;
    }
    p.dt_enabled = c.dten.on();
    p.dtr = c.dtr.value();
    p.dtf = c.dtf.value();
    p.dtprsc = c.dtprsc.value();
    for (unsigned y = 0; y < 2; ++y) {
        p.pol[y] = c.pol[y].on();
        p.idles[y] = c.idles[y].on();
        p.out_enabled[y] = c.out_enable[y].on();
    }
    // Being part of the programme, a changed timer clock makes the snapshot differ and so opens a
    // new segment at the next write.
    p.f_hrtim = hrtim_hz();
    return p;
}

// Only reports; nothing is rejected or altered, and the waveform continues with the settings it
// does support. It runs on each retime() and on each write to REP, which does not retime.
void Hrtim::check_timer_c_programme() {
    const TimerC& c = tc_;
    if (c.preen.on()) note_once(ReportKind::unmodelled, "Timer C preload is not modelled: writes act at once");
    if (c.cr->value & c.unmodelled_modes)
        note_once(ReportKind::unmodelled, "Timer C half, retrigger, push-pull and delayed-compare modes are not modelled");
    for (Register* r : c.setrst) {
        if (r->value & ~c.modelled_sources) note_once(ReportKind::unmodelled, "Timer C set/reset sources other than PER, CMP1..4 are not modelled");
    }
    for (unsigned y = 0; y < 2; ++y)
        if (c.setrst[2 * y]->value & c.setrst[2 * y + 1]->value & c.modelled_sources)
            note_once(ReportKind::unmodelled, "Timer C toggle (same set and reset source) is not modelled: reset wins");
    if (c.dt->value & c.negative_deadtime) note_once(ReportKind::unmodelled, "negative dead times are not modelled");
    if (c.out->value & c.unmodelled_outputs)
        note_once(ReportKind::unmodelled, "Timer C output functions beyond polarity, idle level and dead time are not modelled");
    if (c.rep.value() != 0) note_once(ReportKind::unmodelled, "Timer C repetition counter other than 0 is not modelled");
    check_compare_minimum();
}

// The reference manual asks compare values of at least 3 fHRTIM periods
// (0x60 >> CKPSC, and 3 from CKPSC = 5 on); the register description says
// nothing. The model takes a smaller one as written: the compare event
// falls when the counter reaches it, so 1..minimum-1 give pulses that
// short, and 0 falls on the counter's reset, at the very instant of the
// period event, where the crossbar's reset wins over its set (output 1
// set by PER and reset by CMP1 stays inactive: 0 % duty). It is misuse
// while the compare drives an enabled output of a running counter.
void Hrtim::check_compare_minimum() {
    const TimerCProgram p = program_from_registers();
    if (!p.running) return;
    // A tick is 1/32 of the timer clock period at CKPSC 0, so three periods are 96 ticks. Each
    // prescaler step halves that: CKPSC 3 gives 12, and 5 or more gives 3.
    const uint32_t minimum = std::max<uint32_t>(3, 0x60u >> std::min<uint32_t>(p.ckpsc, 5));
    uint32_t used = 0;
    for (unsigned y = 0; y < 2; ++y) {
        // With dead time inserted both outputs follow output 1's crossbar.
        const unsigned from = p.dt_enabled ? 0 : y;
        // The shift drops PER and puts CMP1 at bit 0, to match the index of cmp[]. A reset mask of
        // 0x8 (CMP1) becomes 1, and 0x4 (PER) becomes 0. Sources of disabled outputs are left out.
        if (p.out_enabled[y]) used |= (p.set_mask[from] | p.rst_mask[from]) >> 3;
    }
    for (unsigned i = 0; i < 4; ++i) {
        if (!(used & (1u << i)) || p.cmp[i] >= minimum) continue;
        note_once(ReportKind::misuse, "Timer C compare " + std::to_string(i + 1) + " below the documented minimum of " +
                                          std::to_string(minimum) +
                                          " ticks (3 fHRTIM periods) drives an output: taken as written, 0 "
                                          "coinciding with the period event");
    }
}

// The order matters. The registers already hold the new values, but sync() works from the old
// segment's programme, so past events are judged by the settings they happened under. Only then
// may open_segment() replace that segment.
void Hrtim::retime() {
    sync();
    check_timer_c_programme();
    open_segment(false, -1);
}

void Hrtim::open_segment(bool force, int64_t counter_override) {
    const TimerCProgram p = program_from_registers();
    // An unchanged programme keeps its segment and its synced tick, so rewriting the same value
    // does not disturb the running waveform. Callers that move the counter pass force to get past
    // this.
    if (!force && p == waveform_.current().prog) return;
    // Called before the change, so a listener that asks for output levels from within the callback
    // is still answered by the old segment.
    if (on_output_state_change) on_output_state_change();
    waveform_.change(p, clock_.picoseconds(), counter_override);
    // Ticks are counted from the start of a segment, so the new one starts again at 0. Events of
    // the old segment that were not yet synced can no longer raise flags.
    flags_synced_tick_ = 0;
}

uint32_t Hrtim::live_counter() const { return waveform_.counter_at(clock_.picoseconds()); }

bool Hrtim::read_is_volatile(uint32_t offset) const {
    if (Peripheral::read_is_volatile(offset)) return true;
    // While the timer runs, CNT and the flag register change with time and without any write, so a
    // value read earlier cannot be reused.
    return waveform_.current().prog.running && (offset == tc_.cnt->offset || offset == tc_.isr->offset);
}

// The programme also holds the timer's clock, taken up at a write: a write
// that changes no register must still take up a clock that moved.
bool Hrtim::settled_writes_hold() const { return waveform_.current().prog.f_hrtim == hrtim_hz(); }

// The end of a DLL calibration is the only event announced. Counter events are not, because sync()
// works out afterwards which of them occurred.
uint64_t Hrtim::next_event() const {
    if (!dll_pending_ || fault_dll_never_ready_.on()) return kNever;
    return clock_.cycle_at_ps(dll_ready_ps_);
}

void Hrtim::sync() {
    const uint64_t now = clock_.picoseconds();
    // With the fault on, the calibration stays pending rather than being dropped, so switching the
    // fault off lets it complete at the next sync() past the deadline.
    if (dll_pending_ && !fault_dll_never_ready_.on() && now >= dll_ready_ps_) {
        dll_pending_ = false;
        dllrdy_.set(true);
    }
    const TimerCSegment& s = waveform_.current();
    const int64_t n = s.rel_tick_at(now);
    // Nothing new has elapsed, as with a second call within the same tick. Going on would ask for
    // an empty or backward range.
    if (n <= flags_synced_tick_) return;
    // The result covers a whole stretch of time, however many periods passed, with one bit per
    // kind of event: bit 0 for the period and bits 1 to 4 for CMP1 to CMP4.
    const uint32_t ev = s.events_between(flags_synced_tick_, n);
    flags_synced_tick_ = n;
    if (!ev) return;
    const TimerC& c = tc_;
    for (unsigned i = 0; i < 4; ++i)
        if (ev & (2u << i)) c.cmp_flag[i].set(true);
    if ((ev & 1u) && c.rep.value() == 0) c.rep_flag.set(true);  // REP at every period
    for (unsigned y = 0; y < 2; ++y) {
        // Moves the source bits from register positions to event positions: PER at bit 2 becomes
        // bit 0, CMP1 at bit 3 becomes bit 1. A reset mask of 0x8 thus gives 2 and matches the
        // CMP1 event. The flags rise whether or not the output is enabled.
        if (ev & (s.prog.set_mask[y] >> 2)) c.set_flag[y].set(true);
        if (ev & (s.prog.rst_mask[y] >> 2)) c.rst_flag[y].set(true);
    }
}

// Registers are reset first so that the new waveform is built from their reset values. It starts
// at the present time, and the synced tick returns to 0 with it.
void Hrtim::reset() {
    regs_.reset();
    dll_pending_ = false;
    dll_ready_ps_ = 0;
    waveform_.reset(program_from_registers(), clock_.picoseconds());
    flags_synced_tick_ = 0;
}

bool Hrtim::dll_ready() const { return dllrdy_.on(); }

bool Hrtim::output_level(unsigned output, uint64_t ps) const {
    // Outputs are numbered 1 and 2 for callers and 0 and 1 inside the segment. Any other number
    // reads as low.
    if (output < 1 || output > 2) return false;
    // Asks for the segment at `ps` instead of the current one, so an earlier instant is judged by
    // the programme of that time.
    return waveform_.at(ps).output(output - 1, ps);
}

uint64_t Hrtim::next_output_change(uint64_t ps, unsigned* levels_then) const {
    const TimerCSegment& s = waveform_.at(ps);
    unsigned levels = 0;
    const uint64_t next = s.next_output_change(ps, &levels);
    // The levels are written only if the change falls within the same segment; past its end
    // another programme decides. Otherwise the caller's variable is left untouched, so it must be
    // initialised beforehand. UINT64_MAX means that no change is coming.
    if (levels_then && next != UINT64_MAX && &waveform_.at(next) == &s) *levels_then = levels;
    return next;
}

// One counter tick of a programme, in seconds.
static double tick_seconds_of(const TimerCProgram& p) {
    const double t_hrtim = p.f_hrtim ? 1.0 / p.f_hrtim : 0.0;
    // The guard above turns a clock of 0 into a tick of 0 instead of a division by zero. At 170
    // MHz a tick lasts about 184 ps with CKPSC 0 and 5.88 ns with CKPSC 5.
    return t_hrtim / 32.0 * static_cast<double>(1u << p.ckpsc);
}

// The counter's relative tick now (the segment's start at the earliest)
// and its value there.
static std::pair<int64_t, uint32_t> counter_now(const TimerCSegment& s, uint64_t now_ps) {
    const int64_t n_now = std::max<int64_t>(s.rel_tick_at(now_ps), 0);
    return {n_now, s.counter_at(n_now)};
}

// The instant of the counter's last zero: `cnt` ticks before tick n_now.
static uint64_t zero_ps_of(const TimerCSegment& s, int64_t n_now, uint32_t cnt) {
    // Rounds the whole distance once instead of rounding the tick first. At 170 MHz and CKPSC 0,
    // 1000 ticks are 183824 ps, while a tick rounded to 184 ps would give 184000.
    return s.ps_of_rel_tick(n_now) - static_cast<uint64_t>(std::llround(cnt * tick_seconds_of(s.prog) * 1e12));
}

uint64_t Hrtim::counter_zero_ps() const {
    const TimerCSegment& s = waveform_.current();
    // Tick and counter value come from one reading of the clock, so they describe the same
    // instant.
    const auto [n_now, cnt] = counter_now(s, clock_.picoseconds());
    return zero_ps_of(s, n_now, cnt);
}

// Describes the segment in force, not the registers directly, and so reflects the clock frequency
// taken up when that segment was opened.
PwmChannelState Hrtim::timer_c_state() const {
    const TimerCSegment& s = waveform_.current();
    const TimerCProgram& p = s.prog;
    PwmChannelState st;
    st.counter_running = p.running && p.f_hrtim != 0;
    st.continuous = p.continuous;
    st.out1_enabled = p.out_enabled[0];
    st.out2_enabled = p.out_enabled[1];
    st.period_ticks = p.period;
    st.cmp1_ticks = p.cmp[0];
    const double t_hrtim = p.f_hrtim ? 1.0 / p.f_hrtim : 0.0;
    st.tick_seconds = tick_seconds_of(p);
    st.deadtime_enabled = p.dt_enabled;
    // The dead-time generator counts in its own unit, an eighth of the timer clock period times a
    // power of two. At 170 MHz with DTPRSC 3 the unit is 5.88 ns, so DTR = 100 gives about 588 ns.
    const double t_dtg = t_hrtim / 8.0 * static_cast<double>(1u << p.dtprsc);
    st.deadtime_rising_s = p.dtr * t_dtg;
    st.deadtime_falling_s = p.dtf * t_dtg;
    // Core cycle at which the counter last held zero.
    const auto [n_now, cnt] = counter_now(s, clock_.picoseconds());
    st.counter_zero_ps = zero_ps_of(s, n_now, cnt);
    const double since_zero_s = cnt * st.tick_seconds;
    // Adding 0.5 before truncation rounds to the nearest core cycle: 4.6 cycles since zero become
    // 5.
    const uint64_t back = static_cast<uint64_t>(since_zero_s * clock_.hclk_hz() + 0.5);
    // A counter loaded with a high value early on can place its zero before cycle 0; the result is
    // then held at 0, as the unsigned subtraction would wrap.
    st.counter_start_cycle = clock_.cycles() > back ? clock_.cycles() - back : 0;
    return st;
}

}  // namespace vboard
