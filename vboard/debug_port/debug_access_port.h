// The JTAG-DP and its one access port, the Cortex-M4's AHB-AP, as ADIv5
// gives them: CTRL/STAT with the power-up handshake and the sticky flags,
// SELECT, RDBUFF, ABORT; the AP's CSW (8-, 16- and 32-bit transfers, the
// datum in its byte lane, auto-increment within the AP's 4 KiB range), TAR,
// DRW, the banked BD0-BD3, CFG, BASE (the ROM table) and IDR. Every access
// completes at its Update-DR and answers OK: the system bus never stalls,
// and an access that finds nothing sets STICKYERR.
#pragma once

#include <cstdint>

namespace vboard {

class DebugComponents;

class DebugAccessPort {
public:
    static constexpr uint32_t kAhbApIdr = 0x2477'0011;  // ARM's AHB-AP, as on the Cortex-M4
    static constexpr uint32_t kRomTableBase = 0xE00F'F003;  // ROM table, present, ADIv5 format

    explicit DebugAccessPort(DebugComponents& bus) : bus_(bus) { reset(); }

    // What the next DPACC or APACC scan captures: ACK OK/FAULT in [2:0] and
    // the result of the previous read in [34:3].
    uint64_t capture() const;
    void dp_access(unsigned address, bool read, uint32_t data);
    void ap_access(unsigned address, bool read, uint32_t data);
    void abort(uint32_t data);
    void reset();

    // CTRL/STAT, for tests.
    uint32_t ctrl_stat() const { return ctrl_stat_; }

private:
    uint32_t ap_read(unsigned address);
    void ap_write(unsigned address, uint32_t data);
    bool memory_read(uint32_t address, uint32_t& lane_data);
    bool memory_write(uint32_t address, uint32_t lane_data);
    void advance_tar();
    unsigned transfer_size() const;

    DebugComponents& bus_;
    uint32_t read_result_ = 0;
    uint32_t ctrl_stat_ = 0;
    uint32_t select_ = 0;
    uint32_t csw_ = 0;
    uint32_t tar_ = 0;
};

}  // namespace vboard
