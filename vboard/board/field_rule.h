// What a write of a firmware field by name may store, from the field's DWARF
// type: an integer of its width and signedness (an enum by its underlying
// type, a pointer as an address), a bool 0 or 1; an enum's and a bool's
// values by name too. Every path that writes a field by name (the board,
// the run plan, the live view) asks this one rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/debug_info.h"

namespace vboard {

struct FieldRule {
    std::string path;
    uint32_t address = 0;
    uint32_t size = 0;  // bytes
    DebugInfo::Location::Kind kind = DebugInfo::Location::Kind::Unsigned;
    std::string type_name;
    bool is_signed = false;
    int64_t min = 0, max = 0;  // the values it may hold
    std::vector<DebugInfo::Location::Enumerator> names;  // values a write may give by name

    // The rule for the field at `path`; throws std::invalid_argument when the
    // path names no field a write by name can set (a record, an array, a
    // floating-point or an unsized field), saying what it is instead.
    static FieldRule of(const DebugInfo& debug, const std::string& path);

    // "" when `value` may be stored; else why not, with the range in words.
    std::string problem(int64_t value) const;
    // The value of one of `names`; nullopt for any other text.
    std::optional<int64_t> value_of(std::string_view name) const;
    // "unsigned 8-bit: 0 to 255", "bool: 0 or 1 (false, true)", ...
    std::string range_text() const;
};

}  // namespace vboard
