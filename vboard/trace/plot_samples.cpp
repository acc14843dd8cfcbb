/*
 * Reduces a stream of samples to at most kMaxColumns columns, each covering per_column_
 * consecutive samples. add() extends the last column or opens a new one; when all are full,
 * halve() merges neighbours and doubles per_column_. State changes are thinned by the same
 * columns, found by dividing a change's sample number by per_column_, so both must be regrouped
 * together. for_each_row() then turns the columns back into points in time order.
 */
#include "trace/plot_samples.h"

#include <algorithm>

namespace vboard {
namespace {

constexpr size_t kCurves = 4;

PlotPoint point_of(const TraceSample& s) {
    // A period of zero counts as no duty; otherwise 300 of 1200 ticks gives 25 %.
    const double duty_pct = s.period_ticks ? 100.0 * s.duty_ticks / s.period_ticks : 0.0;
    PlotPoint p;
    p.time_s = s.time_s;
    p.value[0] = s.vout_v;
    p.value[1] = s.vin_v;
    p.value[2] = s.iin_a;
    p.value[3] = s.outputs_enabled ? duty_pct : 0.0;
    return p;
}

}  // namespace

void PlotSamples::add(const TraceSample& sample) {
    // An unknown (empty) state is skipped and last_state_ kept, so a gap in the readings with the
    // same state on both sides adds no marker.
    if (!sample.state.empty() && sample.state != last_state_) {
        last_state_ = sample.state;
        std::string label = sample.state;
        if (!sample.fault.empty() && sample.fault != "none") label += " (" + sample.fault + ")";
        changes_.push_back({sample.time_s, std::move(label)});
        // samples_ is not yet incremented, so this is the sample's number counted from 0.
        change_samples_.push_back(samples_);
        // A third change within one column replaces the second.
        const size_t n = changes_.size();
        // The numbers ascend, so if the first and third share a column the second does too. With
        // four samples per column, changes at 8, 9 and 11 all fall in column 2, and 11 takes the
        // place of 9.
        if (n >= 3 && change_samples_[n - 3] / per_column_ == samples_ / per_column_) {
            changes_[n - 2] = std::move(changes_[n - 1]);
            change_samples_[n - 2] = change_samples_[n - 1];
            changes_.pop_back();
            change_samples_.pop_back();
        }
    }
    ++samples_;
    const PlotPoint p = point_of(sample);
    if (columns_.empty() || columns_.back().count == per_column_) {
        if (columns_.size() == kMaxColumns) halve();
        // Asked again because halve() changes both the last column and per_column_; a last column
        // that is no longer full takes this sample instead.
        if (columns_.empty() || columns_.back().count == per_column_) {
            Column c;
            c.first = c.last = p;
            std::fill(std::begin(c.low), std::end(c.low), p);
            std::fill(std::begin(c.high), std::end(c.high), p);
            c.count = 1;
            columns_.push_back(c);
            return;
        }
    }
    Column& c = columns_.back();
    c.last = p;
    for (size_t k = 0; k < kCurves; ++k) {
        if (p.value[k] < c.low[k].value[k]) c.low[k] = p;
        if (p.value[k] > c.high[k].value[k]) c.high[k] = p;
    }
    ++c.count;
}

// `a` must be the earlier column: its first sample is kept, and the strict comparisons let its
// extremes win ties.
PlotSamples::Column PlotSamples::merged(const Column& a, const Column& b) {
    Column m = a;
    m.last = b.last;
    for (size_t k = 0; k < kCurves; ++k) {
        if (b.low[k].value[k] < m.low[k].value[k]) m.low[k] = b.low[k];
        if (b.high[k].value[k] > m.high[k].value[k]) m.high[k] = b.high[k];
    }
    m.count = a.count + b.count;
    return m;
}

// Twice the samples per column: neighbours merge pairwise, and of the state
// changes within one new column only the first and the last stay.
void PlotSamples::halve() {
    const size_t n = columns_.size();
    // Works in place because the target index i is not above 2 * i, so no column is overwritten
    // before it has been read.
    for (size_t i = 0; i < n / 2; ++i) columns_[i] = merged(columns_[2 * i], columns_[2 * i + 1]);
    if (n % 2) columns_[n / 2] = columns_[n - 1];
    columns_.resize((n + 1) / 2);
    per_column_ *= 2;

    size_t kept = 0;
    auto keep = [&](size_t i) {
        // Skips moving an element onto itself, which could lose the label.
        if (i != kept) {
            changes_[kept] = std::move(changes_[i]);
            change_samples_[kept] = change_samples_[i];
        }
        ++kept;
    };
    for (size_t i = 0; i < changes_.size();) {
        // per_column_ is already doubled here. If it is now 4, changes at samples 3, 4, 5 and 7
        // lie in columns 0, 1, 1 and 1, and those at 3, 4 and 7 stay.
        const uint64_t column = change_samples_[i] / per_column_;
        size_t last = i;
        while (last + 1 < changes_.size() && change_samples_[last + 1] / per_column_ == column) ++last;
        keep(i);
        if (last != i) keep(last);
        i = last + 1;
    }
    changes_.resize(kept);
    change_samples_.resize(kept);
}

void PlotSamples::for_each_row(const std::function<void(const PlotPoint&)>& fn) const {
    PlotPoint picked[2 + 2 * kCurves];
    for (const Column& c : columns_) {
        if (c.count == 1) {
            fn(c.first);
            continue;
        }
        size_t n = 0;
        picked[n++] = c.first;
        picked[n++] = c.last;
        for (size_t k = 0; k < kCurves; ++k) {
            picked[n++] = c.low[k];
            picked[n++] = c.high[k];
        }
        // One sample may be picked several times, as first and as a curve's lowest, say. Sorting
        // brings the copies together, and since sample times differ, an equal time means the same
        // sample: a column of two samples fills ten picks but yields two rows.
        std::sort(picked, picked + n, [](const PlotPoint& a, const PlotPoint& b) { return a.time_s < b.time_s; });
        for (size_t i = 0; i < n; ++i)
            if (i == 0 || picked[i].time_s != picked[i - 1].time_s) fn(picked[i]);
    }
}

std::vector<PlotPoint> PlotSamples::rows() const {
    std::vector<PlotPoint> out;
    for_each_row([&out](const PlotPoint& p) { out.push_back(p); });
    return out;
}

}  // namespace vboard
