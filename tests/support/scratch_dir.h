// A scratch folder for one test: made fresh under the system's temporary
// folder, named after the test (and unique, so parallel runs of the suite
// never share one), removed when the test passed, and kept and named on
// the test's output when it failed, for a look at what it left.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

namespace firmware_test {

class ScratchDir {
public:
    ScratchDir() {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "outside-a-test";
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-') ch = '_';
        std::string pattern = (std::filesystem::temp_directory_path() / ("brenlow-" + name + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot make a scratch folder from " << pattern;
            return;
        }
        path_ = pattern;
    }
    ~ScratchDir() {
        if (path_.empty()) return;
        if (::testing::Test::HasFailure()) {
            std::cout << "[  SCRATCH ] kept " << path_.string() << " (the test failed)\n";
            return;
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace firmware_test
