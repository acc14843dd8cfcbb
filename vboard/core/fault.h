// Named fault switches that a model offers to tests: each fault is a name
// and a value (0 = off; 1 = on; larger values mean what the model says,
// e.g. "ready on read N"). Models index their switches by position, so the
// hot path never compares strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vboard {

struct FaultSwitch {
    std::string name;
    uint64_t value = 0;
};

class FaultSet {
public:
    FaultSet(std::initializer_list<std::string_view> names) {
        for (auto n : names) switches_.push_back(FaultSwitch{std::string(n), 0});
    }

    // False for a name this model does not know.
    bool set(std::string_view name, uint64_t value) {
        for (auto& s : switches_) {
            if (s.name == name) {
                s.value = value;
                return true;
            }
        }
        return false;
    }

    uint64_t value(std::size_t index) const { return switches_[index].value; }
    bool on(std::size_t index) const { return switches_[index].value != 0; }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& s : switches_) out.push_back(s.name);
        return out;
    }

private:
    std::vector<FaultSwitch> switches_;
};

}  // namespace vboard
