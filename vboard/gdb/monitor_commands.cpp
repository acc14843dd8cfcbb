// The monitor commands of the gdb server ("monitor ..." in gdb, qRcmd on
// the wire): reset, status, fault injections and the plant's quantities.
#include <cmath>
#include <cstdio>
#include <limits>

#include "board/virtual_board.h"
#include "cli/usage_error.h"
#include "gdb/gdb_server.h"
#include "gdb/rsp_packet.h"
#include "plan/apply.h"

namespace vboard {

void GdbServer::send_console(const std::string& text) {
    // "O" packets carry console text as hex, in pieces that fit a packet.
    constexpr size_t kPiece = (rsp::kMaxPacket - 8) / 2;
    for (size_t at = 0; at < text.size(); at += kPiece) {
        const std::string payload = "O" + rsp::hex_bytes(std::string_view(text).substr(at, kPiece));
        send_packet(payload);
    }
}

void GdbServer::reset_board() {
    board_.reset_line();
    faulted_ = false;
    after_watch_ = false;
    last_stop_ = StopKind::None;
}

namespace {

std::string words_of(const std::string& text, std::vector<std::string>& out) {
    std::string word;
    for (char c : text + " ") {
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return out.empty() ? std::string() : out[0];
}

std::optional<double> number_of(const std::string& text) {
    if (text == "inf") return std::numeric_limits<double>::infinity();
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || !std::isfinite(v)) return std::nullopt;
    return v;
}

constexpr char kMonitorHelp[] =
    "Monitor commands of the virtual board:\n"
    "  reset [halt]          core and peripherals back to reset, as the reset line does; the core\n"
    "                        stays halted at the reset vector until you continue. Flash keeps what\n"
    "                        was programmed, simulated time runs on, the power stage keeps its charge.\n"
    "  halt                  the core is halted (it is whenever gdb shows its prompt)\n"
    "  status                one line of the converter: firmware state and the stage's measurements\n"
    "  faults                the fault injections of the peripheral models\n"
    "  fault NAME [VALUE]    switch a fault injection on (VALUE, default 1)\n"
    "  plant load_r OHMS     resistive load in ohms (inf removes it)\n"
    "  plant source_v VOLTS  source voltage\n"
    "  plant source on|off   connect or disconnect the source\n"
    "  plant short on|off    short the output\n"
    "  help                  this list\n"
    "Limits: 16 data watchpoints (a real STM32G474 has 4 DWT comparators), 1024 breakpoints.\n";

}  // namespace

std::string GdbServer::status_line() {
    auto text_of = [&](const char* path, std::initializer_list<const char*> names) -> std::string {
        try {
            const auto v = static_cast<uint64_t>(board_.read(path));
            return v < names.size() ? names.begin()[v] : std::to_string(v);
        } catch (const std::exception&) {
            return "?";
        }
    };
    auto value_of = [&](const char* path) -> std::string {
        try {
            return std::to_string(board_.read(path));
        } catch (const std::exception&) {
            return "?";
        }
    };
    std::string mode = text_of("g_dcdc_config.mode", {"monitor", "pwm-test", "closed-loop"});
    if (mode != "monitor" && mode != "pwm-test" && mode != "closed-loop" && mode != "?") mode = "monitor (" + mode + ")";
    const PlantState st = board_.plant_state();
    const StageDrive drive = board_.stage_drive();
    char stage[160];
    std::snprintf(stage, sizeof stage, "vin=%.3fV iin=%.3fA vout=%.3fV il=%.3fA stage=%s input-switch=%s", st.vin,
                  st.iin, st.vout, st.il, drive.switching ? "switching" : "off",
                  drive.input_switch_closed ? "closed" : "open");
    char when[48];
    std::snprintf(when, sizeof when, "t=%.6fs pc=0x%08x", board_.seconds(), board_.cpu().reg(15) & ~1u);
    return std::string(when) + " mode=" + mode +
           " state=" + text_of("s_state", {"stopped", "ready", "pwm-test", "running", "fault"}) +
           " fault=" + text_of("s_fault", {"none", "vin undervoltage", "vout overvoltage", "input overcurrent",
                                          "hrtim dll timeout"}) +
           " duty=" + value_of("s_duty_ticks") + "/" + value_of("s_period_ticks") + " | " + stage + "\n";
}

std::string GdbServer::monitor(const std::string& command, bool& ok) {
    std::vector<std::string> w;
    const std::string verb = words_of(command, w);
    const auto usage = [&](const std::string& why) {
        ok = true;  // shown as text, so gdb prints it as it is
        return "monitor " + command + ": " + why + " (monitor help lists the commands)\n";
    };
    if (verb.empty() || verb == "help") return kMonitorHelp;
    if (verb == "reset") {
        if (w.size() > 2 || (w.size() == 2 && w[1] != "halt" && w[1] != "init" && w[1] != "run"))
            return usage("reset takes nothing, halt, init or run");
        reset_board();
        char buf[96];
        std::snprintf(buf, sizeof buf, "board reset; core halted at the reset vector, pc=0x%08x sp=0x%08x\n",
                      board_.cpu().reg(15) & ~1u, board_.cpu().reg(13));
        return buf;
    }
    if (verb == "halt") {
        char buf[64];
        std::snprintf(buf, sizeof buf, "core halted, pc=0x%08x\n", board_.cpu().reg(15) & ~1u);
        return buf;
    }
    if (verb == "status") return status_line();
    if (verb == "faults") {
        std::string out = "fault injections (monitor fault NAME [VALUE]):\n";
        for (const auto& name : board_.fault_names()) out += "  " + name + "\n";
        return out;
    }
    if (verb == "fault") {
        if (w.size() < 2 || w.size() > 3) return usage("give a fault name and an optional value");
        uint64_t value = 1;
        if (w.size() == 3) {
            const auto v = number_of(w[2]);
            if (!v || *v < 0 || *v != std::floor(*v)) return usage("the value is a whole number");
            value = static_cast<uint64_t>(*v);
        }
        if (!board_.set_fault(w[1], value)) return usage("no fault '" + w[1] + "' (monitor faults lists them)");
        return "fault " + w[1] + " = " + std::to_string(value) + "\n";
    }
    if (verb == "plant") {
        if (w.size() != 3) return usage("plant takes a quantity and a value");
        // The run plan's plant events, read and applied as --at takes them.
        try {
            const Action event = parse_action("plant." + w[1], w[2], "plant " + w[1]);
            if (!std::holds_alternative<PlantEvent>(event))
                return usage("the plant quantities are load_r, source_v, source and short");
            apply(board_, event);
        } catch (const UsageError& e) {
            return usage(e.what());
        }
        return "plant " + w[1] + " = " + w[2] + "\n";
    }
    ok = true;
    return usage("unknown command");
}

}  // namespace vboard
