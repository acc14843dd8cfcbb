#include "board/halting_debug.h"

#include <algorithm>
#include <cstdio>

#include "board/virtual_board.h"
#include "models/scb.h"

namespace vboard {
namespace {

// CPSID/CPSIE and MSR to a special register change PRIMASK themselves: a
// masked step must leave what they set.
bool changes_primask(uint32_t hw, uint32_t hw2) {
    if ((hw & 0xFFEFu) == 0xB662u) return true;                     // cpsie/cpsid i
    return (hw & 0xFFF0u) == 0xF380u && (hw2 & 0xFF00u) == 0x8800u;  // msr spec_reg, rn
}

}  // namespace

HaltingDebug::HaltingDebug(Board& board) : board_(board) {
    board_.cpu().set_ram_code(true);
    board_.scb().on_system_reset_request = [this] { reset_requested_ = true; };
    retired_at_ = board_.cpu().instructions();
}

HaltingDebug::~HaltingDebug() {
    board_.scb().on_system_reset_request = nullptr;
    board_.cpu().clear_stop_address();
    board_.cpu().clear_watches();
    board_.cpu().set_ram_code(false);
}

bool HaltingDebug::take_reset_seen() {
    const bool seen = reset_seen_;
    reset_seen_ = false;
    return seen;
}

bool HaltingDebug::take_retired() {
    const bool retired = board_.cpu().instructions() != retired_at_;
    retired_at_ = board_.cpu().instructions();
    return retired;
}

void HaltingDebug::add_reason(uint32_t reason) {
    Register& dfsr = board_.scb().regs().at("DFSR");
    dfsr.value |= reason;
}

// Whether a VC_ bit catches the exception taken for the fault (0: none
// taken, a lockup or the board's own rule: nothing to catch).
bool HaltingDebug::catch_fault(const CpuFault& fault, unsigned exception) {
    const std::string& cause = fault.cause;
    uint32_t classes = 0;
    if (cause == "STKERR" || cause == "UNSTKERR" || cause == "MSTKERR" || cause == "MUNSTKERR" || cause == "INVPC")
        classes |= kVcIntErr;
    switch (static_cast<FaultException>(exception)) {
        case FaultException::HardFault: classes |= kVcHardErr; break;
        case FaultException::MemManage: classes |= kVcMmErr; break;
        case FaultException::BusFault: classes |= kVcBusErr; break;
        case FaultException::UsageFault:
            classes |= cause == "NOCP"                                ? kVcNoCpErr
                       : cause == "UNALIGNED" || cause == "DIVBYZERO" ? kVcChkErr
                                                                      : kVcStatErr;
            break;
        default: return false;
    }
    return vector_catch_ & classes;
}

void HaltingDebug::enter_halt(uint32_t reason) {
    halted_ = true;
    locked_up_ = false;
    add_reason(reason);
}

void HaltingDebug::set_enabled(bool on) {
    enabled_ = on;
    if (!on && halted_) resume(false, false);  // debug off: a halted core runs on
}

void HaltingDebug::halt() {
    if (!enabled_ || halted_) return;
    // A core stopped on a fault halts where it stopped.
    if (locked_up_) board_.cpu().clear_fault();
    enter_halt(kHalted);
}

void HaltingDebug::resume(bool step, bool mask_interrupts) {
    if (!halted_) return;
    halted_ = false;
    CortexM4& cpu = board_.cpu();
    // A comparator matches the instruction the core resumes at, as on the
    // device (the core's own stop addresses would let it run first).
    cpu.set_reg(15, cpu.reg(15));
    if (!step) return;

    const uint32_t pc = cpu.reg(15) & ~1u;
    uint32_t code = 0;
    cpu.read_memory(pc, &code, 4);
    const bool mask = mask_interrupts && !cpu.primask() && !changes_primask(code & 0xFFFFu, code >> 16);
    if (mask) cpu.set_debug_reg(CpuReg::Primask, 1);
    const uint64_t before = cpu.instructions();
    RunStatus status = RunStatus::Done;
    // A slice may end before its instruction (the idle detector jumped the
    // clock, an exception was entered first): try again, bounded.
    for (int attempt = 0; attempt < 64 && cpu.instructions() == before; ++attempt) {
        if (breakpoints_.empty()) status = board_.run_cycles(cpu.cycles_per_instruction()).status;
        else status = board_.run_to(breakpoints_, cpu.cycles_per_instruction()).status;
        if (status != RunStatus::Done && status != RunStatus::Timeout) break;
    }
    if (mask) cpu.set_debug_reg(CpuReg::Primask, 0);
    after_run(status);
    if (!halted_ && !locked_up_) enter_halt(kHalted);
}

void HaltingDebug::set_breakpoints(std::vector<uint32_t> addresses) {
    for (auto& a : addresses) a &= ~1u;
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    breakpoints_ = std::move(addresses);
}

bool HaltingDebug::set_watch(unsigned comparator, uint32_t address, uint32_t length, WatchKind kind) {
    if (comparator >= std::size(watches_)) return false;
    clear_watch(comparator);
    if (!board_.cpu().add_watch(address, length, kind)) return false;
    watches_[comparator] = Watch{true, address, length, kind};
    return true;
}

void HaltingDebug::clear_watch(unsigned comparator) {
    if (comparator >= std::size(watches_) || !watches_[comparator].set) return;
    const Watch& w = watches_[comparator];
    board_.cpu().remove_watch(w.address, w.length, w.kind);
    watches_[comparator] = Watch{};
}

int HaltingDebug::take_watch_match() {
    const int m = matched_;
    matched_ = -1;
    return m;
}

void HaltingDebug::hold_reset(bool held) {
    if (held == in_reset_) return;
    in_reset_ = held;
    if (!held) system_reset();
}

void HaltingDebug::system_reset() {
    reset_requested_ = false;
    board_.reset_line();
    reset_seen_ = true;
    locked_up_ = false;
    halted_ = false;
    if (enabled_ && (vector_catch_ & kVcCoreReset)) enter_halt(kVcatch);
}

void HaltingDebug::after_run(RunStatus status) {
    CortexM4& cpu = board_.cpu();
    if (reset_requested_) {
        system_reset();
        return;
    }
    switch (status) {
        case RunStatus::Reached:
            if (enabled_) enter_halt(kBkpt);
            break;
        case RunStatus::Watch: {
            const WatchHit& hit = cpu.watch_hit();
            for (unsigned i = 0; i < std::size(watches_); ++i)
                if (watches_[i].set && watches_[i].address == hit.watch_address && watches_[i].kind == hit.kind)
                    matched_ = static_cast<int>(i);
            if (enabled_) enter_halt(kDwtTrap);
            break;
        }
        case RunStatus::Fault: {
            const CpuFault fault = cpu.fault();
            if (enabled_ && fault.instruction.starts_with("bkpt")) {
                // Under halting debug a bkpt halts the core on it.
                cpu.clear_fault();
                cpu.set_reg(15, fault.pc);
                enter_halt(kBkpt);
            } else if (enabled_ && catch_fault(fault, board_.fault_exception())) {
                // The exception is taken as the device takes it (its status
                // is recorded already); the core halts before the handler's
                // first instruction.
                cpu.clear_fault();
                cpu.set_reg(15, fault.pc);
                cpu.take_exception(board_.fault_exception(), board_.scb().vtor());
                // A frame that cannot be pushed faults again: the core is
                // stopped on that fault, not at the handler.
                if (cpu.fault().what.empty()) enter_halt(kVcatch);
                else locked_up_ = true;
            } else {
                locked_up_ = true;
            }
            break;
        }
        default:
            break;
    }
}

void HaltingDebug::run(uint64_t cycles) {
    if (reset_requested_) system_reset();
    if (!running() || cycles == 0) return;
    const bool stops = enabled_ && !breakpoints_.empty();
    const RunResult r = stops ? board_.run_to(breakpoints_, cycles) : board_.run_cycles(cycles);
    after_run(r.status);
}

}  // namespace vboard
