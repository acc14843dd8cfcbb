// The virtual board: the Cortex-M4 core, the bus, the clock, the peripheral
// models and the power stage, wired as on the real board. This is the one
// API that tests and tools use.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/console_history.h"
#include "board/device_fault.h"
#include "core/bus.h"
#include "core/clock.h"
#include "board/field_rule.h"
#include "cpu/cortex_m4.h"
#include "image/debug_info.h"
#include "image/elf_image.h"
#include "plant/analog_front_end.h"
#include "plant/buck_plant.h"

namespace vboard {

class Rcc;
class Pwr;
class Flash;
class Gpio;
class Usart;
class SysTick;
class Scb;
class Adc;
class AdcCommon;
class Hrtim;

struct BoardOptions {
    uint32_t cycles_per_instruction = 1;
    bool idle_skip = true;
    // Flash starts erased instead of holding the image, as a device fresh
    // from the factory; the image still gives the symbols once a probe or
    // a debugger programs it.
    bool blank = false;
    PlantParams plant{};
};

enum class RunStatus : uint8_t {
    Done,         // ran the requested time
    Reached,      // reached the requested address / condition / return
    Timeout,      // the cycle budget ran out first
    Fault,        // the core stopped on a fault (see fault())
    Watch,        // a data watchpoint was hit (see cpu().watch_hit())
};

struct RunResult {
    RunStatus status = RunStatus::Done;
    uint64_t cycles = 0;  // cycles run by this call
    explicit operator bool() const { return status == RunStatus::Done || status == RunStatus::Reached; }
};

// The start-up from reset to main copies data, sets the clocks and waits for
// them: every image that works is there well within this many cycles
// (over a second at 170 MHz).
inline constexpr uint64_t kBootToMainCycles = 200'000'000;

// Interrupts while a debugger steps or resumes, as a probe's server offers:
// Auto lets a pending handler run to its end first and then steps with
// interrupts masked, so a step never lands in a handler; StepOnly masks
// them for the step alone; On masks them for steps and resumes; Off not at all.
enum class StepInterrupts : uint8_t { Auto, StepOnly, On, Off };

struct CallResult {
    RunStatus status = RunStatus::Done;
    uint32_t r0 = 0;
    uint64_t cycles = 0;
    bool returned() const { return status == RunStatus::Reached; }
};

// A scalar in firmware RAM found through the debug information.
struct Variable {
    std::string path;
    uint32_t address = 0;
    uint32_t size = 0;
    bool is_signed = false;
};

class Board {
public:
    // Loads the ELF (throws std::runtime_error with a clear message when
    // the file is missing or not a firmware image) and resets the board.
    explicit Board(const std::string& elf_path, BoardOptions options = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Power-on reset of the core and every model; the plant restarts too.
    // Flash keeps what it holds (the image, or what was programmed since).
    void reset();
    // The reset line, as a probe pulls it: the core and every model back to
    // reset. Flash keeps what was programmed (by a debugger's load too),
    // RAM its contents, simulated time runs on and the power stage keeps
    // its state (charged capacitors, loads, source).
    void reset_line();
    // Whether flash holds the image the symbols come from (checked at each
    // reset; a rebuilt image at the same path is read again when flash
    // holds it). When not, the board guards the code flash holds by its
    // vector table and extent, and names no functions in fault reports.
    bool image_in_flash() const { return image_in_flash_; }

    // ---- running -------------------------------------------------------
    RunResult run_cycles(uint64_t cycles);
    RunResult run_seconds(double seconds);
    RunResult run_ms(double ms) { return run_seconds(ms / 1000.0); }
    // Runs until execution reaches the address (first instruction not run).
    RunResult run_to(uint32_t address, uint64_t max_cycles);
    RunResult run_to(const std::string& function, uint64_t max_cycles);
    // From reset (or wherever the core stands) to the first instruction of
    // main, within kBootToMainCycles.
    RunResult run_to_main() { return run_to("main", kBootToMainCycles); }
    // Runs until execution reaches any of the addresses (breakpoints).
    RunResult run_to(const std::vector<uint32_t>& addresses, uint64_t max_cycles);
    // One instruction, as a debugger's step: with `interrupts` Auto or
    // StepOnly no exception is entered during it (Auto first runs a
    // pending handler to its return). Status Done when the instruction ran.
    RunResult step_instruction(StepInterrupts interrupts);
    // While set, no exception is entered (the tick stays pending): a
    // debugger's resume with interrupts masked.
    void hold_exceptions(bool hold) { hold_exceptions_ = hold; }
    // Runs until pred() holds, checking after every event or `step` cycles.
    RunResult run_until(const std::function<bool()>& pred, uint64_t max_cycles, uint64_t step = 17'000);
    // Calls a firmware function by symbol with up to four word arguments,
    // as a debugger does, and runs until it returns (interrupts stay live).
    // The core's registers are restored afterwards.
    CallResult call(const std::string& function, const std::vector<uint32_t>& args = {},
                    uint64_t max_cycles = 200'000'000);

    // ---- time ----------------------------------------------------------
    Clock& clock() { return clock_; }
    uint64_t cycles() const { return clock_.cycles(); }
    double seconds() const { return clock_.seconds(); }
    // Called at every multiple of `period_s` of simulated time (traces).
    void every(double period_s, std::function<void()> fn);
    // As every(), for callbacks that only read the board (trace samples):
    // they run at the instruction boundary they fall on without the core
    // stopping, inside a skip of idle laps too, so they cost no more than
    // the sample. They must not write memory, registers, models or the
    // plant; they read the plant through plant_state() (which brings it to
    // the instant), and inside a skip the core's registers and the bus's
    // access counts are those of the skip's start or end.
    void observe_every(double period_s, std::function<void()> fn);
    // Called once when simulated time reaches `at_s` (scripted events).
    void at(double at_s, std::function<void()> fn);

    // ---- memory and symbols -------------------------------------------
    uint32_t symbol(const std::string& name) const;  // throws std::invalid_argument
    bool has_symbol(const std::string& name) const;
    Variable variable(const std::string& path) const;  // throws std::invalid_argument
    int64_t read(const std::string& path) const;       // sign-extended by the field's type
    int64_t read(const Variable& v) const;  // a field resolved once by variable(), read often
    uint64_t read_unsigned(const std::string& path) const;
    // What a write by name may store in the field (throws std::invalid_argument
    // for a path that names no such field).
    FieldRule field_rule(const std::string& path) const;
    // Writes by that rule; throws std::invalid_argument, naming the range,
    // for a value the field cannot hold.
    void write(const std::string& path, int64_t value);
    uint32_t read_u32(uint32_t address) const;
    // Raw, for tests that set memory up (code included): no rule applies.
    void write_u32(uint32_t address, uint32_t value);
    // A plain write from outside the core: a debugger's memory write, a
    // field written by name (--set, scenarios, the live view). Flash is
    // refused with std::invalid_argument by the one rule (flash_rule.h);
    // RAM is written; elsewhere std::out_of_range.
    void write_memory(uint32_t address, const void* data, size_t size);
    const DebugInfo& debug_info() const { return *debug_; }
    const ElfImage& image() const { return *image_; }

    // ---- the parts -----------------------------------------------------
    CortexM4& cpu() { return *cpu_; }
    Bus& bus() { return bus_; }
    Rcc& rcc() { return *rcc_; }
    Pwr& pwr() { return *pwr_; }
    Flash& flash() { return *flash_; }
    Gpio& gpio(char port);  // 'A', 'B' or 'C'
    Usart& usart3() { return *usart3_; }
    SysTick& systick() { return *systick_; }
    Scb& scb() { return *scb_; }
    Adc& adc1() { return *adc1_; }
    AdcCommon& adc12_common() { return *adc12_common_; }
    Hrtim& hrtim() { return *hrtim_; }

    // Register access by "PERIPH.REG" name, as a debugger's register view.
    uint32_t peek(const std::string& periph_dot_register) const;
    AccessCount access_count(const std::string& periph_dot_register) const;

    // ---- observers ---------------------------------------------------------
    // Several parties (traces, tests) may watch the same signals; each gets
    // an id to stop watching with.
    using ObserverId = uint64_t;
    // Called just before Timer C's programme changes (counter, outputs,
    // period, compare 1, dead time), after the plant has caught up.
    ObserverId on_pwm_change(std::function<void()> fn);
    // Called when a GPIO output data bit of port A, B or C changes.
    ObserverId on_pin_change(std::function<void(char port, unsigned pin, bool level, uint64_t cycle)> fn);
    // Called for each USART3 frame as it starts (byte and bit timing, in
    // core cycles), before on_console_byte.
    ObserverId on_console_frame(std::function<void(uint8_t byte, uint64_t start_cycle, uint64_t bit_cycles, unsigned bits)> fn);
    void remove_observer(ObserverId id);

    // ---- console ---------------------------------------------------------
    // The bytes the firmware handed to USART3, in order: the last
    // kConsoleHistoryBytes of them at least, so a run of any length holds
    // a bounded history. Whoever needs every byte takes on_console_byte.
    static constexpr size_t kConsoleHistoryBytes = 1 << 20;
    const std::vector<uint8_t>& console_bytes() const { return console_.bytes(); }
    std::string console() const { return std::string(console_.bytes().begin(), console_.bytes().end()); }
    // Bytes sent in all, and how many of the oldest the history let go.
    uint64_t console_bytes_sent() const { return console_.sent(); }
    uint64_t console_bytes_dropped() const { return console_.dropped(); }
    // Called for each byte as the transmitter takes it.
    std::function<void(uint8_t)> on_console_byte;

    // ---- analog side ---------------------------------------------------
    BuckPlant& plant() { return plant_; }
    const AnalogFrontEnd& front_end() const { return afe_; }
    // Replaces the plant by fixed physical values at the sense inputs
    // (volts, amperes) until clear_manual_analog().
    void set_manual_analog(double vin_v, double iin_a, double vout_v);
    void clear_manual_analog();
    bool manual_analog() const { return manual_.has_value(); }
    // Brings the plant up to the present moment (done before every
    // register write, ADC sample and periodic callback).
    void sync_plant();
    PlantState plant_state();
    StageDrive stage_drive() const;

    // ---- fault injection -----------------------------------------------
    // "model.fault" names, e.g. "rcc.pllrdy_never_sets"; false if unknown.
    // "afe.vin_stuck_low" / "_high" (also iin, vout) hold a sense input at
    // 0 V or at the ADC's reference, as a broken divider or amplifier.
    bool set_fault(const std::string& name, uint64_t value = 1);
    std::vector<std::string> fault_names() const;

    // Last CPU fault (when a run returned RunStatus::Fault).
    const CpuFault& fault() const { return cpu_->fault(); }
    // The exception the device enters for it (0: none, see device_fault.h).
    unsigned fault_exception() const { return fault_taken_.exception; }
    // That fault as a fault handler's dump would give it: what happened,
    // the function and source line, the core registers, the caller.
    std::string fault_report() const;

    // ---- stack ---------------------------------------------------------
    // The deepest stack use since reset (bytes below the initial stack
    // pointer reached by pushes and exception frames), and the size the
    // image reserves for the stack (0 when it names no Stack_Mem).
    uint32_t stack_peak_bytes() const { return cpu_->stack_peak_bytes(); }
    uint32_t stack_size_bytes() const { return stack_size_; }
    void reset_stack_peak() { cpu_->reset_stack_peak(); }
    // Unmodelled peripheral accesses and the models' notes of modes they do
    // not implement go here (default: stderr, once each).
    void set_report(std::function<void(const std::string&)> sink) { bus_.report = std::move(sink); }
    // The kinds of report that reach it (ReportKind bits; default: all).
    void set_report_kinds(uint8_t kinds) { bus_.report_kinds = kinds; }

private:
    struct Timer {
        uint64_t next_ps;
        uint64_t period_ps;  // 0: one-shot
        uint64_t order;      // registration order: ties fire in it
        std::function<void()> fn;
        bool observer = false;  // reads only: may run with the core in flight
    };
    // Heap order: the earliest timer (then the first registered) on top.
    static bool later(const Timer& a, const Timer& b) {
        return a.next_ps != b.next_ps ? a.next_ps > b.next_ps : a.order > b.order;
    }
    void add_timer(uint64_t next_ps, uint64_t period_ps, std::function<void()> fn, uint64_t order,
                   bool observer = false);

    RunResult run_loop(uint64_t end_cycle, bool stop_on_address);
    uint64_t next_event_cycle(uint64_t end_cycle) const;
    void forget_next_event() const { models_next_known_ = timers_next_known_ = false; }
    uint64_t service_due();
    void run_due_observers();
    uint64_t next_stop_cycle() const;
    void service_events();
    void wire();
    void load_image();
    void take_image_from_flash();
    bool flash_holds(const ElfImage& image) const;
    void set_up_guards();
    std::string where(uint32_t address) const;
    double pin_volts(unsigned channel);
    uint64_t read_raw(const Variable& v) const;

    BoardOptions options_;
    Clock clock_;
    Bus bus_;
    std::unique_ptr<ElfImage> image_;
    std::unique_ptr<DebugInfo> debug_;
    std::unique_ptr<CortexM4> cpu_;
    std::unique_ptr<Rcc> rcc_;
    std::unique_ptr<Pwr> pwr_;
    std::unique_ptr<Flash> flash_;
    std::unique_ptr<Gpio> gpioa_, gpiob_, gpioc_;
    std::unique_ptr<Usart> usart3_;
    std::unique_ptr<SysTick> systick_;
    std::unique_ptr<Scb> scb_;
    std::unique_ptr<Adc> adc1_;
    std::unique_ptr<AdcCommon> adc12_common_;
    std::unique_ptr<Hrtim> hrtim_;
    // Timer C's outputs, the very levels PB12/PB13 show, as the gate drive
    // of the plant's half-bridge.
    struct TimerCGates final : SwitchPattern {
        const Hrtim* hrtim = nullptr;
        unsigned fets_at(uint64_t ps) const override;
        uint64_t next_change(uint64_t ps) const override;
        // The FETs at one instant, for the waveform they were read from: the
        // plant asks for them at an interval's end (found by next_change) and
        // again as the next interval begins there.
        mutable uint64_t asked_version = ~0ull, asked_ps = 0;
        mutable unsigned asked_fets = 0;
        static unsigned fets_of(unsigned levels);
    } gates_;
    // What stage_drive takes from Timer C's programme alone, for the
    // waveform version it was read at (a new programme opens a new version).
    struct TimerCDrive {
        uint64_t version = ~0ull;
        bool out1_enabled = false, out2_enabled = false, periodic = false;
        uint32_t period_ticks = 0;
        double duty = 0, period_s = 0, dead_rising_fraction = 0, dead_falling_fraction = 0;
    };
    mutable TimerCDrive timer_c_drive_;
    const TimerCDrive& timer_c_drive() const;
    BuckPlant plant_;
    AnalogFrontEnd afe_;
    std::optional<PlantState> manual_;
    uint32_t stack_size_ = 0;
    TakenFault fault_taken_;  // the exception the device takes for the last fault
    bool image_in_flash_ = false;
    enum class Stuck : uint8_t { No, Low, High };
    std::array<Stuck, 3> stuck_{Stuck::No, Stuck::No, Stuck::No};  // vin, iin, vout
    std::vector<Timer> timers_;  // a min-heap by `later`
    uint64_t timer_order_ = 0;
    uint64_t run_end_ = 0;  // end cycle of the run in progress
    bool hold_exceptions_ = false;
    std::vector<Timer> due_;  // reused by service_events and service_due
    // The earliest event of the models and timers, kept while nothing that
    // can move it has happened: the bus counts the accesses that may change
    // a model, and the board forgets it when it services events, runs or
    // adds a timer, sets a fault or resets. The core asks for it after
    // every write and at every skip of an idle loop.
    mutable uint64_t models_next_ = kNever;  // the earliest next_event() of the models
    mutable uint64_t timers_next_ = kNever;  // the first timer's cycle
    mutable uint64_t next_event_changes_ = 0;
    mutable bool models_next_known_ = false;
    mutable bool timers_next_known_ = false;
    ObserverId next_observer_ = 1;
    std::vector<std::pair<ObserverId, std::function<void()>>> pwm_observers_;
    std::vector<std::pair<ObserverId, std::function<void(char, unsigned, bool, uint64_t)>>> pin_observers_;
    std::vector<std::pair<ObserverId, std::function<void(uint8_t, uint64_t, uint64_t, unsigned)>>> frame_observers_;
    ConsoleHistory console_{kConsoleHistoryBytes};
};

}  // namespace vboard
