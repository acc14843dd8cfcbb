/*
 * Maps the debugger's register numbers onto the core's registers and carries their values as hex.
 * One table, built on first use, sets the order: an entry's index is its regnum in the XML, the
 * number taken by single reads and writes, and its place in a full dump. Moving, adding or
 * resizing an entry therefore changes all of these together.
 */
#include "gdb/register_layout.h"

#include <array>
#include <vector>

#include "cpu/cortex_m4.h"
#include "gdb/rsp_packet.h"

namespace vboard::gdb_registers {
namespace {

struct Register {
    std::string name;
    CpuReg first;       // a 64-bit register is this and the next one
    unsigned bits;      // 32 or 64
    // Pasted into the XML right behind the closing quote of regnum, so a non-empty value has to
    // start with a space.
    const char* attrs;  // type and group in the description
    const char* feature;
};

constexpr const char* kCore = "org.gnu.gdb.arm.m-profile";
constexpr const char* kFpu = "org.gnu.gdb.arm.vfp";
constexpr const char* kSystem = "org.gnu.gdb.arm.m-system";

const std::vector<Register>& layout() {
    static const std::vector<Register> regs = [] {
        std::vector<Register> r;
        for (unsigned i = 0; i <= 12; ++i) r.push_back({"r" + std::to_string(i), CpuReg(i), 32, "", kCore});
        r.push_back({"sp", CpuReg::Sp, 32, " type=\"data_ptr\"", kCore});
        r.push_back({"lr", CpuReg::Lr, 32, "", kCore});
        r.push_back({"pc", CpuReg::Pc, 32, " type=\"code_ptr\"", kCore});
        r.push_back({"xpsr", CpuReg::Xpsr, 32, "", kCore});
        // Each entry names the lower S register of its pair: d5 starts at S0 + 10 and takes the
        // next one as its upper word. These get numbers 17 to 32.
        for (unsigned i = 0; i < 16; ++i)
            r.push_back({"d" + std::to_string(i), CpuReg(static_cast<unsigned>(CpuReg::S0) + 2 * i), 64,
                         " type=\"ieee_double\" group=\"float\"", kFpu});
        r.push_back({"fpscr", CpuReg::Fpscr, 32, " type=\"int\" group=\"float\"", kFpu});
        r.push_back({"msp", CpuReg::Msp, 32, " type=\"data_ptr\" group=\"system\"", kSystem});
        r.push_back({"psp", CpuReg::Psp, 32, " type=\"data_ptr\" group=\"system\"", kSystem});
        for (auto [name, reg] : {std::pair{"primask", CpuReg::Primask}, std::pair{"basepri", CpuReg::Basepri},
                                 std::pair{"faultmask", CpuReg::Faultmask}, std::pair{"control", CpuReg::Control}})
            r.push_back({name, reg, 32, " type=\"int\" group=\"system\"", kSystem});
        return r;
    }();
    return regs;
}

}  // namespace

const std::string& target_xml() {
    static const std::string xml = [] {
        std::string out =
            "<?xml version=\"1.0\"?>\n"
            "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
            "<target version=\"1.0\">\n"
            "  <architecture>arm</architecture>\n";
        const char* open = nullptr;
        unsigned n = 0;
        for (const Register& r : layout()) {
            // Compares pointers, not text, which works because entries take their feature from the
            // same three constants. Entries of one feature must stay adjacent, or its element
            // would be opened twice.
            if (r.feature != open) {
                if (open) out += "  </feature>\n";
                out += std::string("  <feature name=\"") + r.feature + "\">\n";
                open = r.feature;
            }
            out += "    <reg name=\"" + r.name + "\" bitsize=\"" + std::to_string(r.bits) + "\" regnum=\"" +
                   std::to_string(n++) + "\"" + r.attrs + "/>\n";
        }
        return out + "  </feature>\n</target>\n";
    }();
    return xml;
}

unsigned count() { return static_cast<unsigned>(layout().size()); }

std::optional<std::string> read(const CortexM4& cpu, unsigned n) {
    if (n >= count()) return std::nullopt;
    const Register& r = layout()[n];
    std::string out = rsp::hex_u32_le(cpu.debug_reg(r.first));
    // The low word goes first, so the 16 digits form one little-endian value: 1.0 in d1 reads as
    // 000000000000f03f.
    if (r.bits == 64) out += rsp::hex_u32_le(cpu.debug_reg(CpuReg(static_cast<unsigned>(r.first) + 1)));
    return out;
}

std::string read_all(const CortexM4& cpu) {
    std::string out;
    for (unsigned n = 0; n < count(); ++n) out += *read(cpu, n);
    return out;
}

// Both halves are parsed before either is stored, so a bad digit in the upper word leaves the
// register unchanged.
bool write(CortexM4& cpu, unsigned n, std::string_view hex) {
    if (n >= count()) return false;
    const Register& r = layout()[n];
    if (hex.size() != r.bits / 4) return false;
    const auto lo = rsp::parse_u32_le(hex.substr(0, 8));
    const auto hi = r.bits == 64 ? rsp::parse_u32_le(hex.substr(8)) : std::optional<uint32_t>(0);
    if (!lo || !hi) return false;
    cpu.set_debug_reg(r.first, *lo);
    if (r.bits == 64) cpu.set_debug_reg(CpuReg(static_cast<unsigned>(r.first) + 1), *hi);
    return true;
}

bool write_all(CortexM4& cpu, std::string_view hex) {
    // Checked whole before anything is written.
    std::vector<std::pair<unsigned, std::string_view>> parts;
    size_t at = 0;
    for (unsigned n = 0; n < count() && at < hex.size(); ++n) {
        const size_t width = layout()[n].bits / 4;
        // Refuses a packet that ends inside a register: with 140 digits the core takes 136, and
        // the 4 left cannot fill d0's 16.
        if (hex.size() - at < width) return false;
        const std::string_view part = hex.substr(at, width);
        if (!rsp::parse_hex_bytes(part)) return false;
        parts.emplace_back(n, part);
        at += width;
    }
    // Digits left over after the last register fail the first test, a packet that stops before
    // xpsr the second.
    if (at != hex.size() || parts.size() < static_cast<size_t>(CpuReg::Xpsr) + 1) return false;
    for (const auto& [n, part] : parts) write(cpu, n, part);
    return true;
}

}  // namespace vboard::gdb_registers
