/*
 * Loads a 32-bit little-endian ARM executable and answers symbol queries about it. The constructor
 * checks the file type, then that the header tables lie within the file, and only then reads
 * segments and symbols; that order gives a damaged file a clear message. The libelf handle and
 * descriptor are released when construction ends, so the lookups work on the stored symbol list
 * alone. Names are matched exactly first and in demangled form second, while addresses are matched
 * against the extents of functions.
 */
#include "elf_image.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace vboard {

namespace {

struct FileCloser {
    int fd;
    ~FileCloser() { if (fd >= 0) ::close(fd); }
};

struct ElfCloser {
    void operator()(Elf* e) const { elf_end(e); }
};

[[noreturn]] void fail(const std::string& path, const std::string& why) {
    throw std::runtime_error(path + ": " + why);
}

std::vector<ElfImage::Segment> read_segments(Elf* elf, const std::string& path) {
    size_t count = 0;
    if (elf_getphdrnum(elf, &count) != 0) fail(path, "cannot read the program headers");
    size_t file_size = 0;
    const char* raw = elf_rawfile(elf, &file_size);
    std::vector<ElfImage::Segment> segments;
    for (size_t i = 0; i < count; ++i) {
        GElf_Phdr ph;
        // Segments that occupy no memory are dropped along with those that are not loadable.
        if (!gelf_getphdr(elf, static_cast<int>(i), &ph) || ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        // The GElf structure widens the 32-bit file fields to 64 bits, so the sum of offset and
        // size cannot wrap around.
        if (ph.p_filesz > ph.p_memsz || ph.p_offset + ph.p_filesz > file_size)
            fail(path, "a loadable segment lies outside the file");
        ElfImage::Segment s;
        s.paddr = static_cast<uint32_t>(ph.p_paddr);
        s.vaddr = static_cast<uint32_t>(ph.p_vaddr);
        s.memsz = static_cast<uint32_t>(ph.p_memsz);
        // Only the bytes present in the file are copied. With a file size of 0x100 and a memory
        // size of 0x180, bytes holds 0x100 while memsz still reports the full extent, whose rest
        // is zero-filled memory such as .bss.
        s.bytes.assign(raw + ph.p_offset, raw + ph.p_offset + ph.p_filesz);
        segments.push_back(std::move(s));
    }
    return segments;
}

std::vector<ElfImage::Symbol> read_symbols(Elf* elf) {
    std::vector<ElfImage::Symbol> symbols;
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data) continue;
        const size_t n = sh.sh_size / sh.sh_entsize;
        // Starts at 1 because entry 0 of an ELF symbol table is the reserved null symbol.
        for (size_t i = 1; i < n; ++i) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(i), &sym)) continue;
            const int type = GELF_ST_TYPE(sym.st_info);
            if (type == STT_SECTION || type == STT_FILE) continue;
            // For a symbol table section, sh_link is the index of the string table that holds its
            // names.
            const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
            // "$t", "$d", "$a": ARM mapping symbols mark code/data, not names.
            if (!name || !*name || name[0] == '$') continue;
            symbols.push_back({name, static_cast<uint32_t>(sym.st_value), static_cast<uint32_t>(sym.st_size),
                               type == STT_FUNC, type == STT_OBJECT, GELF_ST_BIND(sym.st_info) == STB_LOCAL});
        }
    }
    return symbols;
}

}  // namespace

ElfImage::ElfImage(const std::string& path) : path_(path) {
    // libelf requires this call before its other functions are used.
    if (elf_version(EV_CURRENT) == EV_NONE) fail(path, "libelf is out of date");
    // Declared before the ELF handle and therefore destroyed after it, so elf_end() runs while the
    // descriptor is still open. This holds for the throwing exits too.
    FileCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) fail(path, "cannot open the file (missing or unreadable)");
    std::unique_ptr<Elf, ElfCloser> elf(elf_begin(file.fd, ELF_C_READ, nullptr));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) fail(path, "not an ELF file");

    const char* ident = elf_getident(elf.get(), nullptr);
    GElf_Ehdr eh;
    if (!ident || !gelf_getehdr(elf.get(), &eh)) fail(path, "not an ELF file");
    if (ident[EI_CLASS] != ELFCLASS32 || ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM)
        fail(path, "not a 32-bit little-endian ARM image (wrong machine)");
    if (eh.e_type != ET_EXEC) fail(path, "not an executable (a relocatable object or a shared library?)");

    // A file cut short (an interrupted copy or build) still parses its
    // header; say so instead of failing later on what is missing.
    size_t file_size = 0;
    elf_rawfile(elf.get(), &file_size);
    // Computed in 64 bits so the sums cannot wrap. A table at 0x1000 with 40 entries of 40 bytes
    // ends at 4096 + 1600 = 5696. Linkers usually place the section headers last, so a cut file
    // tends to fail this test.
    const uint64_t headers_end = uint64_t{eh.e_shoff} + uint64_t{eh.e_shnum} * eh.e_shentsize;
    const uint64_t program_end = uint64_t{eh.e_phoff} + uint64_t{eh.e_phnum} * eh.e_phentsize;
    if (headers_end > file_size || program_end > file_size)
        fail(path, "the file is truncated (" + std::to_string(file_size) + " bytes, its headers reach to " +
                       std::to_string(std::max(headers_end, program_end)) + "); build or copy it again");

    entry_ = static_cast<uint32_t>(eh.e_entry);
    segments_ = read_segments(elf.get(), path);
    if (segments_.empty()) fail(path, "no loadable segments");
    symbols_ = read_symbols(elf.get());
}

// A non-local symbol of that exact name wins at once; otherwise the first local one is taken.
// Demangled names are tried last, so "_ZN12_GLOBAL__N_17s_stateE" is found as "s_state".
std::optional<ElfImage::Symbol> ElfImage::symbol(std::string_view name) const {
    const Symbol* local_match = nullptr;
    for (const auto& s : symbols_) {
        if (s.name != name) continue;
        if (!s.is_local) return s;
        if (!local_match) local_match = &s;
    }
    if (local_match) return *local_match;
    // demangled_unqualified_name() returns an empty string for unmangled symbols, so an empty name
    // would match the first of those.
    if (name.empty()) return std::nullopt;
    for (const auto& s : symbols_) {
        if (demangled_unqualified_name(s.name) == name) return s;
    }
    return std::nullopt;
}

std::optional<ElfImage::Symbol> ElfImage::function_at(uint32_t address) const {
    for (const auto& s : symbols_) {
        if (!s.is_function) continue;
        const uint32_t start = s.address();
        if (start == 0) continue;  // an undefined (weak) reference, not code at 0
        // Subtracting the start avoids the overflow that start + size could cause. A function at
        // 0x08000100 of size 0x20 covers up to 0x0800011F; a symbol of size 0, as assembly labels
        // often have, matches its start address only.
        if (address >= start && (address - start < s.size || (s.size == 0 && address == start))) return s;
    }
    return std::nullopt;
}

// Returns an empty string for names that are not mangled or cannot be demangled. Template
// arguments stay part of the result.
std::string demangled_unqualified_name(const std::string& symbol_name) {
    if (symbol_name.rfind("_Z", 0) != 0) return {};
    int status = 0;
    // The demangler allocates its result with malloc, so it has to be released with free rather
    // than delete.
    std::unique_ptr<char, decltype(&std::free)> text(
        abi::__cxa_demangle(symbol_name.c_str(), nullptr, nullptr, &status), &std::free);
    if (status != 0 || !text) return {};

    std::string s = text.get();
    const std::string anonymous = "(anonymous namespace)";
    // The replacement contains no parenthesis or space, which the loop below would take for a
    // parameter list or the end of a return type.
    for (size_t at; (at = s.find(anonymous)) != std::string::npos;) s.replace(at, anonymous.size(), "{anon}");
    // Cut the parameter list of a function, then keep what follows the last
    // scope operator or the return type of a template function; all only
    // outside template arguments.
    int depth = 0;
    size_t start = 0;
    // "int ns::twice<int>(int)" moves start to 4 after the space and to 8 after "::", skips the
    // bracketed argument, and is cut at '(', leaving "twice<int>".
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '<') ++depth;
        else if (c == '>') --depth;
        else if (depth == 0 && c == '(') { s.resize(i); break; }
        else if (depth == 0 && c == ':' && i + 1 < s.size() && s[i + 1] == ':') start = i + 2;
        else if (depth == 0 && c == ' ') start = i + 1;
    }
    return s.substr(start);
}

}  // namespace vboard
