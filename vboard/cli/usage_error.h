// An error in what the user asked for (an option, a scenario file, a field
// or a value): the tool reports it and exits with status 2 before running.
#pragma once

#include <stdexcept>
#include <string>

namespace vboard {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace vboard
