// The Cortex-M4 core of the board: libunicorn runs the instructions; this
// class adds what unicorn leaves out on M-profile: the memory map of the
// STM32G474, time (one clock step per instruction), exception entry and
// return, PRIMASK, and the detection of idle loops so the clock can jump.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/bus.h"
#include "core/clock.h"
#include "cpu/poll_lap.h"

struct uc_struct;

namespace vboard {

inline constexpr uint32_t kFlashBase = 0x08000000;
inline constexpr uint32_t kFlashSize = 512 * 1024;
inline constexpr uint32_t kSramBase = 0x20000000;
inline constexpr uint32_t kSramSize = 128 * 1024;
inline constexpr uint32_t kCcmBase = 0x10000000;        // CCM SRAM, also seen at the end of SRAM
inline constexpr uint32_t kCcmSize = 32 * 1024;
inline constexpr uint32_t kCcmAliasInSram = 0x20018000;

enum class StopReason : uint8_t {
    Deadline,     // the clock reached the requested cycle
    StopAddress,  // execution reached the stop address (not executed)
    Fault,        // an access outside the memory map or an undefined instruction
    Watch,        // a data watchpoint was hit (see watch_hit())
};

// Data watchpoints, as a debugger's watch / rwatch / awatch.
enum class WatchKind : uint8_t { Write = 1, Read = 2, Access = 3 };

struct WatchHit {
    uint32_t address = 0;        // first byte of the access inside the watched range
    uint32_t size = 0;           // width of the access in bytes
    bool write = false;
    WatchKind kind = WatchKind::Write;  // kind of the watchpoint that matched
    uint32_t watch_address = 0;  // start of the watchpoint that matched
};

// The registers a debugger reads and writes, as a probe shows them: the
// core's, the system registers and the FPU's (single precision).
enum class CpuReg : uint8_t {
    R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, Sp, Lr, Pc,
    Xpsr, Msp, Psp, Primask, Basepri, Faultmask, Control,
    S0, S31 = S0 + 31, Fpscr,
    Count
};

// The exception a fault raises on the device (its exception number), before
// the device's priority rules decide whether it is taken as itself or
// escalates to HardFault. None: the board's own rule, where a device does
// not fault at all.
enum class FaultException : uint8_t {
    None = 0,
    HardFault = 3,
    MemManage = 4,
    BusFault = 5,
    UsageFault = 6,
    SVCall = 11,
    DebugMonitor = 12,
};

struct CpuFault {
    uint32_t pc = 0;
    uint32_t address = 0;
    std::string what;
    FaultException raised = FaultException::HardFault;
    // The status bit the device sets for it (CFSR's INVSTATE, UNALIGNED,
    // IACCVIOL, PRECISERR, ...), or empty. For a board rule (None): what a
    // device would do instead.
    std::string cause;
    // The core registers when it stopped (r0..r12, sp, lr, pc) and xPSR.
    uint32_t regs[16] = {};
    uint32_t xpsr = 0;
    // A trap instruction stopped at (udf/bkpt/svc), else empty.
    std::string instruction;
};

class CortexM4 {
public:
    CortexM4(Clock& clock, Bus& bus);
    ~CortexM4();
    CortexM4(const CortexM4&) = delete;
    CortexM4& operator=(const CortexM4&) = delete;

    // Writes bytes into flash or RAM (loading an image, a debugger write).
    void write_memory(uint32_t address, const void* data, size_t size);
    void read_memory(uint32_t address, void* data, size_t size) const;
    uint32_t read_u32(uint32_t address) const;
    void write_u32(uint32_t address, uint32_t value);

    // While the flash controller is in programming mode, the core's stores
    // to main flash reach on_flash_store (address, size, value) instead of
    // faulting, as on the device; its reads still see the flash. Code does
    // not run from flash meanwhile (the loaders that program run from
    // RAM). Taking effect at once between runs, or before the next
    // instruction when switched from inside one.
    void set_flash_programming(bool on);
    std::function<void(uint32_t address, unsigned size, uint32_t value)> on_flash_store;

    // Power-on reset: SP and PC from the vector table at address 0 (flash
    // is aliased there when booting from main flash).
    void reset();

    // Runs until the clock reaches `deadline` (exclusive: no instruction
    // starts at or after it), or the PC reaches the stop address.
    StopReason run(uint64_t deadline);

    // Execution stops before any of these addresses (breakpoints). Resuming
    // from a stop runs the instruction stopped at before the check applies
    // again, as a debugger steps over the breakpoint it stands on.
    void set_stop_addresses(std::vector<uint32_t> addresses);
    void set_stop_address(uint32_t address) { set_stop_addresses({address}); }
    void clear_stop_address() {
        stops_.clear();
        block_has_stop_ = false;
        refresh_slow_code();
    }

    // Data watchpoints on RAM (SRAM, CCM SRAM) and on the peripheral and
    // private-bus registers, any length. The core stops after the
    // accessing instruction, as a Cortex-M DWT comparator does (the PC is
    // that of the next instruction). RAM ranges are watched by memory hooks
    // on just those bytes, added while the watchpoint is set; registers on
    // the bus path. With none set nothing is hooked and nothing is spent.
    // Accesses the core makes itself (exception stacking) are not seen.
    // At most kMaxWatchpoints at a time; false when full or when the
    // range is not RAM or registers.
    static constexpr size_t kMaxWatchpoints = 16;
    bool add_watch(uint32_t address, uint32_t length, WatchKind kind);
    bool remove_watch(uint32_t address, uint32_t length, WatchKind kind);
    void clear_watches();
    size_t watch_count() const { return watches_.size(); }
    const WatchHit& watch_hit() const { return hit_; }

    // Exceptions. take_exception() pushes the frame and enters the handler
    // of the given exception number (15 = SysTick).
    bool can_take_exception(unsigned number) const;  // PRIMASK, active priority, IT block
    void take_exception(unsigned number, uint32_t vtor);
    // From inside service_due (the code hook at a deadline): enters the
    // exception at this instruction boundary without leaving the emulator,
    // as take_exception() would between two runs; the instruction the hook
    // stands on is not run (it runs after the return). Only where
    // can_enter_exception_in_place() holds: a code hook is in progress, the
    // exception is not held back (can_take_exception()) and the instruction
    // cannot lie in an IT block (its state is not visible from a hook).
    bool can_enter_exception_in_place(unsigned number) const;
    void enter_exception_in_place(unsigned number, uint32_t vtor);
    uint64_t exceptions_in_place() const { return exceptions_in_place_; }
    unsigned active_exception() const;  // IPSR

    // Registers (0..12, 13 SP, 14 LR, 15 PC).
    uint32_t reg(unsigned n) const;
    void set_reg(unsigned n, uint32_t value);
    uint32_t xpsr() const;
    // Any register by name, through the same register batch the exception
    // frames use. A write keeps what the architecture keeps: the Thumb bit
    // of the PC, SP's low two bits clear, the priority bits the device has
    // (4 of BASEPRI), the one bit of PRIMASK and FAULTMASK.
    uint32_t debug_reg(CpuReg r) const;
    void set_debug_reg(CpuReg r, uint32_t value);
    bool primask() const;
    uint32_t control() const;

    const CpuFault& fault() const { return fault_; }
    // Called as the core stops on a fault (fault() is complete), from
    // inside the run: the board takes it as the device would.
    std::function<void()> on_fault;
    // Instructions the core has run, the laps it skipped included.
    uint64_t instructions() const { return instructions_; }
    // Of those, the ones in skipped laps (not emulated one by one).
    uint64_t skipped_instructions() const { return skipped_instructions_; }
    uint64_t idle_jumps() const { return idle_jumps_; }    // skips of either kind
    uint64_t poll_skips() const { return poll_skips_; }    // of those, of bounded polls
    uint64_t idle_cycles() const { return idle_cycles_; }  // cycles skipped

    // What the emulated part of the stream was made of (the benchmark's
    // floor replays its like): translated blocks entered, register reads
    // and writes on the bus path, exceptions entered.
    struct StreamCounts {
        uint64_t blocks = 0;
        uint64_t register_reads = 0, register_writes = 0;
        uint64_t exceptions = 0;
    };
    const StreamCounts& stream_counts() const { return stream_; }
    // Blocks entered by start address in flash, for the benchmark to decode
    // what they hold. Off (and free) unless switched on; switching it on
    // clears it.
    struct ProfiledBlock {
        uint32_t address = 0, bytes = 0;
        uint64_t entries = 0;
    };
    void set_block_profile(bool on);
    std::vector<ProfiledBlock> block_profile() const;

    // Cycles per instruction (a fixed figure; 1 by default).
    void set_cycles_per_instruction(uint32_t cpi) { cpi_ = cpi ? cpi : 1; }
    uint32_t cycles_per_instruction() const { return cpi_; }

    // Code the image holds, as [start, end) ranges, and the entry points of
    // the exception handlers the board never takes (every vector but reset
    // and SysTick). A block that starts outside the code (other than the
    // board's return trap) or at such a handler stops the run with a fault.
    void set_guards(std::vector<std::pair<uint32_t, uint32_t>> code, std::vector<uint32_t> handlers);

    // CCR.UNALIGN_TRP: while set, a halfword or word LDR/STR at an address
    // not aligned to its width faults as LDRD/STRD and LDM/STM always do.
    // Off at reset, as the register is. Instructions decoded before are
    // decoded again, so with it off those accesses cost nothing.
    void set_unaligned_trap(bool on);

    // Code in SRAM and CCM SRAM passes the guard too (a debugger runs its
    // loaders there). Off by default: the firmware never runs from RAM.
    void set_ram_code(bool allowed) { ram_code_ = allowed; }

    // A debugger takes over a core stopped on a fault or a trap (a `bkpt`
    // under halting debug): the stop is cleared and the core runs on from
    // wherever the PC is set.
    void clear_fault() {
        faulted_ = false;
        fault_ = {};
    }

    // Stack use: the lowest stack pointer reached within [bottom, top)
    // (after an instruction that lowers it, or an exception frame pushed),
    // reported as bytes below `top`; below `bottom`, all of it.
    void set_stack_region(uint32_t bottom, uint32_t top);
    uint32_t stack_peak_bytes() const { return stack_top_ - stack_lowest_; }
    void reset_stack_peak() { stack_lowest_ = stack_top_; }

    // Idle detection on/off (on by default; off for measuring its effect).
    void set_idle_skip(bool on) { idle_skip_ = on; }
    // The idle detector reads again only the registers the blocks run since
    // its last look may have written, and keeps the others. With the audit
    // on it reads all of them too and counts each look where what it kept
    // differs from the core (which must never happen); the run goes on with
    // what the core holds.
    void set_register_audit(bool on) { register_audit_ = on; }
    uint64_t register_audit_misses() const { return register_audit_misses_; }

    // Writes made from outside (debugger, tests) break a fixed point too.
    void note_external_write() { ++epoch_; }

    // Called before each instruction the core emulates (benchmarks decode
    // them). While it is set no lap is skipped, so it sees every one. Set
    // or cleared between runs: it takes effect at the next run().
    std::function<void(uint32_t pc, uint32_t size)> on_instruction;

    // Address of a `b .` the board uses as a return address for calls.
    static constexpr uint32_t kReturnTrap = 0x1FFF0000;

private:
    static constexpr uint32_t kNoStop = 0xFFFFFFFFu;
    struct IdleEntry {
        uint32_t address = 0;
        uint64_t epoch = ~0ull;
        uint32_t regs[16] = {};
        int stage = 0;
        uint64_t instructions = 0;  // instructions_ when last entered
        uint64_t reads = 0;         // read_seq_ when last entered
        // Checks of this head in a row that skipped nothing, and the entries
        // still to pass unchecked: a loop that never idles is looked at
        // ever more rarely (its registers cost more to read than its laps).
        uint8_t barren = 0;
        uint8_t rest = 0;
    };
    static constexpr unsigned kIdleSlots = 64;
    static constexpr unsigned kReadLog = 16;   // bus loads a skippable lap may make
    static constexpr uint64_t kMaxLap = 32;    // instructions of a poll lap analysed
    static constexpr unsigned kBarrenChecks = 4;  // checks that skip nothing before a head rests
    static constexpr unsigned kMaxRest = 64;      // entries a resting head passes unchecked

    static void on_code(uc_struct* uc, uint64_t address, uint32_t size, void* self);
    [[gnu::noinline]] void on_code_full(uc_struct* uc, uint32_t pc, uint32_t size);
    // Stop addresses, a stop to step over or an observer: every instruction
    // takes the code hook's full path.
    void refresh_slow_code() {
        slow_code_ = block_has_stop_ || stopped_at_ != kNoStop || on_instruction != nullptr || remap_pending_;
    }
    void map_flash(bool programming);
    static uint64_t on_flash_read(uc_struct* uc, uint64_t offset, unsigned size, void* self);
    static void on_flash_write(uc_struct* uc, uint64_t offset, unsigned size, uint64_t value, void* self);
    static void on_block(uc_struct* uc, uint64_t address, uint32_t size, void* self);
    static bool on_unmapped(uc_struct* uc, int type, uint64_t address, int size, int64_t value, void* self);
    static void on_interrupt(uc_struct* uc, uint32_t intno, void* self);
    static uint64_t on_mmio_read(uc_struct* uc, uint64_t offset, unsigned size, void* self);
    static void on_mmio_write(uc_struct* uc, uint64_t offset, unsigned size, uint64_t value, void* self);
    static uint64_t on_ppb_read(uc_struct* uc, uint64_t offset, unsigned size, void* self);
    static void on_ppb_write(uc_struct* uc, uint64_t offset, unsigned size, uint64_t value, void* self);

    // The idle detector's look at a block entered (see check_lap): most
    // entries only start a lap, here, without a call.
    void check_idle(uint32_t address) {
        const unsigned slot = (address >> 1) % kIdleSlots;
        IdleEntry& e = idle_[slot];
        // A block entered again without an instruction run in between is a
        // slice restarting at a block start, not a lap of a loop.
        if (e.address != address || e.epoch != epoch_ || e.instructions == instructions_ || e.rest) [[likely]] {
            if (e.address != address) e.barren = e.rest = 0;
            else if (e.rest && e.epoch == epoch_ && e.instructions != instructions_) --e.rest;
            e.address = address;
            e.epoch = epoch_;
            e.instructions = instructions_;
            e.reads = read_seq_;
            e.stage = 1;
            return;
        }
        check_lap(e, slot);
    }
    [[gnu::noinline]] void check_lap(IdleEntry& e, unsigned slot);  // a lap ended: look at it
    // The registers check_idle looks at (kIdleRegs' order: r0..r12, SP,
    // LR, xPSR) as the core holds them now, read from it where stale.
    void refresh_idle_regs();
    // Which of them the block [pc, pc + size) may write (bit per register;
    // xPSR, read at every look, aside), and kFpStale when it may write the
    // floating-point registers; decoded once per block in flash.
    uint32_t block_writes(uint32_t pc, uint32_t size) {
        const BlockWrites& b = block_writes_[(pc >> 1) % kBlockSlots];
        if (b.address == pc && b.size == size) [[likely]] return b.writes;
        return decode_block_writes(pc, size);
    }
    [[gnu::noinline]] uint32_t decode_block_writes(uint32_t pc, uint32_t size);
    // S0-S15 as the core holds them now (exception entry stacks them),
    // read from it when stale.
    const uint32_t* kept_fp_regs();
    // Every register write made around the instructions (exception entry
    // and return, a debugger, the stack pointer's low bits) goes through
    // these, which leave the kept registers stale: all of them, or those of
    // `stale` (kCoreStale: the core's, kFpStale: S0-S15).
    void set_ureg(int id, uint32_t v);
    void set_uregs(int* ids, void** vals, int count, uint32_t stale = kAllStale);
    bool fetch(uint32_t address, uint32_t size, uint32_t& out) const;
    bool skip_laps(uint64_t lap, uint64_t first_read, uint64_t reads, int counter, uint32_t step,
                   uint64_t laps_alike, uint32_t regs[16]);
    // Watchpoints (watchpoints.cpp).
    struct Watch {
        uint32_t address, length;
        WatchKind kind;
        std::vector<size_t> hooks;  // unicorn hook handles (RAM)
    };
    static void on_watched_access(uc_struct* uc, int type, uint64_t address, int size, int64_t value, void* self);
    void note_access(uint32_t address, unsigned size, bool write);
    void hook_watch(Watch& w);
    uint32_t bus_read(uint32_t address, unsigned size);
    void bus_write(uint32_t address, unsigned size, uint64_t value);
    void pull_deadline();
    void exception_return(uint32_t exc_return);
    void stop_with_fault(const std::string& what, uint32_t address, FaultException raised, const char* cause);
    void stop_on_invstate(uint32_t pc);
    bool thumb_state() const;
    bool guard(uint32_t pc);
    void stop_on_exception(uint32_t intno);
    // What the instruction at `pc` does that the bookkeeping must see
    // (thumb_effects.h), decoded once per flash address.
    uint8_t effects_at(uint32_t pc) {
        const uint32_t in_flash = pc >= kFlashBase ? pc - kFlashBase : pc;
        if (in_flash >= kFlashSize) return decode_effects(pc);
        uint8_t& e = effects_[in_flash >> 1];
        if (e == 0) e = decode_effects(pc);
        return e;
    }
    uint8_t decode_effects(uint32_t pc) const;
    bool misaligned_access(uint32_t pc, uint32_t& address) const;
    uint8_t* ram_at(uint32_t address, uint32_t size);
    const uint8_t* ram_at(uint32_t address, uint32_t size) const;
    void note_stack_pointer();
    void note_stack_write(uint32_t address) {
        if (address - stack_bottom_ < stack_top_ - stack_bottom_ && address < stack_lowest_) stack_lowest_ = address;
    }
    uint32_t ureg(int id) const;

    Clock& clock_;
    Bus& bus_;
    uc_struct* uc_ = nullptr;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> sram_;
    std::vector<uint8_t> trap_;
    std::vector<uint8_t> effects_;  // per halfword of flash, 0: not decoded yet
    bool sp_moved_ = false;         // the last instruction may have lowered SP
    bool psp_written_ = false;      // it was an MSR PSP (set with sp_moved_)
    bool unaligned_trap_ = false;   // CCR.UNALIGN_TRP, see set_unaligned_trap()

    uint64_t deadline_ = 0;
    std::vector<uint32_t> stops_;      // sorted
    uint32_t stopped_at_ = kNoStop;    // a stop address not yet stepped over
    bool slow_code_ = false;           // see refresh_slow_code()
    // The block running holds a stop address (judged at each block's start
    // by on_block): only its instructions look the stops up, so a
    // breakpoint costs nothing where the code does not pass it.
    bool block_has_stop_ = false;
    bool in_deadline_hook_ = false;    // service_due is being called from the code hook
    bool entered_in_place_ = false;    // ... and it entered an exception
    uint64_t exceptions_in_place_ = 0;
    uint64_t it_index_ = ~0ull;        // emulated instruction index of the last IT, ~0: none
    bool stop_hit_ = false;
    bool faulted_ = false;
    bool emulating_ = false;           // inside uc_emu_start
    bool ram_code_ = false;            // see set_ram_code()
    bool flash_programming_ = false;   // the mapping wanted
    bool flash_mapped_programming_ = false;  // the mapping in place
    bool remap_pending_ = false;       // stop before the next instruction to remap
    CpuFault fault_;
    uint32_t cpi_ = 1;
    uint64_t instructions_ = 0;

    bool idle_skip_ = true;
    uint64_t epoch_ = 0;
    IdleEntry idle_[kIdleSlots];
    uint32_t not_a_poll_[kIdleSlots] = {};  // loop heads whose lap did not fit the poll subset
    PollLapCache poll_laps_;
    std::vector<uint32_t> lap_pcs_;         // scratch of the lap interpreter
    const std::function<bool(uint32_t, uint32_t, uint32_t&)> lap_fetch_ = [this](uint32_t at, uint32_t size,
                                                                                uint32_t& out) {
        return fetch(at, size, out);
    };
    std::vector<LapRead> lap_reads_;
    LapRead read_log_[kReadLog];
    uint32_t idle_regs_[16] = {};  // the registers check_idle looks at, see refresh_idle_regs()
    void* idle_ptrs_[16] = {};
    static constexpr uint32_t kCoreStale = 0xFFFF, kFpStale = 1u << 16, kAllStale = kCoreStale | kFpStale;
    // Bit i: idle_regs_[i] may differ from the core's; kFpStale: fp_regs_ may.
    uint32_t regs_stale_ = kAllStale;
    uint32_t fp_regs_[16] = {};  // S0-S15, see kept_fp_regs()
    struct BlockWrites {
        uint32_t address = 1;  // odd: no block's, an empty slot
        uint32_t size = 0;
        uint32_t writes = 0;
    };
    static constexpr unsigned kBlockSlots = 4096;  // direct-mapped by address
    std::vector<BlockWrites> block_writes_;
    bool register_audit_ = false;
    uint64_t register_audit_misses_ = 0;
    uint64_t read_seq_ = 0;

    std::vector<Watch> watches_;
    bool bus_watched_ = false;        // some watchpoint covers registers
    bool watch_hit_pending_ = false;  // stop before the next instruction
    WatchHit hit_;
    uint64_t idle_jumps_ = 0;
    uint64_t poll_skips_ = 0;
    uint64_t idle_cycles_ = 0;
    uint64_t skipped_instructions_ = 0;
    StreamCounts stream_;
    // Per halfword of flash while the block profile is on: entries, bytes.
    std::vector<std::pair<uint64_t, uint32_t>> block_profile_;

    // Code span [code_lo_, code_lo_ + code_span_), 0 span: no check; the
    // handlers lie within [handlers_lo_, handlers_lo_ + handlers_span_].
    uint32_t code_lo_ = 0, code_span_ = 0;
    uint32_t handlers_lo_ = 0xFFFFFFFFu, handlers_span_ = 0;
    std::vector<uint32_t> fault_handlers_;  // sorted
    uint32_t stack_bottom_ = 0, stack_top_ = 0, stack_lowest_ = 0;

public:
    // The board's idea of the next event (the run deadline); the idle
    // detector jumps the clock there.
    std::function<uint64_t()> next_event;
    // Called when the clock reaches the run's deadline: the board services
    // what is due that it can without the core stopping, and returns the
    // new deadline, or 0 (or a cycle not ahead) to end the run there. What
    // it changes that the core may read (a model's registers, memory) it
    // reports with note_external_write(); what only looks keeps the lap.
    // Unset: every deadline ends the run.
    std::function<uint64_t()> service_due;
    // Observers (callbacks that only read the clock, the models, the plant
    // and memory, as a trace's samples do) do not end a skip of idle laps:
    // next_stop gives the first cycle a skip may not pass (a model's event,
    // a timer that acts, the run's end, an exception waiting), and a skip
    // that passes next_event() calls observe at each instruction boundary
    // where it falls, which runs the observers due then. Unset: a skip ends
    // before the next event of any kind.
    std::function<uint64_t()> next_stop;
    std::function<void()> observe;
};

}  // namespace vboard
