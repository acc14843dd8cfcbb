// The monitor commands of the gdb server ("monitor ..." in gdb, qRcmd on
// the wire): reset, status, fault injections and the plant's quantities.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "board/virtual_board.h"
#include "cli/usage_error.h"
#include "gdb/gdb_server.h"
#include "gdb/rsp_packet.h"
#include "plan/apply.h"

namespace vboard {

// Each byte of text becomes two hex digits, so a piece holds half of what a packet can carry, less
// 8 characters kept back for the leading "O" and the rest of the packet. With a limit of 1008, a
// piece would be 500 bytes and its payload 1001 characters. Empty text sends no packet.
void GdbServer::send_console(const std::string& text) {
    // "O" packets carry console text as hex, in pieces that fit a packet.
    constexpr size_t kPiece = (rsp::kMaxPacket - 8) / 2;
    for (size_t at = 0; at < text.size(); at += kPiece) {
        const std::string payload = "O" + rsp::hex_bytes(std::string_view(text).substr(at, kPiece));
        send_packet(payload);
    }
}

// Pulls the reset line, then forgets the last stop, so that a fault or watchpoint hit from before
// the reset does not colour the next resume. running_ and the request flags are left alone:
// monitor() sets the flags around this call. Breakpoints and the maskisr setting also stay as they
// were.
void GdbServer::reset_board() {
    board_.reset_line();
    faulted_ = false;
    after_watch_ = false;
    last_stop_ = StopKind::None;
}

namespace {

// Splits at blanks, appends the words to out and returns the first one, or an empty string when
// there is none. Runs of blanks give no empty words. Since out is not cleared, the caller must
// pass an empty vector for the returned word to be the verb.
std::string words_of(const std::string& text, std::vector<std::string>& out) {
    std::string word;
    // The added space ends the last word, which would otherwise never be pushed.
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

// An address or a value as OpenOCD takes them: decimal or 0x hex, 32 bits.
std::optional<uint32_t> word_of(const std::string& text) {
    // strtoull accepts a sign and negates in unsigned arithmetic, so a large negative number could
    // wrap into the 32-bit range; signs are therefore refused first.
    if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    // Base 0 takes the radix from the prefix: 0x1F is 31, and a leading 0 means octal, so 010 is
    // 8.
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // A character left at end means trailing text, so "12x" and a bare "0x" are refused as a whole
    // rather than read in part.
    if (*end || errno == ERANGE || v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// Plain text that nothing ties to the code: a change to a verb in monitor(), to mask_name() or to
// kMaxBreakpoints has to be repeated here by hand.
constexpr char kMonitorHelp[] =
    "Monitor commands of the virtual board (spelt as a probe's server spells them):\n"
    "  reset [halt]          core and peripherals back to reset, as the reset line does; the core\n"
    "                        stays halted at the reset vector until you continue. Flash keeps what\n"
    "                        was programmed, simulated time runs on, the power stage keeps its charge.\n"
    "  reset run             the same, and the core runs at once (gdb still shows its prompt:\n"
    "                        memory is read and written as it runs; continue or step goes on from\n"
    "                        where it got to, monitor halt stops it)\n"
    "  reset init            as reset halt: this board has no reset-init steps to run\n"
    "  halt                  halts the core (after reset run, or in non-stop mode)\n"
    "  status                one line of the converter: firmware state and the stage's measurements\n"
    "  mdw|mdh|mdb ADDR [COUNT]        show COUNT words, halfwords or bytes (default 1), also while\n"
    "                        the core runs; registers are read without side effects\n"
    "  mww|mwh|mwb ADDR VALUE [COUNT]  write VALUE COUNT times (default 1), also while it runs\n"
    "  cortex_m maskisr [auto|on|off|steponly]  interrupts while stepping: auto (default) lets a\n"
    "                        pending handler run first and steps with interrupts masked, so a step\n"
    "                        never lands in a handler; steponly masks them for steps; on for steps\n"
    "                        and continues; off never\n"
    "  faults                the fault injections of the peripheral models\n"
    "  fault NAME [VALUE]    switch a fault injection on (VALUE, a whole number, default 1)\n"
    "  plant load_r OHMS     resistive load (SI prefixes and unit allowed, inf removes it)\n"
    "  plant source_v VOLTS  source voltage\n"
    "  plant source on|off   connect or disconnect the source\n"
    "  plant short on|off    short the output\n"
    "  help                  this list\n"
    "Limits: 16 data watchpoints (a real STM32G474 has 4 DWT comparators), 1024 breakpoints.\n";

// The switch has no default, so a compiler can warn when an enumerator is added without a name;
// the "?" after it covers a value outside the enumeration.
const char* mask_name(StepInterrupts m) {
    switch (m) {
        case StepInterrupts::Auto: return "auto";
        case StepInterrupts::StepOnly: return "steponly";
        case StepInterrupts::On: return "on";
        case StepInterrupts::Off: return "off";
    }
    return "?";
}

}  // namespace

// Joins firmware variables, read by name through the board, with the plant's state into one line.
// Every firmware read has its own catch, so a variable that cannot be read shows as "?" and the
// rest of the line still appears.
std::string GdbServer::status_line() {
    // The value read is the index into names, so the order of each list must match the firmware's
    // numbering. For s_state, 2 gives "pwm-test", while 9 is past the end and is shown as "9".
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
    // A mode without a name is shown as monitor with its number, so 7 becomes "monitor (7)"; an
    // unreadable one stays "?".
    if (mode != "monitor" && mode != "pwm-test" && mode != "closed-loop" && mode != "?") mode = "monitor (" + mode + ")";
    const PlantState st = board_.plant_state();
    const StageDrive drive = board_.stage_drive();
    char stage[160];
    std::snprintf(stage, sizeof stage, "vin=%.3fV iin=%.3fA vout=%.3fV il=%.3fA stage=%s input-switch=%s", st.vin,
                  st.iin, st.vout, st.il, drive.switching ? "switching" : "off",
                  drive.input_switch_closed ? "closed" : "open");
    char when[48];
    // Bit 0 is cleared because Thumb instructions lie at even addresses, so the pc shown is the
    // address of an instruction.
    std::snprintf(when, sizeof when, "t=%.6fs pc=0x%08x", board_.seconds(), board_.cpu().reg(15) & ~1u);
    return std::string(when) + " mode=" + mode +
           " state=" + text_of("s_state", {"stopped", "ready", "pwm-test", "running", "fault"}) +
           " fault=" + text_of("s_fault", {"none", "vin undervoltage", "vout overvoltage", "input overcurrent",
                                          "hrtim dll timeout"}) +
           " duty=" + value_of("s_duty_ticks") + "/" + value_of("s_period_ticks") + " | " + stage + "\n";
}

// Splits the command and lets the first word pick a branch; each branch checks its own word count
// before it indexes w. ok is written only for usage errors and failed writes, and then as true, so
// the caller must give it a value beforehand. An unknown command also comes back as text.
std::string GdbServer::monitor(const std::string& command, bool& ok) {
    std::vector<std::string> w;
    const std::string verb = words_of(command, w);
    const auto usage = [&](const std::string& why) {
        ok = true;  // shown as text, so gdb prints it as it is
        return "monitor " + command + ": " + why + " (monitor help lists the commands)\n";
    };
    if (verb.empty() || verb == "help") return kMonitorHelp;
    if (verb == "reset") {
        const std::string mode = w.size() == 2 ? w[1] : "halt";
        if (w.size() > 2 || (mode != "halt" && mode != "init" && mode != "run"))
            return usage("reset takes nothing, halt, init or run");
        // Only a request: the core is not stopped inside this call, because the reply has to go
        // out first.
        if (running_) halt_requested_ = true;
        reset_board();
        char buf[160];
        if (mode == "run") {
            free_run_requested_ = true;
            // Withdraws the halt asked for a few lines above when the core was already running;
            // otherwise it would be stopped again after the reset.
            halt_requested_ = false;
            std::snprintf(buf, sizeof buf, "board reset; core running from the reset vector, pc=0x%08x\n",
                          board_.cpu().reg(15) & ~1u);
        } else {
            std::snprintf(buf, sizeof buf, "board reset; core halted at the reset vector, pc=0x%08x sp=0x%08x%s\n",
                          board_.cpu().reg(15) & ~1u, board_.cpu().reg(13),
                          mode == "init" ? " (no reset-init steps on this board)" : "");
        }
        return buf;
    }
    if (verb == "halt") {
        if (w.size() != 1) return usage("halt takes nothing");
        // A core that is already halted needs no request, and the command then just reports its
        // pc.
        if (running_) halt_requested_ = true;
        char buf[64];
        std::snprintf(buf, sizeof buf, "core halted, pc=0x%08x\n", board_.cpu().reg(15) & ~1u);
        return buf;
    }
    if (verb == "status") return status_line();
    if (verb == "mdw" || verb == "mdh" || verb == "mdb") {
        const unsigned size = verb == "mdw" ? 4 : verb == "mdh" ? 2 : 1;
        if (w.size() < 2 || w.size() > 3) return usage(verb + " takes an address and an optional count");
        const auto address = word_of(w[1]);
        const auto n = w.size() == 3 ? word_of(w[2]) : std::optional<uint32_t>(1);
        if (!address) return usage("the address is a 32-bit number (decimal or 0x hex)");
        if (!n || *n < 1 || *n > kMaxDumpItems)
            return usage("the count is 1 to " + std::to_string(kMaxDumpItems));
        if (*address % size) return usage("the address is not aligned to " + std::to_string(size) + " bytes");
        // The sum is 64 bits wide so it cannot wrap. For mdw at 0xFFFFFFFC, a count of 1 ends at
        // 0xFFFFFFFF and passes, while a count of 2 ends at 0x100000003 and is refused. The 32-bit
        // item addresses below rely on this.
        if (*address + uint64_t{*n} * size - 1 > 0xFFFFFFFFull) return usage("the range passes the end of memory");
        std::string out;
        const unsigned per_line = 32 / size;  // 32 bytes a line, as a probe's server shows them
        for (uint32_t i = 0; i < *n; ++i) {
            const uint32_t a = *address + i * size;
            const std::string hex = read_memory(a, size);
            // read_memory gives two hex digits per byte, so a shorter result means the item could
            // not be read. Items already read are still returned, with a line break first if the
            // line is unfinished.
            if (hex.size() != 2 * size) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "%snothing readable at 0x%08x\n", out.empty() || out.back() == '\n' ? "" : "\n", a);
                return out + buf;
            }
            if (i % per_line == 0) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "0x%08x: ", a);
                out += buf;
            }
            // The hex is in memory order, lowest address first, so the byte pairs are taken from
            // the end: "78563412" is printed as 12345678.
            for (unsigned k = size; k-- > 0;) out += hex.substr(2 * k, 2);  // the value, most significant first
            out += (i % per_line == per_line - 1 || i + 1 == *n) ? "\n" : " ";
        }
        return out;
    }
    if (verb == "mww" || verb == "mwh" || verb == "mwb") {
        const unsigned size = verb == "mww" ? 4 : verb == "mwh" ? 2 : 1;
        if (w.size() < 3 || w.size() > 4) return usage(verb + " takes an address, a value and an optional count");
        const auto address = word_of(w[1]);
        const auto value = word_of(w[2]);
        const auto n = w.size() == 4 ? word_of(w[3]) : std::optional<uint32_t>(1);
        if (!address) return usage("the address is a 32-bit number (decimal or 0x hex)");
        // The largest value the item can hold, 0xFF for mwb and 0xFFFF for mwh; a larger one is
        // refused instead of being cut down.
        const uint64_t top = size == 4 ? 0xFFFFFFFFull : (1ull << (8 * size)) - 1;
        if (!value || *value > top) {
            char buf[48];
            std::snprintf(buf, sizeof buf, "the value is 0 to 0x%llx", static_cast<unsigned long long>(top));
            return usage(buf);
        }
        if (!n || *n < 1 || *n > kMaxDumpItems)
            return usage("the count is 1 to " + std::to_string(kMaxDumpItems));
        if (*address % size) return usage("the address is not aligned to " + std::to_string(size) + " bytes");
        if (*address + uint64_t{*n} * size - 1 > 0xFFFFFFFFull) return usage("the range passes the end of memory");
        std::string bytes;
        // Little-endian, as the core stores it: mwh with 0x1234 gives the bytes 34 12.
        for (unsigned k = 0; k < size; ++k) bytes += static_cast<char>((*value >> (8 * k)) & 0xFF);
        for (uint32_t i = 0; i < *n; ++i) {
            const uint32_t a = *address + i * size;
            // Writing stops at the first item that fails, and the items before it stay written;
            // the reply names the address where it stopped.
            if (!write_memory(a, bytes)) {
                char buf[96];
                std::snprintf(buf, sizeof buf, "monitor %s: cannot write at 0x%08x\n", verb.c_str(), a);
                ok = true;
                return buf;
            }
        }
        return "";
    }
    if (verb == "cortex_m") {
        if (w.size() < 2 || w[1] != "maskisr" || w.size() > 3)
            return usage("cortex_m takes maskisr [auto|on|off|steponly]");
        // Without a third word nothing changes and the current setting is reported.
        if (w.size() == 3) {
            if (w[2] == "auto") step_interrupts_ = StepInterrupts::Auto;
            else if (w[2] == "on") step_interrupts_ = StepInterrupts::On;
            else if (w[2] == "off") step_interrupts_ = StepInterrupts::Off;
            else if (w[2] == "steponly") step_interrupts_ = StepInterrupts::StepOnly;
            else return usage("maskisr is auto, on, off or steponly");
        }
        return std::string("cortex_m interrupt mask ") + mask_name(step_interrupts_) + "\n";
    }
    if (verb == "faults") {
        std::string out = "fault injections (monitor fault NAME [VALUE]):\n";
        for (const auto& name : board_.fault_names()) out += "  " + name + "\n";
        return out;
    }
    if (verb == "fault") {
        if (w.size() < 2 || w.size() > 3) return usage("give a fault name and an optional value");
        // The command line's rule for --fault NAME=VALUE.
        FaultRequest fault;
        try {
            // The words are joined back into the command line's form, so "fault NAME 3" is parsed
            // as NAME=3. A UsageError becomes console text and does not leave this function.
            fault = parse_fault(w.size() == 3 ? w[1] + "=" + w[2] : w[1], "fault " + w[1]);
        } catch (const UsageError& e) {
            return usage(e.what());
        }
        if (!board_.set_fault(fault.name, fault.value))
            return usage("no fault '" + w[1] + "' (monitor faults lists them)");
        return "fault " + w[1] + " = " + std::to_string(fault.value) + "\n";
    }
    if (verb == "plant") {
        // Exactly three words, so a value and its unit must be written together: "10 ohm" would
        // make four words and be refused.
        if (w.size() != 3) return usage("plant takes a quantity and a value");
        // The run plan's plant events, read and applied as --at takes them.
        try {
            const Action event = parse_action("plant." + w[1], w[2], "plant " + w[1]);
            // parse_action returns a variant that can hold other kinds of action, and only a plant
            // event may go on to apply().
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
