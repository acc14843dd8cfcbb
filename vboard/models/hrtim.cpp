#include "models/hrtim.h"

#include <algorithm>
#include <cstdio>

namespace vboard {
namespace {

constexpr uint32_t kTimerCEnable = 1u << 19;   // MCR TCCEN
constexpr uint32_t kOtherCounters = (1u << 16) | (0x3Fu << 17 & ~kTimerCEnable);
constexpr uint32_t kDllRdy = 1u << 16;
constexpr uint32_t kTimerCOutputs = 0x30;      // TC1, TC2
constexpr uint32_t kModelledSources = 0x7Cu;   // PER, CMP1..CMP4
constexpr size_t kHistory = 16;
constexpr uint64_t kMaxDeadtimeHr = 511ull << (7 + 2);

using u128 = unsigned __int128;

Field rw(std::string n, uint8_t lsb, uint8_t width = 1) { return Field{std::move(n), lsb, width, Access::ReadWrite}; }
Field ro(std::string n, uint8_t lsb, uint8_t width = 1) { return Field{std::move(n), lsb, width, Access::ReadOnly}; }
Field wo(std::string n, uint8_t lsb, uint8_t width = 1) { return Field{std::move(n), lsb, width, Access::WriteOnly}; }
Field w1s(std::string n, uint8_t lsb) { return Field{std::move(n), lsb, 1, Access::Write1Set}; }

std::vector<Field> bits(std::initializer_list<std::pair<const char*, uint8_t>> list, Access a = Access::ReadWrite) {
    std::vector<Field> f;
    for (const auto& [n, b] : list) f.push_back(Field{n, b, 1, a});
    return f;
}

std::vector<Field> named_bits(const char* const (&names)[32]) {
    std::vector<Field> f;
    for (uint8_t b = 0; b < 32; ++b) f.push_back(rw(names[b], b));
    return f;
}

const char kLetters[] = "ABCDEF";

std::vector<Field> set_reset_fields(bool set) {
    std::vector<Field> f{rw(set ? "SST" : "SRT", 0), rw("RESYNC", 1), rw("PER", 2), rw("CMP1", 3), rw("CMP2", 4),
                         rw("CMP3", 5), rw("CMP4", 6), rw("MSTPER", 7)};
    for (uint8_t i = 0; i < 4; ++i) f.push_back(rw("MSTCMP" + std::to_string(i + 1), 8 + i));
    for (uint8_t i = 0; i < 9; ++i) f.push_back(rw("TIMEVNT" + std::to_string(i + 1), 12 + i));
    for (uint8_t i = 0; i < 10; ++i) f.push_back(rw("EXTEVNT" + std::to_string(i + 1), 21 + i));
    f.push_back(rw("UPDATE", 31));
    return f;
}

std::vector<Field> event_filter_fields(unsigned first) {
    std::vector<Field> f;
    for (uint8_t k = 0; k < 5; ++k) {
        const std::string n = "EE" + std::to_string(first + k);
        f.push_back(rw(n + "LTCH", 6 * k));
        f.push_back(rw(n + "FLTR", 6 * k + 1, 4));
    }
    return f;
}

std::vector<Field> capture_control_fields(unsigned own) {
    std::vector<Field> f{rw("SWCPT", 0), rw("UDPCPT", 1)};
    for (uint8_t i = 0; i < 10; ++i) f.push_back(rw("EXEV" + std::to_string(i + 1) + "CPT", 2 + i));
    // Slots for timers A..E; the timer's own slot holds timer F.
    for (uint8_t slot = 0; slot < 5; ++slot) {
        const std::string t = std::string("T") + (slot == own ? 'F' : kLetters[slot]);
        const uint8_t b = 12 + 4 * slot;
        f.push_back(rw(t + "1SET", b));
        f.push_back(rw(t + "1RST", b + 1));
        f.push_back(rw(t + "CMP1", b + 2));
        f.push_back(rw(t + "CMP2", b + 3));
    }
    return f;
}

std::vector<Field> counter_reset_fields(unsigned own) {
    std::vector<Field> f{rw("UPDT", 1), rw("CMP2", 2), rw("CMP4", 3), rw("MSTPER", 4)};
    for (uint8_t i = 0; i < 4; ++i) f.push_back(rw("MSTCMP" + std::to_string(i + 1), 5 + i));
    for (uint8_t i = 0; i < 10; ++i) f.push_back(rw("EXTEVNT" + std::to_string(i + 1), 9 + i));
    if (own == 5) {
        for (uint8_t b = 19; b < 32; ++b) f.push_back(rw("RST" + std::to_string(b), b));
        f.push_back(rw("RST0", 0));
        return f;
    }
    f.push_back(rw("TIMFCMP1", 0));
    f.push_back(rw(own == 2 ? "TIMFCPM2" : "TIMFCMP2", 31));
    uint8_t b = 19;
    for (unsigned t = 0; t < 5; ++t) {
        if (t == own) continue;
        const std::string n = std::string("TIM") + kLetters[t];
        f.push_back(rw(n + "CMP1", b++));
        f.push_back(rw(n + "CMP2", b++));
        f.push_back(rw(n + "CMP4", b++));
    }
    return f;
}

}  // namespace

// ---- PwmChannelState -------------------------------------------------------

double PwmChannelState::duty() const {
    if (!counter_running || !out1_enabled || period_ticks == 0) return 0.0;
    double on = std::min(cmp1_ticks, period_ticks);
    if (deadtime_enabled && tick_seconds > 0) on -= deadtime_rising_s / tick_seconds;
    return std::max(on, 0.0) / period_ticks;
}

// ---- TimerCSegment ---------------------------------------------------------

uint64_t TimerCSegment::hr_units_at(uint64_t ps) const {
    if (ps <= origin_ps || prog.f_hrtim == 0) return 0;
    return static_cast<uint64_t>(static_cast<u128>(ps - origin_ps) * 32u * prog.f_hrtim / kPicosPerSecond);
}

int64_t TimerCSegment::rel_tick_at(uint64_t ps) const {
    return static_cast<int64_t>(hr_units_at(ps) >> prog.ckpsc) - static_cast<int64_t>(start_tick);
}

uint64_t TimerCSegment::ps_of_rel_tick(int64_t n) const {
    if (prog.f_hrtim == 0) return origin_ps;
    const u128 hr = static_cast<u128>(start_tick + n) << prog.ckpsc;
    const u128 den = u128{32u} * prog.f_hrtim;
    return origin_ps + static_cast<uint64_t>((hr * kPicosPerSecond + den - 1) / den);
}

int64_t TimerCSegment::first_period_tick() const {
    const int64_t end = c0 < period_len() ? period_len() : 0x10000;
    return end - c0;
}

uint32_t TimerCSegment::counter_at(int64_t n) const {
    if (!runs() || n <= 0) return c0;
    const int64_t n1 = first_period_tick();
    if (n < n1) return static_cast<uint32_t>(c0 + n);
    if (!prog.continuous) return prog.period;  // single shot: stops at the period
    return static_cast<uint32_t>((n - n1) % period_len());
}

int64_t TimerCSegment::prev_event(unsigned type, int64_t b) const {
    if (!runs() || b < 1) return -1;
    const int64_t n1 = first_period_tick(), p = period_len();
    if (type == 0) {
        if (b < n1) return -1;
        return prog.continuous ? n1 + (b - n1) / p * p : n1;
    }
    const int64_t v = prog.cmp[type - 1];
    int64_t best = -1;
    if (c0 < v && v < n1 + c0 && v - c0 <= b) best = v - c0;
    if (prog.continuous && v < p && b >= n1 + v) best = n1 + v + (b - n1 - v) / p * p;
    return best;
}

int64_t TimerCSegment::next_event(unsigned type, int64_t a) const {
    if (!runs()) return -1;
    const int64_t n1 = first_period_tick(), p = period_len();
    if (type == 0) {
        if (a < n1) return n1;
        return prog.continuous ? n1 + ((a - n1) / p + 1) * p : -1;
    }
    const int64_t v = prog.cmp[type - 1];
    if (c0 < v && v < n1 + c0 && v - c0 > a) return v - c0;
    if (!prog.continuous || v >= p) return -1;
    const int64_t base = n1 + v;
    return a < base ? base : base + ((a - base) / p + 1) * p;
}

uint32_t TimerCSegment::events_between(int64_t a, int64_t b) const {
    uint32_t ev = 0;
    for (unsigned t = 0; t < 5; ++t) {
        const int64_t n = next_event(t, a);
        if (n >= 0 && n <= b) ev |= 1u << t;
    }
    return ev;
}

uint32_t TimerCSegment::events_at(int64_t m) const { return events_between(m - 1, m); }

int64_t TimerCSegment::last_affecting(uint32_t types, int64_t b) const {
    int64_t m = -1;
    for (unsigned t = 0; t < 5; ++t)
        if (types & (1u << t)) m = std::max(m, prev_event(t, b));
    return m;
}

bool TimerCSegment::level_after(unsigned y, int64_t m) const {
    // Simultaneous set and reset requests: the reset wins.
    const uint32_t ev = events_at(m);
    return !(ev & (prog.rst_mask[y] >> 2)) && (ev & (prog.set_mask[y] >> 2));
}

bool TimerCSegment::crossbar(unsigned y, int64_t n) const {
    const uint32_t types = ((prog.set_mask[y] | prog.rst_mask[y]) >> 2) & 0x1Fu;
    const int64_t m = last_affecting(types, n);
    return m < 1 ? s0[y] : level_after(y, m);
}

int64_t TimerCSegment::last_edge_ps(bool level, uint64_t ps, uint64_t window_hr) const {
    const int64_t carried = level ? carried_rise_ps : carried_fall_ps;
    const uint32_t types = ((prog.set_mask[0] | prog.rst_mask[0]) >> 2) & 0x1Fu;
    const uint64_t hr = hr_units_at(ps);
    const int64_t lo = static_cast<int64_t>((hr > window_hr ? hr - window_hr : 0) >> prog.ckpsc) -
                       static_cast<int64_t>(start_tick);
    int64_t cur = last_affecting(types, rel_tick_at(ps));
    if (cur < 1) return carried;
    for (;;) {
        if (cur < lo) return kLongAgo;  // the level has held for longer than the window
        const int64_t prev = last_affecting(types, cur - 1);
        if (prev < 1) return s0[0] == level ? carried : static_cast<int64_t>(ps_of_rel_tick(cur));
        if (level_after(0, prev) != level) return static_cast<int64_t>(ps_of_rel_tick(cur));
        cur = prev;
    }
}

bool TimerCSegment::raw_output(unsigned y, uint64_t ps) const {
    const int64_t n = rel_tick_at(ps);
    if (!prog.dt_enabled) return crossbar(y, n);
    // Output 2 is the complement of output 1; each rising edge is delayed.
    const bool ref = crossbar(0, n);
    if ((y == 0) != ref) return false;
    const uint64_t dt_hr = deadtime_hr(y == 0 ? prog.dtr : prog.dtf);
    if (dt_hr == 0) return true;
    const int64_t edge = last_edge_ps(ref, ps, dt_hr);
    if (edge == kLongAgo || edge < 0) return true;
    const u128 held = static_cast<u128>(static_cast<int64_t>(ps) - edge) * 32u * prog.f_hrtim;
    return held >= static_cast<u128>(dt_hr) * kPicosPerSecond;
}

bool TimerCSegment::output(unsigned y, uint64_t ps) const {
    if (!prog.out_enabled[y]) return prog.idles[y] != prog.pol[y];
    return raw_output(y, ps) != prog.pol[y];
}

// ---- Hrtim -------------------------------------------------------------------

Hrtim::Hrtim(Clock& clock) : Peripheral("HRTIM1", kBase, kSize, clock) {
    add_master();
    for (unsigned t = 0; t < 6; ++t) add_timer(t);
    add_common();
    segments_.push_back(TimerCSegment{});
    segments_.back().prog = program_from_registers();
}

void Hrtim::add_master() {
    const std::string p = "HRTIM_Master.";
    mcr_ = &regs_.add(make_register(p + "MCR", 0x00, 0,
                               {rw("CK_PSC", 0, 3), rw("CONT", 3), rw("RETRIG", 4), rw("HALF", 5), rw("INTLVD", 6, 2),
                                rw("SYNC_IN", 8, 2), rw("SYNCRSTM", 10), rw("SYNCSTRTM", 11), rw("SYNC_OUT", 12, 2),
                                rw("SYNC_SRC", 14, 2), rw("MCEN", 16), rw("TACEN", 17), rw("TBCEN", 18),
                                rw("TCCEN", 19), rw("TDCEN", 20), rw("TECEN", 21), rw("TFCEN", 22),
                                rw("DACSYNC", 25, 2), rw("PREEN", 27), rw("MREPU", 29), rw("BRSTDMA", 30, 2)}));
    mcr_->on_write = [this](uint32_t old, uint32_t, uint32_t now) {
        if ((now & ~old) & kOtherCounters) note_once("master and timers A, B, D, E, F do not count");
        retime();
    };
    const auto flags = {std::pair{"MCMP1", 0}, {"MCMP2", 1}, {"MCMP3", 2}, {"MCMP4", 3}, {"MREP", 4}, {"SYNC", 5}, {"MUPD", 6}};
    std::vector<Field> isr, icr, dier;
    for (const auto& [n, b] : flags) {
        isr.push_back(ro(n, b));
        icr.push_back(wo(std::string(n) + "C", b));
        dier.push_back(rw(std::string(n) + "IE", b));
        dier.push_back(rw(std::string(n) + "DE", b + 16));
    }
    Register& misr = regs_.add(make_register(p + "MISR", 0x04, 0, std::move(isr)));
    Register& micr = regs_.add(make_register(p + "MICR", 0x08, 0, std::move(icr)));
    micr.on_write = [&misr](uint32_t, uint32_t v, uint32_t) { misr.value &= ~(v & 0x7Fu); };
    regs_.add(make_register(p + "MDIER", 0x0C, 0, std::move(dier)));
    regs_.add(make_register(p + "MCNTR", 0x10, 0, {rw("MCNT", 0, 16)}));
    regs_.add(make_register(p + "MPER", 0x14, 0xFFDF, {rw("MPER", 0, 16)}));
    regs_.add(make_register(p + "MREP", 0x18, 0, {rw("MREP", 0, 8)}));
    regs_.add(make_register(p + "MCMP1R", 0x1C, 0, {rw("MCMP1", 0, 16)}));
    regs_.add(make_register(p + "MCMP2R", 0x24, 0, {rw("MCMP2", 0, 16)}));
    regs_.add(make_register(p + "MCMP3R", 0x28, 0, {rw("MCMP3", 0, 16)}));
    regs_.add(make_register(p + "MCMP4R", 0x2C, 0, {rw("MCMP4", 0, 16)}));
}

void Hrtim::add_timer(unsigned t) {
    const char x = kLetters[t];
    const std::string X(1, x);
    const std::string p = "HRTIM_TIM" + X + ".";
    const uint32_t base = 0x80 + 0x80 * t;
    const bool is_c = (t == 2);
    auto add = [&](std::string name, uint32_t off, uint32_t reset, std::vector<Field> f) -> Register& {
        return regs_.add(make_register(p + std::move(name), base + off, reset, std::move(f)));
    };

    std::vector<Field> cr{rw("CK_PSCx", 0, 3), rw("CONT", 3), rw("RETRIG", 4), rw("HALF", 5), rw("PSHPLL", 6),
                          rw("INTLVD", 7, 2), rw("RSYNCU", 9), rw("SYNCRSTx", 10), rw("SYNCSTRTx", 11),
                          rw("DELCMP2", 12, 2), rw("DELCMP4", 14, 2), rw("TxREPU", 17), rw("TxRSTU", 18),
                          rw("MSTU", 24), rw("DACSYNC", 25, 2), rw("PREEN", 27), rw("UPDGAT", 28, 4)};
    if (t != 5) cr.push_back(rw("TFU", 16));
    // The device description gives Timer F no update-by-Timer-E bit; follow it.
    for (unsigned o = 0; o < 5; ++o)
        if (o != t && !(t == 5 && o == 4)) cr.push_back(rw(std::string("T") + kLetters[o] + "U", static_cast<uint8_t>(19 + o)));
    Register& timcr = add("TIM" + X + "CR", 0x00, 0, std::move(cr));

    Register& isr = add("TIM" + X + "ISR", 0x04, 0,
                        bits({{"CMP1", 0}, {"CMP2", 1}, {"CMP3", 2}, {"CMP4", 3}, {"REP", 4}, {"UPD", 6}, {"CPT1", 7},
                              {"CPT2", 8}, {"SETx1", 9}, {"RSTx1", 10}, {"SETx2", 11}, {"RSTx2", 12}, {"RST", 13},
                              {"DLYPRT", 14}, {"CPPSTAT", 16}, {"IPPSTAT", 17}, {"O1STAT", 18}, {"O2STAT", 19},
                              {"O1CPY", 20}, {"O2CPY", 21}},
                             Access::ReadOnly));
    Register& icr = add("TIM" + X + "ICR", 0x08, 0,
                        bits({{"CMP1C", 0}, {"CMP2C", 1}, {"CMP3C", 2}, {"CMP4C", 3}, {"REPC", 4}, {"UPDC", 6},
                              {"CPT1C", 7}, {"CPT2C", 8}, {"SET1xC", 9}, {"RSTx1C", 10}, {"SET2xC", 11},
                              {"RSTx2C", 12}, {"RSTC", 13}, {"DLYPRTC", 14}},
                             Access::WriteOnly));
    icr.on_write = [&isr](uint32_t, uint32_t v, uint32_t) { isr.value &= ~(v & 0x77DFu); };
    {
        static const std::pair<const char*, uint8_t> kIrq[] = {
            {"CMP1", 0}, {"CMP2", 1}, {"CMP3", 2}, {"CMP4", 3}, {"REP", 4}, {"UPD", 6}, {"CPT1", 7},
            {"CPT2", 8}, {"SET1x", 9}, {"RSTx1", 10}, {"SETx2", 11}, {"RSTx2", 12}, {"RST", 13}, {"DLYPRT", 14}};
        std::vector<Field> dier;
        for (const auto& [n, b] : kIrq) {
            dier.push_back(rw(std::string(n) + "IE", b));
            dier.push_back(rw(std::string(n) + "DE", static_cast<uint8_t>(b + 16)));
        }
        add("TIM" + X + "DIER", 0x0C, 0, std::move(dier));
    }
    Register& cnt = add(t == 1 ? "CNTR" : "CNT" + X + "R", 0x10, 0, {rw("CNTx", 0, 16)});
    Register& per = add("PER" + X + "R", 0x14, 0xFFDF, {rw("PERx", 0, 16)});
    Register& rep = add("REP" + X + "R", 0x18, 0, {rw("REPx", 0, 8)});
    Register& cmp1 = add("CMP1" + X + "R", 0x1C, 0, {rw("CMP1x", 0, 16)});
    Register& cmp1c = add("CMP1C" + X + "R", 0x20, 0, {rw("CMP1x", 0, 16), rw("REPx", 16, 8)});
    Register& cmp2 = add("CMP2" + X + "R", 0x24, 0, {rw("CMP2x", 0, 16)});
    Register& cmp3 = add("CMP3" + X + "R", 0x28, 0, {rw("CMP3x", 0, 16)});
    Register& cmp4 = add("CMP4" + X + "R", 0x2C, 0, {rw("CMP4x", 0, 16)});
    add("CPT1" + X + "R", 0x30, 0, {ro("CPT1x", 0, 16), ro("DIR", 16)});
    add("CPT2" + X + "R", 0x34, 0, {ro("CPT2x", 0, 16), ro("DIR", 16)});
    Register& dt = add("DT" + X + "R", 0x38, 0,
                       {rw("DTRx", 0, 9), rw("SDTRx", 9), rw("DTPRSC", 10, 3), rw("DTRSLKx", 14), rw("DTRLKx", 15),
                        rw("DTFx", 16, 9), rw("SDTFx", 25), rw("DTFSLKx", 30), rw("DTFLKx", 31)});
    Register& set1 = add("SET" + X + "1R", 0x3C, 0, set_reset_fields(true));
    Register& rst1 = add(t == 5 ? "RSTE1R" : "RST" + X + "1R", 0x40, 0, set_reset_fields(false));
    Register& set2 = add("SET" + X + "2R", 0x44, 0, set_reset_fields(true));
    Register& rst2 = add("RST" + X + "2R", 0x48, 0, set_reset_fields(false));
    add("EEF" + X + "R1", 0x4C, 0, event_filter_fields(1));
    add("EEF" + X + "R2", 0x50, 0, event_filter_fields(6));
    add("RST" + X + "R", 0x54, 0, counter_reset_fields(t));
    add("CHP" + X + "R", 0x58, 0, {rw("CHPFRQ", 0, 4), rw("CHPDTY", 4, 3), rw("STRTPW", 7, 4)});
    add("CPT1" + X + "CR", 0x5C, 0, capture_control_fields(t));
    add("CPT2" + X + "CR", 0x60, 0, capture_control_fields(t));
    Register& out = add("OUT" + X + "R", 0x64, 0,
                        {rw("POL1", 1), rw("IDLEM1", 2), rw("IDLES1", 3), rw("FAULT1", 4, 2), rw("CHP1", 6),
                         rw("DIDL1", 7), rw("DTEN", 8), rw("DLYPRTEN", 9), rw("DLYPRT", 10, 3), rw("BIAR", 14),
                         rw("POL2", 17), rw("IDLEM2", 18), rw("IDLES2", 19), rw("FAULT2", 20, 2), rw("CHP2", 22),
                         rw("DIDL2", 23)});
    add("FLT" + X + "R", 0x68, 0,
        {rw("FLT1EN", 0), rw("FLT2EN", 1), rw("FLT3EN", 2), rw("FLT4EN", 3), rw("FLT5EN", 4), rw("FLT6EN", 5),
         rw("FLTLCK", 31)});
    add("TIM" + X + "CR2", 0x6C, 0,
        {rw("DCDE", 0), rw("DCDS", 1), rw("DCDR", 2), rw("UDM", 4), rw("ROM", 6, 2), rw("OUTROM", 8, 2),
         rw("ADROM", 10, 2), rw("BMROM", 12, 2), rw("FEROM", 14, 2), rw("GTCMP1", 16), rw("GTCMP3", 17),
         rw("TRGHLF", 20)});
    add(X + "EEFR3", 0x70, 0,
        {rw("EEVACE", 0), rw("EEVACRES", 1), rw("EEVARSTM", 2), rw("EEVASEL", 4, 4), rw("EEVACNT", 8, 6)});

    // CMP1CxR is an alias of CMP1xR (low half) and REPxR (bits 23:16).
    cmp1c.view = [&cmp1, &rep](uint32_t) { return (cmp1.value & 0xFFFFu) | ((rep.value & 0xFFu) << 16); };
    cmp1c.on_write = [this, &cmp1, &rep, is_c](uint32_t, uint32_t, uint32_t now) {
        cmp1.value = now & 0xFFFFu;
        rep.value = (now >> 16) & 0xFFu;
        if (is_c) retime();
    };
    if (!is_c) return;

    tc_cr_ = &timcr;
    tc_isr_ = &isr;
    tc_per_ = &per;
    tc_rep_ = &rep;
    tc_cmp_[0] = &cmp1; tc_cmp_[1] = &cmp2; tc_cmp_[2] = &cmp3; tc_cmp_[3] = &cmp4;
    tc_dt_ = &dt;
    tc_setrst_[0] = &set1; tc_setrst_[1] = &rst1; tc_setrst_[2] = &set2; tc_setrst_[3] = &rst2;
    tc_out_ = &out;

    auto retime_hook = [this](uint32_t, uint32_t, uint32_t) { retime(); };
    for (Register* r : {&timcr, &per, &cmp1, &cmp2, &cmp3, &cmp4, &dt, &set1, &rst1, &set2, &rst2, &out})
        r->on_write = retime_hook;
    // The counter runs on its own; a write loads it.
    cnt.view = [this](uint32_t) { return live_counter(); };
    cnt.on_write = [this](uint32_t, uint32_t, uint32_t now) {
        sync();
        open_segment(true, now & 0xFFFFu);
    };
    // O1CPY / O2CPY copy the outputs' present raw levels.
    isr.view = [this](uint32_t v) {
        const uint64_t ps = clock_.picoseconds();
        const TimerCSegment& s = current();
        v &= ~(3u << 20);
        if (s.raw_output(0, ps)) v |= 1u << 20;
        if (s.raw_output(1, ps)) v |= 1u << 21;
        return v;
    };
}

void Hrtim::add_common() {
    const std::string p = "HRTIM_Common.";
    auto add = [&](const char* name, uint32_t off, std::vector<Field> f, uint32_t reset = 0) -> Register& {
        return regs_.add(make_register(p + name, kCommon + off, reset, std::move(f)));
    };
    auto per_timer = [](const char* prefix, const char* suffix, uint8_t first, Access a) {
        std::vector<Field> f;
        for (uint8_t t = 0; t < 6; ++t)
            f.push_back(Field{std::string(prefix) + kLetters[t] + suffix, static_cast<uint8_t>(first + t), 1, a});
        return f;
    };

    std::vector<Field> cr1 = per_timer("T", "UDIS", 1, Access::ReadWrite);
    cr1.push_back(rw("MUDIS", 0));
    for (uint8_t i = 0; i < 4; ++i) cr1.push_back(rw("AD" + std::to_string(i + 1) + "USRC", 16 + 3 * i, 3));
    add("CR1", 0x00, std::move(cr1));

    std::vector<Field> cr2 = per_timer("T", "SWU", 1, Access::Write1Set);
    for (auto& f : per_timer("T", "RST", 9, Access::Write1Set)) cr2.push_back(f);
    for (auto& f : per_timer("SWP", "", 16, Access::ReadWrite)) cr2.push_back(f);
    cr2.push_back(w1s("MSWU", 0));
    cr2.push_back(w1s("MRST", 8));
    Register& cr2r = add("CR2", 0x04, std::move(cr2));
    cr2r.on_write = [this, &cr2r](uint32_t, uint32_t, uint32_t now) {
        // Software update and reset requests act at once and clear themselves.
        cr2r.value &= ~0x7F7Fu;
        if (now & (0x3Fu << 16)) note_once("output swapping is not modelled");
        if (now & (1u << 11)) {
            sync();
            open_segment(true, 0);
        }
    };

    const auto flag_list = {std::pair{"FLT1", 0}, {"FLT2", 1}, {"FLT3", 2}, {"FLT4", 3}, {"FLT5", 4},
                            {"SYSFLT", 5}, {"FLT6", 6}, {"DLLRDY", 16}, {"BMPER", 17}};
    std::vector<Field> isr, icr, ier;
    for (const auto& [n, b] : flag_list) {
        const std::string s(n);
        isr.push_back(ro(s, b));
        icr.push_back(wo(s + "C", b));
        ier.push_back(rw(s == "SYSFLT" ? "SYSFLTE" : s + "IE", b));
    }
    isr_ = &add("ISR", 0x08, std::move(isr));
    Register& icrr = add("ICR", 0x0C, std::move(icr));
    icrr.on_write = [this](uint32_t, uint32_t v, uint32_t) { isr_->value &= ~(v & 0x3007Fu); };
    add("IER", 0x10, std::move(ier));

    std::vector<Field> oen, odis, ods;
    for (uint8_t t = 0; t < 6; ++t)
        for (uint8_t o = 1; o <= 2; ++o) {
            const std::string n = std::string("T") + kLetters[t] + std::to_string(o);
            const uint8_t b = 2 * t + o - 1;
            oen.push_back(w1s(n + "OEN", b));
            odis.push_back(wo(n + "ODIS", b));
            ods.push_back(ro(n + "ODS", b));
        }
    oenr_ = &add("OENR", 0x14, std::move(oen));
    oenr_->on_write = [this](uint32_t, uint32_t, uint32_t) { retime(); };
    Register& odisr = add("ODISR", 0x18, std::move(odis));
    odisr.on_write = [this](uint32_t, uint32_t v, uint32_t) {
        oenr_->value &= ~(v & 0xFFFu);
        retime();
    };
    // Disabled outputs sit in the idle state, not the fault state: ODSR reads 0.
    add("ODSR", 0x1C, std::move(ods));

    std::vector<Field> bmcr{rw("BME", 0), rw("BMOM", 1), rw("BMCLK", 2, 4), rw("BMPRSC", 6, 4), rw("BMPREN", 10),
                            rw("MTBM", 16), rw("BMSTAT", 31)};
    for (auto& f : per_timer("T", "BM", 17, Access::ReadWrite)) bmcr.push_back(f);
    add("BMCR", 0x20, std::move(bmcr));
    {
        std::vector<Field> f{rw("SW", 0), rw("MSTRST", 1), rw("MSTREP", 2)};
        for (uint8_t i = 0; i < 4; ++i) f.push_back(rw("MSTCMP" + std::to_string(i + 1), 3 + i));
        for (uint8_t t = 0; t < 5; ++t) {
            const std::string n = std::string("T") + kLetters[t];
            const uint8_t b = 7 + 4 * t;
            f.push_back(rw(n + "RST", b));
            f.push_back(rw(n + "REP", b + 1));
            f.push_back(rw(n + "CMP1", b + 2));
            f.push_back(rw(n + "CMP2", b + 3));
        }
        f.push_back(rw("TDEEV7", 27));
        f.push_back(rw("TDEEV8", 28));
        f.push_back(rw("EEV7", 29));
        f.push_back(rw("EEV8", 30));
        f.push_back(rw("OCHPEV", 31));
        add("BMTRG", 0x24, std::move(f));
    }
    add("BMCMPR", 0x28, {rw("BMCMP", 0, 16)});
    add("BMPER", 0x2C, {rw("BMPER", 0, 16)});
    {
        std::vector<Field> e1, e2, e3;
        for (uint8_t k = 0; k < 5; ++k) {
            const std::string a = "EE" + std::to_string(k + 1), b = "EE" + std::to_string(k + 6);
            e1.insert(e1.end(), {rw(a + "SRC", 6 * k, 2), rw(a + "POL", 6 * k + 2), rw(a + "SNS", 6 * k + 3, 2),
                                 rw(a + "FAST", 6 * k + 5)});
            e2.insert(e2.end(), {rw(b + "SRC", 6 * k, 2), rw(b + "POL", 6 * k + 2), rw(b + "SNS", 6 * k + 3, 2)});
            e3.push_back(rw(b + "F", 6 * k, 4));
        }
        e3.push_back(rw("EEVSD", 30, 2));
        add("EECR1", 0x30, std::move(e1));
        add("EECR2", 0x34, std::move(e2));
        add("EECR3", 0x38, std::move(e3));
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
    add("ADC1R", 0x3C, named_bits(kAdc1));
    add("ADC2R", 0x40, named_bits(kAdc2));
    add("ADC3R", 0x44, named_bits(kAdc1));
    add("ADC4R", 0x48, named_bits(kAdc2));
    Register& dll = add("DLLCR", 0x4C, {wo("CAL", 0), rw("CALEN", 1), rw("CALRTE", 2, 2)});
    dll.on_write = [this](uint32_t, uint32_t v, uint32_t) {
        if (!(v & 1u)) return;
        dll_pending_ = true;
        dll_ready_ps_ = clock_.picoseconds() + kDllCalibrationPs;
    };
    {
        std::vector<Field> f1, f2, f3, f4;
        auto input = [](std::vector<Field>& f, unsigned k, uint8_t b, bool src_0) {
            const std::string n = "FLT" + std::to_string(k);
            f.insert(f.end(), {rw(n + "E", b), rw(n + "P", b + 1), rw(src_0 ? n + "SRC_0" : n + "SRC", b + 2),
                               rw(n + "F", b + 3, 4), rw(n + "LCK", b + 7)});
        };
        auto blank = [](std::vector<Field>& f, unsigned k, uint8_t b) {
            const std::string n = "FLT" + std::to_string(k);
            f.insert(f.end(), {rw(n + "BLKE", b), rw(n + "BLKS", b + 1), rw(n + "CNT", b + 2, 4),
                               rw(n + "CRES", b + 6), rw(n + "RSTM", b + 7)});
        };
        for (unsigned k = 1; k <= 4; ++k) input(f1, k, static_cast<uint8_t>(8 * (k - 1)), false);
        input(f2, 5, 0, false);
        input(f2, 6, 8, true);
        for (uint8_t k = 1; k <= 6; ++k) f2.push_back(rw("FLT" + std::to_string(k) + "SRC_1", 15 + k));
        f2.push_back(rw("FLTSD", 24, 2));
        for (unsigned k = 1; k <= 4; ++k) blank(f3, k, static_cast<uint8_t>(8 * (k - 1)));
        blank(f4, 5, 0);
        blank(f4, 6, 8);
        add("FLTINR1", 0x50, std::move(f1));
        add("FLTINR2", 0x54, std::move(f2));
        add("FLTINR3", 0x88, std::move(f3));
        add("FLTINR4", 0x8C, std::move(f4));
    }
    add("BDMUPDR", 0x58,
        bits({{"MCR", 0}, {"MICR", 1}, {"MDIER", 2}, {"MCNT", 3}, {"MPER", 4}, {"MREP", 5}, {"MCMP1", 6},
              {"MCMP2", 7}, {"MCMP3", 8}, {"MCMP4", 9}}));
    static const char* const kBurst[] = {"BDTAUPR", "BDTBUPR", "BDTCUPR", "BDTDUPR", "BDTEUPR", "BDTFUPR"};
    for (unsigned t = 0; t < 6; ++t)
        add(kBurst[t], t < 5 ? 0x5C + 4 * t : 0x74,
            bits({{"TIMxCR", 0}, {"TIMxICR", 1}, {"TIMxDIER", 2}, {"TIMxCNT", 3}, {"TIMxPER", 4}, {"TIMxREP", 5},
                  {"TIMxCMP1", 6}, {"TIMxCMP2", 7}, {"TIMxCMP3", 8}, {"TIMxCMP4", 9}, {"TIMx_DTxR", 10},
                  {"TIMxSET1R", 11}, {"TIMxRST1R", 12}, {"TIMxSET2R", 13}, {"TIMxRST2R", 14}, {"TIMxEEFR1", 15},
                  {"TIMxEEFR2", 16}, {"TIMxRSTR", 17}, {"TIMxCHPR", 18}, {"TIMxOUTR", 19}, {"TIMxFLTR", 20},
                  {"TIMxCR2", 21}, {"TIMxEEFR3", 22}}));
    add("BDMADR", 0x70, {wo("BDMADR", 0, 32)});
    add("ADCER", 0x78,
        {rw("ADC5TRG", 0, 5), rw("ADC6TRG", 5, 5), rw("ADC7TRG", 10, 5), rw("ADC8TRG", 16, 5), rw("ADC9TRG", 21, 5),
         rw("ADC10TRG", 26, 5)});
    {
        std::vector<Field> ur, ps1, ps2;
        for (uint8_t i = 0; i < 6; ++i) ur.push_back(rw("AD" + std::to_string(i + 5) + "USRC", 4 * i, 3));
        for (uint8_t i = 0; i < 5; ++i) {
            ps1.push_back(rw("ADC" + std::to_string(i + 1) + "PSC", 6 * i, 5));
            ps2.push_back(rw("ADC" + std::to_string(i + 6) + "PSC", 6 * i, 5));
        }
        add("ADCUR", 0x7C, std::move(ur));
        add("ADCPS1", 0x80, std::move(ps1));
        add("ADCPS2", 0x84, std::move(ps2));
    }
}

void Hrtim::note_once(const std::string& what) {
    if (!noted_.insert(what).second) return;
    const std::string msg = "HRTIM1: " + what;
    if (log) log(msg); else std::fprintf(stderr, "vboard: %s\n", msg.c_str());
}

uint32_t Hrtim::hrtim_hz() const { return fhrtim_hz ? fhrtim_hz() : clock_.hclk_hz(); }

TimerCProgram Hrtim::program_from_registers() const {
    TimerCProgram p;
    p.running = mcr_->value & kTimerCEnable;
    p.continuous = tc_cr_->value & (1u << 3);
    p.ckpsc = tc_cr_->value & 7u;
    p.period = tc_per_->value & 0xFFFFu;
    for (unsigned i = 0; i < 4; ++i) p.cmp[i] = tc_cmp_[i]->value & 0xFFFFu;
    for (unsigned y = 0; y < 2; ++y) {
        p.set_mask[y] = tc_setrst_[2 * y]->value & kModelledSources;
        p.rst_mask[y] = tc_setrst_[2 * y + 1]->value & kModelledSources;
    }
    const uint32_t dt = tc_dt_->value, out = tc_out_->value;
    p.dt_enabled = out & (1u << 8);
    p.dtr = dt & 0x1FFu;
    p.dtf = (dt >> 16) & 0x1FFu;
    p.dtprsc = (dt >> 10) & 7u;
    p.pol[0] = out & (1u << 1);
    p.pol[1] = out & (1u << 17);
    p.idles[0] = out & (1u << 3);
    p.idles[1] = out & (1u << 19);
    p.out_enabled[0] = oenr_->value & (1u << 4);
    p.out_enabled[1] = oenr_->value & (1u << 5);
    p.f_hrtim = hrtim_hz();
    return p;
}

void Hrtim::check_timer_c_programme() {
    if (tc_cr_->value & (1u << 27)) note_once("Timer C preload is not modelled: writes act at once");
    if (tc_cr_->value & 0x1070u) note_once("Timer C half, retrigger and delayed-compare modes are not modelled");
    for (Register* r : tc_setrst_) {
        if (r->value & ~kModelledSources) note_once("Timer C set/reset sources other than PER, CMP1..4 are not modelled");
    }
    for (unsigned y = 0; y < 2; ++y)
        if (tc_setrst_[2 * y]->value & tc_setrst_[2 * y + 1]->value & kModelledSources)
            note_once("Timer C toggle (same set and reset source) is not modelled: reset wins");
    if (tc_dt_->value & ((1u << 9) | (1u << 25))) note_once("negative dead times are not modelled");
    if (tc_out_->value & 0x00F45EF4u) note_once("Timer C output functions beyond polarity, idle level and dead time are not modelled");
    if (tc_rep_->value & 0xFFu) note_once("Timer C repetition counter other than 0 is not modelled");
}

void Hrtim::retime() {
    sync();
    check_timer_c_programme();
    open_segment(false, -1);
}

void Hrtim::open_segment(bool force, int64_t counter_override) {
    const uint64_t now = clock_.picoseconds();
    const TimerCSegment& old = current();
    const TimerCProgram p = program_from_registers();
    if (!force && p == old.prog) return;
    if (on_output_state_change) on_output_state_change();

    TimerCSegment s;
    s.prog = p;
    s.valid_from_ps = now;
    const int64_t n_old = std::max<int64_t>(old.rel_tick_at(now), 0);
    for (unsigned y = 0; y < 2; ++y) s.s0[y] = old.crossbar(y, n_old);
    // Dead time may span the change: carry the edge that led to the present level.
    if (s.s0[0]) s.carried_rise_ps = old.last_edge_ps(true, now, kMaxDeadtimeHr);
    else s.carried_fall_ps = old.last_edge_ps(false, now, kMaxDeadtimeHr);
    if (p.f_hrtim == old.prog.f_hrtim && p.ckpsc == old.prog.ckpsc && p.f_hrtim != 0) {
        s.origin_ps = old.origin_ps;
        s.start_tick = old.start_tick + static_cast<uint64_t>(n_old);
    } else {
        s.origin_ps = now;
        s.start_tick = 0;
    }
    s.c0 = counter_override >= 0 ? static_cast<uint32_t>(counter_override) : old.counter_at(n_old);
    segments_.push_back(s);
    while (segments_.size() > kHistory) segments_.pop_front();
    flags_synced_tick_ = 0;
}

const TimerCSegment& Hrtim::segment_at(uint64_t ps) const {
    for (auto it = segments_.rbegin(); it != segments_.rend(); ++it)
        if (it->valid_from_ps <= ps) return *it;
    return segments_.front();
}

uint32_t Hrtim::live_counter() const {
    const TimerCSegment& s = current();
    return s.counter_at(std::max<int64_t>(s.rel_tick_at(clock_.picoseconds()), 0));
}

bool Hrtim::read_is_volatile(uint32_t offset) const {
    if (Peripheral::read_is_volatile(offset)) return true;
    return current().prog.running && (offset == kTimerC + 0x10 || offset == kTimerC + 0x04);
}

uint64_t Hrtim::next_event() const {
    if (!dll_pending_ || fault_dll_never_ready_) return kNever;
    return clock_.cycle_at_ps(dll_ready_ps_);
}

void Hrtim::sync() {
    const uint64_t now = clock_.picoseconds();
    if (dll_pending_ && !fault_dll_never_ready_ && now >= dll_ready_ps_) {
        dll_pending_ = false;
        isr_->value |= kDllRdy;
    }
    const TimerCSegment& s = current();
    const int64_t n = s.rel_tick_at(now);
    if (n <= flags_synced_tick_) return;
    const uint32_t ev = s.events_between(flags_synced_tick_, n);
    flags_synced_tick_ = n;
    if (!ev) return;
    uint32_t flags = (ev >> 1) & 0xFu;                       // CMP1..CMP4
    if ((ev & 1u) && (tc_rep_->value & 0xFFu) == 0) flags |= 1u << 4;  // REP at every period
    if (ev & (s.prog.set_mask[0] >> 2)) flags |= 1u << 9;
    if (ev & (s.prog.rst_mask[0] >> 2)) flags |= 1u << 10;
    if (ev & (s.prog.set_mask[1] >> 2)) flags |= 1u << 11;
    if (ev & (s.prog.rst_mask[1] >> 2)) flags |= 1u << 12;
    tc_isr_->value |= flags;
}

void Hrtim::reset() {
    regs_.reset();
    dll_pending_ = false;
    dll_ready_ps_ = 0;
    segments_.clear();
    TimerCSegment s;
    s.prog = program_from_registers();
    s.valid_from_ps = clock_.picoseconds();
    s.origin_ps = s.valid_from_ps;
    segments_.push_back(s);
    flags_synced_tick_ = 0;
}

bool Hrtim::dll_ready() const { return isr_->value & kDllRdy; }

bool Hrtim::set_fault(std::string_view name, uint64_t value) {
    if (name != "dll_never_ready") return false;
    fault_dll_never_ready_ = value != 0;
    return true;
}

std::vector<std::string> Hrtim::fault_names() const { return {"dll_never_ready"}; }

bool Hrtim::output_level(unsigned output, uint64_t ps) const {
    if (output < 1 || output > 2) return false;
    return segment_at(ps).output(output - 1, ps);
}

PwmChannelState Hrtim::timer_c_state() const {
    const TimerCSegment& s = current();
    const TimerCProgram& p = s.prog;
    PwmChannelState st;
    st.counter_running = p.running && p.f_hrtim != 0;
    st.out1_enabled = p.out_enabled[0];
    st.out2_enabled = p.out_enabled[1];
    st.period_ticks = p.period;
    st.cmp1_ticks = p.cmp[0];
    const double t_hrtim = p.f_hrtim ? 1.0 / p.f_hrtim : 0.0;
    st.tick_seconds = t_hrtim / 32.0 * static_cast<double>(1u << p.ckpsc);
    st.deadtime_enabled = p.dt_enabled;
    const double t_dtg = t_hrtim / 8.0 * static_cast<double>(1u << p.dtprsc);
    st.deadtime_rising_s = p.dtr * t_dtg;
    st.deadtime_falling_s = p.dtf * t_dtg;
    // Core cycle at which the counter last held zero.
    const uint64_t now_ps = clock_.picoseconds();
    const uint32_t cnt = s.counter_at(std::max<int64_t>(s.rel_tick_at(now_ps), 0));
    const double since_zero_s = cnt * st.tick_seconds;
    const uint64_t back = static_cast<uint64_t>(since_zero_s * clock_.hclk_hz() + 0.5);
    st.counter_start_cycle = clock_.cycles() > back ? clock_.cycles() - back : 0;
    return st;
}

}  // namespace vboard
