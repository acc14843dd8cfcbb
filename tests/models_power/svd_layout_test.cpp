// Every modelled register sits at the address and has the reset value the
// device description gives (with the documented exceptions).
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <map>
#include <string>

#include "models/adc.h"
#include "models/hrtim.h"

using namespace vboard;

namespace {

struct SvdRegister {
    uint32_t address;
    uint32_t reset;
};

// Flattens the description into a map keyed "PERIPHERAL.REGISTER", adding each register's offset
// to its peripheral's base address.
std::map<std::string, SvdRegister> load_svd() {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_file(BRENLOW_SVD));
    std::map<std::string, SvdRegister> out;
    for (auto p : doc.select_nodes("//peripheral")) {
        const auto node = p.node();
        const std::string name = node.child_value("name");
        // Base 0 lets the text's own prefix decide between hexadecimal and decimal.
        const uint32_t base = std::stoul(node.child_value("baseAddress"), nullptr, 0);
        for (auto r : node.child("registers").children("register"))
            out[name + "." + r.child_value("name")] = {base + static_cast<uint32_t>(std::stoul(r.child_value("addressOffset"), nullptr, 0)),
                                                       static_cast<uint32_t>(std::stoul(r.child_value("resetValue"), nullptr, 0))};
    }
    return out;
}

// Checks in one direction: each modelled register must exist in the description, but a described
// register the model lacks passes unnoticed. An empty prefix is for a block whose register names
// already include the peripheral, such as HRTIM_Master.MPER.
void check(const Peripheral& p, const std::map<std::string, SvdRegister>& svd, const std::string& prefix,
           const std::map<std::string, uint32_t>& reset_overrides) {
    for (const auto& r : p.regs().registers()) {
        const std::string key = prefix.empty() ? r.name : prefix + "." + r.name;
        auto it = svd.find(key);
        // Stops here on a missing key, because the next lines dereference the iterator.
        ASSERT_NE(it, svd.end()) << key;
        EXPECT_EQ(p.base() + r.offset, it->second.address) << key;
        // An override replaces the expected reset value only; the address still comes from the
        // description.
        auto ov = reset_overrides.find(key);
        EXPECT_EQ(r.reset, ov == reset_overrides.end() ? it->second.reset : ov->second) << key;
    }
}

TEST(SvdLayout, AdcAndHrtimRegistersMatchTheDeviceDescription) {
    const auto svd = load_svd();
    Clock clock;
    Adc adc(clock);
    AdcCommon common(clock, adc);
    Hrtim hrtim(clock);
    check(adc, svd, "ADC1", {});
    check(common, svd, "ADC12_Common", {});
    // The reference manual gives 0xFFDF for the period registers.
    std::map<std::string, uint32_t> periods{{"HRTIM_Master.MPER", 0xFFDF}};
    for (const char* r : {"HRTIM_TIMA.PERAR", "HRTIM_TIMB.PERBR", "HRTIM_TIMC.PERCR", "HRTIM_TIMD.PERDR",
                          "HRTIM_TIME.PERER", "HRTIM_TIMF.PERFR"})
        periods[r] = 0xFFDF;
    check(hrtim, svd, "", periods);
    // Since check() cannot notice a register dropped from the model, the total is pinned too: 11 +
    // 174 + 36 = 221.
    EXPECT_EQ(hrtim.regs().registers().size(), 11u + 6 * 29u + 36u);
}

}  // namespace
