// Variables of the firmware and the fields of their records, found by path
// in the image's DWARF debug information the way a debugger's watch window
// finds them: "g_dcdc_config.pwm.frequency_hz", "table[3].gain".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vboard {

class DebugInfo {
public:
    // Throws std::runtime_error when the file cannot be read or carries no
    // debug information.
    explicit DebugInfo(const std::string& elf_path);
    ~DebugInfo();
    DebugInfo(const DebugInfo&) = delete;
    DebugInfo& operator=(const DebugInfo&) = delete;

    struct Location {
        enum class Kind { Unsigned, Signed, Bool, Enum, Pointer, Float, Struct, Array, Other };

        std::string path;
        uint32_t address = 0;
        uint32_t size = 0;
        Kind kind = Kind::Other;
        std::string type_name;  // as declared, e.g. "uint32_t", "DCDC_RuntimeConfig", "int16_t[4]"
        // Signed: a signed integer, or an enum whose underlying type is one.
        bool is_signed = false;
        // An enum's named values, in declaration order (empty otherwise).
        struct Enumerator {
            std::string name;
            int64_t value = 0;
        };
        std::vector<Enumerator> enumerators;
    };

    // Path: a variable name (global, file-static or in an anonymous
    // namespace), then any number of ".field" and "[index]". Where several
    // units have a file-static of that name, "unit.c::name" picks one
    // (the unit's file name, or a trailing part of its path). Throws
    // std::invalid_argument naming the part that does not fit and the
    // choices that would.
    Location resolve(std::string_view path) const;

    // Field names, in declaration order, of a record-typed path.
    std::vector<std::string> members(std::string_view path) const;

    // Every scalar path under `path` (the path itself when it is a scalar).
    std::vector<std::string> leaf_paths(std::string_view path) const;

    // Names of all variables with storage that a path may start with.
    std::vector<std::string> variables() const;

    // The source line an instruction address was compiled from, as the
    // line table gives it (file as recorded, usually relative to the build
    // folder); nullopt for an address with no line information.
    struct SourceLine {
        std::string file;
        int line = 0;
    };
    std::optional<SourceLine> line_at(uint32_t address) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

const char* to_string(DebugInfo::Location::Kind kind);

}  // namespace vboard
