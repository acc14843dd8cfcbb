// The benchmark's report: every key a comparison or a plot reads, and
// figures that hang together. Timings are never checked, only counts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <string>

#include "bench/bench.h"
#include "bench/m4_timing.h"

namespace {

const vboard::BenchReport& report() {
    static const vboard::BenchReport r = [] {
        vboard::BenchOptions o;
        o.elf = BRENLOW_ELF;
        o.pwm_seconds = 0.2;
        o.closed_loop_seconds = 0.1;
        o.breakpoint_seconds = 0.1;
        o.repeats = 1;
        o.store_path_laps = 2000;
        o.calls = 1000;
        return vboard::run_benchmark(o);
    }();
    return r;
}

TEST(Bench, JsonHasEveryKey) {
    const std::string json = vboard::bench_json(report());
    for (const char* key :
         {"\"realtime_factor\"", "\"mips\"", "\"pwm_test\"", "\"closed_loop\"", "\"closed_loop_csv\"", "\"service\"",
          "\"monitor\"", "\"closed_loop_foldback\"", "\"fault\"", "\"calls\"", "\"instructions_min\"",
          "\"instructions_median\"", "\"instructions_max\"", "\"adc_wait_instructions\"", "\"compute_instructions\"",
          "\"m4_cycles_estimate\"", "\"status_line\"", "\"boot\"", "\"flash_bytes\"", "\"static_ram_bytes\"",
          "\"stack_peak_bytes\"", "\"stack_reserved_bytes\"", "\"largest_functions\"", "\"cycle_model\"",
          "\"breakpoints_realtime_factor\"", "\"floor_realtime_factor\"", "\"distance_to_floor\"",
          "\"stream_per_ms\"", "\"csv_cost\"", "\"store_path\"", "\"store_ns\"", "\"core_costs_ns\""})
        EXPECT_NE(json.find(key), std::string::npos) << key;
    EXPECT_EQ(json.front(), '{');
    EXPECT_EQ(json.substr(json.size() - 2), "}\n");
}

TEST(Bench, ServiceFiguresHangTogether) {
    const auto& r = report();
    ASSERT_EQ(r.service.size(), 5u);
    const char* modes[] = {"monitor", "pwm_test", "closed_loop", "closed_loop_foldback", "fault"};
    for (size_t i = 0; i < 5; ++i) {
        const vboard::ServiceFigures& s = r.service[i];
        SCOPED_TRACE(s.mode);
        EXPECT_EQ(s.mode, modes[i]);
        EXPECT_GE(s.calls, 1000u);
        EXPECT_LE(s.instructions_min, s.instructions_median);
        EXPECT_LE(s.instructions_median, s.instructions_max);
        EXPECT_GT(s.instructions_min, 0u);
        // Each instruction costs at least one cycle on the M4.
        EXPECT_GE(s.m4_cycles_estimate, s.compute_instructions);
        EXPECT_GE(s.m4_cycles_with_waits, s.m4_cycles_estimate);
        EXPECT_LE(s.m4_cycles_estimate, s.m4_cycles_estimate_max);
    }
    // Only closed loop converts: three conversions of 105 ADC cycles at
    // HCLK/4 hold the core at least 1,260 cycles, one instruction each here.
    for (const auto& s : r.service) {
        if (s.mode == "closed_loop" || s.mode == "closed_loop_foldback") {
            EXPECT_GE(s.adc_wait_instructions, 1260u) << s.mode;
        } else {
            EXPECT_EQ(s.adc_wait_instructions, 0u) << s.mode;
        }
    }
    EXPECT_GT(r.service[2].compute_instructions, r.service[1].compute_instructions);
}

TEST(Bench, FootprintAndHeldLoop) {
    const auto& r = report();
    EXPECT_GT(r.flash_bytes, 4000u);
    EXPECT_LT(r.flash_bytes, 512u * 1024);
    EXPECT_GT(r.static_ram_bytes, 0u);
    EXPECT_EQ(r.stack_reserved_bytes, 1024u);
    EXPECT_GT(r.stack_peak_bytes, 0u);
    EXPECT_LE(r.stack_peak_bytes, r.stack_reserved_bytes);
    ASSERT_EQ(r.largest_functions.size(), 5u);
    for (size_t i = 1; i < 5; ++i) EXPECT_GE(r.largest_functions[i - 1].bytes, r.largest_functions[i].bytes);
    // The boot report (about 350 characters at 86.8 us each) and a status
    // line (about a hundred) hold the loop for tens of milliseconds.
    EXPECT_GT(r.boot.simulated_ms, 20.0);
    EXPECT_GT(r.status_line.simulated_ms, 5.0);
    EXPECT_GT(r.status_line.instructions, 0u);
    EXPECT_GT(r.pwm_test.in_process.instructions, r.pwm_test.in_process.emulated);  // laps were skipped
}

// The stream a run records is the one its core emulated, and the floor runs
// a stream of that make-up for the time it stands for.
TEST(Bench, FloorRunsTheStreamTheBoardRecorded) {
    for (const vboard::ScenarioSpeed* s : {&report().pwm_test, &report().closed_loop, &report().closed_loop_csv}) {
        const vboard::StreamProfile& p = s->stream;
        EXPECT_EQ(p.instructions, s->in_process.emulated);
        EXPECT_NEAR(p.simulated_ms, s->in_process.simulated_s * 1e3, 1e-6);
        // SysTick at 1 kHz once the clock is set up, and nothing else.
        EXPECT_LE(p.exceptions, static_cast<uint64_t>(p.simulated_ms) + 1);
        EXPECT_GT(p.exceptions, static_cast<uint64_t>(p.simulated_ms / 2));
        EXPECT_GT(p.blocks, p.exceptions);
        EXPECT_GT(p.ram_store_words, 0u);
        EXPECT_GT(p.code_instructions, 0u);
        // Every load and store word was decoded from the blocks entered:
        // fewer than the instructions times the widest list.
        EXPECT_LT(p.ram_store_words + p.ram_load_words, 16 * p.instructions);

        const vboard::FloorFigures& f = s->floor;
        EXPECT_GT(f.wall_s, 0);
        const double scale = f.simulated_s * 1e3 / p.simulated_ms;
        EXPECT_NEAR(static_cast<double>(f.instructions), p.instructions * scale, 0.05 * p.instructions * scale);
        EXPECT_NEAR(static_cast<double>(f.ran.exceptions), p.exceptions * scale, 0.05 * p.exceptions * scale + 1);
        EXPECT_NEAR(static_cast<double>(f.ran.blocks), p.blocks * scale, 0.05 * p.blocks * scale);
        EXPECT_NEAR(static_cast<double>(f.ran.register_reads), p.register_reads * scale,
                    0.05 * p.register_reads * scale + 1);
        EXPECT_NEAR(static_cast<double>(f.ran.register_writes), p.register_writes * scale,
                    0.05 * p.register_writes * scale + 1);
    }
}

// The cycle table on single encodings.
TEST(M4Timing, DecodesTheClassesTheTableCosts) {
    using vboard::M4Class;
    struct Case {
        uint16_t hw1, hw2;
        M4Class kind;
        unsigned registers;
        bool writes_pc;
    };
    const Case cases[] = {
        {0x6801, 0, M4Class::Load, 0, false},            // ldr r1, [r0]
        {0x4B4E, 0, M4Class::Load, 0, false},            // ldr r3, [pc, #312]
        {0x630A, 0, M4Class::Store, 0, false},           // str r2, [r1, #48]
        {0xB5F8, 0, M4Class::StoreMultiple, 6, false},   // push {r3-r7, lr}
        {0xBDF8, 0, M4Class::LoadMultiple, 6, true},     // pop {r3-r7, pc}
        {0xD5F7, 0, M4Class::Branch, 0, false},          // bpl
        {0xB333, 0, M4Class::Branch, 0, false},          // cbz r3
        {0x4770, 0, M4Class::Branch, 0, false},          // bx lr
        {0xF000, 0xFD16, M4Class::Branch, 0, false},     // bl
        {0xFB06, 0xF303, M4Class::Alu, 0, false},        // mul.w r3, r6, r3
        {0xFB00, 0x3302, M4Class::MulAcc, 0, false},     // mla r3, r0, r2, r3
        {0xFBA1, 0x2103, M4Class::LongMul, 0, false},    // umull r2, r1, r1, r3
        {0xFBB0, 0xF0F1, M4Class::Divide, 0, false},     // udiv r0, r0, r1
        {0xE9C4, 0x5602, M4Class::StoreDouble, 0, false},  // strd r5, r6, [r4, #8]
        {0xE92D, 0x4FF0, M4Class::StoreMultiple, 9, false},  // stmdb sp!, {r4-r11, lr}
        {0xF8DF, 0x9130, M4Class::Load, 0, false},       // ldr.w r9, [pc, #304]
        {0xF103, 0x33FF, M4Class::Alu, 0, false},        // add.w r3, r3, #-1
    };
    for (const Case& c : cases) {
        const vboard::M4Decoded d = vboard::decode_m4(c.hw1, c.hw2);
        EXPECT_EQ(d.kind, c.kind) << std::hex << c.hw1 << " " << c.hw2;
        if (c.registers) {
            EXPECT_EQ(d.registers, c.registers) << std::hex << c.hw1;
        }
        EXPECT_EQ(d.writes_pc, c.writes_pc) << std::hex << c.hw1;
    }
}

// An IT block whose condition fails: the emulator reports no instruction
// for the skipped ones, so the stream jumps over them after a non-branch.
// That is one cycle per skipped instruction, not an exception entry.
TEST(M4Timing, InstructionsSkippedByAnItBlockCostOneCycleEach) {
    const std::map<uint32_t, uint16_t> code = {
        {0x08000100, 0xBF1C},  // itt ne
        {0x08000102, 0x3301},  // adds r3, #1   (skipped)
        {0x08000104, 0x3201},  // adds r2, #1   (skipped)
        {0x08000106, 0x3101},  // adds r1, #1
        {0x08000108, 0x3101},  // adds r1, #1
    };
    vboard::M4CycleModel model([](unsigned) { return 0u; },
                               [&code](uint32_t a) { return code.count(a) ? code.at(a) : uint16_t{0}; });
    model.step(0x08000100, 2);
    EXPECT_EQ(model.step(0x08000106, 2), 2 * vboard::M4CycleModel::kSkippedInItBlock + 1);
    EXPECT_EQ(model.step(0x08000108, 2), 1u);
    // Past the block, a jump after a non-branch is still an exception entry.
    EXPECT_GE(model.step(0x08000100, 2), vboard::M4CycleModel::kExceptionEntry);
}

}  // namespace

namespace {

// Programming through the debug port: the image's flash bytes, when
// Debian's OpenOCD is there to do it.
TEST(Bench, ProgrammingThroughTheDebugPortCountsTheImage) {
    if (std::system("command -v openocd >/dev/null 2>&1") != 0) GTEST_SKIP() << "openocd is not installed";
    const auto& r = report();
    ASSERT_TRUE(r.program) << "OpenOCD did not program the blank board";
    EXPECT_EQ(r.program->image_bytes, r.flash_bytes);
    EXPECT_GT(r.program->wall_s, 0);
    EXPECT_NE(vboard::bench_json(r).find("\"program_verify\""), std::string::npos);
    EXPECT_NE(vboard::bench_table(r).find("program ... verify through the debug port"), std::string::npos);
}

}  // namespace
