// What a plot draws of a run's samples, in memory bounded however long the
// run: every sample while they are few, then per column of the time axis
// the first and the last sample and the samples at each curve's lowest and
// highest value, so a spike of one sample stays visible at any length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "trace/csv_trace.h"

namespace vboard {

// One row of the plot's data: time, vout, vin, iin and the duty shown.
struct PlotPoint {
    double time_s = 0;
    double value[4] = {0, 0, 0, 0};  // vout [V], vin [V], iin [A], duty [%] (0 while the outputs are off)
};

// A change of the converter's state, to be marked at its time.
struct PlotStateChange {
    double time_s = 0;
    std::string label;  // "running", "fault (vin undervoltage)"
};

class PlotSamples {
public:
    // Columns kept at most: twice the plot area's width in pixels and more,
    // so a column never spans more than about half a pixel.
    static constexpr size_t kMaxColumns = 4096;

    // Samples come in time order, evenly spaced (a trace period apart).
    void add(const TraceSample& sample);

    bool empty() const { return columns_.empty(); }
    double first_time() const { return columns_.empty() ? 0.0 : columns_.front().first.time_s; }
    double last_time() const { return columns_.empty() ? 0.0 : columns_.back().last.time_s; }
    uint64_t samples() const { return samples_; }
    size_t columns() const { return columns_.size(); }
    uint64_t samples_per_column() const { return per_column_; }

    // The rows to draw, in time order: every sample while each column holds
    // one, else each column's first, extremes and last, each sample once.
    void for_each_row(const std::function<void(const PlotPoint&)>& fn) const;
    std::vector<PlotPoint> rows() const;
    // State changes in time order; of several within one column the first
    // and the last are kept (they fall on the same pixel).
    const std::vector<PlotStateChange>& state_changes() const { return changes_; }

private:
    struct Column {
        PlotPoint first, last;
        PlotPoint low[4], high[4];  // the sample at each curve's extreme (the earliest of equals)
        uint64_t count = 0;
    };

    static Column merged(const Column& a, const Column& b);
    void halve();

    std::vector<Column> columns_;
    std::vector<PlotStateChange> changes_;
    std::vector<uint64_t> change_samples_;  // the sample number of each change
    uint64_t per_column_ = 1;
    uint64_t samples_ = 0;
    std::string last_state_;
};

}  // namespace vboard
