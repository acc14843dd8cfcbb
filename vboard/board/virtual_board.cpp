#include "board/virtual_board.h"

#include "board/device_fault.h"
#include "board/flash_rule.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "models/adc.h"
#include "models/flash.h"
#include "models/gpio.h"
#include "models/hrtim.h"
#include "models/pwr.h"
#include "models/rcc.h"
#include "models/scb.h"
#include "models/systick.h"
#include "models/usart.h"

namespace vboard {
namespace {

// Also the index into the vector table: the SysTick handler's address is the word at byte offset 4
// * 15 = 60.
constexpr unsigned kSysTickException = 15;

// RCC enable/reset bits of the modelled blocks.
constexpr unsigned kGpioAEn = 0, kGpioBEn = 1, kGpioCEn = 2, kAdc12En = 13;  // AHB2ENR
constexpr unsigned kUsart3En = 18, kPwrEn = 28;                              // APB1ENR1
constexpr unsigned kHrtim1En = 26;                                           // APB2ENR

// Power-stage pins.
constexpr unsigned kInputSwitchPin = 3;  // PC3
constexpr unsigned kLoad1Pin = 14;       // PC14
constexpr unsigned kLoad2Pin = 15;       // PC15
constexpr unsigned kHrtimAf = 13;        // PB12/PB13 carry TC1/TC2 only in AF13

// Mode 1 is general-purpose output. A pin in another mode counts as low whatever its output
// register holds, so the switch and the loads stay off until the firmware has configured their
// pins.
bool output_high(const Gpio& port, unsigned pin) {
    return port.mode(pin) == 1 && port.output_level(pin);
}

}  // namespace

Board::Board(const std::string& elf_path, BoardOptions options)
    : options_(std::move(options)), clock_(Rcc::kHsiHz), plant_(options_.plant) {
    image_ = std::make_unique<ElfImage>(elf_path);
    debug_ = std::make_unique<DebugInfo>(elf_path);
    cpu_ = std::make_unique<CortexM4>(clock_, bus_);
    cpu_->set_cycles_per_instruction(options_.cycles_per_instruction);
    cpu_->set_idle_skip(options_.idle_skip);

    rcc_ = std::make_unique<Rcc>(clock_);
    pwr_ = std::make_unique<Pwr>(clock_);
    flash_ = std::make_unique<Flash>(clock_);
    gpioa_ = std::make_unique<Gpio>(clock_, 'A');
    gpiob_ = std::make_unique<Gpio>(clock_, 'B');
    gpioc_ = std::make_unique<Gpio>(clock_, 'C');
    usart3_ = std::make_unique<Usart>(clock_);
    systick_ = std::make_unique<SysTick>(clock_);
    scb_ = std::make_unique<Scb>(clock_);
    adc1_ = std::make_unique<Adc>(clock_);
    adc12_common_ = std::make_unique<AdcCommon>(clock_, *adc1_);
    hrtim_ = std::make_unique<Hrtim>(clock_);
    gates_.hrtim = hrtim_.get();

    for (Peripheral* p : std::initializer_list<Peripheral*>{rcc_.get(), pwr_.get(), flash_.get(), gpioa_.get(),
                                                            gpiob_.get(), gpioc_.get(), usart3_.get(),
                                                            systick_.get(), scb_.get(), adc1_.get(),
                                                            adc12_common_.get(), hrtim_.get()})
        bus_.attach(*p);
    wire();
    if (!options_.blank) load_image();
    reset();
}

// Whether every byte the image loads into flash is there.
bool Board::flash_holds(const ElfImage& image) const {
    std::vector<uint8_t> now;
    for (const auto& seg : image.segments()) {
        if (seg.bytes.empty() || seg.paddr < kFlashBase || seg.paddr - kFlashBase >= kFlashSize) continue;
        now.resize(seg.bytes.size());
        cpu_->read_memory(seg.paddr, now.data(), now.size());
        if (now != seg.bytes) return false;
    }
    return true;
}

// At each reset the board looks at what flash holds, whoever wrote it: the
// image it was given, that image rebuilt at the same path, or code it has
// no symbols for.
void Board::take_image_from_flash() {
    image_in_flash_ = flash_holds(*image_);
    if (!image_in_flash_) {
        try {
            auto rebuilt = std::make_unique<ElfImage>(image_->path());
            if (flash_holds(*rebuilt)) {
                debug_ = std::make_unique<DebugInfo>(image_->path());
                image_ = std::move(rebuilt);
                image_in_flash_ = true;
            }
        } catch (const std::exception&) {
            // Gone or unreadable: flash holds code the board has no symbols for.
        }
    }
    set_up_guards();
}

// The code bounds what may run, and the exception vectors the board never
// takes (all but reset and SysTick) must never be reached: on the device
// they would end in an endless loop the board could only idle in. For the
// image, its segments and its vector table; for code the board has no
// symbols for, flash up to its last programmed byte and the system vectors.
void Board::set_up_guards() {
    std::vector<std::pair<uint32_t, uint32_t>> code;
    unsigned vectors = 16;  // the system vectors always exist
    if (image_in_flash_) {
        for (const auto& seg : image_->segments()) {
            if (seg.vaddr >= kFlashBase && seg.vaddr < kFlashBase + kFlashSize && seg.memsz > 0)
                code.emplace_back(seg.vaddr, seg.vaddr + seg.memsz);
        }
        // Device vectors as far as the image's vector table says.
        if (const auto table = image_->symbol("__Vectors"); table && table->address() == kFlashBase && table->size > 64)
            vectors = std::min<unsigned>(table->size / 4, 16 + 240);
    } else {
        std::vector<uint8_t> flash(kFlashSize);
        cpu_->read_memory(kFlashBase, flash.data(), flash.size());
        const auto last = std::find_if(flash.rbegin(), flash.rend(), [](uint8_t b) { return b != Flash::kErased; });
        if (last != flash.rend()) code.emplace_back(kFlashBase, kFlashBase + static_cast<uint32_t>(flash.rend() - last));
    }
    std::vector<uint32_t> handlers;
    const uint32_t reset_handler = cpu_->read_u32(kFlashBase + 4) & ~1u;
    const uint32_t systick_handler = cpu_->read_u32(kFlashBase + 4 * kSysTickException) & ~1u;
    for (unsigned n = 2; n < vectors; ++n) {
        const uint32_t h = cpu_->read_u32(kFlashBase + 4 * n) & ~1u;
        if (h == 0 || h == reset_handler || h == systick_handler) continue;
        const bool in_code = std::any_of(code.begin(), code.end(), [h](auto r) { return h >= r.first && h < r.second; });
        if (in_code) handlers.push_back(h);
    }
    cpu_->set_guards(std::move(code), std::move(handlers));

    stack_size_ = 0;
    cpu_->set_stack_region(0, 0);
    const uint32_t top = cpu_->read_u32(kFlashBase);
    const auto stack = image_in_flash_ ? image_->symbol("Stack_Mem") : std::nullopt;
    if (stack && stack->size > 0 && stack->address() + stack->size == top) {
        stack_size_ = stack->size;
        // The heap lies just below and nothing allocates: an overflow into
        // it still counts as stack.
        uint32_t bottom = stack->address();
        if (const auto heap = image_->symbol("Heap_Mem"); heap && heap->address() + heap->size == bottom)
            bottom = heap->address();
        cpu_->set_stack_region(bottom, top);
    }
}

// Defaulted here, where the model headers are included: destroying a unique_ptr needs the complete
// type.
Board::~Board() = default;

void Board::wire() {
    gpioa_->gate_clock(rcc_->enable_bit("AHB2ENR", "GPIOAEN"));
    gpiob_->gate_clock(rcc_->enable_bit("AHB2ENR", "GPIOBEN"));
    gpioc_->gate_clock(rcc_->enable_bit("AHB2ENR", "GPIOCEN"));
    adc1_->gate_clock(rcc_->enable_bit("AHB2ENR", "ADC12EN"));
    adc12_common_->gate_clock(rcc_->enable_bit("AHB2ENR", "ADC12EN"));
    usart3_->gate_clock(rcc_->enable_bit("APB1ENR1", "USART3EN"));
    pwr_->gate_clock(rcc_->enable_bit("APB1ENR1", "PWREN"));
    hrtim_->gate_clock(rcc_->enable_bit("APB2ENR", "HRTIM1EN"));

    rcc_->on_peripheral_reset = [this](const char* bus, unsigned bit) {
        const std::string b = bus;
        if (b == "AHB2" && bit == kAdc12En) { adc1_->reset(); adc12_common_->reset(); }
        else if (b == "AHB2" && bit == kGpioAEn) gpioa_->reset();
        else if (b == "AHB2" && bit == kGpioBEn) gpiob_->reset();
        else if (b == "AHB2" && bit == kGpioCEn) gpioc_->reset();
        else if (b == "APB1" && bit == kUsart3En) usart3_->reset();
        else if (b == "APB1" && bit == kPwrEn) pwr_->reset();
        else if (b == "APB2" && bit == kHrtim1En) { sync_plant(); hrtim_->reset(); }
    };

    usart3_->kernel_clock_hz = [this] { return rcc_->pclk1_hz(); };
    usart3_->on_frame = [this](const Usart::TxFrame& frame) {
        console_.put(frame.byte);
        for (const auto& [id, fn] : frame_observers_) fn(frame.byte, frame.start_cycle, frame.bit_cycles, frame.bits);
        if (on_console_byte) on_console_byte(frame.byte);
    };
    adc1_->hclk_hz = [this] { return rcc_->hclk_hz(); };
    adc1_->analog_input_volts = [this](unsigned channel) { return pin_volts(channel); };
    hrtim_->fhrtim_hz = [this] { return rcc_->pclk2_hz(); };
    hrtim_->on_output_state_change = [this] {
        sync_plant();
        // A copy: an observer may remove itself.
        const auto observers = pwm_observers_;
        for (const auto& [id, fn] : observers) fn();
    };
    for (Gpio* port : {gpioa_.get(), gpiob_.get(), gpioc_.get()}) {
        port->on_output_change = [this, port](unsigned pin, bool level, uint64_t cycle) {
            const auto observers = pin_observers_;
            for (const auto& [id, fn] : observers) fn(port->port(), pin, level, cycle);
        };
    }

    // PB12/PB13 show Timer C's outputs when the pins are handed to the timer.
    gpiob_->alternate_level = [this](unsigned pin) {
        if ((pin == 12 || pin == 13) && gpiob_->alternate(pin) == kHrtimAf)
            return hrtim_->output_level(pin == 12 ? 1 : 2, clock_.picoseconds());
        return false;
    };

    scb_->active_vector = [this] { return cpu_->active_exception(); };
    scb_->on_unaligned_trap = [this](bool on) { cpu_->set_unaligned_trap(on); };
    // A fault is taken as the device takes it, by the SCB's settings at
    // that moment, and its status recorded there.
    cpu_->on_fault = [this] {
        const CpuFault& f = cpu_->fault();
        const ExecutionState state{.ipsr = f.xpsr & 0x1FFu,
                                   .primask = (cpu_->debug_reg(CpuReg::Primask) & 1u) != 0,
                                   .faultmask = (cpu_->debug_reg(CpuReg::Faultmask) & 1u) != 0,
                                   .basepri = static_cast<uint8_t>(cpu_->debug_reg(CpuReg::Basepri))};
        fault_taken_ = take_device_fault(f, state, *scb_);
    };
    scb_->systick_pending = [this] { return systick_->exception_pending(); };
    scb_->set_systick_pending = [this](bool on) {
        if (on) systick_->set_pending(); else systick_->clear_pending();
    };

    // The flash controller programs and erases the core's flash; in its
    // programming mode the core's stores to flash reach it.
    flash_->read_array = [this](uint32_t offset, void* out, size_t n) { cpu_->read_memory(kFlashBase + offset, out, n); };
    flash_->write_array = [this](uint32_t offset, const void* in, size_t n) {
        cpu_->write_memory(kFlashBase + offset, in, n);
    };
    flash_->on_programming_mode = [this](bool on) { cpu_->set_flash_programming(on); };
    cpu_->on_flash_store = [this](uint32_t address, unsigned size, uint32_t value) {
        flash_->store(address, value, size);
        forget_next_event();
    };

    // Continuous parts advance with the old register state before a write.
    // The stage sees only the timer and the pins (and the RCC, which resets
    // them): a write elsewhere leaves it as it is.
    bus_.before_write = [this](const Peripheral& p) {
        if (&p == hrtim_.get() || &p == gpioa_.get() || &p == gpiob_.get() || &p == gpioc_.get() || &p == rcc_.get())
            sync_plant();
    };
    cpu_->next_event = [this] { return next_event_cycle(kNever); };
    cpu_->service_due = [this] { return service_due(); };
}

// Segments are written at their physical (load) address, not the virtual one, so initialised data
// lands where the startup code copies it from. Segments without file bytes, such as zeroed RAM,
// have nothing to write.
void Board::load_image() {
    for (const auto& seg : image_->segments()) {
        if (seg.bytes.empty()) continue;
        cpu_->write_memory(seg.paddr, seg.bytes.data(), seg.bytes.size());
    }
}

void Board::reset() {
    forget_next_event();
    clock_.reset(Rcc::kHsiHz);
    for (Peripheral* p : bus_.peripherals()) p->reset();
    bus_.clear_counts();
    plant_ = BuckPlant(options_.plant);
    manual_.reset();
    cpu_->reset();
    take_image_from_flash();
}

void Board::reset_line() {
    forget_next_event();
    sync_plant();
    clock_.set_hclk_hz(Rcc::kHsiHz);
    for (Peripheral* p : bus_.peripherals()) p->reset();
    sync_plant();
    cpu_->reset();
    take_image_from_flash();
}

// ---- running ------------------------------------------------------------

// The models' next event and the first timer's are kept apart: a trace
// sample re-arms its timer without any model having changed.
uint64_t Board::next_event_cycle(uint64_t end_cycle) const {
    if (next_event_changes_ != bus_.changes()) {
        forget_next_event();
        next_event_changes_ = bus_.changes();
    }
    if (!models_next_known_) {
        uint64_t next = kNever;
        for (const Peripheral* p : bus_.peripherals()) next = std::min(next, p->next_event());
        models_next_ = next;
        models_next_known_ = true;
    }
    if (!timers_next_known_) {
        timers_next_ = timers_.empty() ? kNever : clock_.cycle_at_ps(timers_.front().next_ps);
        timers_next_known_ = true;
    }
    return std::min({end_cycle, models_next_, timers_next_});
}

void Board::service_events() {
    forget_next_event();
    const uint64_t now = clock_.cycles();
    for (Peripheral* p : bus_.peripherals())
        if (p->next_event() <= now) p->sync();

    // The timers due now, earliest first; taken off the heap before any
    // runs, so one that a callback adds, or a period shorter than the
    // slice, fires at the next service, not in this one.
    const uint64_t now_ps = clock_.picoseconds();
    due_.clear();
    while (!timers_.empty() && timers_.front().next_ps <= now_ps) {
        std::pop_heap(timers_.begin(), timers_.end(), later);
        due_.push_back(std::move(timers_.back()));
        timers_.pop_back();
    }
    for (Timer& t : due_) {
        if (t.period_ps) add_timer(t.next_ps + t.period_ps, t.period_ps, t.fn, t.order, t.observer);
        sync_plant();
        t.fn();
        cpu_->note_external_write();
    }
    forget_next_event();

    if (!hold_exceptions_ && systick_->exception_pending() && cpu_->can_take_exception(kSysTickException)) {
        systick_->clear_pending();
        cpu_->take_exception(kSysTickException, scb_->vtor());
    }
}

// Due events of the models alone (a flag set, a sample taken, a byte sent,
// the clock switched) are serviced without stopping the core: the state at
// this instruction boundary is the one service_events() would leave. A due
// timer (its callback may do anything) or a pending exception ends the run.
uint64_t Board::service_due() {
    const uint64_t now = clock_.cycles();
    if (now >= run_end_) return 0;
    bool models_changed = false;
    for (Peripheral* p : bus_.peripherals())
        if (p->next_event() <= now) {
            p->sync();
            models_changed = true;
        }
    // What the core reads may have changed: no lap is compared across it.
    if (models_changed) cpu_->note_external_write();
    // The models' earliest event is asked again after a sync, and where
    // the one kept has passed with no model due (it moved on without one:
    // kept, it would end the core's run here).
    if (models_changed || (models_next_known_ && models_next_ <= now)) forget_next_event();
    // Observers due now run here, in the order service_events() would run
    // them; the first other timer due ends the run, which fires it and the
    // rest. They only read, so the core's loop goes on as it was: a trace
    // sample does not make the idle detector learn its lap again.
    const uint64_t now_ps = clock_.picoseconds();
    if (!timers_.empty() && timers_.front().next_ps <= now_ps) {
        if (timers_.front().observer) run_due_observers();
        if (!timers_.empty() && timers_.front().next_ps <= now_ps) return 0;
    }
    // The tick is entered here, as service_events() would enter it, unless
    // the core cannot show that safe (then the run ends and it is).
    if (systick_->exception_pending() && !hold_exceptions_) {
        if (!cpu_->can_enter_exception_in_place(kSysTickException)) return 0;
        systick_->clear_pending();
        forget_next_event();
        cpu_->enter_exception_in_place(kSysTickException, scb_->vtor());
    }
    return next_event_cycle(run_end_);
}

void Board::run_due_observers() {
    const uint64_t now_ps = clock_.picoseconds();
    due_.clear();
    while (!timers_.empty() && timers_.front().next_ps <= now_ps && timers_.front().observer) {
        std::pop_heap(timers_.begin(), timers_.end(), later);
        due_.push_back(std::move(timers_.back()));
        timers_.pop_back();
        timers_next_known_ = false;
    }
    // An observer that reads the plant asks plant_state(), which brings it
    // to the instant: those that do not leave it as it is.
    for (Timer& t : due_) {
        t.fn();
        add_timer(t.next_ps + t.period_ps, t.period_ps, std::move(t.fn), t.order, true);
    }
}

// What a skip of idle laps may not pass; the observers before it run
// inside the skip (run_due_observers at their instruction boundary).
uint64_t Board::next_stop_cycle() const {
    const uint64_t next = next_event_cycle(kNever);  // brings both parts up to date
    // Most often the next event is a model's, or a timer's that acts.
    if (timers_.empty() || !timers_.front().observer || models_next_ <= timers_next_) return next;
    if (systick_->exception_pending() && !hold_exceptions_) return clock_.cycles();  // its entry is not skipped
    uint64_t stop = std::min(run_end_, models_next_);
    for (const Timer& t : timers_)
        if (!t.observer) stop = std::min(stop, clock_.cycle_at_ps(t.next_ps));
    return stop;
}

RunResult Board::run_loop(uint64_t end_cycle, bool stop_on_address) {
    const uint64_t start = clock_.cycles();
    run_end_ = end_cycle;
    RunResult result;
    for (;;) {
        service_events();
        if (clock_.cycles() >= end_cycle) {
            result.status = stop_on_address ? RunStatus::Timeout : RunStatus::Done;
            break;
        }
        uint64_t deadline = next_event_cycle(end_cycle);
        // A pending exception held back by an IT block: step one instruction.
        if (systick_->exception_pending() && !hold_exceptions_ && !cpu_->primask() && cpu_->active_exception() == 0 &&
            !cpu_->can_take_exception(kSysTickException))
            deadline = clock_.cycles() + 1;
        if (deadline <= clock_.cycles()) deadline = clock_.cycles() + 1;
        const StopReason why = cpu_->run(deadline);
        if (why == StopReason::Fault) { result.status = RunStatus::Fault; break; }
        if (why == StopReason::StopAddress) { result.status = RunStatus::Reached; break; }
        if (why == StopReason::Watch) { result.status = RunStatus::Watch; break; }
    }
    sync_plant();
    result.cycles = clock_.cycles() - start;
    return result;
}

RunResult Board::run_cycles(uint64_t cycles) {
    // Stop addresses belong to run_to(), and a plain run must not halt at one.
    cpu_->clear_stop_address();
    return run_loop(clock_.cycles() + cycles, false);
}

RunResult Board::run_seconds(double seconds) {
    // Written as a negated comparison so that NaN is rejected too. every() and observe_every()
    // test their period in the same way.
    if (!(seconds >= 0)) throw std::invalid_argument("run time must be zero or positive");
    const uint64_t end_ps = clock_.picoseconds() + static_cast<uint64_t>(std::llround(seconds * 1e12));
    // The core frequency may change on the way (the switch to the PLL):
    // recompute the end cycle until the end time is reached.
    RunResult total;
    const uint64_t start = clock_.cycles();
    while (clock_.picoseconds() < end_ps) {
        cpu_->clear_stop_address();
        // An end 1 ms away is 16,000 cycles at 16 MHz but 170,000 at 170 MHz. If the clock speeds
        // up on the way, the run ends early in time and the loop computes a new end. The minimum
        // of one cycle keeps it moving when rounding puts the end at or before the present.
        const RunResult r = run_loop(std::max(clock_.cycle_at_ps(end_ps), clock_.cycles() + 1), false);
        if (r.status == RunStatus::Fault) { total.status = RunStatus::Fault; break; }
    }
    total.cycles = clock_.cycles() - start;
    return total;
}

RunResult Board::run_to(uint32_t address, uint64_t max_cycles) {
    return run_to(std::vector<uint32_t>{address}, max_cycles);
}

RunResult Board::run_to(const std::vector<uint32_t>& addresses, uint64_t max_cycles) {
    cpu_->set_stop_addresses(addresses);
    RunResult r = run_loop(clock_.cycles() + max_cycles, true);
    // Cleared on every outcome, so the addresses do not outlive this call.
    cpu_->clear_stop_address();
    return r;
}

RunResult Board::run_to(const std::string& function, uint64_t max_cycles) {
    return run_to(symbol(function), max_cycles);
}

RunResult Board::step_instruction(StepInterrupts interrupts) {
    const uint64_t start = clock_.cycles();
    const uint32_t pc = cpu_->reg(15) & ~1u;
    if (interrupts == StepInterrupts::Auto) {
        // A handler due now runs first, to its return here (bounded: a
        // handler that does not return within a second of simulated time
        // leaves the core where it got to).
        const bool was_held = hold_exceptions_;
        hold_exceptions_ = true;
        service_events();  // brings the models up to now; the tick may become pending
        hold_exceptions_ = was_held;
        if (systick_->exception_pending() && cpu_->can_take_exception(kSysTickException)) {
            const uint64_t budget = std::max<uint64_t>(clock_.hclk_hz(), 1);
            const RunResult r = run_to(pc, budget);
            if (r.status != RunStatus::Reached) return {r.status, clock_.cycles() - start};
        }
    }
    const bool was_held = hold_exceptions_;
    if (interrupts != StepInterrupts::Off) hold_exceptions_ = true;
    const uint64_t before = cpu_->instructions();
    RunResult r;
    // A run may end before its instruction when the idle detector jumps the
    // clock (or an exception is entered first): try again, bounded.
    for (int attempt = 0; attempt < 64 && cpu_->instructions() == before; ++attempt) {
        r = run_cycles(cpu_->cycles_per_instruction());
        if (r.status == RunStatus::Fault || r.status == RunStatus::Watch) break;
    }
    hold_exceptions_ = was_held;
    r.cycles = clock_.cycles() - start;
    return r;
}

// The predicate is tested before the first step, so one that already holds returns Reached with 0
// cycles, and after that only between steps: the stop can come up to `step` cycles late. With a
// limit of 1000 and a step of 300 the slices are 300, 300, 300 and 100, with a last test before
// Timeout. The step must be above zero for time to advance.
RunResult Board::run_until(const std::function<bool()>& pred, uint64_t max_cycles, uint64_t step) {
    const uint64_t start = clock_.cycles();
    const uint64_t end = start + max_cycles;
    RunResult r;
    while (!pred()) {
        if (clock_.cycles() >= end) {
            r.status = RunStatus::Timeout;
            r.cycles = clock_.cycles() - start;
            return r;
        }
        RunResult s = run_cycles(std::min(step, end - clock_.cycles()));
        if (s.status == RunStatus::Fault) {
            r.status = RunStatus::Fault;
            r.cycles = clock_.cycles() - start;
            return r;
        }
    }
    r.status = RunStatus::Reached;
    r.cycles = clock_.cycles() - start;
    return r;
}

// Runs one firmware function on the live core by borrowing its registers. Arguments go in r0 to r3
// as the ARM calling convention has it, hence the limit of four. Time, peripherals and the plant
// advance during the call as in any other run.
CallResult Board::call(const std::string& function, const std::vector<uint32_t>& args, uint64_t max_cycles) {
    if (args.size() > 4) throw std::invalid_argument("at most four word arguments can be passed in registers");
    const uint32_t entry = symbol(function);
    uint32_t saved[16];
    for (unsigned i = 0; i < 16; ++i) saved[i] = cpu_->reg(i);

    for (unsigned i = 0; i < args.size(); ++i) cpu_->set_reg(i, args[i]);
    // Leave the interrupted code's stack alone and keep 8-byte alignment.
    const uint32_t sp = (saved[13] - 64) & ~7u;
    cpu_->set_reg(13, sp);
    // The function returns to this address, which is the one run_to() stops at. Bit 0 is the Thumb
    // flag a return address carries.
    cpu_->set_reg(14, CortexM4::kReturnTrap | 1u);
    cpu_->set_reg(15, entry);

    CallResult result;
    const RunResult r = run_to(CortexM4::kReturnTrap, max_cycles);
    result.status = r.status;
    result.cycles = r.cycles;
    // Must be read before the registers are restored. It is the function's result only if the
    // status is Reached.
    result.r0 = cpu_->reg(0);
    // After a timeout or a fault the registers stay as they were when the core stopped, inside the
    // called function.
    if (r.status == RunStatus::Reached) {
        for (unsigned i = 0; i < 16; ++i) cpu_->set_reg(i, saved[i]);
    }
    return result;
}

// The first call comes one period from now, not at once. A plain timer ends the core's run when it
// falls due, so its callback finds the core stopped.
void Board::every(double period_s, std::function<void()> fn) {
    if (!(period_s > 0)) throw std::invalid_argument("period must be positive");
    const auto period_ps = static_cast<uint64_t>(std::llround(period_s * 1e12));
    add_timer(clock_.picoseconds() + period_ps, period_ps, std::move(fn), timer_order_++);
}

void Board::observe_every(double period_s, std::function<void()> fn) {
    if (!(period_s > 0)) throw std::invalid_argument("period must be positive");
    // Skips of idle laps pass observers from now on (without one they have
    // nothing to ask).
    cpu_->next_stop = [this] { return next_stop_cycle(); };
    cpu_->observe = [this] { run_due_observers(); };
    const auto period_ps = static_cast<uint64_t>(std::llround(period_s * 1e12));
    add_timer(clock_.picoseconds() + period_ps, period_ps, std::move(fn), timer_order_++, true);
}

void Board::add_timer(uint64_t next_ps, uint64_t period_ps, std::function<void()> fn, uint64_t order,
                      bool observer) {
    timers_.push_back(Timer{next_ps, period_ps, order, std::move(fn), observer});
    std::push_heap(timers_.begin(), timers_.end(), later);
    timers_next_known_ = false;
}

// Takes an absolute board time, not a delay. A time already past, or a negative one (raised to 0),
// is due at the next service. Period 0 marks a one-shot.
void Board::at(double at_s, std::function<void()> fn) {
    const auto at_ps = static_cast<uint64_t>(std::llround(std::max(0.0, at_s) * 1e12));
    add_timer(at_ps, 0, std::move(fn), timer_order_++);
}

// ---- memory and symbols -----------------------------------------------

bool Board::has_symbol(const std::string& name) const { return image_->symbol(name).has_value(); }

uint32_t Board::symbol(const std::string& name) const {
    const auto s = image_->symbol(name);
    if (!s) throw std::invalid_argument("no symbol '" + name + "' in " + image_->path());
    return s->address();
}

Variable Board::variable(const std::string& path) const {
    const DebugInfo::Location loc = debug_->resolve(path);
    using Kind = DebugInfo::Location::Kind;
    if (loc.kind == Kind::Struct || loc.kind == Kind::Array)
        throw std::invalid_argument("'" + path + "' is a " + to_string(loc.kind) + ", not a single value");
    if (loc.size == 0 || loc.size > 8)
        throw std::invalid_argument("'" + path + "' has an unsupported size of " + std::to_string(loc.size));
    Variable v;
    v.path = path;
    v.address = loc.address;
    v.size = loc.size;
    v.is_signed = loc.is_signed;
    return v;
}

uint64_t Board::read_raw(const Variable& v) const {
    // Starts at zero because a shorter variable fills only the low bytes; the rest must read as 0.
    uint64_t raw = 0;
    cpu_->read_memory(v.address, &raw, v.size);
    return raw;
}

uint64_t Board::read_unsigned(const std::string& path) const { return read_raw(variable(path)); }

int64_t Board::read(const std::string& path) const { return read(variable(path)); }

int64_t Board::read(const Variable& v) const {
    uint64_t raw = read_raw(v);
    if (v.is_signed && v.size < 8) {
        const unsigned bits = v.size * 8;
        // Extends the sign by hand. A signed byte 0xFE has bit 7 set, so all bits above the low
        // eight are set and the result is -2. Eight-byte values skip this: they need no extension,
        // and a shift by 64 would be undefined.
        if (raw & (1ull << (bits - 1))) raw |= ~((1ull << bits) - 1);
    }
    return static_cast<int64_t>(raw);
}

FieldRule Board::field_rule(const std::string& path) const { return FieldRule::of(*debug_, path); }

void Board::write(const std::string& path, int64_t value) {
    const FieldRule rule = field_rule(path);
    if (const std::string problem = rule.problem(value); !problem.empty()) throw std::invalid_argument(problem);
    const auto raw = static_cast<uint64_t>(value);
    write_memory(rule.address, &raw, rule.size);
}

void Board::write_memory(uint32_t address, const void* data, size_t size) {
    if (std::string problem = flash_write_problem(address, size); !problem.empty())
        throw std::invalid_argument(problem);
    cpu_->write_memory(address, data, size);
}

uint32_t Board::read_u32(uint32_t address) const { return cpu_->read_u32(address); }
void Board::write_u32(uint32_t address, uint32_t value) { cpu_->write_u32(address, value); }

// ---- parts --------------------------------------------------------------

Gpio& Board::gpio(char port) {
    switch (port) {
        case 'A': case 'a': return *gpioa_;
        case 'B': case 'b': return *gpiob_;
        case 'C': case 'c': return *gpioc_;
        default: throw std::invalid_argument(std::string("no GPIO port ") + port + " on this board (A, B, C)");
    }
}

uint32_t Board::peek(const std::string& name) const { return bus_.peek(bus_.address_of(name)); }
AccessCount Board::access_count(const std::string& name) const { return bus_.count(name); }


// ---- observers ----------------------------------------------------------

Board::ObserverId Board::on_pwm_change(std::function<void()> fn) {
    // Both observer lists draw their ids from one counter, so an id is unique across them and
    // remove_observer() needs no hint of which list to search.
    pwm_observers_.emplace_back(next_observer_, std::move(fn));
    return next_observer_++;
}

Board::ObserverId Board::on_pin_change(std::function<void(char, unsigned, bool, uint64_t)> fn) {
    pin_observers_.emplace_back(next_observer_, std::move(fn));
    return next_observer_++;
}

Board::ObserverId Board::on_console_frame(std::function<void(uint8_t, uint64_t, uint64_t, unsigned)> fn) {
    frame_observers_.emplace_back(next_observer_, std::move(fn));
    return next_observer_++;
}

void Board::remove_observer(ObserverId id) {
    std::erase_if(frame_observers_, [id](const auto& o) { return o.first == id; });
    std::erase_if(pwm_observers_, [id](const auto& o) { return o.first == id; });
    std::erase_if(pin_observers_, [id](const auto& o) { return o.first == id; });
}

// ---- analog side --------------------------------------------------------

unsigned Board::TimerCGates::fets_of(unsigned levels) { return (levels & 1u ? kHigh : 0u) | (levels & 2u ? kLow : 0u); }

unsigned Board::TimerCGates::fets_at(uint64_t ps) const {
    const uint64_t version = hrtim->waveform_version();
    if (ps == asked_ps && version == asked_version) return asked_fets;
    asked_fets = fets_of(hrtim->output_levels(ps));
    asked_ps = ps;
    asked_version = version;
    return asked_fets;
}

// The levels at the change come with it: the plant asks for them next.
uint64_t Board::TimerCGates::next_change(uint64_t ps) const {
    unsigned levels = ~0u;
    const uint64_t next = hrtim->next_output_change(ps, &levels);
    if (levels != ~0u) {
        asked_fets = fets_of(levels);
        asked_ps = next;
        asked_version = hrtim->waveform_version();
    }
    return next;
}

const Board::TimerCDrive& Board::timer_c_drive() const {
    TimerCDrive& c = timer_c_drive_;
    const uint64_t version = hrtim_->waveform_version();
    if (c.version == version) return c;
    const PwmChannelState pwm = hrtim_->timer_c_state();
    c.version = version;
    c.out1_enabled = pwm.out1_enabled;
    c.out2_enabled = pwm.out2_enabled;
    c.periodic = pwm.counter_running && pwm.continuous;
    c.period_ticks = pwm.period_ticks;
    // The reference waveform (PER sets TC1, CMP1 resets it) and the two dead
    // times as programmed; the plant splits them between the FETs.
    c.duty = pwm.period_ticks > 0
                 ? static_cast<double>(std::min(pwm.cmp1_ticks, pwm.period_ticks)) / pwm.period_ticks
                 : 0.0;
    c.period_s = pwm.period_ticks * pwm.tick_seconds;
    c.dead_rising_fraction = c.dead_falling_fraction = 0;
    if (pwm.deadtime_enabled && c.period_s > 0) {
        c.dead_rising_fraction = std::min(1.0, pwm.deadtime_rising_s / c.period_s);
        c.dead_falling_fraction = std::min(1.0, pwm.deadtime_falling_s / c.period_s);
    }
    return c;
}

StageDrive Board::stage_drive() const {
    const TimerCDrive& timer = timer_c_drive();
    // The half-bridge sees the timer only through PB12/PB13 in AF13.
    const bool pins = gpiob_->mode(12) == 2 && gpiob_->alternate(12) == kHrtimAf && gpiob_->mode(13) == 2 &&
                      gpiob_->alternate(13) == kHrtimAf;
    StageDrive d;
    // The FETs follow the timer's outputs edge by edge (gates_); an output
    // disabled sits at its inactive idle level.
    d.high_enabled = pins && timer.out1_enabled;
    d.low_enabled = pins && timer.out2_enabled;
    d.switching = d.high_enabled || d.low_enabled;
    d.periodic = timer.periodic;
    d.pattern = &gates_;
    d.pattern_version = timer.version;
    if (d.switching) d.duty = timer.duty;
    d.period_s = timer.period_s;
    // The counter's zero moves on every period: asked afresh.
    d.period_start_ps = hrtim_->counter_zero_ps();
    d.dead_rising_fraction = timer.dead_rising_fraction;
    d.dead_falling_fraction = timer.dead_falling_fraction;
    d.input_switch_closed = output_high(*gpioc_, kInputSwitchPin);
    d.load1_on = output_high(*gpioc_, kLoad1Pin);
    d.load2_on = output_high(*gpioc_, kLoad2Pin);
    return d;
}

// Applies the present drive to all the time since the last sync, so it has to be called before
// anything alters that drive. While manual values are set the plant does not advance.
void Board::sync_plant() {
    if (manual_) return;
    plant_.advance_to_ps(clock_.picoseconds(), stage_drive());
}

// Manual values take the plant's place for every reader, the ADC included; only their time stamp
// is kept current.
PlantState Board::plant_state() {
    if (manual_) {
        PlantState s = *manual_;
        s.t = seconds();
        return s;
    }
    sync_plant();
    return plant_.state();
}

double Board::pin_volts(unsigned channel) {
    // A sense input stuck (a broken divider or amplifier): 0 V or the rail.
    const unsigned sense = channel - AnalogFrontEnd::kVinChannel;
    if (sense < stuck_.size() && stuck_[sense] != Stuck::No)
        return stuck_[sense] == Stuck::Low ? 0.0 : afe_.params().rail_v;
    return afe_.pin_volts(channel, plant_state());
}

void Board::set_manual_analog(double vin_v, double iin_a, double vout_v) {
    // Fields not given by the caller stay zero.
    PlantState s{};
    s.vin = vin_v;
    s.iin = iin_a;
    s.vout = vout_v;
    manual_ = s;
}

void Board::clear_manual_analog() {
    manual_.reset();
}

// ---- faults -------------------------------------------------------------

// "DCDC_ControlStep+0x1a (Core/Src/dcdc.cpp:612)" for a code address.
std::string Board::where(uint32_t address) const {
    if (!image_in_flash_) return "code flash holds that is not " + image_->path();
    std::string out;
    if (const auto fn = image_->function_at(address)) {
        int status = 0;
        char* text = abi::__cxa_demangle(fn->name.c_str(), nullptr, nullptr, &status);
        out = status == 0 && text ? text : fn->name;
        std::free(text);
        if (address != fn->address()) {
            char off[16];
            std::snprintf(off, sizeof off, "+0x%X", address - fn->address());
            out += off;
        }
        // A source line only inside a function that holds the address.
        if (const auto line = debug_->line_at(address)) out += " (" + line->file + ":" + std::to_string(line->line) + ")";
    } else {
        out = "no function";
    }
    return out;
}

std::string Board::fault_report() const {
    const CpuFault& f = cpu_->fault();
    char buf[160];
    std::string r;
    std::snprintf(buf, sizeof buf, "CPU fault at 0x%08X in ", f.pc);
    r += buf + where(f.pc) + ": " + f.what;
    if (!f.instruction.empty()) {
        r += " (" + f.instruction + ")";
        if (f.instruction.rfind("udf", 0) == 0)
            r += "; a udf is the trap a build with undefined-behaviour checks places where one fails";
    }
    r += "\n  exception: " + fault_taken_.text + "\n";
    static const char* const names[16] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7",
                                          "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    for (unsigned i = 0; i < 16; ++i) {
        std::snprintf(buf, sizeof buf, "  %-4s 0x%08X", names[i], f.regs[i]);
        r += buf;
        if (i % 4 == 3) r += "\n";
    }
    const unsigned ipsr = f.xpsr & 0x1FFu;
    std::snprintf(buf, sizeof buf, "  xpsr 0x%08X (%s", f.xpsr, ipsr == 0 ? "thread mode" : "handler mode, exception ");
    r += buf;
    if (ipsr) r += std::to_string(ipsr) + (ipsr == kSysTickException ? " SysTick" : "");
    r += ")\n";
    const uint32_t lr = f.regs[14];
    if ((lr & 0xFFFFFFE0u) == 0xFFFFFFE0u) {
        std::snprintf(buf, sizeof buf, "  lr   0x%08X: return from an exception\n", lr);
        r += buf;
    } else if (lr & ~1u) {
        // The return address follows the call; the call itself is just before.
        std::snprintf(buf, sizeof buf, "  called from 0x%08X in ", lr & ~1u);
        r += buf + where((lr & ~1u) - 2) + "\n";
    }
    if (f.address != f.pc) {
        std::snprintf(buf, sizeof buf, "  address 0x%08X\n", f.address);
        r += buf;
    }
    std::snprintf(buf, sizeof buf, "  at %.6f s, stack peak %u of %u bytes\n", clock_.seconds(), stack_peak_bytes(),
                  stack_size_);
    r += buf;
    return r;
}

// Each model offers its faults under its prefix: "adc.eoc_never_sets".
bool Board::set_fault(const std::string& name, uint64_t value) {
    forget_next_event();
    const auto dot = name.find('.');
    if (dot == std::string::npos) return false;
    const std::string_view model = std::string_view(name).substr(0, dot);
    for (Peripheral* p : bus_.peripherals())
        if (p->fault_prefix() == model) return p->set_fault(std::string_view(name).substr(dot + 1), value);
    // The analog front end is the board's own: its inputs stuck at a rail.
    const std::string fault = name.substr(dot + 1);
    if (model == "afe") {
        static const char* const inputs[3] = {"vin", "iin", "vout"};
        for (size_t i = 0; i < stuck_.size(); ++i) {
            if (fault == std::string(inputs[i]) + "_stuck_low" || fault == std::string(inputs[i]) + "_stuck_high") {
                const bool high = fault.ends_with("high");
                if (value) stuck_[i] = high ? Stuck::High : Stuck::Low;
                else if (stuck_[i] == (high ? Stuck::High : Stuck::Low)) stuck_[i] = Stuck::No;
                return true;
            }
        }
    }
    return false;
}

// Lists names in the form set_fault() accepts. The front-end names are written out here and
// assembled from parts there, so a new input has to be added in both places.
std::vector<std::string> Board::fault_names() const {
    std::vector<std::string> out;
    for (const Peripheral* p : bus_.peripherals())
        for (const auto& n : p->fault_names()) out.push_back(p->fault_prefix() + "." + n);
    for (const char* n : {"vin_stuck_low", "vin_stuck_high", "iin_stuck_low", "iin_stuck_high", "vout_stuck_low",
                          "vout_stuck_high"})
        out.push_back(std::string("afe.") + n);
    return out;
}

}  // namespace vboard
