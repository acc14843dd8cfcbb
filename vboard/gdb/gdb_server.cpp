#include "gdb/gdb_server.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include "board/virtual_board.h"
#include "models/flash.h"
#include "gdb/register_layout.h"

namespace vboard {
namespace {

constexpr int kHaltedPollMs = 50;
constexpr size_t kMaxMemoryBytes = (rsp::kMaxPacket - 16) / 2;
constexpr uint32_t kPeriphBase = 0x40000000, kPeriphEnd = 0x60000000;
constexpr uint32_t kPpbBase = 0xE0000000, kPpbEnd = 0xE0100000;
constexpr uint32_t kTrapSize = 0x1000;


using rsp::hex_u32_le;
using rsp::hex_u8;
using rsp::parse_address_length;
using rsp::parse_hex;
using rsp::parse_hex_bytes;
using rsp::parse_u32_le;

// Tells how an address is accessed: Memory through the core's memory calls, FlashAlias as flash
// seen from address 0, Peripheral through the bus, None not at all.
enum class Region { None, Memory, FlashAlias, Peripheral };

// Ranges are tested as a - base < size after a >= base, so no sum of base and size can overflow at
// the top of the address space.
Region region_of(uint32_t a) {
    if (a < kFlashSize) return Region::FlashAlias;
    if (a >= kFlashBase && a - kFlashBase < kFlashSize) return Region::Memory;
    if (a >= kSramBase && a - kSramBase < kSramSize) return Region::Memory;
    if (a >= kCcmBase && a - kCcmBase < kCcmSize) return Region::Memory;
    if (a >= kPeriphBase && a < kPeriphEnd) return Region::Peripheral;
    if (a >= kPpbBase && a < kPpbEnd) return Region::Peripheral;
    return Region::None;
}

bool is_trap(uint32_t a) { return a >= CortexM4::kReturnTrap && a - CortexM4::kReturnTrap < kTrapSize; }

}  // namespace

// ---- the run ----------------------------------------------------------------

void GdbServer::at_address(uint32_t address, std::function<void()> fn) {
    // Bit 0, the Thumb mark in code addresses, is dropped so that the key matches the program
    // counter as it is looked up later. Several actions for one address run in the order they were
    // added.
    address_actions_[address & ~1u].push_back(std::move(fn));
}

// False outside run(), when hooks_ is null, and also when the caller gave no stop flag.
bool GdbServer::stop_requested() const { return hooks_ && hooks_->stop && hooks_->stop->load(); }

// Compares simulated time, not wall time. Without an end_ps there is no limit.
bool GdbServer::time_up() const {
    return hooks_ && hooks_->end_ps && board_.clock().picoseconds() >= *hooks_->end_ps;
}

// Runs the actions registered for the current program counter, once: they do not fire again when
// the core comes back to the address.
void GdbServer::fire_address_actions() {
    const auto it = address_actions_.find(board_.cpu().reg(15) & ~1u);
    if (it == address_actions_.end()) return;
    // The list is moved out and its entry erased before the calls, so an action can register a new
    // one for the same address without disturbing this loop.
    const auto actions = std::move(it->second);
    address_actions_.erase(it);
    for (const auto& fn : actions) fn();
    board_.cpu().note_external_write();
}

GdbServer::GdbServer(Board& board, uint16_t port) : board_(board), link_(port) {}

GdbServer::~GdbServer() = default;

void GdbServer::send_packet(const std::string& payload) { link_.send_packet(payload); }

// A new debugger: nothing of the one before carries over.
bool GdbServer::accept(int timeout_ms) {
    if (!link_.accept(timeout_ms)) return false;
    after_watch_ = false;
    non_stop_ = false;
    extended_ = false;
    running_ = false;
    return true;
}

GdbServer::End GdbServer::run(const Hooks& hooks) {
    hooks_ = &hooks;
    bool halted = true;  // at reset, as a probe that holds the core
    // Detached (or the debugger went away): the board runs on.
    const auto run_on = [&] {
        link_.drop();
        // What a debugger that went away had set goes with it, as on a probe.
        breakpoints_.clear();
        board_.cpu().clear_watches();
        board_.hold_exceptions(false);
        halted = false;
        running_ = false;
        non_stop_ = false;
        if (hooks.on_resume) hooks.on_resume();
    };
    const auto finish = [&](End end, const char* reply) {
        if (link_.attached() && reply) {
            if (running_) link_.send_notification(std::string("Stop:") + reply);
            else send_packet(reply);
        }
        link_.drop();
        board_.hold_exceptions(false);
        hooks_ = nullptr;
        return end;
    };
    for (;;) {
        if (stop_requested()) return finish(End::Stopped, running_ ? "W00" : nullptr);
        if (!link_.attached()) {
            if (halted) {
                if (accept(kHaltedPollMs)) last_stop_ = StopKind::None;
                continue;
            }
            // Detached: the board runs on; a new debugger halts it.
            if (time_up()) return finish(End::TimeUp, nullptr);
            if (run_free_slice() == StopKind::Fault) return finish(End::Fault, nullptr);
            if (accept(0)) {
                halted = true;
                last_stop_ = StopKind::None;
            }
            continue;
        }
        if (running_) {
            // Non-stop: the core runs a slice between looks at the
            // debugger, whose packets are answered as they come.
            if (time_up()) return finish(End::TimeUp, "W00");
            const StopKind k = run_slice();
            if (k != StopKind::None) stop_running(k);
            if (!link_.read(0)) {
                run_on();
                continue;
            }
        } else if (!link_.read(kHaltedPollMs)) {
            run_on();  // a debugger that went away leaves the board running, as a detach
            continue;
        }
        while (link_.attached()) {
            const auto ev = link_.next();
            if (!ev) break;
            if (ev->kind == RspLink::Incoming::Kind::Interrupt) {
                if (running_) stop_running(StopKind::Interrupt);
                continue;  // otherwise already halted
            }
            resume_step_.reset();
            const bool detach = ev->payload == "D" || ev->payload.starts_with("D;");
            handle(ev->payload);
            if (detach) {
                run_on();
                break;
            }
            if (kill_) {
                // The program ends, the server does not: the board is reset
                // and held there. Under extended-remote the session goes
                // on (run starts it again); otherwise gdb hangs up and the
                // next debugger finds it at the reset vector.
                kill_ = false;
                running_ = false;
                reset_board();
                if (!extended_) {
                    link_.drop();
                    breakpoints_.clear();
                    board_.cpu().clear_watches();
                    halted = true;
                }
                break;
            }
            if (halt_requested_) {
                halt_requested_ = false;
                if (running_) stop_running(StopKind::Requested);
            }
            if (free_run_requested_) {
                // monitor reset run: the core runs while gdb thinks it
                // halted, as behind a probe; memory is read and written
                // as it runs, and gdb's next continue or step goes on from
                // wherever it got to.
                free_run_requested_ = false;
                if (!running_) {
                    start_running();
                    gdb_resumed_ = false;
                }
            }
            if (!resume_step_) continue;
            if (faulted_) return finish(End::Fault, "X0b");
            const bool step = *resume_step_ == 1;
            if (non_stop_) {
                send_packet("OK");
                if (running_) {
                    gdb_resumed_ = true;
                    continue;
                }
                if (!step) {
                    start_running();
                    continue;
                }
            }
            running_ = false;  // all-stop: a free run becomes gdb's resume
            // gdb expects an ARM watchpoint to stop before the access and
            // steps once to complete it; the core stopped after it (as a
            // DWT does), so that step has been made already.
            const bool stepped_already = after_watch_ && step;
            after_watch_ = false;
            const StopKind k = stepped_already ? StopKind::Step : resume(step);
            switch (k) {
                case StopKind::TimeUp: return finish(End::TimeUp, "W00");
                case StopKind::Stopped: return finish(End::Stopped, "W00");
                case StopKind::Detached: run_on(); break;
                default: report_stop(k); break;
            }
        }
    }
}

void GdbServer::report_stop(StopKind k) {
    after_watch_ = k == StopKind::Watch;
    if (k == StopKind::Fault) faulted_ = true;
    last_stop_ = k;
    if (non_stop_) link_.send_notification("Stop:" + stop_reply());
    else send_packet(stop_reply());
}

void GdbServer::start_running() {
    if (hooks_->on_resume) hooks_->on_resume();
    board_.hold_exceptions(step_interrupts_ == StepInterrupts::On);
    after_watch_ = false;
    resumed_at_ = board_.cpu().instructions();
    running_ = true;
    gdb_resumed_ = true;
}

// A stop while running between packets: gdb hears of it when it resumed
// the core in non-stop mode; a free run (reset run) stops silently.
void GdbServer::stop_running(StopKind k) {
    running_ = false;
    board_.hold_exceptions(false);
    if (gdb_resumed_ && non_stop_) {
        report_stop(k);
        return;
    }
    after_watch_ = k == StopKind::Watch;
    if (k == StopKind::Fault) faulted_ = true;
    last_stop_ = k;
}

// Advances the board by one slice with no debugger attached, cut short at the end of the run.
// run_on has already removed breakpoints and watchpoints, so a fault is the one outcome reported.
GdbServer::StopKind GdbServer::run_free_slice() {
    const uint64_t now = board_.clock().picoseconds();
    uint64_t end = now + slice_ps_;
    if (hooks_->end_ps) end = std::min(end, *hooks_->end_ps);
    // Picoseconds to seconds: a difference of 1000000 ps is 1e-6 s. The caller has checked time_up
    // just before, so end lies after now and the unsigned difference does not wrap.
    const RunResult r = board_.run_seconds(static_cast<double>(end - now) * 1e-12);
    if (hooks_->after_slice) hooks_->after_slice();
    return r.status == RunStatus::Fault ? StopKind::Fault : StopKind::None;
}

GdbServer::StopKind GdbServer::step_once() {
    const RunStatus status = board_.step_instruction(step_interrupts_).status;
    if (status == RunStatus::Fault) return StopKind::Fault;
    if (status == RunStatus::Watch) return StopKind::Watch;
    fire_address_actions();
    return StopKind::Step;
}

// One slice of running toward the breakpoints: None when the core runs on.
GdbServer::StopKind GdbServer::run_slice() {
    CortexM4& cpu = board_.cpu();
    std::set<uint32_t> stops;
    for (const auto& [address, hw] : breakpoints_) stops.insert(address);
    for (const auto& [address, fns] : address_actions_) stops.insert(address);

    const uint64_t now_ps = board_.clock().picoseconds();
    uint64_t end_ps = now_ps + slice_ps_;
    if (hooks_->end_ps) end_ps = std::min(end_ps, *hooks_->end_ps);
    const uint64_t now = board_.cycles();
    const uint64_t cycles = std::max<uint64_t>(board_.clock().cycle_at_ps(end_ps), now + 1) - now;

    RunResult r;
    if (stops.empty()) {
        r = board_.run_cycles(cycles);
    } else {
        r = board_.run_to(std::vector<uint32_t>(stops.begin(), stops.end()), cycles);
    }
    if (hooks_->after_slice) hooks_->after_slice();
    if (r.status == RunStatus::Fault) return StopKind::Fault;
    if (r.status == RunStatus::Watch) return StopKind::Watch;

    // A slice that ends right at a stop address has reached it too
    // (the next slice would run that instruction first).
    const uint32_t pc = cpu.reg(15) & ~1u;
    if (r.status == RunStatus::Reached || (stops.count(pc) && cpu.instructions() != resumed_at_)) {
        fire_address_actions();
        const auto bp = breakpoints_.find(pc);
        if (bp != breakpoints_.end()) return bp->second ? StopKind::HwBreakpoint : StopKind::Breakpoint;
    }
    return StopKind::None;
}

GdbServer::StopKind GdbServer::resume(bool step) {
    if (hooks_->on_resume) hooks_->on_resume();
    if (step) return step_once();
    resumed_at_ = board_.cpu().instructions();
    board_.hold_exceptions(step_interrupts_ == StepInterrupts::On);
    StopKind k = StopKind::None;
    while (k == StopKind::None) {
        if (stop_requested()) k = StopKind::Stopped;
        else if (time_up()) k = StopKind::TimeUp;
        else if ((k = run_slice()) != StopKind::None) break;
        else if (!link_.read(0)) k = StopKind::Detached;
        else if (link_.take_interrupt()) k = StopKind::Interrupt;
    }
    board_.hold_exceptions(false);
    return k;
}

// ---- packets ----------------------------------------------------------------

std::string GdbServer::stop_reply() const {
    std::string s;
    switch (last_stop_) {
        case StopKind::Fault: s = "T0b"; break;
        case StopKind::Interrupt: s = "T02"; break;
        case StopKind::Requested: s = "T00"; break;
        case StopKind::Breakpoint: s = "T05swbreak:;"; break;
        case StopKind::HwBreakpoint: s = "T05hwbreak:;"; break;
        case StopKind::Watch: {
            const WatchHit& hit = board_.cpu().watch_hit();
            const char* kind = hit.kind == WatchKind::Write ? "watch" : hit.kind == WatchKind::Read ? "rwatch" : "awatch";
            char buf[48];
            std::snprintf(buf, sizeof buf, "T05%s:%08x;", kind, hit.address);
            s = buf;
            break;
        }
        default: s = "T05"; break;
    }
    const CortexM4& cpu = board_.cpu();
    s += "0d:" + hex_u32_le(cpu.reg(13)) + ";0f:" + hex_u32_le(cpu.reg(15) & ~1u) + ";thread:1;";
    return s;
}

// Reads byte by byte and stops at the first address that cannot be read. A shorter reply is valid
// in the protocol: 8 bytes asked for 4 before the end of a readable range give 4. An error is
// returned when not even the first byte is readable; a length of 0 gives an empty reply.
std::string GdbServer::read_memory(uint32_t address, size_t length) const {
    length = std::min(length, kMaxMemoryBytes);
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        if (a < address) break;  // wrapped past the top of the address space
        const Region region = region_of(a);
        uint8_t byte = 0;
        // Peripherals are looked at by the word and the byte is cut out: address 0x40000002 is
        // bits 16 to 23 of the word at 0x40000000.
        if (region == Region::Peripheral) {
            // peek, never read: a debugger's view must not clear a flag.
            byte = static_cast<uint8_t>(board_.bus().peek(a & ~3u) >> ((a & 3u) * 8));
        } else if (region != Region::None || is_trap(a)) {
            try {
                board_.cpu().read_memory(a, &byte, 1);
            } catch (const std::out_of_range&) {
                break;
            }
        } else {
            break;
        }
        out += hex_u8(byte);
    }
    return out.empty() && length ? "E01" : out;
}

bool GdbServer::write_memory(uint32_t address, const std::string& bytes) {
    if (bytes.empty()) return true;
    const uint32_t last = address + static_cast<uint32_t>(bytes.size() - 1);
    if (last < address) return false;
    const Region region = region_of(address);
    if (region == Region::None || region_of(last) != region) return false;
    CortexM4& cpu = board_.cpu();
    if (region == Region::Peripheral) {
        Bus& bus = board_.bus();
        auto word_of = [&](size_t at, unsigned n) {
            uint32_t v = 0;
            for (unsigned k = 0; k < n; ++k) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + k])) << (8 * k);
            return v;
        };
        // One access of the width the debugger wrote (a register write is
        // a word), bytes otherwise.
        if (bytes.size() == 4 && (address & 3u) == 0) {
            bus.write(address, word_of(0, 4), 4);
        } else if (bytes.size() == 2 && (address & 1u) == 0) {
            bus.write(address, word_of(0, 2), 2);
        } else {
            for (size_t i = 0; i < bytes.size(); ++i)
                bus.write(address + static_cast<uint32_t>(i), word_of(i, 1), 1);
        }
        bus.clear_side_effects();
        cpu.note_external_write();
        return true;
    }
    // The board's rule: flash is refused (gdb says it cannot access it).
    try {
        board_.write_memory(address, bytes.data(), bytes.size());
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

std::string GdbServer::features_reply(std::string_view annex, std::string_view range) const {
    if (annex != "target.xml") return "E00";
    return rsp::xfer_reply(gdb_registers::target_xml(), range);
}

void GdbServer::handle(const std::string& packet) {
    if (packet.empty()) {
        send_packet("");
        return;
    }
    const std::string_view p(packet);
    const std::string_view args = p.substr(1);
    auto resume_at = [&](std::string_view addr_text, int step) {
        if (!addr_text.empty()) {
            const auto a = parse_hex(addr_text);
            if (!a) {
                send_packet("E01");
                return;
            }
            board_.cpu().set_reg(15, *a);
        }
        resume_step_ = step;
    };

    switch (p[0]) {
        case '?': send_packet(non_stop_ && running_ ? "OK" : stop_reply()); return;
        case 'g': send_packet(gdb_registers::read_all(board_.cpu())); return;
        case 'G': send_packet(gdb_registers::write_all(board_.cpu(), args) ? "OK" : "E01"); return;
        case 'p': {
            const auto n = parse_hex(args);
            const auto v = n ? gdb_registers::read(board_.cpu(), *n) : std::nullopt;
            send_packet(v.value_or("E01"));
            return;
        }
        case 'P': {
            const auto eq = args.find('=');
            const auto n = eq == std::string_view::npos ? std::nullopt : parse_hex(args.substr(0, eq));
            send_packet(n && gdb_registers::write(board_.cpu(), *n, args.substr(eq + 1)) ? "OK" : "E01");
            return;
        }
        case 'm': {
            const auto al = parse_address_length(args, 0);
            send_packet(al ? read_memory(al->address, al->length) : "E01");
            return;
        }
        case 'M': {
            const auto al = parse_address_length(args, ':');
            const auto bytes = al ? parse_hex_bytes(al->tail) : std::nullopt;
            send_packet(bytes && bytes->size() == al->length && write_memory(al->address, *bytes) ? "OK" : "E01");
            return;
        }
        case 'X': {
            const auto al = parse_address_length(args, ':');
            const auto bytes = al ? rsp::unescape_binary(al->tail) : std::nullopt;
            send_packet(bytes && bytes->size() == al->length && write_memory(al->address, *bytes) ? "OK" : "E01");
            return;
        }
        case 'c': resume_at(args, 0); return;
        case 's': resume_at(args, 1); return;
        case 'C':
        case 'S': {
            // The signal means nothing to the board; an address may follow.
            const auto semi = args.find(';');
            resume_at(semi == std::string_view::npos ? std::string_view() : args.substr(semi + 1), p[0] == 'S');
            return;
        }
        case 'Z':
        case 'z': handle_breakpoint(args.empty() ? 0 : args[0], p[0] == 'Z', args); return;
        case 'H': {
            // One thread: 0 (any), -1 (all) and 1 are it.
            const std::string_view id = args.size() > 1 ? args.substr(1) : std::string_view();
            send_packet(id == "0" || id == "-1" || id == "1" ? "OK" : "E01");
            return;
        }
        case 'T': send_packet(args == "1" ? "OK" : "E01"); return;
        case 'D': send_packet("OK"); return;
        case 'k': kill_ = true; return;
        case '!':
            extended_ = true;
            send_packet("OK");
            return;
        default: break;
    }

    if (p == "qSupported" || p.starts_with("qSupported:")) {
        char reply[128];
        std::snprintf(reply, sizeof reply,
                      "PacketSize=%zx;QStartNoAckMode+;qXfer:features:read+;qXfer:memory-map:read+;swbreak+;hwbreak+;"
                      "vContSupported+;QNonStop+",
                      rsp::kMaxPacket);
        send_packet(reply);
    } else if (p == "QStartNoAckMode") {
        send_packet("OK");
        link_.set_ack_mode(false);
    } else if (p.starts_with("qXfer:features:read:")) {
        const std::string_view rest = p.substr(std::strlen("qXfer:features:read:"));
        const auto colon = rest.find(':');
        send_packet(colon == std::string_view::npos ? "E01" : features_reply(rest.substr(0, colon), rest.substr(colon + 1)));
    } else if (p == "qAttached" || p.starts_with("qAttached:")) {
        send_packet("1");
    } else if (p == "qC") {
        send_packet("QC1");
    } else if (p == "qfThreadInfo") {
        send_packet("m1");
    } else if (p == "qsThreadInfo") {
        send_packet("l");
    } else if (p == "qOffsets") {
        send_packet("Text=0;Data=0;Bss=0");
    } else if (p.starts_with("qSymbol")) {
        send_packet("OK");
    } else if (p == "vCont?") {
        send_packet("vCont;c;C;s;S;t");
    } else if (p == "QNonStop:0" || p == "QNonStop:1") {
        non_stop_ = p.back() == '1';
        send_packet("OK");
    } else if (p == "vStopped") {
        send_packet("OK");  // one thread: its stop was the only one to report
    } else if (p.starts_with("vRun")) {
        // extended-remote's run: the board starts again, halted at the reset vector.
        running_ = false;
        reset_board();
        send_packet(stop_reply());
    } else if (p.starts_with("vCont;")) {
        handle_vcont(p.substr(6));
    } else if (p.starts_with("qRcmd,")) {
        const auto text = parse_hex_bytes(p.substr(6));
        if (!text) {
            send_packet("E01");
            return;
        }
        bool ok = true;
        const std::string out = monitor(*text, ok);
        if (!ok) {
            send_packet(out);
            return;
        }
        send_console(out);
        send_packet("OK");
    } else if (p.starts_with("qXfer:memory-map:read::")) {
        send_packet(memory_map_reply(p.substr(std::strlen("qXfer:memory-map:read::"))));
    } else if (p.starts_with("vFlash")) {
        handle_flash(p);
    } else if (p.starts_with("vKill")) {
        send_packet("OK");
        kill_ = true;
    } else {
        send_packet("");
    }
    return;
}

// ---- breakpoints and watchpoints ----------------------------------------------

void GdbServer::handle_breakpoint(char type, bool insert, std::string_view args) {
    // Z0 software, Z1 hardware: both are the core's stop addresses.
    // Z2 write, Z3 read, Z4 access watchpoints: the core's data watchpoints.
    if (args.size() < 2 || type < '0' || type > '4' || args[1] != ',') {
        send_packet("");  // no such kind
        return;
    }
    // For a watchpoint the second number is the length in bytes. For a breakpoint it is the kind
    // of instruction, which is parsed but makes no difference here.
    const auto al = parse_address_length(args.substr(2), 0);
    // "ADDR,KIND" may be followed by conditions (";X..."): not offered.
    if (!al) {
        send_packet("E01");
        return;
    }
    if (type >= '2') {
        const WatchKind kind = type == '2' ? WatchKind::Write : type == '3' ? WatchKind::Read : WatchKind::Access;
        CortexM4& cpu = board_.cpu();
        if (!insert) {
            // Removal is answered with OK whether or not there was such a watchpoint, so gdb can
            // repeat a request.
            cpu.remove_watch(al->address, al->length, kind);
            send_packet("OK");
        } else {
            // E0e: no room (more than the core's comparators), E01: not RAM
            // or registers; gdb then says it could not insert the watchpoint.
            const bool full = cpu.watch_count() >= CortexM4::kMaxWatchpoints;
            // The core is asked to add one only if there is room, and the two failures get
            // different codes.
            send_packet(!full && cpu.add_watch(al->address, al->length, kind) ? "OK" : full ? "E0e" : "E01");
        }
        return;
    }
    // Without the Thumb bit the address equals the masked program counter that resume() looks up.
    const uint32_t address = al->address & ~1u;
    if (!insert) {
        breakpoints_.erase(address);
    } else if (breakpoints_.size() >= kMaxBreakpoints && !breakpoints_.count(address)) {
        // Setting a breakpoint that already exists is accepted even at the limit, because it adds
        // no entry.
        send_packet("E0e");
        return;
    } else {
        // The value remembers whether gdb asked for a hardware breakpoint, so that the stop reply
        // can name the same sort. There is one entry per address, and a later request replaces the
        // earlier one.
        breakpoints_[address] = type == '1';
    }
    send_packet("OK");
}

// "vCont;ACTION[:THREAD];...": the first action for thread 1 (or for all
// threads) decides; an action only for threads that do not exist is an error.
void GdbServer::handle_vcont(std::string_view actions) {
    while (!actions.empty()) {
        const auto semi = actions.find(';');
        const std::string_view action = actions.substr(0, semi);
        actions = semi == std::string_view::npos ? std::string_view() : actions.substr(semi + 1);
        const auto colon = action.find(':');
        const std::string_view verb = action.substr(0, colon);
        const std::string_view thread = colon == std::string_view::npos ? std::string_view("-1") : action.substr(colon + 1);
        const bool ours = thread == "-1" || thread == "0" || thread == "1" || thread == "p1.1" || thread == "p1.-1" ||
                          thread == "p-1.-1";
        const bool stop = verb == "t" && non_stop_;  // non-stop's stop request
        if (!stop && (verb.empty() || (verb[0] != 'c' && verb[0] != 'C' && verb[0] != 's' && verb[0] != 'S'))) {
            send_packet("");
            return;
        }
        if (!ours) continue;
        if (stop) {
            // A stop is reported only for a thread that was running.
            send_packet("OK");
            if (running_) stop_running(StopKind::Requested);
            return;
        }
        resume_step_ = verb[0] == 's' || verb[0] == 'S';
        return;
    }
    send_packet("E01");  // no action for the one thread there is
}

// ---- memory map and flash programming ----------------------------------------

std::string GdbServer::memory_map_reply(std::string_view range) const {
    // Flash as flash in pages of the bank layout in force (gdb's load
    // programs it with vFlash packets, as through a probe) and its alias
    // at 0 as read-only; the rest as RAM, so gdb reads registers and RAM
    // and leaves the rest to the server's replies.
    char xml[720];
    std::snprintf(xml, sizeof xml,
                  "<?xml version=\"1.0\"?>\n"
                  "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                  "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
                  "<memory-map>\n"
                  "  <memory type=\"rom\" start=\"0x0\" length=\"0x%x\"/>\n"
                  "  <memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "  <memory type=\"flash\" start=\"0x%x\" length=\"0x%x\">\n"
                  "    <property name=\"blocksize\">0x%x</property>\n"
                  "  </memory>\n"
                  "  <memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "</memory-map>\n",
                  kFlashSize, kFlashSize, kFlashBase - kFlashSize, kFlashBase, kFlashSize,
                  board_.flash().page_size(), kFlashBase + kFlashSize, 0u - (kFlashBase + kFlashSize));
    return rsp::xfer_reply(xml, range);
}

// gdb's load: vFlashErase (whole pages), vFlashWrite, vFlashDone, through
// the flash controller's own erase and programming, so flash takes only
// what the device's would. Writes are gathered into the double words the
// controller programs and programmed at vFlashDone (gdb's pieces need not
// end on a double word). Only flash changes; the core stays halted where
// it is and every peripheral, RAM and the power stage keep their state
// (gdb then sets the PC to the image's entry point; `monitor reset halt`
// starts it cleanly).
void GdbServer::handle_flash(std::string_view p) {
    Flash& flash = board_.flash();
    const uint32_t page = flash.page_size();
    const auto in_flash = [](uint32_t a, uint32_t n) { return a >= kFlashBase && n <= kFlashSize && a - kFlashBase <= kFlashSize - n; };
    if (p.starts_with("vFlashErase:")) {
        const auto al = parse_address_length(p.substr(std::strlen("vFlashErase:")), 0);
        if (!al || !in_flash(al->address, al->length) || (al->address - kFlashBase) % page || al->length % page) {
            send_packet("E01");
            return;
        }
        for (uint32_t at = 0; at < al->length; at += page) {
            if (flash.erase_page(al->address + at) != Flash::Result::Ok) {
                send_packet("E01");
                return;
            }
        }
        board_.cpu().note_external_write();
        send_packet("OK");
    } else if (p.starts_with("vFlashWrite:")) {
        const std::string_view rest = p.substr(std::strlen("vFlashWrite:"));
        const auto colon = rest.find(':');
        const auto address = colon == std::string_view::npos ? std::nullopt : parse_hex(rest.substr(0, colon));
        const auto bytes = address ? rsp::unescape_binary(rest.substr(colon + 1)) : std::nullopt;
        if (!bytes || !in_flash(*address, static_cast<uint32_t>(bytes->size()))) {
            send_packet("E01");
            return;
        }
        for (size_t i = 0; i < bytes->size(); ++i) {
            const uint32_t a = *address + static_cast<uint32_t>(i);
            auto [it, fresh] = flash_pending_.try_emplace(a & ~7u);
            if (fresh) it->second.fill(Flash::kErased);
            it->second[a & 7u] = static_cast<uint8_t>((*bytes)[i]);
        }
        send_packet("OK");
    } else if (p == "vFlashDone") {
        bool ok = true;
        for (const auto& [address, dword] : flash_pending_)
            ok = flash.program(address, std::span<const uint8_t>(dword.data(), dword.size())) == Flash::Result::Ok && ok;
        flash_pending_.clear();
        board_.cpu().note_external_write();
        send_packet(ok ? "OK" : "E01");
    } else {
        send_packet("");
    }
}

}  // namespace vboard
