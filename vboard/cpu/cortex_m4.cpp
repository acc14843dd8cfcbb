#include "cortex_m4.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "cpu/thumb_decode.h"
#include "cpu/thumb_effects.h"

namespace vboard {
namespace {

constexpr uint32_t kPeriphBase = 0x40000000;
constexpr uint32_t kPeriphSize = 0x20000000;
constexpr uint32_t kPpbBase = 0xE0000000;
constexpr uint32_t kPpbSize = 0x00100000;
constexpr uint32_t kTrapSize = 0x1000;
// The floating-point part of an extended exception frame, in frame order
// (S0-S15, FPSCR; a reserved word follows).
constexpr int kFpFrameRegs = 17;
constexpr std::array<int, kFpFrameRegs> kFpFrameIds = [] {
    std::array<int, kFpFrameRegs> ids{};
    for (int i = 0; i < 16; ++i) ids[i] = UC_ARM_REG_S0 + i;
    ids[16] = UC_ARM_REG_FPSCR;
    return ids;
}();
constexpr int kExcpExceptionExit = 8;  // unicorn's interrupt number for a branch to EXC_RETURN

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

const int kIdleRegs[16] = {
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4, UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR,
};

constexpr int kCoreRegs[16] = {
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4, UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC,
};

// Unicorn's register for each CpuReg, in its order.
constexpr std::array<int, static_cast<size_t>(CpuReg::Count)> kDebugRegIds = [] {
    std::array<int, static_cast<size_t>(CpuReg::Count)> ids{};
    for (int i = 0; i < 16; ++i) ids[i] = kCoreRegs[i];
    const int system[] = {UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,       UC_ARM_REG_PSP,    UC_ARM_REG_PRIMASK,
                          UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
    for (int i = 0; i < 7; ++i) ids[static_cast<size_t>(CpuReg::Xpsr) + i] = system[i];
    for (int i = 0; i < 32; ++i) ids[static_cast<size_t>(CpuReg::S0) + i] = UC_ARM_REG_S0 + i;
    ids[static_cast<size_t>(CpuReg::Fpscr)] = UC_ARM_REG_FPSCR;
    return ids;
}();
static_assert(UC_ARM_REG_S31 == UC_ARM_REG_S0 + 31);

}  // namespace

namespace {

// The default memory map's execute-never regions: peripherals, devices and
// the system region.
bool executes_never(uint32_t address) {
    return (address >= 0x40000000u && address < 0x60000000u) || address >= 0xA0000000u;
}

// The trap instructions a core stops on: 16-bit udf, bkpt and svc, and the
// 32-bit udf.w. Anything else is shown by its encoding.
std::string trap_instruction(const uint8_t* bytes) {
    const unsigned hw = bytes[0] | (bytes[1] << 8);
    const unsigned hw2 = bytes[2] | (bytes[3] << 8);
    char buf[48];
    if ((hw & 0xFF00u) == 0xDE00u) std::snprintf(buf, sizeof buf, "udf #%u", hw & 0xFFu);
    else if ((hw & 0xFF00u) == 0xBE00u) std::snprintf(buf, sizeof buf, "bkpt #%u", hw & 0xFFu);
    else if ((hw & 0xFF00u) == 0xDF00u) std::snprintf(buf, sizeof buf, "svc #%u", hw & 0xFFu);
    else if ((hw & 0xFFF0u) == 0xF7F0u && (hw2 & 0xF000u) == 0xA000u)
        std::snprintf(buf, sizeof buf, "udf.w #%u", ((hw & 0xFu) << 12) | (hw2 & 0xFFFu));
    else if ((hw & 0xF800u) >= 0xE800u) std::snprintf(buf, sizeof buf, "instruction 0x%04X%04X", hw, hw2);
    else std::snprintf(buf, sizeof buf, "instruction 0x%04X", hw);
    return buf;
}

}  // namespace

CortexM4::CortexM4(Clock& clock, Bus& bus)
    : clock_(clock), bus_(bus), flash_(kFlashSize, 0xFF), sram_(kSramSize, 0), trap_(kTrapSize, 0),
      effects_(kFlashSize / 2, 0), block_writes_(kBlockSlots) {
    for (int i = 0; i < 16; ++i) idle_ptrs_[i] = &idle_regs_[i];
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "cpu model");

    // Booting from main flash aliases it at address 0.
    check(uc_mem_map_ptr(uc_, 0x00000000, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash alias");
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash");
    check(uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_.data()), "map sram");
    check(uc_mem_map_ptr(uc_, kCcmBase, kCcmSize, UC_PROT_ALL, sram_.data() + (kCcmAliasInSram - kSramBase)),
          "map ccm");
    // A `b .` used as the return address of calls made by the board.
    trap_[0] = 0xFE;
    trap_[1] = 0xE7;
    check(uc_mem_map_ptr(uc_, kReturnTrap, kTrapSize, UC_PROT_READ | UC_PROT_EXEC, trap_.data()), "map trap");

    check(uc_mmio_map(uc_, kPeriphBase, kPeriphSize, reinterpret_cast<uc_cb_mmio_read_t>(&on_mmio_read), this,
                      reinterpret_cast<uc_cb_mmio_write_t>(&on_mmio_write), this),
          "map peripherals");
    check(uc_mmio_map(uc_, kPpbBase, kPpbSize, reinterpret_cast<uc_cb_mmio_read_t>(&on_ppb_read), this,
                      reinterpret_cast<uc_cb_mmio_write_t>(&on_ppb_write), this),
          "map private peripheral bus");

    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&on_code), this, 1, 0), "code hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block), this, 1, 0), "block hook");
    // No memory-write hook: with one, unicorn takes its slow path for every
    // load and store. What the core must know of stores (for the idle
    // detector) and of the stack pointer (for the stack peak) it reads from
    // the instructions instead (see thumb_effects.h).
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&on_unmapped), this, 1, 0),
          "invalid access hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&on_interrupt), this, 1, 0), "interrupt hook");
}

CortexM4::~CortexM4() {
    if (uc_) uc_close(uc_);
}

uint32_t CortexM4::ureg(int id) const {
    uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}
void CortexM4::set_ureg(int id, uint32_t v) {
    uc_reg_write(uc_, id, &v);
    regs_stale_ = kAllStale;
}
void CortexM4::set_uregs(int* ids, void** vals, int count, uint32_t stale) {
    uc_reg_write_batch(uc_, ids, vals, count);
    regs_stale_ |= stale;
}

void CortexM4::write_memory(uint32_t address, const void* data, size_t size) {
    const auto* src = static_cast<const uint8_t*>(data);
    auto into = [&](std::vector<uint8_t>& mem, uint32_t base) {
        if (address >= base && size <= mem.size() && address - base <= mem.size() - size) {
            std::memcpy(mem.data() + (address - base), src, size);
            return true;
        }
        return false;
    };
    bool ok = into(flash_, kFlashBase) || into(sram_, kSramBase);
    if (!ok && address >= kCcmBase && address + size <= kCcmBase + kCcmSize) {
        std::memcpy(sram_.data() + (kCcmAliasInSram - kSramBase) + (address - kCcmBase), src, size);
        ok = true;
    }
    if (!ok) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "write of %zu bytes at 0x%08X is outside flash and RAM", size, address);
        throw std::out_of_range(buf);
    }
    // Code written into flash after it was translated must be translated
    // (and its effects decoded) again; a 32-bit instruction may start just
    // before the bytes written.
    if (address < kFlashBase || address >= kFlashBase + kFlashSize) {
        // Code in RAM too (a debugger's loaders): bytes copied in here
        // bypass the emulator's own check for code that changed.
        uc_ctl_remove_cache(uc_, address, address + size);
    } else {
        uc_ctl_remove_cache(uc_, address, address + size);
        uc_ctl_remove_cache(uc_, address - kFlashBase, address - kFlashBase + size);
        const uint32_t from = (address - kFlashBase) / 2, to = (address - kFlashBase + size + 1) / 2;
        std::fill(effects_.begin() + (from ? from - 1 : 0), effects_.begin() + to, uint8_t{0});
        std::fill(block_writes_.begin(), block_writes_.end(), BlockWrites{});
    }
    std::fill(std::begin(not_a_poll_), std::end(not_a_poll_), 0u);  // code may have changed
    poll_laps_.clear();
    ++epoch_;
}

void CortexM4::read_memory(uint32_t address, void* data, size_t size) const {
    // Flash from the host's copy: it reads the same whichever way it is mapped.
    if (address >= kFlashBase && size <= kFlashSize && address - kFlashBase <= kFlashSize - size) {
        std::memcpy(data, flash_.data() + (address - kFlashBase), size);
        return;
    }
    // RAM too: unicorn maps that very memory (a trace reads variables by
    // the thousand, and its own read path costs a search of its map).
    if (size <= kSramSize) {
        if (const uint8_t* host = ram_at(address, static_cast<uint32_t>(size))) {
            std::memcpy(data, host, size);
            return;
        }
    }
    if (uc_mem_read(uc_, address, data, size) != UC_ERR_OK) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "read of %zu bytes at 0x%08X is outside memory", size, address);
        throw std::out_of_range(buf);
    }
}

uint32_t CortexM4::read_u32(uint32_t address) const {
    uint32_t v = 0;
    read_memory(address, &v, 4);
    return v;
}

void CortexM4::write_u32(uint32_t address, uint32_t value) { write_memory(address, &value, 4); }

void CortexM4::set_flash_programming(bool on) {
    flash_programming_ = on;
    if (emulating_) {
        remap_pending_ = on != flash_mapped_programming_;
        refresh_slow_code();
        return;
    }
    map_flash(on);
}

// Main flash as plain memory (fast, executable), or in programming mode as
// I/O whose stores go to the flash controller.
void CortexM4::map_flash(bool programming) {
    if (programming == flash_mapped_programming_) return;
    check(uc_mem_unmap(uc_, kFlashBase, kFlashSize), "unmap flash");
    if (programming) {
        check(uc_mmio_map(uc_, kFlashBase, kFlashSize, reinterpret_cast<uc_cb_mmio_read_t>(&on_flash_read), this,
                          reinterpret_cast<uc_cb_mmio_write_t>(&on_flash_write), this),
              "map flash for programming");
    } else {
        check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash");
    }
    uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
    flash_mapped_programming_ = programming;
}

uint64_t CortexM4::on_flash_read(uc_struct*, uint64_t offset, unsigned size, void* self) {
    auto* cpu = static_cast<CortexM4*>(self);
    uint64_t v = 0;
    if (offset < kFlashSize && size <= kFlashSize - offset) std::memcpy(&v, cpu->flash_.data() + offset, size);
    return v;
}

void CortexM4::on_flash_write(uc_struct*, uint64_t offset, unsigned size, uint64_t value, void* self) {
    auto* cpu = static_cast<CortexM4*>(self);
    if (cpu->on_flash_store) cpu->on_flash_store(kFlashBase + static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value));
    ++cpu->epoch_;
}

void CortexM4::set_stop_addresses(std::vector<uint32_t> addresses) {
    for (auto& a : addresses) a &= ~1u;
    std::sort(addresses.begin(), addresses.end());
    stops_ = std::move(addresses);
    block_has_stop_ = !stops_.empty();  // until the next block's start says otherwise
    refresh_slow_code();
}

void CortexM4::reset() {
    const uint32_t sp = read_u32(0) & ~3u;  // SP's low bits read as zero
    const uint32_t pc = read_u32(4);
    set_ureg(UC_ARM_REG_MSP, sp);
    set_ureg(UC_ARM_REG_SP, sp);
    set_ureg(UC_ARM_REG_LR, 0xFFFFFFFF);
    set_ureg(UC_ARM_REG_PRIMASK, 0);
    set_ureg(UC_ARM_REG_CONTROL, 0);
    set_ureg(UC_ARM_REG_IPSR, 0);
    set_ureg(UC_ARM_REG_PC, pc | 1u);
    stopped_at_ = kNoStop;
    refresh_slow_code();
    it_index_ = ~0ull;
    watch_hit_pending_ = false;
    faulted_ = false;
    fault_ = {};
    stack_lowest_ = stack_top_;
    sp_moved_ = psp_written_ = false;
    set_unaligned_trap(false);  // CCR's reset value
    ++epoch_;
    // A reset vector without the Thumb bit: the device takes its first
    // instruction as a change to ARM state, which an M-profile core cannot.
    if (!(pc & 1u)) {
        char what[80];
        std::snprintf(what, sizeof what, "reset vector 0x%08X has the Thumb bit clear", pc);
        stop_with_fault(what, pc, FaultException::UsageFault, "INVSTATE");
    }
}

uint32_t CortexM4::reg(unsigned n) const { return n < 16 ? ureg(kCoreRegs[n]) : 0; }
void CortexM4::set_reg(unsigned n, uint32_t value) {
    if (n >= 16) return;
    if (n == 13) value &= ~3u;  // SP's low bits read as zero
    set_ureg(kCoreRegs[n], n == 15 ? (value | 1u) : value);  // bit 0 keeps the Thumb state
    if (n == 15) {
        stopped_at_ = kNoStop;
        refresh_slow_code();
    }
    ++epoch_;
}
uint32_t CortexM4::xpsr() const { return ureg(UC_ARM_REG_XPSR); }

uint32_t CortexM4::debug_reg(CpuReg r) const {
    if (r >= CpuReg::Count) return 0;
    const uint32_t v = ureg(kDebugRegIds[static_cast<size_t>(r)]);
    if (r == CpuReg::Pc) return v & ~1u;
    if (r == CpuReg::Control) return v & 0x7u;  // nPRIV, SPSEL, FPCA: all an M4 has
    return v;
}

void CortexM4::set_debug_reg(CpuReg r, uint32_t value) {
    switch (r) {
        case CpuReg::Sp:
        case CpuReg::Msp:
        case CpuReg::Psp: value &= ~3u; break;
        case CpuReg::Xpsr: {
            // Flags and the exception number; the execution state stays
            // (writing xPSR itself would not refresh unicorn's cached flags).
            int ids[2] = {UC_ARM_REG_APSR_NZCVQ, UC_ARM_REG_IPSR};
            uint32_t vals[2] = {value & 0xF8000000u, value & 0x1FFu};
            void* ptrs[2] = {&vals[0], &vals[1]};
            set_uregs(ids, ptrs, 2);
            ++epoch_;
            return;
        }
        case CpuReg::Primask:
        case CpuReg::Faultmask: value &= 1u; break;
        case CpuReg::Basepri: value &= 0xF0u; break;
        case CpuReg::Control: value &= 0x7u; break;
        case CpuReg::Count: return;
        default: break;
    }
    if (r <= CpuReg::Pc) {
        set_reg(static_cast<unsigned>(r), value);
        return;
    }
    set_ureg(kDebugRegIds[static_cast<size_t>(r)], value);
    ++epoch_;
}
bool CortexM4::primask() const { return ureg(UC_ARM_REG_PRIMASK) & 1u; }
uint32_t CortexM4::control() const { return ureg(UC_ARM_REG_CONTROL); }
unsigned CortexM4::active_exception() const { return ureg(UC_ARM_REG_IPSR) & 0x1FF; }

StopReason CortexM4::run(uint64_t deadline) {
    deadline_ = deadline;
    stop_hit_ = false;
    if (faulted_) return StopReason::Fault;
    if (watch_hit_pending_) {
        watch_hit_pending_ = false;
        return StopReason::Watch;
    }
    if (clock_.cycles() >= deadline) return StopReason::Deadline;
    refresh_slow_code();  // on_instruction may have been set
    // Between two runs the board services due events (a flag set, a
    // timer's callback, an exception entered): no lap seen before may be
    // compared with one after.
    ++epoch_;
    uc_err err = UC_ERR_OK;
    for (;;) {
        const uint32_t pc = ureg(UC_ARM_REG_PC);
        emulating_ = true;
        err = uc_emu_start(uc_, pc | 1u, 0xFFFFFFFFull, 0, 0);
        emulating_ = false;
        if (!remap_pending_) break;
        // The flash controller changed mode inside the run: the core
        // stopped before the next instruction; remap and go on.
        remap_pending_ = false;
        refresh_slow_code();
        map_flash(flash_programming_);
        if (err != UC_ERR_OK || faulted_ || stop_hit_ || watch_hit_pending_ || clock_.cycles() >= deadline_) break;
    }
    if (sp_moved_) note_stack_pointer();  // the last instruction run moved SP
    if (faulted_) return StopReason::Fault;
    if (err == UC_ERR_INSN_INVALID) {
        // Unicorn ends the run on an undefined instruction (udf among them)
        // instead of raising it through the interrupt hook; so too on the
        // first instruction after an interworking branch to an even
        // address, which left the Thumb bit clear: that is INVSTATE.
        if (thumb_state()) stop_on_exception(1);
        else stop_on_invstate(ureg(UC_ARM_REG_PC) & ~1u);
        return StopReason::Fault;
    }
    if (err != UC_ERR_OK) {
        stop_with_fault(uc_strerror(err), ureg(UC_ARM_REG_PC), FaultException::HardFault, "");
        return StopReason::Fault;
    }
    if (stop_hit_) return StopReason::StopAddress;
    if (watch_hit_pending_) {
        watch_hit_pending_ = false;
        return StopReason::Watch;
    }
    return StopReason::Deadline;
}

// The common case in a few compares and no call: no stop address, watch
// hit, deadline, observer or SP to note, and an instruction from flash
// with no effect to note. Everything else takes the full path.
void CortexM4::on_code(uc_struct* uc, uint64_t address, uint32_t size, void* self) {
    auto* cpu = static_cast<CortexM4*>(self);
    const auto pc = static_cast<uint32_t>(address);
    const uint32_t in_flash = pc - kFlashBase;
    if (!(cpu->sp_moved_ | cpu->watch_hit_pending_ | cpu->slow_code_) && cpu->clock_.cycles() < cpu->deadline_ &&
        in_flash < kFlashSize && cpu->effects_[in_flash >> 1] == kThumbDecoded) [[likely]] {
        cpu->clock_.step(cpu->cpi_);
        ++cpu->instructions_;
        return;
    }
    cpu->on_code_full(uc, pc, size);
}

void CortexM4::on_code_full(uc_struct* uc, uint32_t pc, uint32_t size) {
    CortexM4* cpu = this;
    if (remap_pending_) {
        uc_emu_stop(uc);  // run() remaps flash before this instruction runs
        return;
    }
    if (cpu->sp_moved_) cpu->note_stack_pointer();  // the previous instruction moved SP
    if (!cpu->stops_.empty() && pc != cpu->stopped_at_ &&
        std::binary_search(cpu->stops_.begin(), cpu->stops_.end(), pc)) {
        cpu->stop_hit_ = true;
        cpu->stopped_at_ = pc;
        cpu->refresh_slow_code();
        uc_emu_stop(uc);  // the instruction at the stop address is not executed
        return;
    }
    if (cpu->watch_hit_pending_) {
        uc_emu_stop(uc);  // a watchpoint stops after its access
        return;
    }
    if (cpu->clock_.cycles() >= cpu->deadline_) {
        // Events that only change models are serviced here, at this very
        // instruction boundary, without leaving the emulator; the rest
        // (an exception to enter, a timer's callback) end the run.
        cpu->in_deadline_hook_ = true;
        const uint64_t next = cpu->service_due ? cpu->service_due() : 0;
        cpu->in_deadline_hook_ = false;
        const bool entered = cpu->entered_in_place_;
        cpu->entered_in_place_ = false;
        if (next <= cpu->clock_.cycles() || cpu->faulted_) {
            uc_emu_stop(uc);
            return;
        }
        cpu->deadline_ = next;  // what service_due changed it noted (note_external_write)
        // The PC is the handler's now; unicorn goes on there, and this
        // instruction runs after the return.
        if (entered) return;
    }
    if (cpu->stopped_at_ != kNoStop) {
        cpu->stopped_at_ = kNoStop;
        cpu->refresh_slow_code();
    }
    const uint8_t fx = cpu->effects_at(pc);
    if (fx != kThumbDecoded) {
        uint32_t unaligned = 0;
        // (An instruction its IT block skips never reaches the hook.)
        if ((fx & (kThumbAlwaysAligned | kThumbAlignedIfTrapped)) && cpu->misaligned_access(pc, unaligned)) {
            char what[64];
            std::snprintf(what, sizeof what, "unaligned access at 0x%08X", unaligned);
            cpu->stop_with_fault(what, unaligned, FaultException::UsageFault, "UNALIGNED");
            uc_emu_stop(uc);  // the instruction is not executed
            return;
        }
        if (fx & kThumbStores) ++cpu->epoch_;  // no lap across a store is a fixed point
        if (fx & kThumbMovesSp) cpu->sp_moved_ = true;
        if (fx & kThumbWritesPsp) cpu->psp_written_ = true;  // noted with SP (MSR PSP moves SP too)
        if (fx & kThumbIt) cpu->it_index_ = cpu->instructions_ - cpu->skipped_instructions_;
    }
    cpu->clock_.step(cpu->cpi_);
    ++cpu->instructions_;
    if (cpu->on_instruction) cpu->on_instruction(pc, size);
}

void CortexM4::on_block(uc_struct*, uint64_t address, uint32_t size, void* self) {
    auto* cpu = static_cast<CortexM4*>(self);
    const auto pc = static_cast<uint32_t>(address);
    ++cpu->stream_.blocks;
    if (!cpu->block_profile_.empty() && pc - kFlashBase < kFlashSize) [[unlikely]] {
        auto& [entries, bytes] = cpu->block_profile_[(pc - kFlashBase) >> 1];
        ++entries;
        bytes = size;
    }
    if (!cpu->stops_.empty()) {
        // A block of unknown size (0) is taken to hold one.
        const auto it = std::lower_bound(cpu->stops_.begin(), cpu->stops_.end(), pc);
        const bool has = size == 0 || (it != cpu->stops_.end() && *it - pc < size);
        if (has != cpu->block_has_stop_) {
            cpu->block_has_stop_ = has;
            cpu->refresh_slow_code();
        }
    }
    // Two compares for code inside the image and away from the handlers.
    if (pc - cpu->code_lo_ >= cpu->code_span_ || pc - cpu->handlers_lo_ <= cpu->handlers_span_) {
        if (cpu->guard(pc)) return;
    }
    if (cpu->idle_skip_ && !cpu->on_instruction) cpu->check_idle(pc);
    // After the look: it saw the registers as the block found them.
    cpu->regs_stale_ |= cpu->block_writes(pc, size);
}

void CortexM4::set_block_profile(bool on) {
    block_profile_.clear();
    block_profile_.shrink_to_fit();
    if (on) block_profile_.resize(kFlashSize / 2);
}

std::vector<CortexM4::ProfiledBlock> CortexM4::block_profile() const {
    std::vector<ProfiledBlock> out;
    for (size_t i = 0; i < block_profile_.size(); ++i)
        if (block_profile_[i].first)
            out.push_back({kFlashBase + static_cast<uint32_t>(i * 2), block_profile_[i].second, block_profile_[i].first});
    return out;
}

// A block outside the image's code (other than the board's return trap),
// or at a handler the board never takes, stops the run.
bool CortexM4::guard(uint32_t pc) {
    if (pc - kReturnTrap < kTrapSize) return false;
    if (ram_code_ && (pc - kSramBase < kSramSize || pc - kCcmBase < kCcmSize)) return false;
    const bool outside = pc - code_lo_ >= code_span_;
    if (outside ? code_span_ == 0 : !std::binary_search(fault_handlers_.begin(), fault_handlers_.end(), pc))
        return false;
    if (!thumb_state()) {
        stop_on_invstate(pc);  // a branch that cleared the Thumb bit: the device's fault comes first
    } else if (outside) {
        char buf[80];
        std::snprintf(buf, sizeof buf, "jump outside the image's code to 0x%08X", pc);
        stop_with_fault(buf, pc, FaultException::None, "a device would go on executing there");
    } else {
        stop_with_fault("entry of an exception handler the firmware must never reach", pc, FaultException::None,
                        "the device would run the handler");
    }
    deadline_ = 0;  // the code hook stops before the block's first instruction
    return true;
}

void CortexM4::set_guards(std::vector<std::pair<uint32_t, uint32_t>> code, std::vector<uint32_t> handlers) {
    for (auto& a : handlers) a &= ~1u;
    std::sort(handlers.begin(), handlers.end());
    handlers.erase(std::unique(handlers.begin(), handlers.end()), handlers.end());
    fault_handlers_ = std::move(handlers);
    // Empty: a window of the one address 0xFFFFFFFF, which is never code.
    handlers_lo_ = fault_handlers_.empty() ? 0xFFFFFFFFu : fault_handlers_.front();
    handlers_span_ = fault_handlers_.empty() ? 0 : fault_handlers_.back() - fault_handlers_.front();
    code_lo_ = 0;
    code_span_ = 0;
    if (!code.empty()) {
        uint32_t lo = code.front().first, hi = code.front().second;
        for (const auto& [start, end] : code) {
            lo = std::min(lo, start);
            hi = std::max(hi, end);
        }
        code_lo_ = lo;
        code_span_ = hi - lo;
    }
}

void CortexM4::set_stack_region(uint32_t bottom, uint32_t top) {
    stack_bottom_ = bottom;
    stack_top_ = top;
    stack_lowest_ = top;
}

// A write can schedule an event earlier than the slice's deadline (the
// tick being started, a conversion begun): end the slice there.
void CortexM4::pull_deadline() {
    if (!next_event) return;
    const uint64_t next = next_event();
    if (next < deadline_) deadline_ = next;
}

// Laps of a loop are skipped when they can only repeat themselves until the
// next event of some model: the block at the loop head is entered again
// with nothing stored (to RAM or a peripheral) and no peripheral read with a
// side effect since, so every load gives what it gave last lap. Either the
// registers are the same as a lap before (a fixed point: the main loop
// waiting for the tick, a poll of TXE), or exactly one of them counts and
// the lap, decoded, is a bounded poll (see poll_lap.h). Whole laps are
// skipped, never past a cycle at which a load could see a change, and each
// skipped lap's bus loads are counted as made: what the firmware sees, its
// timing to the cycle and the access counts are those of running every lap.
void CortexM4::check_lap(IdleEntry& e, unsigned slot) {
    const uint32_t address = e.address;
    const uint64_t lap = instructions_ - e.instructions;
    const uint64_t reads = read_seq_ - e.reads;
    refresh_idle_regs();
    uint32_t* const regs = idle_regs_;
    bool skipped = false;
    if (e.stage == 2 && reads <= kReadLog) {
        if (std::memcmp(regs, e.regs, sizeof e.regs) == 0) {
            skipped = skip_laps(lap, e.reads, reads, -1, 0, ~0ull, regs);
        } else if (lap <= kMaxLap && not_a_poll_[slot] != address) {
            lap_reads_.clear();
            for (uint64_t k = 0; k < reads; ++k) lap_reads_.push_back(read_log_[(e.reads + k) % kReadLog]);
            const LapAnalysis a = poll_laps_.analyse(address, lap, e.regs, regs, lap_reads_, lap_fetch_, lap_pcs_);
            bool stop_inside = false;
            if (!stops_.empty())
                for (uint32_t pc : lap_pcs_) stop_inside |= std::binary_search(stops_.begin(), stops_.end(), pc);
            if (a.ok && !stop_inside) skipped = skip_laps(lap, e.reads, reads, a.counter, a.step, a.laps_alike, regs);
            else if (!a.ok) not_a_poll_[slot] = address;
        }
    }
    // A head whose checks keep skipping nothing rests between checks, up
    // to kMaxRest entries; one skip makes it a head checked every time.
    if (e.stage == 2) {
        if (skipped) {
            e.barren = 0;
        } else if (++e.barren >= kBarrenChecks) {
            e.rest = static_cast<uint8_t>(std::min(1u << std::min(e.barren - kBarrenChecks, 6u), kMaxRest));
            e.barren = static_cast<uint8_t>(std::min(e.barren + 0u, kBarrenChecks + 6));
        }
    }
    std::memcpy(e.regs, regs, sizeof e.regs);
    e.stage = 2;
    e.instructions = instructions_;
    e.reads = read_seq_;
}

void CortexM4::refresh_idle_regs() {
    constexpr uint32_t kXpsr = 1u << 15;  // the flags: written by most blocks, so read at every look
    const uint32_t stale = (regs_stale_ | kXpsr) & kCoreStale;
    regs_stale_ &= ~kCoreStale;
    if (stale == kCoreStale) {
        uc_reg_read_batch(uc_, const_cast<int*>(kIdleRegs), idle_ptrs_, 16);
    } else {
        int ids[16];
        void* ptrs[16];
        int n = 0;
        for (unsigned m = stale; m; m &= m - 1) {
            const int i = __builtin_ctz(m);
            ids[n] = kIdleRegs[i];
            ptrs[n++] = idle_ptrs_[i];
        }
        uc_reg_read_batch(uc_, ids, ptrs, n);
    }
    if (register_audit_) {
        uint32_t now[16];
        void* ptrs[16];
        for (int i = 0; i < 16; ++i) ptrs[i] = &now[i];
        uc_reg_read_batch(uc_, const_cast<int*>(kIdleRegs), ptrs, 16);
        if (std::memcmp(now, idle_regs_, sizeof now) != 0) {
            ++register_audit_misses_;
            std::memcpy(idle_regs_, now, sizeof now);
        }
    }
}

uint32_t CortexM4::decode_block_writes(uint32_t pc, uint32_t size) {
    static_assert(kFpStale == kThumbWritesFp && kAllStale == kThumbWritesAll);
    const uint32_t in_flash = pc >= kFlashBase ? pc - kFlashBase : pc;
    // Code outside flash may change under its translation's feet; a block
    // of unknown size may hold anything.
    if (in_flash >= kFlashSize || size == 0 || size > kFlashSize - in_flash) return kAllStale;
    BlockWrites& b = block_writes_[(pc >> 1) % kBlockSlots];
    uint32_t writes = 0;
    for (uint32_t at = pc; at < pc + size && writes != kThumbWritesAll;) {
        uint32_t hw = 0, hw2 = 0;
        if (!fetch(at, 2, hw) || (thumb_is_wide(hw) && !fetch(at + 2, 2, hw2))) return kAllStale;
        writes |= thumb_written_registers(hw, hw2);
        at += thumb_is_wide(hw) ? 4 : 2;
    }
    // Bit 15 is the PC's, which the look does not keep; its slot is xPSR's.
    b = BlockWrites{pc, size, writes & ~(1u << 15)};
    return b.writes;
}

bool CortexM4::skip_laps(uint64_t lap, uint64_t first_read, uint64_t reads, int counter, uint32_t step,
                         uint64_t laps_alike, uint32_t regs[16]) {
    const uint64_t next = next_event ? next_event() : deadline_;
    uint64_t target = std::min(next, deadline_);
    // Observers in the way (the deadline is theirs: the next stop lies
    // beyond it) are passed and run inside the skip.
    const bool passes = observe && next_stop && target == next;
    const uint64_t stop = passes ? next_stop() : target;
    target = std::max(target, stop);
    const uint64_t now = clock_.cycles();
    const uint64_t lap_cycles = lap * cpi_;
    // Up against the next event counts as idle too (true): the loop waits.
    if (target <= now || lap_cycles == 0) return true;
    // A load in the last lap skipped runs before `target`: an instruction
    // started at target - 1 already sees the state at target.
    const uint64_t laps = std::min((target - now - 1) / lap_cycles, laps_alike);
    if (laps == 0) return laps_alike > 0;
    for (uint64_t k = 0; k < reads; ++k) bus_.credit_reads(read_log_[(first_read + k) % kReadLog].address, laps);
    if (counter >= 0) {
        regs[counter] += static_cast<uint32_t>(laps) * step;
        uc_reg_write(uc_, kIdleRegs[counter], &regs[counter]);  // regs is what check_idle keeps: not stale
        ++poll_skips_;
    }
    const uint64_t end = now + laps * lap_cycles;
    // Each observer due on the way runs at the instruction boundary it
    // would have run at (every instruction takes cpi_ cycles), with the
    // clock and the instruction count as they are there.
    uint64_t at = now;
    auto advance_to = [&](uint64_t cycle) {
        const uint64_t instructions = (cycle - at) / cpi_;
        instructions_ += instructions;
        skipped_instructions_ += instructions;
        idle_cycles_ += cycle - at;
        clock_.step(cycle - at);
        at = cycle;
    };
    if (passes && next <= end) {
        // Observers change nothing the stop depends on.
        for (uint64_t due = next; due <= end;) {
            advance_to(due <= at ? at : at + (due - at + cpi_ - 1) / cpi_ * cpi_);
            observe();
            const uint64_t after = next_event();
            if (after <= at) break;  // not an observer's after all: never loop on it
            due = after;
        }
        // The deadline was the first observer's: now the next event's, or
        // the stop's if that comes first (the run's end, a tick waiting).
        deadline_ = std::min(next_event(), stop);
    }
    advance_to(end);
    ++idle_jumps_;
    return true;
}

// Code and data for the lap interpreter, straight from the host copies of
// flash and RAM where they lie there.
bool CortexM4::fetch(uint32_t address, uint32_t size, uint32_t& out) const {
    out = 0;
    const uint32_t in_flash = address >= kFlashBase ? address - kFlashBase : address;
    if (in_flash < kFlashSize && kFlashSize - in_flash >= size) {
        std::memcpy(&out, flash_.data() + in_flash, size);
        return true;
    }
    if (address >= kSramBase && address - kSramBase < kSramSize && kSramBase + kSramSize - address >= size) {
        std::memcpy(&out, sram_.data() + (address - kSramBase), size);
        return true;
    }
    return uc_mem_read(uc_, address, &out, size) == UC_ERR_OK;
}

// The address the access of the instruction at `pc` starts at is not
// aligned as the device requires (the emulator lets every access through):
// a word for LDRD/STRD, LDM/STM, LDREX/STREX and VLDR/VSTR, VLDM/VSTM, a
// halfword for LDREXH/STREXH; the access's width for a single load or store
// and TBH's table read, which are only asked while CCR.UNALIGN_TRP is set.
bool CortexM4::misaligned_access(uint32_t pc, uint32_t& address) const {
    uint32_t hw = 0, hw2 = 0;
    if (!fetch(pc, 2, hw) || (thumb_is_wide(hw) && !fetch(pc + 2, 2, hw2))) return false;
    const ThumbInstruction i = decode_thumb(hw, hw2);
    // A literal's base is the instruction's address plus 4, word-aligned.
    const uint32_t base = i.rn == 15 ? (pc + 4) & ~3u : ureg(kCoreRegs[i.rn]);
    const uint32_t offset = i.up ? base + i.imm : base - i.imm;
    address = base;
    uint32_t alignment = 4;
    switch (i.form) {
        case ThumbForm::LoadStoreDual:
            if (i.rn == 15 || i.bytes == 1) return false;
            if (i.bytes) {  // an exclusive, at [rn, #imm]
                alignment = i.bytes;
                address = base + i.imm;
            } else if (i.pre_index) {
                address = offset;
            }
            break;
        case ThumbForm::TableBranch:
            if (i.op != 1 || i.rn == 15) return false;
            alignment = 2;
            address = base + (ureg(kCoreRegs[i.rm]) << 1);
            break;
        case ThumbForm::LoadStoreMultiple:
            if (i.op == 2) address = base - 4u * static_cast<uint32_t>(__builtin_popcount(i.registers));
            break;
        case ThumbForm::CoprocessorLoadStore:
            if (i.pre_index) address = offset;
            break;
        case ThumbForm::LoadStore:
            if (i.bytes < 2) return false;
            alignment = i.bytes;
            if (i.addressing == ThumbAddressing::Register) address = base + (ureg(kCoreRegs[i.rm]) << i.shift);
            else if (i.addressing == ThumbAddressing::Offset || i.pre_index) address = offset;
            break;
        default:
            return false;
    }
    return address & (alignment - 1);
}

void CortexM4::set_unaligned_trap(bool on) {
    if (on == unaligned_trap_) return;
    unaligned_trap_ = on;
    std::fill(effects_.begin(), effects_.end(), uint8_t{0});  // decoded again with the rule in force
}

uint8_t CortexM4::decode_effects(uint32_t pc) const {
    uint32_t hw = 0, hw2 = 0;
    if (!fetch(pc, 2, hw)) return kThumbDecoded;
    if (thumb_is_wide(hw) && !fetch(pc + 2, 2, hw2)) return kThumbDecoded;
    const uint8_t fx = thumb_effects(hw, hw2);
    return unaligned_trap_ ? fx : fx & ~kThumbAlignedIfTrapped;
}

// The lowest stack pointer reached is the stack peak: every store into the
// stack lies at or above it. Below the stack's bottom (an overrun into the
// variables) the whole stack counts as used.
//
// SP's low two bits read as zero and writes to them are ignored: the
// emulator keeps what an instruction wrote, so they are cleared here, after
// every instruction that may write SP and before the next one runs. So
// too SP_process written by MSR while SP_main is in use.
void CortexM4::note_stack_pointer() {
    sp_moved_ = false;
    if (psp_written_) {
        psp_written_ = false;
        if (const uint32_t psp = ureg(UC_ARM_REG_PSP); psp & 3u) set_ureg(UC_ARM_REG_PSP, psp & ~3u);
    }
    uint32_t sp = ureg(UC_ARM_REG_SP);
    if (sp & 3u) {
        sp &= ~3u;
        set_ureg(UC_ARM_REG_SP, sp);
    }
    if (stack_top_ == stack_bottom_) return;
    if (sp < stack_bottom_) stack_lowest_ = stack_bottom_;
    else note_stack_write(sp);
}

bool CortexM4::on_unmapped(uc_struct* uc, int type, uint64_t address, int, int64_t, void* self) {
    auto* cpu = static_cast<CortexM4*>(self);
    const char* what = "invalid memory access";
    switch (type) {
        case UC_MEM_READ_UNMAPPED: what = "read of unmapped memory"; break;
        case UC_MEM_WRITE_UNMAPPED: what = "write to unmapped memory"; break;
        case UC_MEM_FETCH_UNMAPPED: what = "instruction fetch from unmapped memory"; break;
        case UC_MEM_WRITE_PROT: what = "write to read-only memory"; break;
        case UC_MEM_FETCH_PROT: what = "instruction fetch from non-executable memory"; break;
        default: break;
    }
    const auto at = static_cast<uint32_t>(address);
    if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
        // The default memory map never executes the peripheral, device and
        // system regions (MemManage); elsewhere a fetch from nothing is a
        // bus error. A branch that cleared the Thumb bit faults first.
        if (!cpu->thumb_state()) cpu->stop_on_invstate(at);
        else if (executes_never(at)) cpu->stop_with_fault(what, at, FaultException::MemManage, "IACCVIOL");
        else cpu->stop_with_fault(what, at, FaultException::BusFault, "IBUSERR");
    } else {
        cpu->stop_with_fault(what, at, FaultException::BusFault, "PRECISERR");
    }
    uc_emu_stop(uc);
    return false;
}

bool CortexM4::thumb_state() const { return ureg(UC_ARM_REG_XPSR) & (1u << 24); }

// An interworking branch (BX, BLX, POP or LDR into the PC) to an address
// with bit 0 clear has cleared EPSR.T: the next instruction raises INVSTATE
// there, with the branch's effects (LR of a BLX, SP of a POP) in place.
void CortexM4::stop_on_invstate(uint32_t pc) {
    char what[112];
    std::snprintf(what, sizeof what,
                  "branch to 0x%08X with bit 0 clear: the Thumb bit is cleared and the next instruction faults", pc);
    stop_with_fault(what, pc, FaultException::UsageFault, "INVSTATE");
    fault_.pc = fault_.regs[15] = pc;
}

void CortexM4::stop_with_fault(const std::string& what, uint32_t address, FaultException raised, const char* cause) {
    if (faulted_) return;
    faulted_ = true;
    fault_ = {};
    for (unsigned i = 0; i < 16; ++i) fault_.regs[i] = ureg(kCoreRegs[i]);
    fault_.regs[15] &= ~1u;
    fault_.xpsr = ureg(UC_ARM_REG_XPSR);
    fault_.pc = fault_.regs[15];
    fault_.address = address;
    fault_.what = what;
    fault_.raised = raised;
    fault_.cause = cause;
    if (on_fault) on_fault();
}


void CortexM4::on_interrupt(uc_struct* uc, uint32_t intno, void* self) {
    auto* cpu = static_cast<CortexM4*>(self);
    if (static_cast<int>(intno) == kExcpExceptionExit) {
        cpu->exception_return(cpu->ureg(UC_ARM_REG_PC));
        return;
    }
    cpu->stop_on_exception(intno);
    uc_emu_stop(uc);
}

void CortexM4::stop_on_exception(uint32_t intno) {
    const char* what = "processor exception";
    FaultException raised = FaultException::HardFault;
    const char* cause = "";
    bool trap = true;  // an instruction of its own stopped the core: name it
    switch (intno) {
        case 1: what = "undefined instruction"; raised = FaultException::UsageFault; cause = "UNDEFINSTR"; break;
        case 2: what = "supervisor call"; raised = FaultException::SVCall; break;
        case 7: what = "breakpoint instruction with no debugger attached"; raised = FaultException::DebugMonitor; break;
        case 17:
            what = "coprocessor instruction with the coprocessor disabled";
            raised = FaultException::UsageFault;
            cause = "NOCP";
            break;
        case 18: stop_on_invstate(ureg(UC_ARM_REG_PC) & ~1u); return;
        // The emulator's data abort (4): the memory map's faults come
        // through the invalid-access hook, so what is left is an alignment
        // fault (an exclusive access at an unaligned address).
        case 4:
        case 22: what = "unaligned access"; raised = FaultException::UsageFault; cause = "UNALIGNED"; trap = false; break;
        case 3: {  // a fetch the memory map forbids
            const uint32_t at = ureg(UC_ARM_REG_PC) & ~1u;
            what = at >= 0xE0000000u ? "instruction fetch from the system region, which never executes"
                                     : "instruction fetch from memory that does not execute";
            raised = executes_never(at) ? FaultException::MemManage : FaultException::BusFault;
            cause = executes_never(at) ? "IACCVIOL" : "IBUSERR";
            trap = false;
            break;
        }
        default: trap = false; break;
    }
    // A supervisor call reports the address after it, as its return address.
    const uint32_t pc = (ureg(UC_ARM_REG_PC) & ~1u) - (intno == 2 ? 2u : 0u);
    stop_with_fault(what, pc, raised, cause);
    fault_.pc = fault_.regs[15] = pc;
    // Only a trap's own bytes are read: where a fetch faulted there is
    // nothing to show, and a read of a register window would reach a model.
    uint8_t bytes[4] = {};
    if (trap && (uc_mem_read(uc_, pc, bytes, 4) == UC_ERR_OK || uc_mem_read(uc_, pc, bytes, 2) == UC_ERR_OK))
        fault_.instruction = trap_instruction(bytes);
}

uint32_t CortexM4::bus_read(uint32_t address, unsigned size) {
    ++stream_.register_reads;
    if (bus_watched_) note_access(address, size, false);
    const uint32_t v = bus_.read(address, size);
    read_log_[read_seq_++ % kReadLog] = LapRead{address, size, v};
    // Pure reads keep a polling loop a fixed point; reads that change or
    // sample moving state do not.
    if (bus_.side_effects()) {
        bus_.clear_side_effects();
        ++epoch_;
    }
    return v;
}

void CortexM4::bus_write(uint32_t address, unsigned size, uint64_t value) {
    ++stream_.register_writes;
    if (bus_watched_) note_access(address, size, true);
    bus_.write(address, static_cast<uint32_t>(value), size);
    bus_.clear_side_effects();
    ++epoch_;
    pull_deadline();
}

uint64_t CortexM4::on_mmio_read(uc_struct*, uint64_t offset, unsigned size, void* self) {
    return static_cast<CortexM4*>(self)->bus_read(kPeriphBase + static_cast<uint32_t>(offset), size);
}

void CortexM4::on_mmio_write(uc_struct*, uint64_t offset, unsigned size, uint64_t value, void* self) {
    static_cast<CortexM4*>(self)->bus_write(kPeriphBase + static_cast<uint32_t>(offset), size, value);
}

uint64_t CortexM4::on_ppb_read(uc_struct*, uint64_t offset, unsigned size, void* self) {
    return static_cast<CortexM4*>(self)->bus_read(kPpbBase + static_cast<uint32_t>(offset), size);
}

void CortexM4::on_ppb_write(uc_struct*, uint64_t offset, unsigned size, uint64_t value, void* self) {
    static_cast<CortexM4*>(self)->bus_write(kPpbBase + static_cast<uint32_t>(offset), size, value);
}

bool CortexM4::can_take_exception(unsigned number) const {
    int ids[3] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_IPSR, UC_ARM_REG_XPSR};
    uint32_t primask = 0, ipsr = 0, psr = 0;
    void* vals[3] = {&primask, &ipsr, &psr};
    uc_reg_read_batch(uc_, ids, vals, 3);
    if (primask & 1u) return false;
    const unsigned active = ipsr & 0x1FF;
    if (active != 0 && active <= number) return false;  // one level: an active handler is not preempted
    // Never between the instructions of an IT block.
    const uint32_t it = ((psr >> 25) & 0x3u) | ((psr >> 8) & 0xFCu);
    return (it & 0xFu) == 0;
}

// An IT block holds at most four instructions after the IT, and each of
// them that runs passes the code hook: four instructions run since the last
// IT and the one here is outside any block. (Inside a hook unicorn's xPSR
// shows no IT state, so can_take_exception() cannot tell.)
bool CortexM4::can_enter_exception_in_place(unsigned number) const {
    if (!in_deadline_hook_) return false;
    const uint64_t here = instructions_ - skipped_instructions_;
    if (it_index_ != ~0ull && here - it_index_ <= 4) return false;
    return can_take_exception(number);
}

void CortexM4::enter_exception_in_place(unsigned number, uint32_t vtor) {
    take_exception(number, vtor);
    entered_in_place_ = true;
    ++exceptions_in_place_;
}

// The host's copy of RAM for the core's own accesses (exception frames),
// or null where [address, address + size) is not all SRAM or all CCM SRAM.
const uint8_t* CortexM4::ram_at(uint32_t address, uint32_t size) const {
    if (address - kSramBase < kSramSize && kSramSize - (address - kSramBase) >= size)
        return sram_.data() + (address - kSramBase);
    if (address - kCcmBase < kCcmSize && kCcmSize - (address - kCcmBase) >= size)
        return sram_.data() + (kCcmAliasInSram - kSramBase) + (address - kCcmBase);
    return nullptr;
}

uint8_t* CortexM4::ram_at(uint32_t address, uint32_t size) {
    return const_cast<uint8_t*>(std::as_const(*this).ram_at(address, size));
}

// The registers go in and out in one batch each way; the frame is copied
// straight into the host's RAM (unicorn maps that very memory).
void CortexM4::take_exception(unsigned number, uint32_t vtor) {
    ++stream_.exceptions;
    // r0-r3, r12, SP, LR and xPSR from those the idle detector keeps.
    refresh_idle_regs();
    const uint32_t* const regs = idle_regs_;
    enum { kControl, kPcIn, kFpscr, kIn };
    int in_ids[kIn] = {UC_ARM_REG_CONTROL, UC_ARM_REG_PC, UC_ARM_REG_FPSCR};
    uint32_t in[kIn] = {};
    void* in_vals[kIn] = {&in[kControl], &in[kPcIn], &in[kFpscr]};
    uc_reg_read_batch(uc_, in_ids, in_vals, kIn);

    const uint32_t control = in[kControl];
    const bool extended = control & 0x4u;  // FPCA: floating-point context active
    const uint32_t sp = regs[13];
    const uint32_t frame_words = extended ? 26 : 8;
    uint32_t frame_sp = sp - frame_words * 4;
    const bool realign = frame_sp & 4u;
    if (realign) frame_sp &= ~7u;

    const uint32_t psr = regs[15];
    uint32_t frame[26] = {};
    frame[0] = regs[0];
    frame[1] = regs[1];
    frame[2] = regs[2];
    frame[3] = regs[3];
    frame[4] = regs[12];
    frame[5] = regs[14];
    frame[6] = in[kPcIn] & ~1u;
    frame[7] = (psr & ~(1u << 9)) | (realign ? (1u << 9) : 0) | (1u << 24);
    if (extended) {  // S0-S15 and FPSCR follow, with one reserved word
        std::memcpy(&frame[8], kept_fp_regs(), 16 * 4);
        frame[24] = in[kFpscr];
    }
    if (uint8_t* host = ram_at(frame_sp, frame_words * 4)) {
        std::memcpy(host, frame, frame_words * 4);
    } else if (uc_mem_write(uc_, frame_sp, frame, frame_words * 4) != UC_ERR_OK) {
        stop_with_fault("stack overflow while stacking an exception frame", frame_sp, FaultException::BusFault,
                        "STKERR");
        return;
    }
    ++epoch_;
    note_stack_write(frame_sp);

    uint32_t handler = 0;
    if (!fetch(vtor + number * 4, 4, handler)) handler = read_u32(vtor + number * 4);
    uint32_t out[5] = {frame_sp, extended ? 0xFFFFFFE9u : 0xFFFFFFF9u, control & ~0x4u, number, handler | 1u};
    int out_ids[5] = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_CONTROL, UC_ARM_REG_IPSR, UC_ARM_REG_PC};
    void* out_vals[5];
    for (int i = 0; i < 5; ++i) out_vals[i] = &out[i];
    set_uregs(out_ids, out_vals, 5, kCoreStale);  // S0-S15 stay
}

const uint32_t* CortexM4::kept_fp_regs() {
    static_assert(kFpFrameIds[0] == UC_ARM_REG_S0 && kFpFrameIds[15] == UC_ARM_REG_S15);
    if (regs_stale_ & kFpStale) {
        void* vals[16];
        for (int i = 0; i < 16; ++i) vals[i] = &fp_regs_[i];
        uc_reg_read_batch(uc_, const_cast<int*>(kFpFrameIds.data()), vals, 16);
        regs_stale_ &= ~kFpStale;
    } else if (register_audit_) {
        uint32_t now[16];
        void* vals[16];
        for (int i = 0; i < 16; ++i) vals[i] = &now[i];
        uc_reg_read_batch(uc_, const_cast<int*>(kFpFrameIds.data()), vals, 16);
        if (std::memcmp(now, fp_regs_, sizeof now) != 0) {
            ++register_audit_misses_;
            std::memcpy(fp_regs_, now, sizeof now);
        }
    }
    return fp_regs_;
}

void CortexM4::exception_return(uint32_t exc_return) {
    const bool extended = (exc_return & 0x10u) == 0;
    const uint32_t frame_words = extended ? 26 : 8;
    int in_ids[2] = {UC_ARM_REG_SP, UC_ARM_REG_CONTROL};
    uint32_t sp = 0, control = 0;
    void* in_vals[2] = {&sp, &control};
    uc_reg_read_batch(uc_, in_ids, in_vals, 2);
    uint32_t frame[26] = {};
    if (const uint8_t* host = ram_at(sp, frame_words * 4)) {
        std::memcpy(frame, host, frame_words * 4);
    } else if (uc_mem_read(uc_, sp, frame, frame_words * 4) != UC_ERR_OK) {
        stop_with_fault("exception return with the stack outside memory", sp, FaultException::BusFault, "UNSTKERR");
        uc_emu_stop(uc_);
        return;
    }
    if (extended) {
        // S0-S15 are written only where the frame holds other values than
        // the core (a handler that used them, or changed the frame); then
        // the core holds the frame's, and they are kept.
        const bool same = !(regs_stale_ & kFpStale) && std::memcmp(&frame[8], kept_fp_regs(), 16 * 4) == 0;
        void* fp_vals[kFpFrameRegs];
        for (int i = 0; i < kFpFrameRegs; ++i) fp_vals[i] = &frame[8 + i];
        const int first = same ? 16 : 0;  // FPSCR always
        uc_reg_write_batch(uc_, const_cast<int*>(kFpFrameIds.data()) + first, fp_vals + first, kFpFrameRegs - first);
        std::memcpy(fp_regs_, &frame[8], 16 * 4);
        regs_stale_ &= ~kFpStale;
    }
    const uint32_t psr = frame[7];
    if (!(psr & (1u << 24))) {
        // The stacked xPSR has the Thumb bit clear: the device faults on
        // the return (the registers stay as the handler left them).
        char what[96];
        std::snprintf(what, sizeof what, "exception return to 0x%08X with the Thumb bit of the stacked xPSR clear",
                      frame[6]);
        stop_with_fault(what, frame[6], FaultException::UsageFault, "INVSTATE");
        uc_emu_stop(uc_);
        return;
    }
    uint32_t new_sp = sp + frame_words * 4;
    if (psr & (1u << 9)) new_sp += 4;
    // Writing xPSR does not refresh unicorn's cached condition flags; APSR does.
    enum { kOut = 11 };
    uint32_t out[kOut] = {frame[0], frame[1], frame[2], frame[3], frame[4], frame[5], new_sp,
                          psr & 0xF8000000u, psr & 0x1FFu, extended ? (control | 0x4u) : (control & ~0x4u),
                          frame[6] | 1u};
    int out_ids[kOut] = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,          UC_ARM_REG_R3,
                         UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_SP,          UC_ARM_REG_APSR_NZCVQ,
                         UC_ARM_REG_IPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_PC};
    void* out_vals[kOut];
    for (int i = 0; i < kOut; ++i) out_vals[i] = &out[i];
    set_uregs(out_ids, out_vals, kOut, kCoreStale);  // S0-S15 as above
    ++epoch_;
}

}  // namespace vboard
