// Recognises a bounded poll from the instructions of one lap of a loop: a
// lap that only loads (a status register, memory), tests, and counts one
// register up or down towards a limit. The lap is re-run on a small Thumb
// interpreter from the loop head and the registers it started with; when
// that reproduces what the core did (the same number of instructions back
// to the head, the same loads, the same registers and flags at the end),
// and the counting register is used only by its own add or
// subtract and by compares, every following lap does the same until either
// a loaded value changes (the board's next event) or a compare of the
// counter gives a different result. The analysis says how many laps that is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vboard {

struct LapRead {
    uint32_t address = 0;
    uint32_t size = 0;
    uint32_t value = 0;
};

struct LapAnalysis {
    bool ok = false;
    std::string why;             // when not ok: the first thing that did not fit
    int counter = -1;            // register counted, -1 for none (a fixed point)
    uint32_t step = 0;           // added to the counter each lap (two's complement)
    uint64_t laps_alike = 0;     // further laps certain to repeat the analysed one
};

// `head`: the loop head; `instructions`: how many the core ran from it back
// to it. `before`/`after`: r0..r12, sp, lr, xPSR at the lap's start and end.
// `reads`: the bus loads of the lap in order, with the values the bus
// returned. `fetch` reads code and memory that does not change during the
// lap (false when unmapped). `pcs` receives the lap's instruction addresses.
LapAnalysis analyse_poll_lap(uint32_t head, uint64_t instructions, const uint32_t before[16], const uint32_t after[16],
                             const std::vector<LapRead>& reads,
                             const std::function<bool(uint32_t address, uint32_t size, uint32_t& value)>& fetch,
                             std::vector<uint32_t>& pcs);

// The analyses of the loops polled lately, by loop head: a poll is met
// again and again (the same wait at every conversion, and again after every
// event that restarts the detector in the middle of it), and a lap that
// matches one analysed before, with its counter moved on by whole steps
// within the laps proven alike, the same bus loads and the same memory,
// has that analysis again, its remaining laps counted from where the
// counter now stands. Only laps of code in flash are kept; clear() when
// code is written.
class PollLapCache {
public:
    PollLapCache();
    ~PollLapCache();
    PollLapCache(const PollLapCache&) = delete;
    PollLapCache& operator=(const PollLapCache&) = delete;

    // As analyse_poll_lap().
    LapAnalysis analyse(uint32_t head, uint64_t instructions, const uint32_t before[16], const uint32_t after[16],
                        const std::vector<LapRead>& reads,
                        const std::function<bool(uint32_t address, uint32_t size, uint32_t& value)>& fetch,
                        std::vector<uint32_t>& pcs);
    void clear();
    uint64_t hits() const { return hits_; }  // analyses answered from what was kept

private:
    static constexpr unsigned kEntries = 32;
    static constexpr uint32_t kFlashEnd = 0x10000000u;  // flash, its alias at 0, system memory
    struct Entry;
    std::vector<Entry> entries_;
    uint64_t uses_ = 0;
    uint64_t hits_ = 0;
};

// True for addresses a load reaches over the peripheral bus (the loads the
// board logs with their values).
inline bool is_bus_address(uint32_t a) {
    return (a >= 0x40000000u && a < 0x60000000u) || (a >= 0xE0000000u && a < 0xE0100000u);
}

}  // namespace vboard
