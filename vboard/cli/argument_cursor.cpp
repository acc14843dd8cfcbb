/*
 * Walks the command line one argument at a time, splitting options from positional arguments. A
 * caller loops on next() and, for an option that takes a value, calls value() before the next
 * next(). The free functions check the firmware path and cut comma lists; bad input throws
 * UsageError.
 */
#include "cli/argument_cursor.h"

#include <utility>

#include "cli/usage_error.h"

namespace vboard {

ArgumentCursor::ArgumentCursor(const std::vector<std::string>& args, std::vector<std::string> attached)
    : args_(args), attached_(std::move(attached)) {}

std::optional<ArgumentCursor::Argument> ArgumentCursor::next() {
    while (index_ < args_.size()) {
        std::string arg = args_[index_++];
        // Drops an inline value the caller never took, so it cannot pass to a later option.
        has_inline_ = false;
        if (only_positional_ || arg.empty() || arg[0] != '-' || arg == "-") return Argument{arg, true};
        if (arg == "--") {
            only_positional_ = true;
            continue;
        }
        if (arg.starts_with("--")) {
            // Only the first '=' splits: "--set=a=1" gives "--set" and "a=1".
            const auto eq = arg.find('=');
            if (eq != std::string::npos) {
                inline_value_ = arg.substr(eq + 1);
                has_inline_ = true;
                arg = arg.substr(0, eq);
            }
        } else {
            // The first match wins, so a longer name must precede its own prefix. With "-O"
            // listed, "-O2" yields "2"; a bare "-O" takes its value from the next argument.
            for (const std::string& name : attached_) {
                if (arg.size() > name.size() && arg.starts_with(name)) {
                    inline_value_ = arg.substr(name.size());
                    has_inline_ = true;
                    arg = name;
                    break;
                }
            }
        }
        option_ = arg;
        return Argument{arg, false};
    }
    return std::nullopt;
}

// A following argument is taken as it stands, even one starting with '-'.
std::string ArgumentCursor::value() {
    if (has_inline_) {
        has_inline_ = false;
        return inline_value_;
    }
    if (index_ >= args_.size()) throw UsageError(option_ + " needs a value; see --help");
    return args_[index_++];
}

void refuse_lone_time_unit(const std::string& arg) {
    for (const char* unit : {"s", "ms", "us", "ns"})
        if (arg == unit)
            throw UsageError("'" + arg + "' stands alone: write a time with its unit attached, e.g. 2s or 500ms");
}

void take_firmware_argument(std::string& firmware, const std::string& arg) {
    refuse_lone_time_unit(arg);
    if (!firmware.empty())
        throw UsageError("more than one firmware image given ('" + firmware + "' and '" + arg + "'); give one ELF file");
    firmware = arg;
}

// Empty fields are kept: "a,,b" gives three, and empty text gives one empty field.
std::vector<std::string> split_at_commas(const std::string& text) {
    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        fields.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) return fields;
        from = comma + 1;
    }
}

}  // namespace vboard
