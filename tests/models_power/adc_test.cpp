/*
 * Drives the ADC model through its bus registers, as firmware would, on a simulated 16 MHz clock.
 * Helpers take it through the required order of regulator, calibration, enabling and conversion,
 * and the tests check flags, timing and results along the way. Time passes only when a test moves
 * the clock, so events can be checked to the exact cycle. A conversion raises two events, the end
 * of sampling and the end of conversion, which is why many tests call run_to_next_event twice.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/bus.h"
#include "models/adc.h"

using namespace vboard;

namespace {

// This line and the next hold ADC1.CR bits; the third holds ADC1.ISR flags, which are cleared by
// writing 1 to them.
constexpr uint32_t kDeeppwd = 1u << 29, kAdvregen = 1u << 28, kAdcal = 1u << 31;
constexpr uint32_t kAdstart = 1u << 2, kAden = 1u;
constexpr uint32_t kAdrdy = 1u, kEosmp = 2u, kEoc = 4u, kEos = 8u, kOvr = 16u;

// ADC1 with its common block on a bus, HCLK 16 MHz, inputs from a table.
class AdcTest : public ::testing::Test {
protected:
    // The order of these members matters: adc is built from clock, and common from both.
    Clock clock{16'000'000};
    Adc adc{clock};
    AdcCommon common{clock, adc};
    Bus bus;
    std::map<unsigned, double> volts;
    std::vector<unsigned> sampled;
    std::vector<std::string> notes;

    void SetUp() override {
        bus.attach(adc);
        bus.attach(common);
        // The voltage is looked up at the moment the model samples, so a test can change it
        // between events. A channel with no entry reads 0.0, because operator[] creates it.
        adc.analog_input_volts = [this](unsigned ch) {
            sampled.push_back(ch);
            return volts[ch];
        };
        adc.report = [this](const std::string& s) { notes.push_back(s); };
    }

    // Goes through the bus like a firmware access, side effects included: reading ADC1.DR clears
    // EOC.
    uint32_t rd(const std::string& r) { return bus.read(bus.address_of(r), 4); }
    void wr(const std::string& r, uint32_t v) { bus.write(bus.address_of(r), v, 4); }
    // Suits control registers. On ADC1.ISR it would write back the flags that read as 1 and so
    // clear them too.
    void rmw_set(const std::string& r, uint32_t m) { wr(r, rd(r) | m); }

    // Deep power-down has to end before the regulator is switched on. Passing false skips the
    // settling time, which is 320 cycles for 20 us at 16 MHz, and leaves the wait to the caller.
    void power_up(bool wait_regulator = true) {
        rmw_set("ADC12_Common.CCR", 0x30000);  // HCLK/4
        wr("ADC1.CR", rd("ADC1.CR") & ~kDeeppwd);
        rmw_set("ADC1.CR", kAdvregen);
        if (wait_regulator) clock.step(clock.cycles_for_ps(Adc::kRegulatorStartupPs));
    }
    // Runs the board loop: jump to the model's next event and sync.
    void run_to_next_event() {
        const uint64_t at = adc.next_event();
        // Keeps the clock from being sent to kNever. A failed ASSERT leaves only this helper, and
        // the calling test carries on.
        ASSERT_NE(at, kNever);
        clock.advance_to(at);
        adc.sync();
    }
    // Leaves the ADC enabled and idle. Calibration must finish before ADEN is set, and each wait
    // ends at the model's next event.
    void bring_up() {
        power_up();
        rmw_set("ADC1.CR", kAdcal);
        run_to_next_event();
        // Bit 12 lets a new result replace an unread one. The overrun test covers both settings.
        wr("ADC1.CFGR", 0x1000);
        // Three bits per channel: channels 2, 3 and 4 get code 5, which is 92.5 cycles, and
        // channel 0 keeps code 0, which is 2.5 cycles.
        wr("ADC1.SMPR1", 0x5B40);
        wr("ADC1.ISR", kAdrdy);
        rmw_set("ADC1.CR", kAden);
        run_to_next_event();
        ASSERT_TRUE(adc.enabled());
    }
    // Sets up a sequence of one rank: the channel goes into the first rank and the length bits
    // stay 0. Old EOC and EOS are cleared first, so an unread result causes no overrun. Returns at
    // once, with the conversion still to run.
    void start(unsigned channel) {
        wr("ADC1.SQR1", channel << 6);
        wr("ADC1.ISR", kEoc | kEos);
        rmw_set("ADC1.CR", kAdstart);
    }
};

TEST_F(AdcTest, StartUpFromDeepPowerDown) {
    EXPECT_EQ(rd("ADC1.CR"), kDeeppwd);
    EXPECT_EQ(rd("ADC1.CFGR"), 0x80000000u);
    power_up();

    // Register accesses take no time on this clock, so the count read before the write is also the
    // start of calibration.
    const uint64_t cal_start = clock.cycles();
    rmw_set("ADC1.CR", kAdcal);
    EXPECT_EQ(adc.next_event(), cal_start + 116 * 4);  // 116 ADC cycles at HCLK/4
    // Stops one cycle short, then steps once, which pins the end to the exact cycle.
    clock.advance_to(cal_start + 116 * 4 - 1);
    EXPECT_TRUE(rd("ADC1.CR") & kAdcal);
    clock.step(1);
    EXPECT_FALSE(rd("ADC1.CR") & kAdcal);
    EXPECT_EQ(adc.early_starts(), 0u);

    const uint64_t en_start = clock.cycles();
    rmw_set("ADC1.CR", kAden);
    EXPECT_EQ(adc.next_event(), en_start + Adc::kEnableAdcCycles * 4);
    clock.advance_to(adc.next_event() - 1);
    EXPECT_FALSE(rd("ADC1.ISR") & kAdrdy);
    EXPECT_FALSE(adc.enabled());
    clock.step(1);
    EXPECT_TRUE(rd("ADC1.ISR") & kAdrdy);
    EXPECT_TRUE(adc.enabled());
    EXPECT_EQ(adc.next_event(), kNever);
    wr("ADC1.ISR", kAdrdy);  // write 1 clears
    EXPECT_FALSE(rd("ADC1.ISR") & kAdrdy);
    // Clearing the ADRDY flag does not disable the ADC.
    EXPECT_TRUE(adc.enabled());
}

// An early calibration is not refused: it is counted, reported through the callback and then runs
// to its end.
TEST_F(AdcTest, CalibrationBeforeRegulatorSettledIsCountedAndLogged) {
    power_up(false);
    clock.step(100);  // 6.25 us < 20 us
    rmw_set("ADC1.CR", kAdcal);
    EXPECT_EQ(adc.early_starts(), 1u);
    EXPECT_FALSE(notes.empty());
    run_to_next_event();  // still completes
    EXPECT_FALSE(rd("ADC1.CR") & kAdcal);
}

TEST_F(AdcTest, NothingProgressesWithoutRegulatorOrWithAsynchronousClock) {
    // Regulator never enabled: calibration never ends.
    rmw_set("ADC12_Common.CCR", 0x30000);
    // Writing 0 ends deep power-down but leaves the regulator off.
    wr("ADC1.CR", 0);
    rmw_set("ADC1.CR", kAdcal);
    EXPECT_EQ(adc.next_event(), kNever);
    clock.step(1'000'000);
    EXPECT_TRUE(rd("ADC1.CR") & kAdcal);

    // Regulator on but CKMODE = 00 selects the unclocked asynchronous clock.
    adc.reset();
    // The clock selection sits in the common block, so resetting adc alone would keep the HCLK/4
    // set above.
    common.reset();
    wr("ADC1.CR", kAdvregen);
    // 1000 cycles are 62.5 us, well past the regulator's start-up, so only the missing clock can
    // hold calibration back.
    clock.step(1000);
    rmw_set("ADC1.CR", kAdcal);
    EXPECT_EQ(adc.next_event(), kNever);
    clock.step(1'000'000);
    EXPECT_TRUE(rd("ADC1.CR") & kAdcal);
}

TEST_F(AdcTest, ConversionTakesSamplingPlusConversionTimeAndSetsFlags) {
    bring_up();
    volts[3] = 1.0;
    const uint64_t t0 = clock.cycles();
    start(3);
    // 92.5 * 4 = 370 cycles of sampling. The 12.5 ADC cycles of a 12-bit conversion add 50, which
    // gives the 420 below.
    EXPECT_EQ(adc.next_event(), t0 + 370);  // end of 92.5-cycle sampling at HCLK/4
    run_to_next_event();
    EXPECT_TRUE(rd("ADC1.ISR") & kEosmp);
    EXPECT_EQ(adc.next_event(), t0 + 420);  // 105 ADC cycles
    clock.advance_to(t0 + 419);
    EXPECT_FALSE(rd("ADC1.ISR") & kEoc);
    EXPECT_TRUE(rd("ADC1.CR") & kAdstart);
    clock.step(1);
    // With a single rank, the end of the conversion is also the end of the sequence, so both flags
    // rise together and ADSTART drops.
    EXPECT_EQ(rd("ADC1.ISR") & (kEoc | kEos), kEoc | kEos);
    EXPECT_FALSE(rd("ADC1.CR") & kAdstart);

    EXPECT_EQ(rd("ADC1.DR"), 1241u);  // round(1.0 / 3.3 * 4095)
    EXPECT_FALSE(rd("ADC1.ISR") & kEoc) << "reading DR clears EOC";
    EXPECT_TRUE(rd("ADC1.ISR") & kEos);
    wr("ADC1.ISR", kEos);
    EXPECT_FALSE(rd("ADC1.ISR") & kEos);
    EXPECT_TRUE(rd("ADC1.ISR") & kEosmp) << "only the flags written with 1 clear";
    EXPECT_EQ(adc.conversions(), 1u);
    EXPECT_EQ(adc.last_channel(), 3u);
}

TEST_F(AdcTest, ResultHoldsTheInputAtTheEndOfSampling) {
    bring_up();
    volts[2] = 1.5;
    start(2);
    run_to_next_event();  // sampling instant
    // Changed after sampling but before the conversion ends, so it must not reach the result.
    volts[2] = 3.0;
    run_to_next_event();  // end of conversion
    EXPECT_EQ(rd("ADC1.DR"), 1861u);  // round(1.5 / 3.3 * 4095)
    EXPECT_DOUBLE_EQ(adc.last_sample_volts(), 1.5);

    // A second conversion of the same channel samples afresh.
    start(2);
    run_to_next_event();
    run_to_next_event();
    EXPECT_EQ(rd("ADC1.DR"), 3723u);
    EXPECT_EQ(sampled, (std::vector<unsigned>{2, 2}));
}

TEST_F(AdcTest, CodeFollowsResolutionAlignmentAndClamps) {
    // In cfgr, bits 3 and 4 choose the resolution and bit 15 left alignment. 1.5 V at 10 bits
    // gives 1.5 / 3.3 * 1023 = 465, and full scale left aligned at 12 bits gives 4095 << 4 =
    // 0xFFF0.
    struct Case { double v; uint32_t cfgr; uint32_t dr; };
    const Case cases[] = {
        {0.0, 0x1000, 0},         {3.3, 0x1000, 4095},      {-0.2, 0x1000, 0},
        {4.0, 0x1000, 4095},      {1.5, 0x1008, 465},       // 10-bit
        {3.3, 0x1010, 255},       {3.3, 0x1018, 63},        // 8-bit, 6-bit
        {3.3, 0x9000, 0xFFF0},    {3.3, 0x9018, 63u << 2},  // left aligned 12-bit, 6-bit on the byte
    };
    bring_up();
    for (const auto& c : cases) {
        wr("ADC1.CFGR", c.cfgr);
        volts[4] = c.v;
        start(4);
        run_to_next_event();
        run_to_next_event();
        EXPECT_EQ(rd("ADC1.DR"), c.dr) << "v=" << c.v << " cfgr=" << std::hex << c.cfgr;
    }
}

TEST_F(AdcTest, ShorterResolutionShortensTheConversion) {
    bring_up();
    wr("ADC1.CFGR", 0x1018);  // 6-bit: 6.5 cycles
    const uint64_t t0 = clock.cycles();
    start(0);                 // SMP0 = 2.5 cycles
    run_to_next_event();
    // 2.5 cycles of sampling plus 6.5 of conversion make 9 ADC cycles, or 36 clock cycles.
    EXPECT_EQ(adc.next_event(), t0 + 9 * 4);
}

TEST_F(AdcTest, OverrunKeepsOrReplacesDataPerOvrmod) {
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite);
        // Both passes use the same fixture object, so each starts again from reset.
        adc.reset();
        common.reset();
        bring_up();
        wr("ADC1.CFGR", overwrite ? 0x1000 : 0x0000);
        volts[2] = 1.0;
        start(2);
        run_to_next_event();
        run_to_next_event();
        volts[2] = 2.0;
        // start() would not do here: it clears EOC, and without a pending EOC there is no overrun.
        rmw_set("ADC1.CR", kAdstart);  // EOC still set from the unread result
        run_to_next_event();
        run_to_next_event();
        EXPECT_TRUE(rd("ADC1.ISR") & kOvr);
        // Overwriting yields the 2.0 V result, 2482; otherwise the unread 1.0 V result, 1241, is
        // kept.
        EXPECT_EQ(rd("ADC1.DR"), overwrite ? 2482u : 1241u);
    }
}

TEST_F(AdcTest, SequenceConvertsRanksInOrderAndSetsEosOnce) {
    bring_up();
    // The low bits hold the number of ranks minus one, and the channels follow in steps of six
    // bits: 2, 3, then 4.
    wr("ADC1.SQR1", 2u | (2u << 6) | (3u << 12) | (4u << 18));  // L = 2: three ranks
    rmw_set("ADC1.CR", kAdstart);
    // The first two ranks must neither set EOS nor drop ADSTART; only the third may.
    for (int i = 0; i < 2; ++i) {
        run_to_next_event();
        run_to_next_event();
        EXPECT_FALSE(rd("ADC1.ISR") & kEos);
        EXPECT_TRUE(rd("ADC1.CR") & kAdstart);
    }
    run_to_next_event();
    run_to_next_event();
    EXPECT_TRUE(rd("ADC1.ISR") & kEos);
    EXPECT_FALSE(rd("ADC1.CR") & kAdstart);
    EXPECT_EQ(sampled, (std::vector<unsigned>{2, 3, 4}));
    EXPECT_EQ(adc.conversions(), 3u);
}

TEST_F(AdcTest, CommonBlockMirrorsFlagsAndData) {
    bring_up();
    volts[2] = 1.0;
    start(2);
    run_to_next_event();
    run_to_next_event();
    // CSR repeats the low 11 bits of ADC1.ISR.
    EXPECT_EQ(rd("ADC12_Common.CSR"), rd("ADC1.ISR") & 0x7FF);
    EXPECT_TRUE(rd("ADC12_Common.CSR") & kEoc);
    EXPECT_EQ(rd("ADC12_Common.CDR"), 1241u);
    EXPECT_TRUE(rd("ADC12_Common.CSR") & kEoc) << "CDR mirror does not clear EOC";
}

TEST_F(AdcTest, ResetReturnsToDeepPowerDown) {
    bring_up();
    adc.reset();
    EXPECT_EQ(rd("ADC1.CR"), kDeeppwd);
    EXPECT_EQ(rd("ADC1.ISR"), 0u);
    EXPECT_FALSE(adc.enabled());
    EXPECT_EQ(adc.next_event(), kNever);
}

// Each fault holds back one step, and the steps are taken here by hand because bring_up would wait
// for an event that never comes.
TEST_F(AdcTest, FaultsHoldTheirFlag) {
    EXPECT_EQ(adc.fault_names(), (std::vector<std::string>{"calibration_never_ends", "adrdy_never_sets", "eoc_never_sets"}));
    EXPECT_FALSE(adc.set_fault("no_such_fault", 1));

    ASSERT_TRUE(adc.set_fault("calibration_never_ends", 1));
    power_up();
    rmw_set("ADC1.CR", kAdcal);
    EXPECT_EQ(adc.next_event(), kNever);
    clock.step(100'000);
    EXPECT_TRUE(rd("ADC1.CR") & kAdcal);
    adc.set_fault("calibration_never_ends", 0);  // clearing lets the overdue end happen
    EXPECT_FALSE(rd("ADC1.CR") & kAdcal);

    ASSERT_TRUE(adc.set_fault("adrdy_never_sets", 1));
    rmw_set("ADC1.CR", kAden);
    EXPECT_EQ(adc.next_event(), kNever);
    clock.step(100'000);
    EXPECT_FALSE(rd("ADC1.ISR") & kAdrdy);
    adc.set_fault("adrdy_never_sets", 0);
    EXPECT_TRUE(rd("ADC1.ISR") & kAdrdy);

    ASSERT_TRUE(adc.set_fault("eoc_never_sets", 1));
    start(2);
    // The fault blocks only the end of the conversion, so the sampling event still arrives while
    // the count of conversions stays at 0.
    run_to_next_event();  // sampling still happens
    EXPECT_EQ(adc.next_event(), kNever);
    clock.step(100'000);
    EXPECT_FALSE(rd("ADC1.ISR") & kEoc);
    EXPECT_TRUE(rd("ADC1.CR") & kAdstart);
    EXPECT_EQ(adc.conversions(), 0u);
}

}  // namespace
