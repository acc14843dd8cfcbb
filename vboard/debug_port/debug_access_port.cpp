#include "debug_port/debug_access_port.h"

#include "debug_port/debug_components.h"

namespace vboard {
namespace {

constexpr uint64_t kAckOk = 0b010;

// CTRL/STAT.
constexpr uint32_t kOrundetect = 1u << 0, kStickyOrun = 1u << 1, kStickyCmp = 1u << 4, kStickyErr = 1u << 5,
                   kReadOk = 1u << 6, kWdataErr = 1u << 7;
constexpr uint32_t kCdbgRstReq = 1u << 26, kCdbgPwrUpReq = 1u << 28, kCsysPwrUpReq = 1u << 30;
constexpr uint32_t kSticky = kStickyOrun | kStickyCmp | kStickyErr | kWdataErr;
// The fields a write sets: ORUNDETECT, TRNMODE, MASKLANE, TRNCNT and the requests.
constexpr uint32_t kCtrlWritable = kOrundetect | (3u << 2) | (0xFu << 8) | (0xFFFu << 12) | kCdbgRstReq |
                                   kCdbgPwrUpReq | kCsysPwrUpReq;

// CSW: Size [2:0], AddrInc [5:4] (single increment only; packed transfers
// are not offered and read back as off), DeviceEn [6] always set, Prot
// [30:24], DbgSwEnable [31].
constexpr uint32_t kCswWritable = 0x7u | (1u << 4) | (0xFu << 8) | (0x7Fu << 24) | (1u << 31);
constexpr uint32_t kDeviceEn = 1u << 6;
constexpr uint32_t kAutoIncrementRange = 0x1000;  // the AHB-AP of the Cortex-M4 increments within 4 KiB

}  // namespace

void DebugAccessPort::reset() {
    read_result_ = ctrl_stat_ = select_ = tar_ = 0;
    csw_ = kDeviceEn | (1u << 25) | (1u << 24) | 2u;  // word transfers, privileged data access
}

uint64_t DebugAccessPort::capture() const { return (uint64_t{read_result_} << 3) | kAckOk; }

void DebugAccessPort::abort(uint32_t data) {
    // DAPABORT: nothing is ever in flight; the sticky flags are cleared on
    // JTAG through CTRL/STAT.
    (void)data;
}

void DebugAccessPort::dp_access(unsigned address, bool read, uint32_t data) {
    switch (address) {
        case 0x4:  // CTRL/STAT: each power-up and reset request acknowledged at once
            if (read) {
                uint32_t v = ctrl_stat_;
                if (v & kCdbgRstReq) v |= 1u << 27;
                if (v & kCdbgPwrUpReq) v |= 1u << 29;
                if (v & kCsysPwrUpReq) v |= 1u << 31;
                read_result_ = v;
            } else {
                ctrl_stat_ = (ctrl_stat_ & (kSticky | kReadOk) & ~(data & kSticky)) | (data & kCtrlWritable);
            }
            return;
        case 0x8:
            if (read) read_result_ = 0;  // SELECT is write-only
            else select_ = data;
            return;
        case 0xC:  // RDBUFF reads as zero on a JTAG-DP: the previous result is in the capture
            if (read) read_result_ = 0;
            return;
        default:
            if (read) read_result_ = 0;
            return;
    }
}

unsigned DebugAccessPort::transfer_size() const {
    switch (csw_ & 7u) {
        case 0: return 1;
        case 1: return 2;
        default: return 4;
    }
}

void DebugAccessPort::advance_tar() {
    if (((csw_ >> 4) & 3u) != 1) return;
    const uint32_t next = tar_ + transfer_size();
    tar_ = (tar_ & ~(kAutoIncrementRange - 1)) | (next & (kAutoIncrementRange - 1));
}

// The datum in the byte lanes of its address, as the AHB carries it.
bool DebugAccessPort::memory_read(uint32_t address, uint32_t& lane_data) {
    const unsigned size = transfer_size();
    uint32_t v = 0;
    if (!bus_.read(address & ~(size - 1), size, v)) return false;
    lane_data = size == 4 ? v : v << (8 * (address & 3u));
    return true;
}

bool DebugAccessPort::memory_write(uint32_t address, uint32_t lane_data) {
    const unsigned size = transfer_size();
    const uint32_t v = size == 4 ? lane_data : (lane_data >> (8 * (address & 3u))) & ((1u << (8 * size)) - 1);
    return bus_.write(address & ~(size - 1), size, v);
}

uint32_t DebugAccessPort::ap_read(unsigned address) {
    const unsigned reg = (select_ & 0xF0u) | address;
    switch (reg) {
        case 0x00: return csw_;
        case 0x04: return tar_;
        case 0x0C: {
            uint32_t v = 0;
            if (!memory_read(tar_, v)) {
                ctrl_stat_ |= kStickyErr;
                return 0;
            }
            advance_tar();
            return v;
        }
        case 0x10: case 0x14: case 0x18: case 0x1C: {
            uint32_t v = 0;
            if (!bus_.read((tar_ & ~0xFu) | (reg & 0xCu), 4, v)) ctrl_stat_ |= kStickyErr;
            return v;
        }
        case 0xF4: return 0;  // CFG: little-endian
        case 0xF8: return kRomTableBase;
        case 0xFC: return kAhbApIdr;
        default: return 0;
    }
}

void DebugAccessPort::ap_write(unsigned address, uint32_t data) {
    const unsigned reg = (select_ & 0xF0u) | address;
    switch (reg) {
        case 0x00: csw_ = (data & kCswWritable) | kDeviceEn; return;
        case 0x04: tar_ = data; return;
        case 0x0C:
            if (!memory_write(tar_, data)) ctrl_stat_ |= kStickyErr;
            else advance_tar();
            return;
        case 0x10: case 0x14: case 0x18: case 0x1C:
            if (!bus_.write((tar_ & ~0xFu) | (reg & 0xCu), 4, data)) ctrl_stat_ |= kStickyErr;
            return;
        default: return;
    }
}

void DebugAccessPort::ap_access(unsigned address, bool read, uint32_t data) {
    // Only AP 0 exists; with a sticky flag set no access is made.
    const bool ap0 = (select_ >> 24) == 0;
    if (!ap0 || (ctrl_stat_ & kSticky)) {
        if (read) read_result_ = 0;
        return;
    }
    if (read) {
        read_result_ = ap_read(address);
        if (!(ctrl_stat_ & kStickyErr)) ctrl_stat_ |= kReadOk;
    } else {
        ap_write(address, data);
    }
}

}  // namespace vboard
