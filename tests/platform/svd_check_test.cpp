// The model checker itself: a faithful model passes, and each kind of
// mistake a model can make is caught and named.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/peripheral.h"
#include "platform/svd_check.h"

namespace {

using vboard::Access;

// Tests the checker by giving it small fake models and collecting the failures it reports instead
// of letting them fail the test. Tables of FakeRegister and FakeField become a FakeModel,
// failures_of() runs a check on it and returns the messages, and the tests compare these with the
// expected text. The real device description serves as the reference, so the addresses and bits in
// the tables are those of the device except where a case plants a mistake.
struct FakeField {
    const char* name;
    uint8_t lsb, width;
    // A table entry without an access is writable. The case of a writable read-only field depends
    // on this default.
    Access access = Access::ReadWrite;
};

struct FakeRegister {
    const char* name;
    uint32_t offset;
    std::vector<FakeField> fields;
};

// The fakes hand this one clock to the Peripheral constructor; at namespace scope, it outlives the
// models made inside the tests.
vboard::Clock fake_clock;

class FakeModel : public vboard::Peripheral {
public:
    FakeModel(const char* name, uint32_t base, const std::vector<FakeRegister>& regs)
        : Peripheral(name, base, 0x400, fake_clock) {
        for (const auto& reg : regs) {
            std::vector<vboard::Field> fields;
            for (const auto& f : reg.fields) fields.push_back({f.name, f.lsb, f.width, f.access});
            // The reset value is 0 for each register, and the reset test relies on it: its CR must
            // read 0 where the description has 0x63.
            regs_.add(vboard::make_register(reg.name, reg.offset, 0, std::move(fields)));
        }
    }
};

const vboard::SvdDevice& device() {
    static const vboard::SvdDevice svd(BRENLOW_SVD);
    return svd;
}

// Turns failures into data. A fatal failure inside the check leaves only the function that raised
// it, so its message is still collected here.
std::vector<std::string> failures_of(const std::function<void()>& check) {
    testing::TestPartResultArray results;
    {
        // The reporter takes over when constructed and gives back the normal one when destroyed.
        // The inner block ends its life before the messages are read, so that later expectations
        // of the test are reported as usual.
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        check();
    }
    std::vector<std::string> messages;
    for (int i = 0; i < results.size(); ++i) messages.push_back(results.GetTestPartResult(i).message());
    return messages;
}

std::vector<std::string> failures_of(const vboard::Peripheral& model) {
    return failures_of([&] { expect_model_matches_svd(model, device()); });
}

TEST(SvdCheck, FaithfulModelsPass) {
    const FakeModel rcc("RCC", 0x4002'1000,
                        {{"CR", 0x00, {{"HSION", 8, 1}, {"HSIRDY", 10, 1, Access::ReadOnly}, {"PLLRDY", 25, 1, Access::ReadOnly}}},
                         {"RCC_CFGR", 0x08, {{"SW", 0, 2}, {"SWS", 2, 2, Access::ReadOnly}}}});
    // Comparing with an empty list, not just a count of zero, makes an unexpected failure print
    // its messages.
    EXPECT_EQ(failures_of(rcc), std::vector<std::string>{});

    // One model over several described blocks; fields the description
    // splits bit by bit (DTPRSC is 3 bits in one) or names otherwise.
    const FakeModel hrtim("HRTIM1", 0x4001'6800,
                          {{"HRTIM_Master.MCR", 0x000, {{"TCCEN", 19, 1}}},
                           {"HRTIM_TIMC.DTCR", 0x1B8, {{"DTRx", 0, 9}, {"DTFx", 16, 9}}},
                           {"HRTIM_Common.ISR", 0x388, {{"DLLRDY", 16, 1, Access::ReadOnly}}}});
    EXPECT_EQ(failures_of(hrtim), std::vector<std::string>{});
    const FakeModel usart("USART3", 0x4000'4800, {{"CR1", 0x00, {{"DEDT", 16, 5}}}, {"ICR", 0x20, {{"NECF", 2, 1}}}});
    EXPECT_EQ(failures_of(usart), std::vector<std::string>{});
}

TEST(SvdCheck, EachKindOfMistakeIsReported) {
    struct Case {
        const char* what;
        FakeModel model;
        const char* message;
    };
    // Each row holds a single mistake, and its text must appear in the message. The shifted base,
    // for example, puts ODR at 0x48000814 while the device has it at 0x48000414. The misplaced
    // PERCR at 0x114 lies in the block of timer B, 0x80 below its place at 0x194.
    const Case cases[] = {
        {"register at the wrong offset", FakeModel("RCC", 0x4002'1000, {{"CFGR", 0x0C, {}}}), "RCC register CFGR is at 0x4002100c"},
        {"wrong base", FakeModel("GPIOB", 0x4800'0800, {{"ODR", 0x14, {}}}), "the device has it at 0x48000414"},
        {"no such register", FakeModel("PWR", 0x4000'7000, {{"CR9", 0x00, {}}}), "PWR has no register CR9"},
        {"no such peripheral", FakeModel("GPIOZ", 0x4800'2000, {{"ODR", 0x14, {}}}), "no peripheral GPIOZ"},
        {"sub-block at the wrong offset", FakeModel("HRTIM1", 0x4001'6800, {{"HRTIM_TIMC.PERCR", 0x114, {}}}),
         "HRTIM_TIMC.PERCR is at 0x40016914"},
        {"field at the wrong bit", FakeModel("RCC", 0x4002'1000, {{"CR", 0x00, {{"PLLRDY", 24, 1, Access::ReadOnly}}}}),
         "CR.PLLRDY position"},
        {"field too wide", FakeModel("FLASH", 0x4002'2000, {{"ACR", 0x00, {{"LATENCY", 0, 3}}}}), "ACR.LATENCY width"},
        {"writable read-only field", FakeModel("RCC", 0x4002'1000, {{"CR", 0x00, {{"HSIRDY", 10, 1}}}}),
         "CR.HSIRDY is read-only"},
        {"unknown field over reserved bits", FakeModel("FLASH", 0x4002'2000, {{"ACR", 0x00, {{"SPARE", 4, 2}}}}),
         "ACR.SPARE (bits 4..5) matches no field"},
        {"unknown field cutting a field", FakeModel("FLASH", 0x4002'2000, {{"ACR", 0x00, {{"LAT", 0, 2}}}}),
         "ACR.LAT (bits 0..1) matches no field"},
    };
    for (const auto& c : cases) {
        const auto failures = failures_of(c.model);
        // Exactly one failure is required, so a mistake must not set off further reports. The
        // assertion also guards the access to failures[0].
        ASSERT_EQ(failures.size(), 1u) << c.what;
        EXPECT_NE(failures[0].find(c.message), std::string::npos) << c.what << ": " << failures[0];
    }
    const FakeModel empty("RCC", 0x4002'1000, {});
    EXPECT_EQ(failures_of(empty).size(), 1u) << "a model without registers checks nothing";
}

// The description resets RCC.CR to 0x63; the fake's CR reads 0.
TEST(SvdCheck, ResetValuesAndTheirExceptions) {
    // Not const, since the reset check calls reset() on the model before reading it.
    FakeModel rcc("RCC", 0x4002'1000, {{"CR", 0x00, {}}});
    const auto resets = [&](const std::vector<ResetException>& exceptions) {
        return failures_of([&] { expect_model_resets_match_svd(rcc, device(), exceptions); });
    };
    auto failures = resets({});
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("RCC register CR resets to 0x0, the description has 0x63"), std::string::npos)
        << failures[0];

    // Accepted because the exception equals what the model reads, 0, and differs from the
    // described 0x63.
    EXPECT_EQ(resets({{"CR", 0, "reads 0 on purpose"}}), std::vector<std::string>{});

    // The stale exception fails twice, in this order: the model reads 0 and not 0x63, and 0x63 is
    // what the description already says.
    failures = resets({{"CR", 0x63, "a stale reason"}});
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_NE(failures[0].find("its exception says 0x63 (a stale reason)"), std::string::npos) << failures[0];
    EXPECT_NE(failures[1].find("is not needed"), std::string::npos) << failures[1];

    // The CR exception is in order, so the one failure comes from BDCR, which matches no register
    // and is never marked as used.
    failures = resets({{"CR", 0, "reads 0 on purpose"}, {"BDCR", 0, "a register the model lacks"}});
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("RCC has no register BDCR"), std::string::npos) << failures[0];
}

TEST(SvdCheck, CoverageNamesDeviceFieldsTheModelReservesOrLeavesOut) {
    class Partial : public vboard::Peripheral {
    public:
        Partial() : Peripheral("FLASH", 0x4002'2000, 0x400, fake_clock) {
            // PRFTEN (bit 8) left out; ICEN (bit 9) declared reserved.
            regs_.add("ACR", 0x00).rw("LATENCY", 0, 4).reserved(4, 4).reserved(9).rw("DCEN", 10).rw("ICRST", 11)
                .rw("DCRST", 12).rw("RUN_PD", 13).rw("SLEEP_PD", 14).rw("DBG_SWEN", 18);
        }
    };
    // Bits 4 to 7 are declared reserved too but cause no failure, because the device has no field
    // there.
    const Partial partial;
    const auto failures = failures_of([&] { expect_model_covers_svd(partial, device()); });
    // The failures follow the order of the fields in the description, which lists PRFTEN before
    // ICEN.
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_NE(failures[0].find("PRFTEN at bits 8..8, which the model leaves out"), std::string::npos) << failures[0];
    EXPECT_NE(failures[1].find("ICEN at bits 9..9, which the model declares reserved"), std::string::npos) << failures[1];
}

}  // namespace
