// Names parameterised cases by what they print (their PrintTo or
// operator<<), reduced to the letters, digits and underscores a test name
// may hold, so ctest lists every case by what it is and the same way in
// every build.
//   INSTANTIATE_TEST_SUITE_P(Rows, Suite, ::testing::Values(...), test_support::CaseName{});
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace test_support {

struct CaseName {
    bool numbered = false;  // cases that print alike get their index appended

    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        std::string name;
        for (const char c : ::testing::PrintToString(info.param)) {
            if (std::isalnum(static_cast<unsigned char>(c))) name += c;
            else if (c == '-' && name.empty()) name += "minus_";
            else if (!name.empty() && name.back() != '_') name += '_';
        }
        while (!name.empty() && name.back() == '_') name.pop_back();
        if (name.empty()) return std::to_string(info.index);
        return numbered ? name + "_" + std::to_string(info.index) : name;
    }
};

}  // namespace test_support
