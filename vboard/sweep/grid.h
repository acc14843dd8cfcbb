// The grid of a stage sweep: plant parameters, each with the values it
// takes, combined in every way. Runs are numbered in a fixed order (the
// last axis changes fastest), so any machine computes the same list and a
// shard is a contiguous block of it: the shards' rows, in shard order, are
// the rows of the whole sweep.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "plant/plant_params.h"

namespace vboard {

struct Axis {
    std::string name;            // a plant parameter (PlantParams::describe)
    std::vector<double> values;  // SI units, in the order given
    bool log = false;            // geometric steps (also how a map spaces them)
};

// "l=10u:100u:5" (5 values, linear steps), "cout=47u:470u:5:log" (geometric
// steps), "load_r=11,22,inf" (a list). Values take the parameter's own
// notation (PlantParams::set). Throws UsageError naming what is wrong.
Axis parse_axis(std::string_view text);

// The help text for the form above.
std::string axis_syntax_help();

struct Shard {
    size_t index = 1;  // 1-based
    size_t count = 1;
};

// "K/N" with 1 <= K <= N; throws UsageError.
Shard parse_shard(std::string_view text);

class Grid {
public:
    // Throws UsageError for no axis, an axis twice or an empty product.
    explicit Grid(std::vector<Axis> axes);

    const std::vector<Axis>& axes() const { return axes_; }
    size_t size() const { return size_; }

    // The value of each axis in run `run` (0-based).
    std::vector<double> point(size_t run) const;
    // The index of each axis's value in run `run`.
    std::vector<size_t> coordinates(size_t run) const;

    // `base` with the parameters of run `run` set.
    PlantParams params(const PlantParams& base, size_t run) const;

    // The runs [first, last) of a shard: contiguous, sizes differ by at most one.
    struct Range {
        size_t first = 0, last = 0;
        size_t size() const { return last - first; }
    };
    Range shard_range(const Shard& shard) const;

private:
    std::vector<Axis> axes_;
    size_t size_ = 0;
};

// Shortest text of a value in SI units that reads back exactly ("2.2e-05", "inf").
std::string format_si(double value);
// The same to ten digits, for people ("1e-05" where 10u gave 9.999999999999999e-06).
std::string format_shown(double value);

}  // namespace vboard
