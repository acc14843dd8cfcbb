/*
 * Loads an SVD device description from XML into peripherals, registers and bit fields, and turns
 * dotted names into register addresses. The constructor indexes the peripheral nodes by name, then
 * builds them one by one, first building the model of a derived peripheral. Defaults carries size,
 * reset value and access down from device to peripheral, cluster and register, and a field
 * inherits its register's access. Lookups are linear searches that return pointers into the
 * device's own vectors, so these must not outlive it. Malformed descriptions are reported as
 * std::runtime_error.
 */
#include "svd.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

namespace vboard {

namespace {

using Access = SvdDevice::Access;

// SVD numbers: decimal, 0x-hexadecimal or #binary.
std::optional<uint32_t> number(const pugi::xml_node& parent, const char* child) {
    const std::string text = parent.child(child).text().as_string();
    // A missing child gives an empty text in pugixml, so absent and empty both return nullopt and
    // the caller can fall back with value_or.
    if (text.empty()) return std::nullopt;
    try {
        size_t used = 0;
        uint64_t value = text[0] == '#' ? std::stoull(text.substr(1), &used, 2) : std::stoull(text, &used, 0);
        // The whole text must be used: "#101" gives 5 with 3 digits used plus 1 for the #, equal
        // to its size of 4, while "12ab" stops after 2 of 4. The exception is caught just below
        // and replaced by one that names the place.
        if (used + (text[0] == '#' ? 1 : 0) != text.size()) throw std::invalid_argument(text);
        return static_cast<uint32_t>(value);
    } catch (const std::exception&) {
        throw std::runtime_error(std::string("bad number <") + child + ">" + text + " in <" + parent.name() + "> " +
                                 parent.child_value("name"));
    }
}

std::optional<Access> access_of(const pugi::xml_node& node) {
    const std::string text = node.child_value("access");
    if (text.empty()) return std::nullopt;
    static const std::map<std::string, Access> names{
        {"read-write", Access::ReadWrite}, {"read-only", Access::ReadOnly}, {"write-only", Access::WriteOnly},
        {"writeOnce", Access::WriteOnce}, {"read-writeOnce", Access::ReadWriteOnce}};
    auto found = names.find(text);
    if (found == names.end()) throw std::runtime_error("unknown access '" + text + "'");
    return found->second;
}

// Register properties that a level passes down to the levels below it.
struct Defaults {
    // These values apply where no level of the description sets its own.
    uint32_t size_bits = 32;
    uint32_t reset = 0;
    Access access = Access::ReadWrite;

    Defaults below(const pugi::xml_node& node) const {
        return {number(node, "size").value_or(size_bits), number(node, "resetValue").value_or(reset),
                access_of(node).value_or(this->access)};
    }
};

// Takes the bit position in one of three notations: the 4 bits from bit 4 up are bitOffset 4 with
// bitWidth 4, lsb 4 with msb 7, or [7:4]. Without a bitWidth or msb the field is one bit wide.
SvdDevice::Field parse_field(const pugi::xml_node& node, Access inherited) {
    SvdDevice::Field f{node.child_value("name"), 0, 0, access_of(node).value_or(inherited)};
    if (auto offset = number(node, "bitOffset")) {
        f.bit_offset = *offset;
        f.bit_width = number(node, "bitWidth").value_or(1);
    } else if (auto lsb = number(node, "lsb")) {
        f.bit_offset = *lsb;
        f.bit_width = number(node, "msb").value_or(*lsb) - *lsb + 1;
    } else {
        const std::string range = node.child_value("bitRange");  // "[msb:lsb]"
        unsigned high = 0, low = 0;
        if (std::sscanf(range.c_str(), "[%u:%u]", &high, &low) != 2 || high < low)
            throw std::runtime_error("field " + f.name + " has no bit position");
        f.bit_offset = low;
        f.bit_width = high - low + 1;
    }
    return f;
}

// Registers of a <registers> or <cluster> node; cluster members are
// flattened into the peripheral with the cluster's offset added.
void parse_registers(const pugi::xml_node& node, uint32_t base_offset, const Defaults& inherited,
                     std::vector<SvdDevice::Register>& out) {
    for (const auto& child : node.children()) {
        const std::string tag = child.name();
        const Defaults d = inherited.below(child);
        // Offsets add up through nested clusters: a register at 0x8 in a cluster at 0x100 gets
        // 0x108.
        const uint32_t offset = base_offset + number(child, "addressOffset").value_or(0);
        if (tag == "cluster") {
            parse_registers(child, offset, d, out);
        } else if (tag == "register") {
            SvdDevice::Register r{child.child_value("name"), offset, d.size_bits, d.reset, d.access, {}};
            for (const auto& f : child.child("fields").children("field")) r.fields.push_back(parse_field(f, d.access));
            out.push_back(std::move(r));
        }
    }
}

}  // namespace

const SvdDevice::Field* SvdDevice::Register::field(std::string_view wanted) const {
    for (const auto& f : fields) if (f.name == wanted) return &f;
    return nullptr;
}

// Tries the exact name first, then the name behind the peripheral's or its model's prefix, as
// inherited registers keep the model's: a TIM3 derived from TIM2 can find CR1 as TIM2_CR1. The
// length check, 4 + 1 + 3 = 8, rejects longer names that merely start and end alike.
const SvdDevice::Register* SvdDevice::Peripheral::find(std::string_view wanted) const {
    for (const auto& r : registers) if (r.name == wanted) return &r;
    for (const std::string& prefix : {name, derived_from}) {
        if (prefix.empty()) continue;
        for (const auto& r : registers) {
            if (r.name.size() == prefix.size() + 1 + wanted.size() && r.name.starts_with(prefix + "_") &&
                r.name.ends_with(wanted))
                return &r;
        }
    }
    return nullptr;
}

SvdDevice::SvdDevice(const std::string& path) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_file(path.c_str());
    if (!parsed) throw std::runtime_error(path + ": " + parsed.description());
    const pugi::xml_node device = doc.child("device");
    if (!device) throw std::runtime_error(path + ": not a device description (no <device>)");
    name_ = device.child_value("name");
    const Defaults device_defaults = Defaults{}.below(device);

    // Filled before anything is built, so a peripheral may derive from one that comes later in the
    // file.
    std::map<std::string, pugi::xml_node> nodes;
    for (const auto& p : device.child("peripherals").children("peripheral")) nodes[p.child_value("name")] = p;

    // A derived peripheral takes its model's registers (and defaults),
    // then its own registers replace those of the same name.
    std::set<std::string> in_progress;
    std::function<Peripheral(const std::string&)> build = [&](const std::string& name) {
        const pugi::xml_node node = nodes.at(name);
        Peripheral p{name, node.attribute("derivedFrom").as_string(), 0, {}};
        Defaults defaults = device_defaults;
        if (!p.derived_from.empty()) {
            if (!nodes.count(p.derived_from))
                throw std::runtime_error(path + ": " + name + " derives from unknown " + p.derived_from);
            // The set holds the names on the current derivation chain: with A from B and B from A,
            // it takes A, then B, and refuses the second A instead of recursing without end.
            if (!in_progress.insert(name).second) throw std::runtime_error(path + ": derivation cycle at " + name);
            p.registers = build(p.derived_from).registers;
            in_progress.erase(name);
            defaults = defaults.below(nodes.at(p.derived_from));
        }
        defaults = defaults.below(node);
        // Read from the peripheral's own node: a derived one does not take over its model's
        // address.
        const auto base = number(node, "baseAddress");
        if (!base) throw std::runtime_error(path + ": peripheral " + name + " has no base address");
        p.base = *base;
        std::vector<Register> own;
        parse_registers(node.child("registers"), 0, defaults, own);
        for (auto& r : own) {
            auto same = std::find_if(p.registers.begin(), p.registers.end(), [&](auto& x) { return x.name == r.name; });
            if (same != p.registers.end()) *same = std::move(r);
            else p.registers.push_back(std::move(r));
        }
        return p;
    };
    for (const auto& p : device.child("peripherals").children("peripheral")) peripherals_.push_back(build(p.child_value("name")));
}

const SvdDevice::Peripheral* SvdDevice::find(std::string_view wanted) const {
    for (const auto& p : peripherals_) if (p.name == wanted) return &p;
    return nullptr;
}

// Splits at the first dot and adds the register's offset to the peripheral's base: 0x40000000 and
// 0x24 give 0x40000024. No dot or an unknown name gives nullopt, not an exception.
std::optional<uint32_t> SvdDevice::address_of(std::string_view dotted) const {
    const size_t dot = dotted.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const Peripheral* p = find(dotted.substr(0, dot));
    const Register* r = p ? p->find(dotted.substr(dot + 1)) : nullptr;
    if (!r) return std::nullopt;
    return p->base + r->offset;
}

}  // namespace vboard
