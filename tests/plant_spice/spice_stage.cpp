#include "plant_spice/spice_stage.h"

#include "plant/inductor_curve.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>

namespace spice {
namespace {

// ngspice's thermal voltage at its nominal 27 °C.
constexpr double kThermalV = 0.0258642;
constexpr double kDiodeRs = 0.01;
constexpr double kDiodeAtA = 0.3;  // the stage's operating current
// Edges of the gate and control sources; short against every interval of
// the stage (the dead time is 200 ns) and far above the simulator's
// resolution.
constexpr double kEdge = 1e-9;
// How fast the limited source's loop brings the cable's current back to
// the limit: short against the input's ringing (20 us at 1 uH).
constexpr double kLimitLag = 5e-9;

// Resistances the simulator needs above 0.
double ohms(double r) { return std::max(r, 1e-6); }

std::string num(double v) {
    std::ostringstream s;
    s << std::setprecision(12) << v;
    return s.str();
}

// PWL source for a 0/1 level (or any value) with steps of kEdge.
std::string pwl(const std::string& name, const std::string& node, double v0, const std::vector<Step>& steps) {
    std::ostringstream s;
    s << name << ' ' << node << " 0 PWL(0 " << num(v0);
    double v = v0;
    double last_t = 0;
    for (const Step& e : steps) {
        const double t = std::max(e.t, last_t + kEdge / 10);
        s << "\n+ " << num(t) << ' ' << num(v) << ' ' << num(t + kEdge) << ' ' << num(e.value);
        v = e.value;
        last_t = t + kEdge;
    }
    s << ")\n";
    return s.str();
}

// The input switch's conductance: off, or ramping linearly to 1 / switch_r
// over switch_rise_s from each closing (the plant's ramp without its steps);
// an opening is a kEdge step to 0.
std::string switch_conductance(const StageCircuit& c) {
    const double on = 1 / ohms(c.p.switch_r);
    const double rise = std::max(c.p.switch_rise_s, kEdge);
    std::ostringstream s;
    double g = c.switch0 ? on : 0;
    s << "VGSW gsw 0 PWL(0 " << num(g);
    double ramp_from = -1;  // start of the ramp under way, if any
    double last_t = 0;
    for (const Step& e : c.switch_edges) {
        const double t = std::max(e.t, last_t + kEdge / 10);
        if (ramp_from >= 0 && t < ramp_from + rise) g = on * (t - ramp_from) / rise;
        const bool closing = e.value > 0.5;
        if (closing && g > 0) continue;  // already on
        s << "\n+ " << num(t) << ' ' << num(g);
        if (closing) {
            s << ' ' << num(t + rise) << ' ' << num(on);
            ramp_from = t;
            last_t = t + rise;
            g = on;
        } else {
            s << ' ' << num(t + kEdge) << " 0";
            ramp_from = -1;
            last_t = t + kEdge;
            g = 0;
        }
    }
    s << ")\n";
    return s.str();
}

// The inductor from sl to lx: a linear one, or the plant's saturation curve
// as a behavioural one. Its flux integrates the voltage across it (node
// lphi, 1 V per uWb, so that the solver's voltage tolerance is a small part
// of it) and the current is the curve's piecewise-linear function of the
// flux, the same staircase of incremental inductances as the plant's.
std::string inductor(const vboard::PlantParams& p, double il0) {
    std::ostringstream s;
    const vboard::InductorCurve curve(p);
    if (!curve.saturates()) {
        s << "L1 sl lx " << num(p.l) << " IC=" << num(il0) << '\n';
        return s.str();
    }
    constexpr double kMicroWeber = 1e6;
    constexpr double kFar = 1e3;  // A, beyond any current of the stage
    std::vector<double> currents{0, kFar};
    currents.insert(currents.end(), curve.edges().begin(), curve.edges().end());
    std::sort(currents.begin(), currents.end());
    s << "BLPHI 0 lphi I=V(sl,lx)\n";
    s << "CLPHI lphi 0 " << num(1 / kMicroWeber) << " IC=" << num(curve.flux(il0) * kMicroWeber) << '\n';
    s << "RLPHI lphi 0 1e12\n";
    s << "BL1 sl lx I=pwl(V(lphi)";
    for (auto it = currents.rbegin(); it != currents.rend(); ++it)
        if (*it > 0) s << ", " << num(-curve.flux(*it) * kMicroWeber) << ", " << num(-*it);
    for (const double i : currents) s << ", " << num(curve.flux(i) * kMicroWeber) << ", " << num(i);
    s << ")\n";
    return s.str();
}

}  // namespace

double diode_is_for(double vf, double at_a, double rs) { return at_a * std::exp(-(vf - at_a * rs) / kThermalV); }

std::string netlist(const StageCircuit& c, const std::string& output_file) {
    const vboard::PlantParams& p = c.p;
    std::ostringstream n;
    n << "* buck stage from the plant's parameters\n";
    if (std::isfinite(p.source_i_limit) && p.source_l > 0) {
        // The cable's current held at the limit: its slope is the cable's
        // voltage over L, but no more than what brings it back to the limit
        // within kLimitLag (an integrator on a node, 1 V per A).
        n << "CICAB icab 0 1 IC=0\n";
        n << "RICAB icab 0 1e12\n";
        n << "BICAB 0 icab I=min((" << num(p.source_v) << "-" << num(ohms(p.source_r)) << "*V(icab)-V(sa))/"
          << num(p.source_l) << ", (" << num(p.source_i_limit) << "-V(icab))/" << num(kLimitLag) << ")\n";
        n << "BS 0 sa I=V(icab)\n";
    } else if (std::isfinite(p.source_i_limit)) {
        // A source that delivers at most its limit: the same current as
        // min((Vs - vin) / (Rs + Rswitch), limit) through the switch.
        n << "BS 0 sa I=min((" << num(p.source_v) << "-V(sa))/" << num(ohms(p.source_r)) << ", "
          << num(p.source_i_limit) << ")\n";
    } else if (p.source_l > 0) {
        // The cable: its inductance in series with the resistance.
        n << "VS src 0 DC " << num(p.source_v) << '\n';
        n << "RS src scable " << num(ohms(p.source_r)) << '\n';
        n << "LS scable sa " << num(p.source_l) << " IC=0\n";
    } else {
        n << "VS src 0 DC " << num(p.source_v) << '\n';
        n << "RS src sa " << num(ohms(p.source_r)) << '\n';
    }
    n << "BSW sa sb I=V(sa,sb)*V(gsw)\n";
    n << "RSWOFF sa sb 1e9\n";
    n << "VIIN sb vin DC 0\n";  // input current sense
    n << switch_conductance(c);
    n << "CIN vin 0 " << num(p.cin) << " IC=" << num(c.vin0) << '\n';
    if (std::isfinite(p.divider_r)) n << "RDIVIN vin 0 " << num(p.divider_r) << '\n';
    // Half-bridge: switches with their on-resistance and a body diode each.
    n << "SH vin sw gh 0 SWH\n";
    n << "SL sw 0 gl 0 SWL\n";
    n << ".model SWH SW(Ron=" << num(ohms(p.rds_on_high)) << " Roff=1e9 Vt=0.5 Vh=0)\n";
    n << ".model SWL SW(Ron=" << num(ohms(p.rds_on_low)) << " Roff=1e9 Vt=0.5 Vh=0)\n";
    n << "DH sw vin DBODY\n";
    n << "DL 0 sw DBODY\n";
    // 1 Mohm from the switch node to ground: without it the node floats with
    // no current (both switches and diodes off) and the solver's step can
    // collapse; it leaks 5 uA at most.
    n << "RSW sw 0 1meg\n";
    n << ".model DBODY D(Is=" << num(diode_is_for(p.diode_vf, kDiodeAtA, kDiodeRs)) << " N=1 Rs=" << num(kDiodeRs)
      << ")\n";
    n << pwl("VGH", "gh", c.high0 ? 1 : 0, c.high_edges);
    n << pwl("VGL", "gl", c.low0 ? 1 : 0, c.low_edges);
    // Output filter.
    n << "VIL sw sl DC 0\n";  // inductor current sense
    n << inductor(p, c.il0);
    n << "RDCR lx out " << num(ohms(p.dcr)) << '\n';
    n << "RESR out cx " << num(ohms(p.esr)) << '\n';
    n << "COUT cx 0 " << num(p.cout) << " IC=" << num(c.vcout0) << '\n';
    if (std::isfinite(p.divider_r)) n << "RDIVOUT out 0 " << num(p.divider_r) << '\n';
    // Load: a conductance that may step, set by a control voltage.
    n << pwl("VGLOAD", "gload", c.load_g0, c.load_steps);
    n << "BLOAD out 0 I=V(out)*V(gload)\n";
    n << ".options reltol=1e-4 abstol=1e-9 vntol=1e-7\n";
    n << ".tran " << num(c.max_step_s) << ' ' << num(c.duration_s) << " 0 " << num(c.max_step_s) << " uic\n";
    n << ".control\nset wr_singlescale\nset wr_vecnames\noption numdgt=10\nrun\n";
    n << "wrdata " << output_file << " v(vin) i(viin) i(vil) v(out)\nquit\n.endc\n.end\n";
    return n.str();
}

bool simulate(const StageCircuit& c, const std::string& work_dir, Waveforms* out, std::string* error) {
    namespace fs = std::filesystem;
    fs::create_directories(work_dir);
    const std::string cir = work_dir + "/stage.cir";
    const std::string data = work_dir + "/stage.dat";
    const std::string log = work_dir + "/ngspice.log";
    fs::remove(data);
    {
        // Relative names: ngspice's control language takes "//" for a comment.
        std::ofstream f(cir);
        f << netlist(c, "stage.dat");
    }
    const std::string command = "cd '" + work_dir + "' && ngspice -b stage.cir > ngspice.log 2>&1";
    const int rc = std::system(command.c_str());
    std::ifstream in(data);
    if (rc != 0 || !in) {
        std::ifstream l(log);
        std::stringstream text;
        text << l.rdbuf();
        *error = "ngspice failed (exit " + std::to_string(rc) + "; is it installed? scripts/setup.sh installs it): " +
                 text.str().substr(0, 2000);
        return false;
    }
    std::string header;
    std::getline(in, header);
    *out = {};
    double t, vin, iin, il, vout;
    while (in >> t >> vin >> iin >> il >> vout) {
        out->t.push_back(t);
        out->vin.push_back(vin);
        out->iin.push_back(iin);
        out->il.push_back(il);
        out->vout.push_back(vout);
    }
    if (out->t.size() < 10 || out->t.back() < 0.99 * c.duration_s) {
        *error = "ngspice returned " + std::to_string(out->t.size()) + " points, up to " +
                 (out->t.empty() ? std::string("nothing") : num(out->t.back()) + " s");
        return false;
    }
    return true;
}

double Waveforms::at(const std::vector<double>& t, const std::vector<double>& y, double x) {
    const auto it = std::lower_bound(t.begin(), t.end(), x);
    if (it == t.begin()) return y.front();
    if (it == t.end()) return y.back();
    const size_t i = static_cast<size_t>(it - t.begin());
    const double f = (x - t[i - 1]) / (t[i] - t[i - 1]);
    return y[i - 1] + f * (y[i] - y[i - 1]);
}

double Waveforms::mean(const std::vector<double>& t, const std::vector<double>& y, double a, double b) {
    double area = 0;
    double prev_t = a, prev_y = at(t, y, a);
    for (auto it = std::upper_bound(t.begin(), t.end(), a); it != t.end() && *it < b; ++it) {
        const size_t i = static_cast<size_t>(it - t.begin());
        area += (t[i] - prev_t) * (y[i] + prev_y) / 2;
        prev_t = t[i];
        prev_y = y[i];
    }
    area += (b - prev_t) * (at(t, y, b) + prev_y) / 2;
    return area / (b - a);
}

}  // namespace spice
