#include "fuzz/record_fuzzer.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <random>

#include "board/virtual_board.h"
#include "models/adc.h"
#include "models/gpio.h"
#include "trace/converter_probe.h"
#include "plan/apply.h"

namespace vboard {
namespace {

constexpr int64_t kStopped = 0, kPwmTest = 2, kRunning = 3, kFault = 4;
constexpr int64_t kNoFault = 0, kUnderVoltage = 1, kOverVoltage = 2, kOverCurrent = 3;
constexpr uint32_t kOutputsTc = 0x30;   // TC1 and TC2 in OENR
constexpr uint32_t kTccen = 1u << 19;   // Timer C counter enable in MCR
// The violation text in check() spells these bounds out as digits, so both must change together.
constexpr int32_t kIntegratorLimit = 3000;

// Values at the edges of each field's meaning, beside the edges of the word.
struct FieldValues {
    // Name below g_dcdc_config; the prefix is added for the symbol lookup and again for the log.
    const char* field;
    std::vector<uint32_t> edges;
};

// Row order matters: fields_ is built in the same order and shares its index, and schedule_edit()
// takes row 0 to be the mode. A repeated value is a weight: 2 fills three of the nine mode
// entries, so a third of the edge picks for mode give it.
const std::vector<FieldValues>& field_values() {
    static const std::vector<FieldValues> v = {
        {"mode", {0, 1, 1, 2, 2, 2, 3, 7, 256}},
        {"connect_usbpd_input", {0, 1, 2}},
        {"pwm.frequency_hz", {200000, 100000, 83010, 83011, 50000, 1000000, 54400000, 54400001, 60000000, 100}},
        {"pwm.test_duty_permille", {100, 500, 999, 1000, 1001}},
        {"pwm.max_duty_permille", {900, 2, 500, 999, 1000, 1001}},
        {"pwm.deadtime_enable", {0, 1, 2}},
        {"pwm.deadtime_rising_ticks", {34, 510, 511, 512}},
        {"pwm.deadtime_falling_ticks", {34, 510, 511, 512}},
        {"limits.target_vout_mv", {3300, 2500, 3799, 3800, 3801, 5000, 16600}},
        {"limits.min_vin_mv", {4500, 4499, 4501, 3000, 16600}},
        {"limits.max_vout_mv", {3800, 3799, 3801, 3300, 16600}},
        {"limits.current_limit_ma", {300, 299, 301, 450, 5000}},
        {"limits.hard_current_ma", {450, 449, 451, 300, 5000}},
        {"loop.kp_ticks_per_100mv", {90, 0xFFFFFFA6u /* -90 */, 1000, 0xFFFFFFFFu /* -1 */}},
        {"loop.ki_ticks_per_100mv", {3, 0xFFFFFFFDu /* -3 */, 3000, 3001, 0xFFFFF447u /* -3001 */}},
        {"loop.current_limit_kp", {60, 0xFFFFFFC4u /* -60 */, 1000}},
    };
    return v;
}

constexpr uint32_t kWordEdges[] = {0, 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};

// The sense chain as the firmware forms it from an ADC code (3.3 V over
// 4095 codes, the voltage dividers' 0.198795, the current sense's 721 mV/A),
// each quotient truncated.
uint32_t code_to_sense_mv(uint32_t code) { return code * 3300u / 4095u; }
uint32_t code_to_voltage_mv(uint32_t code) {
    return static_cast<uint32_t>(uint64_t{code_to_sense_mv(code)} * 1000000u / 198795u);
}
uint32_t code_to_current_ma(uint32_t code) { return code_to_sense_mv(code) * 1000u / 721u; }

// The ADC channels of the input voltage, the input current and the output.
constexpr unsigned kChannelVin = 2, kChannelIin = 3, kChannelVout = 4;

// Highest compare value a duty limit permits, rounded down and always below the period. With
// period 2048, 900 permille gives 1843, while 1000 gives 2047 rather than 2048. A limit of 0
// counts as 1 and anything above 1000 as 1000. Period 0 is answered separately because period - 1
// would wrap.
uint32_t ceiling_ticks(uint32_t period, uint32_t max_permille) {
    const uint64_t permille = std::clamp<uint32_t>(max_permille, 1, 1000);
    const auto ticks = static_cast<uint32_t>(uint64_t{period} * permille / 1000);
    return period == 0 ? 0 : std::min(ticks, period - 1);
}

class Fuzzer {
public:
    // The board is fresh, or reset with its RAM cleared: the same thing.
    Fuzzer(const FuzzOptions& o, Board& board) : o_(o), rng_(o.seed), board_(&board) {
        for (const auto& f : field_values()) fields_.push_back(board_->variable(std::string("g_dcdc_config.") + f.field));
        state_ = board_->variable("s_state");
        fault_ = board_->variable("s_fault");
        integrator_ = board_->variable("s_integrator_ticks");
        max_duty_ = board_->variable("g_dcdc_config.pwm.max_duty_permille");
        target_ = board_->variable("g_dcdc_config.limits.target_vout_mv");
        min_vin_ = board_->variable("g_dcdc_config.limits.min_vin_mv");
        max_vout_ = board_->variable("g_dcdc_config.limits.max_vout_mv");
        current_limit_ = board_->variable("g_dcdc_config.limits.current_limit_ma");
        hard_current_ = board_->variable("g_dcdc_config.limits.hard_current_ma");
        kp_ = board_->variable("g_dcdc_config.loop.kp_ticks_per_100mv");
        current_kp_ = board_->variable("g_dcdc_config.loop.current_limit_kp");
        // The samples each service call takes, for the protection checks.
        board_->adc1().on_conversion = [this](unsigned channel, uint32_t code) {
            if (call_samples_.size() < 3) call_samples_.push_back({channel, code});
        };
        connect_ = board_->variable("g_dcdc_config.connect_usbpd_input");
        oenr_ = board_->bus().address_of("HRTIM1.HRTIM_Common.OENR");
        mcr_ = board_->bus().address_of("HRTIM1.HRTIM_Master.MCR");
        per_ = board_->bus().address_of("HRTIM1.HRTIM_TIMC.PERCR");
        cmp1_ = board_->bus().address_of("HRTIM1.HRTIM_TIMC.CMP1CR");
        service_ = board_->symbol("DCDC_Service1ms");
        result_.seed = o.seed;
    }

    ~Fuzzer() { board_->adc1().on_conversion = nullptr; }
    Fuzzer(const Fuzzer&) = delete;
    Fuzzer& operator=(const Fuzzer&) = delete;

    FuzzResult run() {
        while (!result_.violated && elapsed() < o_.duration_s) {
            if (!start_segment()) break;
            run_segment();
        }
        return finish();
    }

    // After the run, the edits still scheduled land, doing nothing, so the
    // board holds no timer of this seed. False when the board could not
    // run there (it then cannot serve another seed).
    bool drain() {
        finished_ = true;
        if (pending_ == 0) return true;
        const uint64_t budget = static_cast<uint64_t>(2e-3 * 170e6);  // edits land within 1 ms
        board_->run_until([this] { return pending_ == 0; }, budget);
        return pending_ == 0;
    }

private:
    double elapsed() const { return before_s_ + board_->seconds(); }

    // From reset to main, then half the segments regulate from the start.
    bool start_segment() {
        if (segments_++ > 0) {
            before_s_ += board_->seconds();
            board_->reset();
            note("reset (the fault has held; a new segment starts)");
        }
        // Half the segments start in closed loop, the others stay in the
        // record's mode from reset.
        const bool closed_loop = uniform() < 0.5;
        if (start_at_main(*board_, closed_loop ? closed_loop_start() : std::vector<FieldEdit>{}).status !=
            RunStatus::Reached) {
            violate("the firmware did not reach main");
            return false;
        }
        if (closed_loop) note("at main: mode = 2, connect_usbpd_input = 1");
        if (o_.at_main && segments_ == 1) o_.at_main(*board_);
        // Every value the two fields held since the last check: the firmware
        // may have read any of them.
        max_duty_seen_ = {word(max_duty_)};
        connect_seen_ = {word(connect_)};
        last_state_ = -1;
        last_fault_ = 0;
        faulted_calls_ = 0;
        call_samples_.clear();
        record_edited_ = false;
        return true;
    }

    // Until the run's time is up, or a latched fault has held for a time
    // drawn when it latched (a fault is final: only a reset brings the
    // firmware back). Mostly a few hundred service calls, often seconds, so
    // a fault that clears itself after any time the seeds reach is seen.
    void run_segment() {
        bool first = true;
        const uint64_t budget = static_cast<uint64_t>(static_cast<double>(o_.hang_ms) * 1e-3 * 170e6);
        while (!result_.violated && elapsed() < o_.duration_s) {
            const RunResult r = board_->run_to(service_, budget);
            if (r.status == RunStatus::Fault) return violate("CPU fault:\n" + board_->fault_report());
            if (r.status != RunStatus::Reached)
                return violate("no service call for " + std::to_string(o_.hang_ms) + " ms (hang)");
            if (!first) check();  // the previous call is complete
            first = false;
            ++result_.service_calls;
            max_duty_seen_ = {word(max_duty_)};
            connect_seen_ = {word(connect_)};
            call_samples_.clear();
            record_edited_ = false;
            if (last_state_ == kFault && faulted_calls_++ == 0) fault_hold_calls_ = draw_fault_hold();
            if (last_state_ == kFault && faulted_calls_ >= fault_hold_calls_) {
                if (pending_ == 0) break;
                continue;  // let the edits already scheduled land first
            }
            maybe_schedule();
        }
        result_.stack_peak = std::max(result_.stack_peak, board_->stack_peak_bytes());
    }

private:
    uint32_t word(const Variable& v) const { return board_->read_u32(v.address); }
    // Reads the aligned word around the byte and shifts it down, lowest address in the lowest
    // bits: an address ending in 2 shifts by 16.
    uint8_t byte(const Variable& v) const { return static_cast<uint8_t>(board_->read_u32(v.address & ~3u) >> (8 * (v.address & 3))); }
    double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
    // Uniform index from 0 to n - 1; n must not be zero, or the upper bound wraps.
    uint32_t pick(size_t n) { return static_cast<uint32_t>(std::uniform_int_distribution<size_t>(0, n - 1)(rng_)); }

    // Service calls a latched fault is held for before the seed resets.
    uint64_t draw_fault_hold() {
        const double kind = uniform();
        if (kind < 0.7) return 100 + pick(400);     // 0.1 to 0.5 s
        if (kind < 0.9) return 500 + pick(1500);    // 0.5 to 2 s
        return 2000 + pick(8000);                   // up to 10 s: mostly the rest of the seed
    }

    void maybe_schedule() {
        const double now = board_->seconds();
        if (uniform() < o_.edit_chance) schedule_edit(now + uniform() * 1e-3);
        // The board is at the service entry now, so a delay below 40 microseconds aims at the call
        // about to run, whereas the other two spread over a millisecond.
        if (uniform() < o_.inside_chance) schedule_edit(now + uniform() * 40e-6);
        if (uniform() < o_.plant_chance) schedule_plant(now + uniform() * 1e-3);
    }

    void schedule_edit(double at) {
        // A third of the edits change the mode.
        const size_t f = uniform() < 0.3 ? 0 : pick(field_values().size());
        const auto& edges = field_values()[f].edges;
        const double kind = uniform();
        uint32_t value;
        if (kind < 0.45) value = edges[pick(edges.size())];
        else if (kind < 0.7) value = kWordEdges[pick(std::size(kWordEdges))];
        else if (kind < 0.85) value = edges[pick(edges.size())] + (uniform() < 0.5 ? 1u : 0xFFFFFFFFu);
        else value = static_cast<uint32_t>(rng_());
        ++pending_;
        board_->at(at, [this, f, value] {
            --pending_;
            if (finished_) return;
            const Variable& v = fields_[f];
            board_->write_u32(v.address, value);
            record_edited_ = true;
            if (v.address == max_duty_.address) max_duty_seen_.push_back(value);
            if (v.address == connect_.address) connect_seen_.push_back(value);
            note(std::string("g_dcdc_config.") + field_values()[f].field + " = " + std::to_string(value) +
                 (v.is_signed ? " (" + std::to_string(static_cast<int32_t>(value)) + ")" : ""));
        });
    }

    void schedule_plant(double at) {
        const uint32_t kind = pick(4);
        const double pick_v[] = {0.0, 3.0, 4.4, 5.0, 5.5, 12.0};
        const double pick_r[] = {2.0, 5.0, 11.0, 50.0, std::numeric_limits<double>::infinity()};
        const double v = pick_v[pick(std::size(pick_v))];
        const double r = pick_r[pick(std::size(pick_r))];
        const bool on = uniform() < 0.5;
        ++pending_;
        board_->at(at, [this, kind, v, r, on] {
            --pending_;
            if (finished_) return;
            PlantEvent e;
            e.on = on;
            char text[64];
            switch (kind) {
                case 0:
                    e.kind = PlantEvent::Kind::SourceVoltage;
                    e.value = v;
                    std::snprintf(text, sizeof text, "plant.source_v = %g", v);
                    break;
                case 1:
                    e.kind = PlantEvent::Kind::SourceConnected;
                    std::snprintf(text, sizeof text, "plant.source = %s", on ? "on" : "off");
                    break;
                case 2:
                    e.kind = PlantEvent::Kind::LoadOhms;
                    e.value = r;
                    std::snprintf(text, sizeof text, "plant.load_r = %g", r);
                    break;
                default:
                    e.kind = PlantEvent::Kind::Short;
                    e.short_ohms = 0.05;
                    std::snprintf(text, sizeof text, "plant.short = %s", on ? "on" : "off");
                    break;
            }
            apply(*board_, e);
            note(text);
        });
    }

    // Adds a timestamped line to the replay log. The edit count therefore includes resets and the
    // writes at main. Nine decimals resolve single clock cycles, about 5.9 ns at 170 MHz.
    void note(const std::string& what) {
        ++result_.edits;
        char t[32];
        std::snprintf(t, sizeof t, "%.9f s: ", elapsed());
        result_.log.push_back(t + what);
    }

    void check() {
        const int64_t state = byte(state_);
        const int64_t fault = byte(fault_);
        const auto integrator = static_cast<int32_t>(word(integrator_));
        const uint32_t oenr = board_->bus().peek(oenr_) & kOutputsTc;
        const bool counter = board_->bus().peek(mcr_) & kTccen;
        const uint32_t period = board_->bus().peek(per_);
        const uint32_t cmp1 = board_->bus().peek(cmp1_);
        const bool input_switch = board_->gpio('C').output_level(3);
        char buf[256];

        const bool powered = state == kPwmTest || state == kRunning;
        if (powered != (oenr == kOutputsTc) || powered != counter || (!powered && oenr != 0)) {
            std::snprintf(buf, sizeof buf, "state %s with outputs 0x%02X and the counter %s", converter_state_text(state).c_str(), oenr,
                          counter ? "running" : "stopped");
            return violate(buf);
        }
        if ((state == kStopped || state == kFault) && cmp1 != 0) {
            std::snprintf(buf, sizeof buf, "state %s after a stop or fault with compare 1 = %u", converter_state_text(state).c_str(), cmp1);
            return violate(buf);
        }
        if (period < 100 || period > 65535) {
            std::snprintf(buf, sizeof buf, "period %u ticks outside 100..65535", period);
            return violate(buf);
        }
        if (powered) {
            uint32_t allowed = 0;
            for (uint32_t m : max_duty_seen_) allowed = std::max(allowed, ceiling_ticks(period, m));
            if (cmp1 > allowed) {
                std::snprintf(buf, sizeof buf, "compare 1 = %u above the ceiling %u of period %u (max_duty_permille %u)",
                              cmp1, allowed, period, max_duty_seen_.back());
                return violate(buf);
            }
        }
        // The switch closes only at a start of regulation that read a
        // non-zero flag; that read is among the values held meanwhile.
        if (state == kRunning && last_state_ != kRunning)
            start_allows_switch_ = std::any_of(connect_seen_.begin(), connect_seen_.end(), [](uint32_t c) { return c != 0; });
        if (input_switch && !(state == kRunning && start_allows_switch_)) {
            std::snprintf(buf, sizeof buf, "input switch closed in state %s%s", converter_state_text(state).c_str(),
                          state == kRunning ? " although regulation started with connect_usbpd_input = 0" : "");
            return violate(buf);
        }
        if (last_fault_ != 0 && fault != last_fault_) {
            std::snprintf(buf, sizeof buf, "latched fault %s became %s", converter_fault_text(last_fault_).c_str(),
                          converter_fault_text(fault).c_str());
            return violate(buf);
        }
        if (last_state_ == kFault && state != kFault) {
            std::snprintf(buf, sizeof buf, "state left fault for %s", converter_state_text(state).c_str());
            return violate(buf);
        }
        if (integrator < -kIntegratorLimit || integrator > kIntegratorLimit) {
            std::snprintf(buf, sizeof buf, "integrator %d outside -3000..3000", integrator);
            return violate(buf);
        }
        if (board_->stack_peak_bytes() > o_.stack_bound) {
            std::snprintf(buf, sizeof buf, "stack peak %u bytes above %u", board_->stack_peak_bytes(), o_.stack_bound);
            return violate(buf);
        }
        if (!record_edited_) {
            check_protections(state, fault);
            if (result_.violated) return;
            if (state == kRunning) check_foldback(integrator, period, cmp1);
            if (result_.violated) return;
        }
        last_state_ = state;
        last_fault_ = fault;
        if (state >= 0 && state < 5) ++result_.calls_in_state[state];
    }

    // The three samples of the call's regulator step, when it ran one (it
    // samples first, before anything else in the call does).
    struct Sample {
        uint32_t vin_mv, iin_ma, vout_mv;
    };
    std::optional<Sample> step_sample() const {
        if (call_samples_.size() < 3 || call_samples_[0].first != kChannelVin || call_samples_[1].first != kChannelIin ||
            call_samples_[2].first != kChannelVout)
            return std::nullopt;
        return Sample{code_to_voltage_mv(call_samples_[0].second), code_to_current_ma(call_samples_[1].second),
                      code_to_voltage_mv(call_samples_[2].second)};
    }

    // A step that regulated (the call left the converter running) or
    // tripped: a sample beyond a trip limit latches that trip in the same
    // step, the first of undervoltage, overvoltage and overcurrent it fails;
    // a sample within all three latches none.
    void check_protections(int64_t state, int64_t fault) {
        const bool tripped = state == kFault && last_state_ != kFault && fault >= kUnderVoltage && fault <= kOverCurrent;
        if (state != kRunning && !tripped) return;
        const auto m = step_sample();
        if (!m) return violate("the regulator step did not sample vin, iin and vout first");
        const uint32_t min_vin = word(min_vin_), max_vout = word(max_vout_), hard = word(hard_current_);
        const int64_t due = m->vin_mv < min_vin ? kUnderVoltage
                            : m->vout_mv > max_vout ? kOverVoltage
                            : m->iin_ma > hard ? kOverCurrent
                                               : kNoFault;
        const int64_t latched = state == kFault ? fault : kNoFault;
        ++result_.steps_checked;
        if (tripped) ++result_.trips_checked;
        if (due == latched) return;
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "protection: a step sampled vin %u mV, vout %u mV, iin %u mA against min_vin %u, max_vout %u, "
                      "hard_current %u and latched fault %" PRId64 " where fault %" PRId64 " was due",
                      m->vin_mv, m->vout_mv, m->iin_ma, min_vin, max_vout, hard, latched, due);
        violate(buf);
    }

    // Above the current limit, with a gain that folds back (0 or more), the
    // duty written is no higher than the step's sum without the foldback:
    // the foldback never raises it.
    void check_foldback(int32_t integrator, uint32_t period, uint32_t cmp1) {
        const auto m = step_sample();
        const uint32_t limit = word(current_limit_);
        const auto current_kp = static_cast<int32_t>(word(current_kp_));
        if (!m || m->iin_ma <= limit || current_kp < 0) return;
        ++result_.foldbacks_checked;
        using Wide = __int128;
        const uint32_t target = word(target_);
        const Wide feed_forward = m->vin_mv == 0 ? 0 : Wide{target} * period / m->vin_mv;
        const Wide proportional = (Wide{target} - m->vout_mv) * static_cast<int32_t>(word(kp_)) / 100;
        const Wide unfolded = feed_forward + proportional + integrator;
        const uint32_t ceiling = ceiling_ticks(period, word(max_duty_));
        const uint32_t bound = unfolded < 0 ? 0u : unfolded > ceiling ? ceiling : static_cast<uint32_t>(unfolded);
        if (cmp1 <= bound) return;
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "foldback: iin %u mA above the limit %u mA (gain %d) and compare 1 = %u above %u, the step's "
                      "duty without the foldback",
                      m->iin_ma, limit, current_kp, cmp1, bound);
        violate(buf);
    }

    void violate(const std::string& what) {
        // Keeps the first violation only. For a failed check the time recorded is that of the
        // service entry where it was noticed, later than the cause.
        if (result_.violated) return;
        result_.violated = true;
        result_.violation_at_s = elapsed();
        result_.violation = what;
    }

    FuzzResult finish() {
        result_.simulated_s = elapsed();
        result_.stack_peak = std::max(result_.stack_peak, board_->stack_peak_bytes());
        // Moves the result out, so a Fuzzer serves for one run.
        return std::move(result_);
    }

    FuzzOptions o_;
    std::mt19937_64 rng_;
    Board* board_;
    std::vector<Variable> fields_;
    Variable state_, fault_, integrator_, max_duty_, connect_;
    Variable target_, min_vin_, max_vout_, current_limit_, hard_current_, kp_, current_kp_;
    std::vector<std::pair<unsigned, uint32_t>> call_samples_;  // the first conversions of the call, in order
    bool record_edited_ = false;  // an edit of the record landed since the call began
    uint64_t fault_hold_calls_ = 0;
    uint32_t oenr_ = 0, mcr_ = 0, per_ = 0, cmp1_ = 0, service_ = 0;
    std::vector<uint32_t> max_duty_seen_, connect_seen_;
    int64_t last_state_ = -1, last_fault_ = 0;
    bool start_allows_switch_ = false;
    uint64_t faulted_calls_ = 0;
    int pending_ = 0;       // edits scheduled that have not landed yet
    bool finished_ = false;  // the run is over: edits landing now do nothing
    int segments_ = 0;
    double before_s_ = 0;   // simulated time of the segments before this one
    FuzzResult result_;
};

}  // namespace

// The plant is part of what a seed reproduces: changing a parameter here changes the course of
// every run.
PlantParams fuzz_plant() {
    PlantParams p = *PlantParams::preset("damped");
    p.dcr = 0.2;
    return p;
}

std::unique_ptr<Board> fuzz_board(const std::string& elf) {
    BoardOptions bo;
    bo.plant = fuzz_plant();
    auto board = std::make_unique<Board>(elf, bo);
    board->set_report([](const std::string&) {});
    return board;
}

FuzzResult fuzz_record(const FuzzOptions& options) {
    const std::unique_ptr<Board> board = fuzz_board(options.elf);
    return Fuzzer(options, *board).run();
}

SeedRunner::SeedRunner(const std::string& elf) : elf_(elf), board_(fuzz_board(elf)) {}
SeedRunner::~SeedRunner() = default;

FuzzResult SeedRunner::run(FuzzOptions options) {
    options.elf = elf_;
    if (options.at_main) {
        // The hook may leave anything behind: a board of its own.
        board_.reset();
        return fuzz_record(options);
    }
    if (!board_) {
        board_ = fuzz_board(elf_);
    } else if (used_) {
        // What a fresh board is: power-on reset, RAM as the board maps it
        // (zeros), so nothing of the last seed reaches this one.
        board_->reset();
        static const std::vector<uint8_t> zeros(kSramSize, 0);
        board_->write_memory(kSramBase, zeros.data(), zeros.size());
    }
    used_ = true;
    FuzzResult result;
    bool reusable = false;
    try {
        Fuzzer fuzzer(options, *board_);
        result = fuzzer.run();
        reusable = fuzzer.drain();
    } catch (...) {
        board_.reset();
        throw;
    }
    // Only now, the fuzzer gone: it unhooks itself from the board.
    if (!reusable) board_.reset();
    return result;
}

std::string FuzzResult::report() const {
    char head[160];
    if (!violated) {
        std::snprintf(head, sizeof head, "seed %" PRIu64 ": ok, %.3f s simulated, %" PRIu64 " edits, stack peak %u bytes\n",
                      seed, simulated_s, edits, stack_peak);
        return head;
    }
    // Only the numbers go through the fixed buffer; the violation text is appended as a string
    // because a CPU fault report can be of any length.
    std::snprintf(head, sizeof head, "seed %" PRIu64 ": VIOLATION at %.9f s: ", seed, violation_at_s);
    std::string r = head + violation + "\n  edits that led there (" + std::to_string(log.size()) + "):\n";
    for (const std::string& e : log) r += "    " + e + "\n";
    r += "  replay: brenlow-soak --seeds " + std::to_string(seed) + " --verbose\n";
    return r;
}

}  // namespace vboard
