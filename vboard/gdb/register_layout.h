// The registers as the debugger numbers them: the target description
// (qXfer:features:read) and the g/G/p/P packets, over the core's CpuReg.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vboard {

class CortexM4;

namespace gdb_registers {

// The document gdb reads as target.xml: the M-profile core, the FPU
// (d0-d15, which gdb shows as s0-s31 too, and fpscr) and the system
// registers (msp, psp, primask, basepri, faultmask, control).
const std::string& target_xml();

unsigned count();
// Register n as target-order hex of its width; none for no such register.
std::optional<std::string> read(const CortexM4& cpu, unsigned n);
std::string read_all(const CortexM4& cpu);
// From target-order hex of the register's width; false when malformed.
bool write(CortexM4& cpu, unsigned n, std::string_view hex);
// A G packet: all registers, or the leading ones (a debugger without the
// description sends the core's seventeen).
bool write_all(CortexM4& cpu, std::string_view hex);

}  // namespace gdb_registers
}  // namespace vboard
