/*
 * Turns a field's debug information into the limits for writing it by name. FieldRule::of resolves
 * the path once, refuses what is not a single integer-like field and fills in address, range and
 * names. The other methods work from that stored copy: value_of maps a name to a number, problem
 * judges a number, and range_text words the limits for its message.
 */
#include "board/field_rule.h"

#include "board/flash_rule.h"

#include <limits>
#include <stdexcept>

namespace vboard {
namespace {

using Kind = DebugInfo::Location::Kind;

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

}  // namespace

FieldRule FieldRule::of(const DebugInfo& debug, const std::string& path) {
    const DebugInfo::Location loc = debug.resolve(path);
    // Each refused kind gets its own message, so the user learns what to write instead; the kinds
    // left over go on to the size check.
    switch (loc.kind) {
        case Kind::Struct:
            throw std::invalid_argument("'" + path + "' is a record, not one field; its fields are " +
                                        join(debug.members(path)));
        case Kind::Array:
            throw std::invalid_argument("'" + path + "' is an array (" + loc.type_name +
                                        "), not one field; write its elements, " + path + "[0] and on");
        case Kind::Float:
            throw std::invalid_argument("'" + path + "' is a floating-point field (" + loc.type_name +
                                        "); a write by name sets integers only");
        case Kind::Other:
            throw std::invalid_argument("'" + path + "' has type " + loc.type_name + ", which is not an integer field");
        default: break;
    }
    // The range arithmetic below depends on this: a size of 0 would shift by -1, and more than 8
    // bytes would not fit an int64_t.
    if (loc.size == 0 || loc.size > 8)
        throw std::invalid_argument("'" + path + "' has an unsupported size of " + std::to_string(loc.size));
    FieldRule rule;
    rule.path = path;
    rule.address = loc.address;
    rule.size = loc.size;
    rule.kind = loc.kind;
    rule.type_name = loc.type_name;
    rule.is_signed = loc.is_signed;
    const unsigned bits = loc.size * 8;
    if (loc.kind == Kind::Bool) {
        // Any other byte in a bool is undefined behaviour for the firmware.
        rule.min = 0;
        rule.max = 1;
        // The order matters for range_text, which lists the names as they stand here.
        rule.names = {{"false", 0}, {"true", 1}, {"off", 0}, {"on", 1}};
    } else if (bits == 64) {
        // Values travel as int64_t: an unsigned 64-bit field takes its lower half.
        rule.min = rule.is_signed ? std::numeric_limits<int64_t>::min() : 0;
        rule.max = std::numeric_limits<int64_t>::max();
    } else {
        // A signed 8-bit field gets -128 to 127, an unsigned 16-bit one 0 to 65535. The 64-bit
        // case is kept apart because shifting by the full width is undefined.
        rule.min = rule.is_signed ? -(int64_t{1} << (bits - 1)) : 0;
        rule.max = rule.is_signed ? (int64_t{1} << (bits - 1)) - 1 : static_cast<int64_t>((uint64_t{1} << bits) - 1);
    }
    if (loc.kind == Kind::Enum) rule.names = loc.enumerators;
    return rule;
}

std::string FieldRule::range_text() const {
    std::string text;
    if (kind == Kind::Bool) {
        text = "bool: 0 or 1";
    } else {
        // An unsigned one-byte enum of type Mode with names A and B would read "unsigned 8-bit
        // enum Mode: 0 to 255 (A, B)".
        text = std::string(is_signed ? "signed " : "unsigned ") + std::to_string(size * 8) + "-bit" +
               (kind == Kind::Enum ? " enum " + type_name : kind == Kind::Pointer ? " pointer" : "") + ": " +
               std::to_string(min) + " to " + std::to_string(max);
    }
    if (!names.empty()) {
        std::vector<std::string> listed;
        for (const auto& n : names) listed.push_back(n.name);
        text += " (" + join(listed) + ")";
    }
    return text;
}

std::string FieldRule::problem(int64_t value) const {
    // Flash is tested first, so a field there is refused whatever the value.
    if (std::string flash = flash_write_problem(address, size); !flash.empty()) return path + ": " + flash;
    // An enum is held to its width, not to its enumerators: a number without a name passes if it
    // fits.
    if (value >= min && value <= max) return "";
    return "value " + std::to_string(value) + " does not fit " + path + " (" + range_text() + ")";
}

// The match is exact and case-sensitive, and digits are not parsed. The address is not checked
// here; that is left to problem.
std::optional<int64_t> FieldRule::value_of(std::string_view name) const {
    for (const auto& n : names)
        if (n.name == name) return n.value;
    return std::nullopt;
}

}  // namespace vboard
