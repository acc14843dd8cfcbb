// What an editor opens: both builds' compile_commands.json, and the VS Code
// launch configurations (.vscode/), whose paths, ports and arguments must
// match the build and the tool, or the debugger silently attaches to
// nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "run/cli.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json read_json(const fs::path& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    return json::parse(in);  // strict JSON: VS Code takes it, and so does every other tool
}

// ${workspaceFolder} is the repository.
std::string in_workspace(std::string text) {
    const std::string var = "${workspaceFolder}";
    for (size_t at; (at = text.find(var)) != std::string::npos;) text.replace(at, var.size(), BRENLOW_SOURCE_DIR);
    return text;
}

const json& task_named(const json& tasks, const std::string& label) {
    for (const json& t : tasks["tasks"])
        if (t["label"] == label) return t;
    ADD_FAILURE() << "no task '" << label << "' in .vscode/tasks.json";
    static const json none = json::object();
    return none;
}

TEST(CompilationDatabase, BothBuildsWriteOne) {
    struct Case {
        fs::path folder;
        const char* source;
        const char* compiler;
    };
    const fs::path firmware = fs::path(BRENLOW_ELF).parent_path();
    for (const Case& c : {Case{BRENLOW_BUILD_DIR, "vboard/board/virtual_board.cpp", "c++"},
                          Case{firmware, "Core/Src/dcdc.cpp", "arm-none-eabi-g++"}}) {
        const json db = read_json(c.folder / "compile_commands.json");
        bool found = false;
        for (const json& entry : db) {
            if (!entry["file"].get<std::string>().ends_with(c.source)) continue;
            found = true;
            EXPECT_NE(entry["command"].get<std::string>().find(c.compiler), std::string::npos) << entry.dump();
        }
        EXPECT_TRUE(found) << c.source << " is not in " << (c.folder / "compile_commands.json");
    }
}

TEST(LaunchConfiguration, NamesTheBuiltImageAndFilesThatExist) {
    const json launch = read_json(fs::path(BRENLOW_SOURCE_DIR) / ".vscode/launch.json");
    const json tasks = read_json(fs::path(BRENLOW_SOURCE_DIR) / ".vscode/tasks.json");
    // The image as the README's build (in build/) makes it.
    const std::string image = "${workspaceFolder}/build/" +
                              fs::relative(BRENLOW_ELF, BRENLOW_BUILD_DIR).string();
    ASSERT_EQ(launch["configurations"].size(), 2u);
    for (const json& c : launch["configurations"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        EXPECT_EQ(c["program"], image);
        task_named(tasks, c["preLaunchTask"]);
        for (const json& s : c["setupCommands"]) {
            const std::string text = s["text"];
            ASSERT_TRUE(text.starts_with("source ")) << text;
            EXPECT_TRUE(fs::exists(in_workspace(text.substr(7)))) << text;
        }
        if (c.contains("debugServerArgs")) {
            const std::string args = c["debugServerArgs"];
            ASSERT_TRUE(args.starts_with("-f ")) << args;
            EXPECT_TRUE(fs::exists(in_workspace(args.substr(3)))) << args;
        }
    }
}

TEST(LaunchConfiguration, TheVirtualBoardsTaskServesTheAddressGdbIsGiven) {
    const json launch = read_json(fs::path(BRENLOW_SOURCE_DIR) / ".vscode/launch.json");
    const json tasks = read_json(fs::path(BRENLOW_SOURCE_DIR) / ".vscode/tasks.json");
    const json& config = launch["configurations"][0];
    const json& task = task_named(tasks, config["preLaunchTask"]);
    EXPECT_EQ(task["command"], "${workspaceFolder}/build/tools/brenlow-vboard");
    std::vector<std::string> args = task["args"];
    const auto gdb = std::find(args.begin(), args.end(), "--gdb");
    ASSERT_NE(gdb, args.end());
    ASSERT_NE(gdb + 1, args.end());
    EXPECT_EQ(config["miDebuggerServerAddress"], "127.0.0.1:" + *(gdb + 1));
    // The tool takes the task's other options as they stand: a short run
    // with them instead of the server.
    *gdb = "--duration";
    *(gdb + 1) = "10ms";
    std::ostringstream out, err;
    EXPECT_EQ(vboard::run_tool(args, vboard::ToolContext{.default_elf = BRENLOW_ELF, .out = out, .err = err}), 0)
        << err.str();
    // The background task's end pattern is what the tool prints when it listens.
    EXPECT_EQ(task["problemMatcher"]["background"]["endsPattern"], "^gdb server listening");
}

}  // namespace
