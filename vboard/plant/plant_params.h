// Electrical parameters of the simulated power stage: a USB-PD source, the
// input switch, the synchronous buck half-bridge and its output filter, and
// the loads. Every value is in SI units. Settable by name from the command
// line ("l=22uH") and grouped into named stage presets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vboard {

struct ParamInfo {
    std::string name;
    std::string unit;     // "V", "ohm", "F", "H", "s", "A"
    double default_value;
    std::string meaning;
    std::string why;      // the default's argument (empty where the meaning says enough)
};

struct PlantParams {
    double source_v;      // open-circuit voltage of the input source
    double source_r;      // source and cable resistance
    double source_l;      // cable inductance (0: none)
    double source_i_limit;  // current limit of the source (infinite: none)
    double switch_r;      // on-resistance of the input switch (PC3)
    double switch_rise_s;  // time the input switch takes from open to switch_r
    double cin;           // input capacitance at the half-bridge
    double divider_r;     // total resistance of each sense divider (vin and vout)
    double rds_on_high;   // high-side MOSFET on-resistance
    double rds_on_low;    // low-side MOSFET on-resistance
    double diode_vf;      // body-diode forward drop during dead time
    double l;             // output inductor
    double dcr;           // inductor series resistance
    double saturation;    // 1: the inductor saturates (l_isat, l_sat_span, l_sat_floor); 0: l at any current
    double l_isat;        // saturation rating: the current at which the inductance is down to 70 % of l
    double l_sat_span;    // current over which the inductance falls from l to its floor (0: a hard knee)
    double l_sat_floor;   // inductance left deep in saturation, as a fraction of l
    double cout;          // output capacitance
    double esr;           // output capacitor series resistance
    double load_r;        // resistive load, always connected
    double load1_r;       // extra load switched by PC14 (infinite: not fitted)
    double load2_r;       // extra load switched by PC15 (infinite: not fitted)
    double step_s;        // integration step of the averaged stage
    double ripple;        // 1: each switching period resolved (ripple); 0: period averages

    // The defaults are the "default" preset.
    PlantParams();
    bool operator==(const PlantParams&) const = default;

    // Sets one parameter from text: an SI number with an optional prefix
    // (p n u µ m k M G) and an optional unit matching the parameter
    // ("22u", "22uH", "50m", "5V", "11ohm", "inf" for loads). On failure
    // leaves the parameter unchanged, fills *error and returns false.
    bool set(std::string_view name, std::string_view value, std::string* error);

    // A combination of values that makes the numbers meaningless (each
    // value alone is checked by set()), or nothing.
    std::optional<std::string> problem() const;

    // Every parameter with its unit, default and meaning, in a stable order.
    static std::vector<ParamInfo> describe();

    // describe() as the tools list it, one line a parameter: name, unit,
    // default (SI prefixes, as it can be typed back), meaning and argument.
    static std::string table();

    static std::optional<PlantParams> preset(std::string_view name);
    static std::vector<std::string> preset_names();
};

}  // namespace vboard
