// The console's recent past: at least the last `keep` bytes, trimmed by
// halves so that keeping it costs O(1) a byte and a run of any length holds
// at most twice `keep`. Positions count from the first byte ever sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vboard {

class ConsoleHistory {
public:
    explicit ConsoleHistory(size_t keep) : keep_(keep) {}

    void put(uint8_t byte) {
        if (bytes_.size() >= 2 * keep_) {
            const size_t drop = bytes_.size() - keep_;
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(drop));
            dropped_ += drop;
        }
        bytes_.push_back(byte);
    }

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    uint64_t sent() const { return dropped_ + bytes_.size(); }
    uint64_t dropped() const { return dropped_; }  // the oldest, let go

private:
    size_t keep_;
    std::vector<uint8_t> bytes_;
    uint64_t dropped_ = 0;
};

}  // namespace vboard
