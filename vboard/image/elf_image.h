// A firmware image as the loader and the debugger see it: the loadable
// segments, the entry point and the symbol table of a 32-bit ARM executable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vboard {

// Thumb function symbols carry bit 0 set; the code itself starts one below.
constexpr uint32_t strip_thumb_bit(uint32_t value) { return value & ~1u; }

class ElfImage {
public:
    // Throws std::runtime_error when the file is missing, is not an ELF
    // file, is not a 32-bit little-endian ARM executable, or has nothing
    // to load.
    explicit ElfImage(const std::string& path);

    struct Segment {
        uint32_t paddr;  // load address: where the bytes go (flash for .data)
        uint32_t vaddr;  // run address
        uint32_t memsz;  // bytes beyond bytes.size() up to memsz are zero
        std::vector<uint8_t> bytes;
    };

    struct Symbol {
        std::string name;
        uint32_t value;  // raw: Thumb functions have bit 0 set
        uint32_t size;
        bool is_function;
        bool is_object;
        bool is_local;

        uint32_t address() const { return is_function ? strip_thumb_bit(value) : value; }
    };

    const std::string& path() const { return path_; }
    const std::vector<Segment>& segments() const { return segments_; }
    uint32_t entry() const { return entry_; }
    const std::vector<Symbol>& symbols() const { return symbols_; }

    // The symbol of exactly that name (a global one before a local one);
    // failing that, a C++ symbol whose unqualified demangled name is
    // `name` (so "counter" finds "(anonymous namespace)::counter").
    std::optional<Symbol> symbol(std::string_view name) const;

    // The function whose code holds `address` (nullopt outside every one).
    std::optional<Symbol> function_at(uint32_t address) const;

private:
    std::string path_;
    std::vector<Segment> segments_;
    uint32_t entry_ = 0;
    std::vector<Symbol> symbols_;
};

// "ns::Foo::bar(int)" -> "bar"; "(anonymous namespace)::x" -> "x".
// Returns an empty string when `symbol_name` is not a mangled C++ name.
std::string demangled_unqualified_name(const std::string& symbol_name);

}  // namespace vboard
