/*
 * Turns a textual variable path into an address, size and type by walking the DWARF tree of an ELF
 * image. Construction indexes the variables by name once. Each path query then parses its text,
 * picks one variable, and applies the steps one after another to a cursor that carries address and
 * type; the final cursor becomes a location, a list of field names or a list of leaf paths.
 * Addresses come from DWARF locations first and from the ELF symbol table as a fallback. The DIEs
 * held in the index and in cursors point into the open libdw handle, so they are valid only while
 * Impl exists.
 */
#include "debug_info.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <stdexcept>

#include "elf_image.h"

namespace vboard {

namespace {

using Kind = DebugInfo::Location::Kind;

// One step of a path after the variable name: ".field" or "[index]".
struct Step {
    std::string field;  // empty for an index
    uint64_t index = 0;
};

// Result of parse_path(). An empty unit means that the path named none, and the steps are kept in
// the order they are to be applied.
struct ParsedPath {
    std::string unit;  // "dcdc.c" in "dcdc.c::s_state": picks one of several file-statics
    std::string variable;
    std::vector<Step> steps;
};

// The cast matters: the <cctype> functions are undefined for negative values, which a plain char
// can hold for non-ASCII input.
bool is_ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// One pass from left to right. "dcdc.c::s_state[2].x" gives unit "dcdc.c", variable "s_state" and
// the steps index 2, field "x". White space is accepted nowhere after the unit part.
ParsedPath parse_path(std::string_view text) {
    // Does not return: the code after each call relies on the throw.
    auto bad = [&](size_t at, const std::string& what) {
        throw std::invalid_argument("malformed path '" + std::string(text) + "' at position " +
                                    std::to_string(at) + ": " + what);
    };
    // Moves the caller's position past the name, so the main loop resumes at the character that
    // ended it. It returns at least one character or throws.
    auto identifier = [&](size_t& i) {
        if (i >= text.size() || !is_ident_start(text[i])) bad(i, "expected a name");
        const size_t start = i;
        while (i < text.size() && is_ident_char(text[i])) ++i;
        return std::string(text.substr(start, i - start));
    };
    ParsedPath parsed;
    size_t i = 0;
    // The unit is split off before any name is parsed and is taken as it stands, because file
    // names hold dots and slashes that identifier() would refuse. Only the first "::" counts; a
    // second one fails below as an unexpected ':'.
    if (const size_t scope = text.find("::"); scope != std::string_view::npos) {
        parsed.unit = std::string(text.substr(0, scope));
        if (parsed.unit.empty()) bad(0, "expected a unit name before '::'");
        i = scope + 2;
    }
    parsed.variable = identifier(i);
    while (i < text.size()) {
        if (text[i] == '.') {
            ++i;
            parsed.steps.push_back(Step{identifier(i)});
        } else if (text[i] == '[') {
            const size_t close = text.find(']', i);
            if (close == std::string_view::npos) bad(i, "missing ']'");
            const std::string number(text.substr(i + 1, close - i - 1));
            size_t used = 0;
            uint64_t index = 0;
            try {
                // std::stoull would skip leading blanks and accept a sign, turning "-1" into a
                // huge index, so the first character must be a digit. Base 0 then lets the prefix
                // decide: "0x10" is 16 and "010" is 8.
                if (number.empty() || !std::isdigit(static_cast<unsigned char>(number[0]))) throw std::invalid_argument("");
                index = std::stoull(number, &used, 0);
            } catch (const std::exception&) {
                used = 0;
            }
            // Catches trailing characters as well: for "3x" stoull uses 1 character of 2. A number
            // too large for 64 bits arrives here with used == 0, through the catch above.
            if (used == 0 || used != number.size()) bad(i + 1, "expected an unsigned index, got '" + number + "'");
            parsed.steps.push_back(Step{"", index});
            i = close + 1;
        } else {
            bad(i, std::string("unexpected '") + text[i] + "'");
        }
    }
    return parsed;
}

std::string join(const std::vector<std::string>& items, const char* separator = ", ") {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

// Levenshtein distance with a single row of the table: row[j] is the cost of turning the part of a
// read so far into the first j characters of b. "gain" against "gian" gives 2, one substitution
// for each swapped letter.
size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Keeps the previous row's value at j - 1, which the inner loop has already overwritten by
        // the time it is needed.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// ---- small libdw helpers -------------------------------------------------

std::optional<Dwarf_Die> type_of(Dwarf_Die& die) {
    Dwarf_Attribute attr;
    Dwarf_Die type;
    // The integrating lookup also follows DW_AT_specification and DW_AT_abstract_origin, so a
    // definition that merely refers to its declaration still yields the type recorded there.
    if (!dwarf_attr_integrate(&die, DW_AT_type, &attr) || !dwarf_formref_die(&attr, &type)) return std::nullopt;
    return type;
}

// An empty result stands for "no name". Callers use it to skip unnamed members and variables, or
// to print a placeholder for a type.
std::string name_of(Dwarf_Die& die) {
    Dwarf_Attribute attr;
    const char* name = dwarf_attr_integrate(&die, DW_AT_name, &attr) ? dwarf_formstring(&attr) : nullptr;
    return name ? name : "";
}

// Not integrated: a definition that points at its declaration through
// DW_AT_specification must not inherit the declaration's flag.
bool is_declaration(Dwarf_Die& die) {
    Dwarf_Attribute attr;
    bool flag = false;
    return dwarf_attr(&die, DW_AT_declaration, &attr) && dwarf_formflag(&attr, &flag) == 0 && flag;
}

// Strips typedefs and const/volatile qualifiers. A missing type is void.
std::optional<Dwarf_Die> peeled(std::optional<Dwarf_Die> type) {
    if (!type) return std::nullopt;
    Dwarf_Die result;
    // Failure is folded into the same empty result as void, so callers have one case to test
    // before they dereference.
    if (dwarf_peel_type(&*type, &result) != 0) return std::nullopt;
    return result;
}

// Empty both when the attribute is absent and when its form is not a constant, such as an
// expression. That lets array_dimensions() move on to the next attribute it can use.
std::optional<uint64_t> constant_attribute(Dwarf_Die& die, unsigned int attribute) {
    Dwarf_Attribute attr;
    Dwarf_Word value;
    if (!dwarf_attr_integrate(&die, attribute, &attr) || dwarf_formudata(&attr, &value) != 0) return std::nullopt;
    return value;
}

// Element counts of each dimension of an array type, outermost first.
std::vector<uint64_t> array_dimensions(Dwarf_Die& array) {
    std::vector<uint64_t> dims;
    Dwarf_Die child;
    if (dwarf_child(&array, &child) != 0) return dims;
    do {
        // In a do-while loop, continue jumps to the condition, so the step to the next sibling
        // still takes place.
        if (dwarf_tag(&child) != DW_TAG_subrange_type) continue;
        if (auto count = constant_attribute(child, DW_AT_count)) {
            dims.push_back(*count);
        } else if (auto upper = constant_attribute(child, DW_AT_upper_bound)) {
            // The upper bound is inclusive: int a[4] is recorded with upper bound 3 and usually no
            // lower bound, which gives 3 + 1 - 0 = 4.
            dims.push_back(*upper + 1 - constant_attribute(child, DW_AT_lower_bound).value_or(0));
        } else {
            dims.push_back(0);  // flexible or unknown extent
        }
    } while (dwarf_siblingof(&child, &child) == 0);
    return dims;
}

// Accepts only a location made of one operation that names a fixed address. Registers, frame
// offsets and composite locations give nullopt, and address_of() then tries the symbol table.
std::optional<uint64_t> address_from_location(Dwarf_Die& die) {
    Dwarf_Attribute attr;
    Dwarf_Op* ops = nullptr;
    size_t count = 0;
    if (!dwarf_attr(&die, DW_AT_location, &attr) || dwarf_getlocation(&attr, &ops, &count) != 0 || count != 1)
        return std::nullopt;
    // The linker leaves address 0 to variables whose section it dropped;
    // no variable of this device lives there.
    if (ops[0].atom == DW_OP_addr) return ops[0].number ? std::optional<uint64_t>(ops[0].number) : std::nullopt;
    // The operand of these operations is an index into the unit's address table, not an address,
    // so libdw has to resolve it through the attribute.
    if (ops[0].atom == DW_OP_addrx || ops[0].atom == DW_OP_GNU_addr_index) {
        Dwarf_Attribute target;
        Dwarf_Addr address;
        if (dwarf_getlocation_attr(&attr, &ops[0], &target) == 0 && dwarf_formaddr(&target, &address) == 0)
            return address;
    }
    return std::nullopt;
}

// A field of a record with its byte offset from the record's start. Bit-fields are kept in the
// list, marked, so that field() can refuse them by name instead of calling them unknown.
struct Member {
    std::string name;
    uint64_t offset;
    std::optional<Dwarf_Die> type;
    bool bit_field;
};

uint64_t member_offset(Dwarf_Die& member) {
    Dwarf_Attribute attr;
    if (!dwarf_attr(&member, DW_AT_data_member_location, &attr)) return 0;  // union members
    Dwarf_Word value;
    if (dwarf_formudata(&attr, &value) == 0) return value;
    Dwarf_Op* ops = nullptr;
    size_t count = 0;
    // Some producers write the offset as an expression that adds a constant to the record's
    // address, so the operand is the offset itself. Other expressions throw, since a guessed
    // offset would yield a wrong address.
    if (dwarf_getlocation(&attr, &ops, &count) == 0 && count == 1 && ops[0].atom == DW_OP_plus_uconst)
        return ops[0].number;
    throw std::runtime_error("unsupported member location of '" + name_of(member) + "'");
}

std::vector<Member> members_of(Dwarf_Die& record) {
    std::vector<Member> members;
    Dwarf_Die child;
    if (dwarf_child(&record, &child) != 0) return members;
    do {
        // A static data member can appear here as a declaration. It occupies no room in the record
        // and has no offset, so it is left out.
        if (dwarf_tag(&child) != DW_TAG_member || is_declaration(child)) continue;
        std::string name = name_of(child);
        if (name.empty()) continue;
        Dwarf_Attribute ignored;
        const bool bit_field = dwarf_attr(&child, DW_AT_bit_size, &ignored) != nullptr;
        members.push_back({std::move(name), member_offset(child), type_of(child), bit_field});
    } while (dwarf_siblingof(&child, &child) == 0);
    return members;
}

// Expects a type that has been through peeled(): a typedef or qualifier passed directly would come
// out as Other. So does a missing type, meaning void.
Kind kind_of(const std::optional<Dwarf_Die>& peeled_type) {
    if (!peeled_type) return Kind::Other;
    Dwarf_Die type = *peeled_type;
    switch (dwarf_tag(&type)) {
    case DW_TAG_base_type:
        // A base type without an encoding reads as 0, which matches none of the cases and falls to
        // Other.
        switch (constant_attribute(type, DW_AT_encoding).value_or(0)) {
        case DW_ATE_unsigned: case DW_ATE_unsigned_char: case DW_ATE_UTF: return Kind::Unsigned;
        case DW_ATE_signed: case DW_ATE_signed_char: return Kind::Signed;
        case DW_ATE_boolean: return Kind::Bool;
        case DW_ATE_float: return Kind::Float;
        default: return Kind::Other;
        }
    case DW_TAG_enumeration_type: return Kind::Enum;
    case DW_TAG_pointer_type: case DW_TAG_reference_type: case DW_TAG_rvalue_reference_type: return Kind::Pointer;
    case DW_TAG_structure_type: case DW_TAG_class_type: case DW_TAG_union_type: return Kind::Struct;
    case DW_TAG_array_type: return Kind::Array;
    default: return Kind::Other;
    }
}

// Prints the dimensions still open: for dims {3, 4} and from = 1 the result is "[4]".
std::string dims_suffix(const std::vector<uint64_t>& dims, size_t from) {
    std::string s;
    for (size_t i = from; i < dims.size(); ++i) s += "[" + std::to_string(dims[i]) + "]";
    return s;
}

// The type as a programmer wrote it, without qualifiers.
std::string type_name(std::optional<Dwarf_Die> type, size_t dims_used = 0) {
    if (!type) return "void";
    Dwarf_Die die = *type;
    switch (dwarf_tag(&die)) {
    case DW_TAG_const_type: case DW_TAG_volatile_type: case DW_TAG_restrict_type: case DW_TAG_atomic_type:
        // Qualifiers are dropped at each level, but a typedef is not looked through: it reaches
        // the default case and ends the recursion with its own name. That is how "uint32_t"
        // survives instead of the base type behind it.
        return type_name(type_of(die), dims_used);
    case DW_TAG_pointer_type: return type_name(type_of(die)) + "*";
    // An int16_t[3][4] with one dimension used prints as "int16_t[4]", the type of one row.
    case DW_TAG_array_type: return type_name(type_of(die)) + dims_suffix(array_dimensions(die), dims_used);
    default: {
        const std::string name = name_of(die);
        if (!name.empty()) return name;
        return kind_of(die) == Kind::Struct ? "<anonymous record>" : "<anonymous type>";
    }
    }
}

// Where a path has got to: its address and its (unpeeled) type; for arrays,
// how many of the dimensions have been indexed already.
struct Cursor {
    std::string path;
    uint64_t address;
    std::optional<Dwarf_Die> type;
    // DWARF describes int a[3][4] as one array type with two dimensions, so after a[1] the type
    // stays the same and only this count advances. element() switches to the element type once the
    // dimensions are used up.
    size_t dims_used = 0;

    std::optional<Dwarf_Die> peeled_type() const { return peeled(type); }
    Kind kind() const { return kind_of(peeled_type()); }
    std::string name() const { return type_name(type, dims_used); }

    // Size in bytes of what is left at this point of the path; 0 for void and for types whose size
    // is not recorded.
    uint64_t size() const {
        auto t = peeled_type();
        if (!t) return 0;
        if (dwarf_tag(&*t) == DW_TAG_array_type) {
            uint64_t count = 1;
            const auto dims = array_dimensions(*t);
            // Only the dimensions not yet indexed count: a uint16_t[3][4] with one used is 4 * 2 =
            // 8 bytes.
            for (size_t i = dims_used; i < dims.size(); ++i) count *= dims[i];
            return count * element_size(*t);
        }
        Dwarf_Word size = 0;
        if (dwarf_aggregate_size(&*t, &size) == 0) return size;
        // Pointer types may leave their size to the unit's address size.
        if (kind() == Kind::Pointer) {
            Dwarf_Die cu;
            // dwarf_diecu() replaces the initial 4 with the address size of the unit that holds
            // the type.
            uint8_t address_size = 4, offset_size = 0;
            if (dwarf_diecu(&*t, &cu, &address_size, &offset_size)) return address_size;
        }
        return 0;
    }

    // Goes through a cursor of its own so that typedefs, records and elements that are themselves
    // arrays are measured by the same rules as in size().
    static uint64_t element_size(Dwarf_Die& array) {
        Cursor element{"", 0, type_of(array)};
        return element.size();
    }
};

// An enum's values, and whether its underlying type is signed: from the
// type DWARF names for it, or, where it names none, from its values (a
// negative one makes the compiler choose a signed type).
void read_enum(Dwarf_Die enumeration, DebugInfo::Location& out) {
    // Stays empty for an enum whose DIE names no underlying type; both the sign extension and the
    // final signedness below depend on that.
    const std::optional<Dwarf_Die> underlying = peeled(type_of(enumeration));
    bool negative = false;
    Dwarf_Die child;
    if (dwarf_child(&enumeration, &child) == 0) {
        do {
            if (dwarf_tag(&child) != DW_TAG_enumerator) continue;
            Dwarf_Attribute attr;
            if (!dwarf_attr(&child, DW_AT_const_value, &attr)) continue;
            int64_t value = 0;
            const unsigned form = dwarf_whatform(&attr);
            if (form == DW_FORM_sdata || form == DW_FORM_implicit_const) {
                Dwarf_Sword v = 0;
                if (dwarf_formsdata(&attr, &v) != 0) continue;
                value = v;
            } else {
                // A data1..data8 form carries no sign of its own: the
                // underlying type tells (no type: the compiler would have
                // used sdata for a negative value, so read it as written).
                Dwarf_Word u = 0;
                if (dwarf_formudata(&attr, &u) != 0) continue;
                const unsigned bits = form == DW_FORM_data1 ? 8 : form == DW_FORM_data2 ? 16 : form == DW_FORM_data4 ? 32 : 64;
                const bool sign_extend = underlying && kind_of(underlying) == Kind::Signed;
                // For a signed underlying type, data1 0xFF has bit 7 set, so the upper 56 bits are
                // filled and the value becomes -1. The bits < 64 test also keeps the shifts in
                // range, as shifting a 64-bit value by 64 is undefined.
                if (sign_extend && bits < 64 && ((u >> (bits - 1)) & 1)) u |= ~((Dwarf_Word{1} << bits) - 1);
                value = static_cast<int64_t>(u);
            }
            negative = negative || value < 0;
            out.enumerators.push_back({name_of(child), value});
        } while (dwarf_siblingof(&child, &child) == 0);
    }
    // Runs after the loop because the fallback needs to have seen each value.
    out.is_signed = underlying ? kind_of(underlying) == Kind::Signed : negative;
}

// Flattens a cursor into the public result, which holds no libdw data and so may outlive the
// DebugInfo object.
DebugInfo::Location to_location(const Cursor& c) {
    DebugInfo::Location loc;
    loc.path = c.path;
    loc.address = static_cast<uint32_t>(c.address);
    loc.size = static_cast<uint32_t>(c.size());
    loc.kind = c.kind();
    loc.type_name = c.name();
    loc.is_signed = loc.kind == Kind::Signed;
    // Has to follow the is_signed assignment above: for an enum that one stores false, and
    // read_enum() puts in the real answer.
    if (loc.kind == Kind::Enum) read_enum(*c.peeled_type(), loc);
    return loc;
}

// Steps into a record: the new address is the record's address plus the member's offset, and the
// type becomes the member's.
Cursor field(const Cursor& at, const std::string& wanted) {
    auto t = at.peeled_type();
    // Also guards the dereference below, since a cursor of kind Struct is sure to have a peeled
    // type, while void has none.
    if (at.kind() != Kind::Struct)
        throw std::invalid_argument("'" + at.path + "' is " + (at.kind() == Kind::Array ? "an array" : "a scalar") +
                                    " of type " + at.name() + ", not a record: it has no field '" + wanted + "'");
    const auto members = members_of(*t);
    for (const auto& m : members) {
        if (m.name != wanted) continue;
        if (m.bit_field)
            throw std::invalid_argument("'" + at.path + "." + wanted + "' is a bit-field, which has no address of its own");
        // dims_used is left at its default of 0, so a member that is an array starts with none of
        // its dimensions indexed.
        return {at.path + "." + wanted, at.address + m.offset, m.type};
    }
    std::vector<std::string> names;
    for (const auto& m : members) names.push_back(m.name);
    throw std::invalid_argument("no field '" + wanted + "' in " + at.path + " (fields: " + join(names) + ")");
}

// Steps into one dimension of an array. For uint16_t t[3][4] at 0x20000000, t[1] adds 1 * 8 and
// t[1][2] adds a further 2 * 2, which ends at 0x2000000C.
Cursor element(const Cursor& at, uint64_t index) {
    auto t = at.peeled_type();
    if (at.kind() != Kind::Array)
        throw std::invalid_argument("'" + at.path + "' is of type " + at.name() + ", not an array: it cannot take [" +
                                    std::to_string(index) + "]");
    const auto dims = array_dimensions(*t);
    const uint64_t count = dims[at.dims_used];
    if (index >= count)
        throw std::invalid_argument("index " + std::to_string(index) + " out of range for " + at.path + " (" +
                                    at.name() + ": " + (count ? "0.." + std::to_string(count - 1) : "no elements") + ")");
    Cursor next{at.path + "[" + std::to_string(index) + "]", 0, at.type, at.dims_used + 1};
    // The last dimension has been used, so the cursor moves on to the element type and starts
    // counting dimensions afresh. The element may itself be an array, for instance through a
    // typedef.
    if (next.dims_used == dims.size()) next = {next.path, 0, type_of(*t)};
    // The stride is the size of the result, so the address can be worked out only after its type
    // and dims_used are final.
    next.address = at.address + index * next.size();
    return next;
}

// Walks depth first, members in DWARF order and elements by rising index. Pointers are leaves and
// are not followed, so a record that points to its own type does not recurse for ever. An array
// without elements adds nothing.
void collect_leaves(const Cursor& at, std::vector<std::string>& out) {
    switch (at.kind()) {
    case Kind::Struct: {
        auto t = at.peeled_type();
        for (const auto& m : members_of(*t)) {
            // Bit-fields must be skipped before the call, because field() throws for them and
            // would abort the whole listing.
            if (!m.bit_field) collect_leaves(field(at, m.name), out);
        }
        break;
    }
    case Kind::Array: {
        auto t = at.peeled_type();
        const uint64_t count = array_dimensions(*t)[at.dims_used];
        for (uint64_t i = 0; i < count; ++i) collect_leaves(element(at, i), out);
        break;
    }
    default: out.push_back(at.path);
    }
}

}  // namespace

// Without a default case, compilers can warn when a new Kind is not handled; the return after the
// switch covers values outside the enumeration.
const char* to_string(DebugInfo::Location::Kind kind) {
    switch (kind) {
    case Kind::Unsigned: return "unsigned";
    case Kind::Signed: return "signed";
    case Kind::Bool: return "bool";
    case Kind::Enum: return "enum";
    case Kind::Pointer: return "pointer";
    case Kind::Float: return "float";
    case Kind::Struct: return "struct";
    case Kind::Array: return "array";
    case Kind::Other: return "other";
    }
    return "other";
}

// Owns the file descriptor and the libdw handle, along with the index built from them.
struct DebugInfo::Impl {
    // One DIE that names a variable: a definition with storage, or a
    // declaration (extern in another unit) that still tells the type.
    struct Entry {
        // Points into memory owned by the Dwarf handle; copying it is cheap, but no copy may be
        // used after dwarf_end().
        Dwarf_Die die;
        std::string unit;
        bool is_declaration;
    };

    // Initialised before the constructor body runs, so a file that is not a suitable image is
    // rejected with ElfImage's message before libdw opens it.
    ElfImage elf;
    int fd = -1;
    Dwarf* dwarf = nullptr;
    // One name can have several entries: file-statics of different units, or a declaration next to
    // its definition. The map's order makes variables() return sorted names.
    std::map<std::string, std::vector<Entry>, std::less<>> variables;

    explicit Impl(const std::string& path) : elf(path) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error(path + ": cannot open the file");
        dwarf = dwarf_begin(fd, DWARF_C_READ);
        // A destructor does not run for an object whose constructor throws, so the descriptor has
        // to be closed by hand here.
        if (!dwarf) {
            ::close(fd);
            throw std::runtime_error(path + ": no DWARF debug information (" + dwarf_errmsg(-1) + ")");
        }
        index_units();
    }
    ~Impl() {
        // The handle goes first, as libdw may still use the descriptor until dwarf_end().
        dwarf_end(dwarf);
        ::close(fd);
    }

    void index_units() {
        Dwarf_CU* cu = nullptr;
        Dwarf_Die unit_die;
        uint8_t unit_type = 0;
        // cu serves as both the unit to continue from and the one returned; starting at null
        // yields the first unit.
        while (dwarf_get_units(dwarf, cu, &cu, nullptr, &unit_type, &unit_die, nullptr) == 0) {
            // Other kinds, such as type units, are passed over.
            if (unit_type != DW_UT_compile && unit_type != DW_UT_partial) continue;
            const char* name = dwarf_diename(&unit_die);
            index_scope(unit_die, name ? name : "?");
        }
    }

    // Variables at file scope, and in anonymous namespaces (their names
    // are as unqualified as a file-static's).
    void index_scope(Dwarf_Die& scope, const std::string& unit) {
        Dwarf_Die child;
        if (dwarf_child(&scope, &child) != 0) return;
        do {
            const int tag = dwarf_tag(&child);
            // A namespace DIE without a name is an anonymous namespace; its contents are filed
            // under the same unit. Functions are not entered, so their static locals are not
            // indexed.
            if (tag == DW_TAG_namespace && !dwarf_hasattr(&child, DW_AT_name)) {
                index_scope(child, unit);
            } else if (tag == DW_TAG_variable) {
                std::string name = name_of(child);
                if (name.empty()) continue;
                // Declarations are kept because an extern may be the only DWARF for a variable
                // defined elsewhere, for example in assembly; variable() falls back on them.
                variables[name].push_back({child, unit, is_declaration(child)});
            }
        } while (dwarf_siblingof(&child, &child) == 0);
    }

    // The symbol lookup goes by name alone and knows nothing of the entry's unit. For an extern
    // declaration, which has no location, it is the way to an address.
    std::optional<uint64_t> address_of(Entry& e, const std::string& name) const {
        if (auto a = address_from_location(e.die)) return a;
        if (auto s = elf.symbol(name)) return s->address();
        return std::nullopt;
    }

    [[noreturn]] void unknown_variable(const std::string& name) const {
        std::vector<std::pair<size_t, std::string>> near;
        // Longer names may differ more: a 6-letter name allows 3 edits, a 15-letter name 5.
        const size_t limit = std::max<size_t>(3, name.size() / 3);
        for (const auto& [candidate, entries] : variables) {
            const size_t d = edit_distance(name, candidate);
            if (d <= limit) near.emplace_back(d, candidate);
        }
        // Pairs sort by distance first and by name second, so the five hints kept are the closest
        // ones, in a stable order.
        std::sort(near.begin(), near.end());
        std::vector<std::string> hints;
        for (size_t i = 0; i < near.size() && i < 5; ++i) hints.push_back(near[i].second);
        throw std::invalid_argument("no variable '" + name + "' in the firmware's debug information" +
                                    (hints.empty() ? "" : " (did you mean: " + join(hints) + "?)"));
    }

    // A partial match must begin at a path separator: "Core/Src/dcdc.c" matches "dcdc.c" and
    // "Src/dcdc.c", while "xdcdc.c" does not match "dcdc.c". The size test comes first so that the
    // index of the preceding character cannot go below 0.
    static bool unit_matches(const std::string& unit, const std::string& wanted) {
        return unit == wanted || (unit.size() > wanted.size() && unit.ends_with(wanted) &&
                                  unit[unit.size() - wanted.size() - 1] == '/');
    }

    // Tries definitions with an address first, then declarations through the symbol table, and
    // finally picks the error that best explains the failure. More than one distinct definition is
    // refused rather than chosen from silently.
    Cursor variable(const std::string& name, const std::string& unit) const {
        auto found = variables.find(name);
        if (found == variables.end()) unknown_variable(name);
        // Copies, because libdw takes non-const DIE pointers while this method is const.
        std::vector<Entry> entries;
        std::vector<std::string> all_units;
        for (const auto& e : found->second) {
            if (unit.empty() || unit_matches(e.unit, unit)) entries.push_back(e);
            all_units.push_back(e.unit);
        }
        if (entries.empty())
            throw std::invalid_argument("no variable '" + name + "' in unit '" + unit + "' (units: " + join(all_units) + ")");

        // Several units may each have a file-static of this name.
        std::optional<Cursor> chosen;
        std::vector<std::string> units;
        for (auto& e : entries) {
            if (e.is_declaration) continue;
            auto address = address_of(e, name);
            if (!address) continue;
            // The same storage described twice is not an ambiguity, so only a differing address
            // adds to units.
            if (chosen && chosen->address == *address) continue;
            units.push_back(e.unit);
            if (!chosen) chosen = Cursor{name, *address, type_of(e.die)};
        }
        if (units.size() > 1) {
            // Without a slash, find_last_of() returns npos, and npos + 1 wraps to 0, which keeps
            // the whole name.
            const std::string first = units[0].substr(units[0].find_last_of('/') + 1);
            throw std::invalid_argument("variable '" + name + "' is ambiguous: defined in " + join(units) +
                                        "; name one as " + first + "::" + name);
        }
        if (chosen) return *chosen;
        // Only declarations can succeed here: a definition with an address would have been chosen
        // above.
        for (auto& e : entries) {
            if (auto address = address_of(e, name)) return Cursor{name, *address, type_of(e.die)};
        }
        for (auto& e : entries) {
            // The compiler folded the variable into a value recorded in DWARF, so there is a value
            // but nothing in memory to point at.
            if (dwarf_hasattr(&e.die, DW_AT_const_value))
                throw std::invalid_argument("'" + name + "' is a constant without storage in the image");
        }
        throw std::invalid_argument("variable '" + name + "' has no address in the image (optimised away?)");
    }

    // Common entry for the path queries. An empty field name marks an index step, which is
    // unambiguous because parse_path() never produces an empty field.
    Cursor walk(std::string_view path) const {
        const ParsedPath parsed = parse_path(path);
        Cursor at = variable(parsed.variable, parsed.unit);
        for (const auto& step : parsed.steps) {
            at = step.field.empty() ? element(at, step.index) : field(at, step.field);
        }
        return at;
    }
};

DebugInfo::DebugInfo(const std::string& elf_path) : impl_(std::make_unique<Impl>(elf_path)) {}
// Defined here, where Impl is complete: the unique_ptr needs the full type to delete it, and the
// header only declares it.
DebugInfo::~DebugInfo() = default;

DebugInfo::Location DebugInfo::resolve(std::string_view path) const { return to_location(impl_->walk(path)); }

std::vector<std::string> DebugInfo::members(std::string_view path) const {
    const Cursor at = impl_->walk(path);
    if (at.kind() != Location::Kind::Struct)
        throw std::invalid_argument("'" + at.path + "' is of type " + at.name() + ", not a record: it has no fields");
    auto t = at.peeled_type();
    std::vector<std::string> names;
    // Bit-fields are listed too, although resolve() refuses them and leaf_paths() omits them.
    for (const auto& m : members_of(*t)) names.push_back(m.name);
    return names;
}

std::vector<std::string> DebugInfo::leaf_paths(std::string_view path) const {
    std::vector<std::string> out;
    collect_leaves(impl_->walk(path), out);
    return out;
}

std::vector<std::string> DebugInfo::variables() const {
    std::vector<std::string> names;
    for (const auto& [name, entries] : impl_->variables) {
        // The entry is taken by value because address_of() needs a non-const one. A name passes if
        // one of its entries has an address, so a listed name may still need a unit prefix to
        // resolve.
        const bool has_storage = std::any_of(entries.begin(), entries.end(), [&](auto e) {
            return impl_->address_of(e, name).has_value();
        });
        if (has_storage) names.push_back(name);
    }
    return names;
}

std::optional<DebugInfo::SourceLine> DebugInfo::line_at(uint32_t address) const {
    Dwarf_Die cu;
    // Finds the unit covering the address first; the line table searched next belongs to that
    // unit.
    if (!dwarf_addrdie(impl_->dwarf, address, &cu)) return std::nullopt;
    Dwarf_Line* line = dwarf_getsrc_die(&cu, address);
    if (!line) return std::nullopt;
    const char* file = dwarf_linesrc(line, nullptr, nullptr);
    int number = 0;
    if (!file || dwarf_lineno(line, &number) != 0) return std::nullopt;
    SourceLine out;
    out.file = file;
    out.line = number;
    // Shorten an absolute path to the part below the source tree's top.
    for (const char* top : {"/Core/", "/Platform/", "/tests/"}) {
        // "/build/Core/Src/main.c" becomes "Core/Src/main.c". The search takes the last
        // occurrence, the first folder in the list that matches wins, and a path with none of them
        // stays as recorded.
        if (const auto at = out.file.rfind(top); at != std::string::npos) {
            out.file = out.file.substr(at + 1);
            break;
        }
    }
    return out;
}

}  // namespace vboard
