#include "plant/plant_params.h"

#include <array>
#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace vboard {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

enum class Range { NonNegative, Positive, PositiveOrInfinite, Flag };

struct Descriptor {
    const char* name;
    const char* unit;
    double PlantParams::*member;
    double default_value;
    Range range;
    const char* meaning;
    const char* why = "";  // the default's argument, listed with it
};

// The one table of parameters: the defaults, the documentation and the
// parser all come from here, so they cannot drift apart.
//
// The defaults describe a typical small 5 V -> 3.3 V stage of a few hundred
// milliamperes fed from a USB-PD supply. They are component values that such
// a board would carry, not values chosen for any control behaviour.
const std::array kDescriptors{
    // USB-PD default contract before any negotiation.
    Descriptor{"source_v", "V", &PlantParams::source_v, 5.0, Range::NonNegative,
               "open-circuit voltage of the input source", "a USB-PD source's contract before any negotiation"},
    // A fairly stiff supply: output impedance plus about 1 m of USB-C
    // cable (VBUS and GND) and the connector, 50-100 mohm in practice.
    Descriptor{"source_r", "ohm", &PlantParams::source_r, 0.08, Range::Positive,
               "resistance of the source, cable and connector",
               "a stiff supply plus about 1 m of USB-C cable and its connector, 50-100 mohm in practice"},
    // The cable's loop (VBUS out, GND back) is an inductance of roughly
    // 0.5-1 uH a metre; with the 10 uF at the half-bridge it rings near
    // 50-70 kHz when the input switch closes. The default leaves it out, so
    // that the default runs stay those of a source wired close to the board.
    Descriptor{"source_l", "H", &PlantParams::source_l, 0.0, Range::NonNegative,
               "inductance of the source's cable (VBUS and GND loop), in series with source_r (0: none)",
               "none, a source wired close to the board; about 1 m of USB-C cable is 0.5-1 uH, which rings with "
               "cin when the input switch closes"},
    // A USB-PD source limits at 3 A or more and in milliseconds: behind
    // source_r and switch_r it would act only below -18 V, never.
    Descriptor{"source_i_limit", "A", &PlantParams::source_i_limit, kInf, Range::PositiveOrInfinite,
               "current limit of the source, e.g. a lab supply in constant current (inf: none)",
               "a USB-PD source's 3 A limit is never reached behind 130 mohm from 5 V"},
    // Small P-channel MOSFET or load-switch IC at 5 V.
    Descriptor{"switch_r", "ohm", &PlantParams::switch_r, 0.05, Range::Positive,
               "on-resistance of the input switch driven by PC3", "a small P-channel MOSFET or load-switch IC at 5 V"},
    // PC3 drives the switch's enable directly (high: on). Switched hard, a
    // small P-channel MOSFET whose gate a transistor pulls down, or a load
    // switch without slew control, is on in about a microsecond (typical,
    // not a datasheet figure); a slew-controlled load switch takes
    // 0.1-1 ms. The resistance falls as the conductance ramps linearly.
    Descriptor{"switch_rise_s", "s", &PlantParams::switch_rise_s, 1e-6, Range::NonNegative,
               "time the input switch takes from open to switch_r after PC3 goes high (linear conductance)",
               "a switch turned on hard, ~1 us typical; a slew-controlled load switch takes 0.1-1 ms"},
    // One 10 uF X7R ceramic next to the half-bridge.
    Descriptor{"cin", "F", &PlantParams::cin, 10e-6, Range::Positive,
               "input capacitance at the half-bridge"},
    // 100 k over 24.9 k or similar gives the 0.2 sense ratio; the divider
    // is the only thing that discharges a capacitor that is cut off.
    Descriptor{"divider_r", "ohm", &PlantParams::divider_r, 124.8e3, Range::PositiveOrInfinite,
               "total resistance of each sense divider (on vin and on vout)"},
    // Logic-level dual N-channel MOSFET at 5 V gate drive; the high side
    // is usually the slightly weaker part.
    Descriptor{"rds_on_high", "ohm", &PlantParams::rds_on_high, 0.03, Range::NonNegative,
               "high-side MOSFET on-resistance"},
    Descriptor{"rds_on_low", "ohm", &PlantParams::rds_on_low, 0.02, Range::NonNegative,
               "low-side MOSFET on-resistance"},
    // Silicon body diode at a few hundred milliamperes.
    Descriptor{"diode_vf", "V", &PlantParams::diode_vf, 0.7, Range::NonNegative,
               "body-diode forward drop (dead time, outputs off)"},
    // Shielded 22 uH power inductor, 1-2 A rating: ripple of about 0.3 A
    // at 200 kHz and 3.3 V out.
    Descriptor{"l", "H", &PlantParams::l, 22e-6, Range::Positive,
               "output inductor"},
    Descriptor{"dcr", "ohm", &PlantParams::dcr, 0.05, Range::NonNegative,
               "inductor series (winding) resistance"},
    // Saturation is off by default: the board's part is only known as a
    // 1-2 A one, and every figure of the docs and the stage map is for l at
    // any current. The curve below is a typical shielded ferrite drum of
    // 22 uH: rated (70 % of l) at 1.5 A, flat to about 1.3 A, falling
    // within 0.6 A to the tenth that the winding keeps around a saturated
    // core (its air path).
    Descriptor{"saturation", "", &PlantParams::saturation, 0.0, Range::Flag,
               "1: the inductor saturates along l_isat, l_sat_span and l_sat_floor; 0: l at any current",
               "off: the board's part is only known as a 1-2 A one, and the docs' figures are for a linear l"},
    Descriptor{"l_isat", "A", &PlantParams::l_isat, 1.5, Range::Positive,
               "inductor saturation rating: the current at which the inductance is down to 70 % of l",
               "a shielded 22 uH ferrite drum inductor of the 1-2 A class"},
    Descriptor{"l_sat_span", "A", &PlantParams::l_sat_span, 0.6, Range::NonNegative,
               "current over which the inductance falls from l to its floor, through l_isat (0: a hard knee at "
               "l_isat); taken in 4 steps",
               "a ferrite drum's knee: flat to about 85 % of the rating, then falling within some 40 % of it"},
    Descriptor{"l_sat_floor", "", &PlantParams::l_sat_floor, 0.1, Range::Positive,
               "incremental inductance left deep in saturation, as a fraction of l",
               "about what the winding keeps around a saturated drum core (its air path)"},
    // Ceramic output bank, e.g. 2 x 47 uF plus 10 uF; ceramics have an ESR
    // of a few milliohm.
    Descriptor{"cout", "F", &PlantParams::cout, 100e-6, Range::Positive,
               "output capacitance"},
    Descriptor{"esr", "ohm", &PlantParams::esr, 0.005, Range::NonNegative,
               "output capacitor series resistance"},
    // 3.3 V / 11 ohm = 300 mA, the intended operating point.
    Descriptor{"load_r", "ohm", &PlantParams::load_r, 11.0, Range::PositiveOrInfinite,
               "resistive load, always connected (inf: none)"},
    // The board has two switched loads, but the firmware only ever drives
    // them off, so none is fitted unless asked for.
    Descriptor{"load1_r", "ohm", &PlantParams::load1_r, kInf, Range::PositiveOrInfinite,
               "extra load connected while PC14 is high (inf: not fitted)"},
    Descriptor{"load2_r", "ohm", &PlantParams::load2_r, kInf, Range::PositiveOrInfinite,
               "extra load connected while PC15 is high (inf: not fitted)"},
    // A tenth of the default 5 us switching period. Each linear piece is
    // solved exactly, so the step bounds only how late a change of diode
    // conduction is noticed; call times resolve to step_s / 1024.
    Descriptor{"step_s", "s", &PlantParams::step_s, 0.5e-6, Range::Positive,
               "integration time step of the averaged stage (ripple=0)"},
    // Resolving the period costs little (each sub-interval is one exact
    // linear map, whole periods are composed once per change of the
    // drive) and shows what the ADC sees at its sampling instant.
    Descriptor{"ripple", "", &PlantParams::ripple, 1.0, Range::Flag,
               "1: solve each switching period's sub-intervals (ripple, diode at each edge); 0: period averages"},
};

// Where a value leaves the numbers meaningless: the switched stage steps in
// picoseconds, the averaged one in step_s.
struct Limit {
    const char* name;
    double lowest, highest;
    const char* text;
};
constexpr Limit kLimits[] = {
    {"l", 10e-9, 10, "10 nH to 10 H: below it the current moves by amperes within the plant's 1 ps quantum"},
    {"cin", 1e-9, 10, "1 nF to 10 F: below it the capacitor swings by volts within the plant's 1 ps quantum"},
    {"cout", 1e-9, 10, "1 nF to 10 F: below it the capacitor swings by volts within the plant's 1 ps quantum"},
    {"step_s", 1e-9, 1e-3,
     "1 ns to 1 ms: below it a simulated second takes a billion steps, above it the trace period is longer than "
     "a step"},
    {"source_v", 0, 60, "0 to 60 V: the sense chain reads up to 16.6 V and the stage is a 5 V one"},
    {"l_sat_floor", 0.01, 1, "0.01 to 1 of l"},
    {"l_isat", 1e-3, 1e3, "1 mA to 1 kA"},
    {"switch_rise_s", 0, 0.1, "0 to 100 ms: longer than any load switch's soft start"},
    {"source_l", 0, 1e-3, "0 to 1 mH: far more than any cable's"},
};

const Limit* find_limit(std::string_view name) {
    for (const Limit& l : kLimits)
        if (name == l.name) return &l;
    return nullptr;
}

const Descriptor* find_descriptor(std::string_view name) {
    for (const Descriptor& d : kDescriptors)
        if (name == d.name) return &d;
    return nullptr;
}

std::string known_names() {
    std::string names;
    for (const Descriptor& d : kDescriptors) {
        if (!names.empty()) names += ", ";
        names += d.name;
    }
    return names;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_unit(std::string_view text, std::string_view unit) {
    if (equals_ignoring_case(text, unit)) return true;
    if (unit == "ohm") return equals_ignoring_case(text, "ohms") || text == "\xCE\xA9";  // Ω
    return false;
}

struct Prefix {
    std::string_view text;
    double scale;
};

constexpr std::array kPrefixes{
    Prefix{"p", 1e-12}, Prefix{"n", 1e-9}, Prefix{"u", 1e-6},
    Prefix{"\xC2\xB5", 1e-6},  // µ (micro sign)
    Prefix{"\xCE\xBC", 1e-6},  // μ (Greek mu)
    Prefix{"m", 1e-3}, Prefix{"k", 1e3}, Prefix{"M", 1e6}, Prefix{"G", 1e9},
};

// Scale of a suffix such as "", "uH", "m" or "kohm" for the given unit;
// nullopt when the suffix is neither a prefix, nor the unit, nor both.
std::optional<double> suffix_scale(std::string_view suffix, std::string_view unit) {
    if (suffix.empty() || is_unit(suffix, unit)) return 1.0;
    for (const Prefix& p : kPrefixes) {
        if (!suffix.starts_with(p.text)) continue;
        const std::string_view rest = suffix.substr(p.text.size());
        if (rest.empty() || is_unit(rest, unit)) return p.scale;
    }
    return std::nullopt;
}

std::optional<double> parse_si(std::string_view text, std::string_view unit) {
    double number = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, number);
    if (ec != std::errc{} || std::isnan(number)) return std::nullopt;
    const auto scale = suffix_scale(std::string_view(stop, end - stop), unit);
    if (!scale) return std::nullopt;
    return number * *scale;
}

const char* range_problem(double value, Range range) {
    switch (range) {
        case Range::NonNegative:
            return (std::isfinite(value) && value >= 0) ? nullptr : "must be a finite value of 0 or more";
        case Range::Positive:
            return (std::isfinite(value) && value > 0) ? nullptr : "must be a finite value above 0";
        case Range::PositiveOrInfinite:
            return value > 0 ? nullptr : "must be above 0 (inf for none)";
        case Range::Flag:
            return (value == 0 || value == 1) ? nullptr : "must be 0 or 1";
    }
    return nullptr;
}

}  // namespace

PlantParams::PlantParams() {
    for (const Descriptor& d : kDescriptors) this->*d.member = d.default_value;
}

bool PlantParams::set(std::string_view name, std::string_view value, std::string* error) {
    auto fail = [error](std::string message) {
        if (error) *error = std::move(message);
        return false;
    };
    const Descriptor* d = find_descriptor(name);
    if (!d) return fail("unknown plant parameter '" + std::string(name) + "'; known: " + known_names());
    const auto number = parse_si(value, d->unit);
    if (!number)
        return fail("bad value '" + std::string(value) + "' for " + d->name +
                    ": expected a number with an optional prefix (p n u m k M G) and unit " + d->unit +
                    ", e.g. 22u or 22u" + d->unit);
    if (const char* problem = range_problem(*number, d->range))
        return fail(std::string(d->name) + " " + problem + ", got '" + std::string(value) + "'");
    if (const Limit* l = find_limit(d->name); l && !(*number >= l->lowest && *number <= l->highest))
        return fail(std::string(d->name) + " must lie within " + l->text + ", got '" + std::string(value) + "'");
    this->*d->member = *number;
    return true;
}

std::optional<std::string> PlantParams::problem() const {
    // The averaged stage looks at the diodes once a step: a step longer than
    // half the fastest LC resonance (with the inductance in saturation, if
    // it saturates) could let a current run through zero and back unseen.
    const double smallest_l = saturation != 0 ? l * std::min(1.0, l_sat_floor) : l;
    double lc = smallest_l * std::min(cin, cout);
    if (source_l > 0) lc = std::min(lc, source_l * cin);
    const double half_resonance = M_PI * std::sqrt(lc);
    if (ripple == 0 && step_s > half_resonance) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "step_s = %g s is longer than half the stage's fastest LC resonance (%g s with l and the "
                      "smaller of cin and cout, or source_l and cin); take step_s=%gs or less",
                      step_s, half_resonance, half_resonance);
        return std::string(text);
    }
    // The fall reaches 70 % of l a share 0.3 / (1 - floor) of its span in.
    if (saturation != 0 && l_sat_floor < 1 && l_sat_span * 0.3 / (1 - l_sat_floor) > l_isat) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "l_sat_span = %g A is too wide for l_isat = %g A: the inductance would start to fall below 0 A; "
                      "take l_sat_span=%gA or less",
                      l_sat_span, l_isat, l_isat * (1 - l_sat_floor) / 0.3);
        return std::string(text);
    }
    return std::nullopt;
}

std::vector<ParamInfo> PlantParams::describe() {
    std::vector<ParamInfo> infos;
    infos.reserve(kDescriptors.size());
    for (const Descriptor& d : kDescriptors) infos.push_back({d.name, d.unit, d.default_value, d.meaning, d.why});
    return infos;
}

namespace {

// 124.8e3 -> "124.8k", 5e-7 -> "500n", inf -> "inf": text set() reads back.
std::string si_text(double v) {
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (v == 0) return "0";
    struct P {
        double scale;
        const char* text;
    };
    constexpr P kScales[] = {{1e9, "G"}, {1e6, "M"}, {1e3, "k"}, {1, ""}, {1e-3, "m"}, {1e-6, "u"}, {1e-9, "n"}, {1e-12, "p"}};
    for (const P& p : kScales) {
        if (std::abs(v) < p.scale * 0.9999999 && p.scale > 1e-12) continue;
        char text[32];
        std::snprintf(text, sizeof text, "%g%s", v / p.scale, p.text);
        return text;
    }
    return "0";
}

}  // namespace

std::string PlantParams::table() {
    std::string out;
    for (const ParamInfo& p : describe()) {
        char line[512];
        std::snprintf(line, sizeof line, "  %-14s %-3s default %-7s %s%s%s\n", p.name.c_str(), p.unit.c_str(),
                      si_text(p.default_value).c_str(), p.meaning.c_str(), p.why.empty() ? "" : "; default: ",
                      p.why.c_str());
        out += line;
    }
    return out;
}

// Stage presets. "default" (also "fast") is the typical small ceramic
// stage: LC resonance near 3.4 kHz, far above the 1 kHz control rate, and
// almost no damping. "damped" keeps L and C but takes a 100 uF aluminium
// electrolytic output capacitor (about 1 ohm ESR at the switching
// frequency). "slow" is a larger filter (100 uH, 470 uF ceramic) whose
// resonance, near 730 Hz, lies below the control rate.
std::optional<PlantParams> PlantParams::preset(std::string_view name) {
    PlantParams p;
    if (name == "default" || name == "fast") return p;
    if (name == "damped") {
        p.esr = 1.0;
        return p;
    }
    if (name == "slow") {
        p.l = 100e-6;
        p.cout = 470e-6;
        return p;
    }
    return std::nullopt;
}

std::vector<std::string> PlantParams::preset_names() { return {"default", "fast", "damped", "slow"}; }

}  // namespace vboard
