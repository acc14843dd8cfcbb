// Walks a tool's command line. Options take their value as the next
// argument or after '=' ("--duration 3s", "--duration=3s"); short options
// named as attached take it glued on ("-j8"); after "--" everything is
// positional.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vboard {

class ArgumentCursor {
public:
    struct Argument {
        std::string text;  // the option's name without any value, or the positional argument
        bool positional = false;
    };

    explicit ArgumentCursor(const std::vector<std::string>& args, std::vector<std::string> attached = {});

    // The next option or positional argument; nothing at the end.
    std::optional<Argument> next();
    // The value of the option next() returned last; a usage error if none is left.
    std::string value();
    // True when no argument is left; the next one as it stands (an option's
    // second value, as in "--at 1s NAME=VALUE").
    bool done() const { return index_ >= args_.size(); }
    std::string take_raw() { return args_[index_++]; }
    // An "=value" given to the option next() returned last that took none.
    bool unused_value() const { return has_inline_; }

private:
    const std::vector<std::string>& args_;
    std::vector<std::string> attached_;
    size_t index_ = 0;
    bool only_positional_ = false;
    std::string option_;
    std::string inline_value_;
    bool has_inline_ = false;
};

// "--duration 2 s": a positional argument that is a time unit came apart
// from its number; a usage error that says so.
void refuse_lone_time_unit(const std::string& arg);

// Takes `arg` as the firmware image unless one was given already; a bare
// time unit ("2 s" written apart) is a usage error that says so.
void take_firmware_argument(std::string& firmware, const std::string& arg);

// "a,b,,c" -> {"a", "b", "", "c"}: an option's list of names, or a row of
// a results file.
std::vector<std::string> split_at_commas(const std::string& text);

}  // namespace vboard
