// brenlow-vboard from its arguments to its exit status: options and
// scenario file to a plan, the listings, the run; every error reported in
// one line that says what is wrong and how to fix it.
#pragma once

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

namespace vboard {

struct ToolContext {
    std::string program = "brenlow-vboard";
    std::string default_elf;  // the image built with the tool
    std::string version = "unknown";  // the project's, for --version
    std::ostream& out;
    std::ostream& err;
    bool err_is_terminal = false;
    const std::atomic<bool>* stop = nullptr;
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitRunFailed = 1;
inline constexpr int kExitUsage = 2;

// `args` without the program name.
int run_tool(const std::vector<std::string>& args, const ToolContext& context);

}  // namespace vboard
