// The debugger's side of the remote protocol against the server running the
// real firmware image on a thread: a small client over a loopback socket.
// Every wait has a timeout, so a server that does not answer fails the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "gdb/gdb_server.h"
#include "support/firmware_board.h"

namespace {

using vboard::GdbServer;
using namespace std::chrono_literals;

constexpr auto kReplyTimeout = 10s;

std::string hex_le(uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    return buf;
}

uint32_t from_hex_le(const std::string& text) {
    uint32_t v = 0;
    for (size_t i = text.size(); i >= 2; i -= 2) v = (v << 8) | static_cast<uint32_t>(std::stoul(text.substr(i - 2, 2), nullptr, 16));
    return v;
}

std::string hex_addr(uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

class RspClient {
public:
    ~RspClient() { close(); }

    bool connect(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;  // acks and packets go out at once, as from gdb
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void send_raw(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }

    // Next byte from the server, or none after the timeout / at the end.
    std::optional<char> byte(std::chrono::milliseconds timeout = kReplyTimeout) {
        if (pos_ < buf_.size()) return buf_[pos_++];
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        char tmp[4096];
        const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return std::nullopt;
        buf_.assign(tmp, static_cast<size_t>(n));
        pos_ = 0;
        return buf_[pos_++];
    }

    // One packet's payload (its checksum checked), skipping acks; the
    // packet is acknowledged unless no-ack mode was negotiated.
    std::optional<std::string> packet() {
        std::optional<char> c;
        while ((c = byte()) && *c != '$') skipped += *c;
        if (!c) return std::nullopt;
        std::string payload;
        while ((c = byte()) && *c != '#') payload += *c;
        const auto h = byte(), l = byte();
        if (!c || !h || !l) return std::nullopt;
        unsigned sum = 0;
        for (char ch : payload) sum += static_cast<uint8_t>(ch);
        EXPECT_EQ(std::stoul(std::string{*h, *l}, nullptr, 16), sum & 0xFF) << payload;
        if (acks) send_raw("+");
        return payload;
    }

    // One asynchronous notification ("%Stop:..."), never acknowledged.
    std::optional<std::string> notification() {
        std::optional<char> c;
        while ((c = byte()) && *c != '%') skipped += *c;
        if (!c) return std::nullopt;
        std::string payload;
        while ((c = byte()) && *c != '#') payload += *c;
        if (!c || !byte() || !byte()) return std::nullopt;
        return payload;
    }

    // A monitor command's console text (its "O" packets), up to its final reply.
    std::string monitor(const std::string& command, std::string* reply = nullptr) {
        std::string hex;
        for (char ch : command) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", static_cast<uint8_t>(ch));
            hex += b;
        }
        std::string text;
        std::string r = ask("qRcmd," + hex);
        while (r.size() > 1 && r[0] == 'O' && r != "OK") {
            for (size_t i = 1; i + 1 < r.size(); i += 2) text += static_cast<char>(std::stoi(r.substr(i, 2), nullptr, 16));
            r = packet().value_or("<no reply>");
        }
        if (reply) *reply = r;
        return text;
    }

    static std::string frame(const std::string& payload) {
        unsigned sum = 0;
        for (char ch : payload) sum += static_cast<uint8_t>(ch);
        char tail[4];
        std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
        return "$" + payload + tail;
    }

    // Sends a packet, expects the ack (in ack mode) and returns the reply.
    std::string ask(const std::string& payload) {
        send_raw(frame(payload));
        if (acks) {
            const auto ack = byte();
            EXPECT_EQ(ack, std::optional<char>('+')) << payload;
        }
        const auto reply = packet();
        EXPECT_TRUE(reply.has_value()) << "no reply to " << payload;
        return reply.value_or("<no reply>");
    }

    uint32_t pc() {
        const std::string r = ask("pf");
        return r.size() == 8 ? from_hex_le(r) : 0;
    }

    bool acks = true;
    std::string skipped;  // bytes before a packet's '$' (acks)

private:
    int fd_ = -1;
    std::string buf_;
    size_t pos_ = 0;
};

class GdbServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        board_ = firmware_test::make_board();
        service_ = board_->symbol("DCDC_Service1ms") & ~1u;
        mode_ = board_->variable("g_dcdc_config.mode");
        reset_pc_ = board_->read_u32(4) & ~1u;
        reset_sp_ = board_->read_u32(0);
        brr_ = board_->bus().address_of("USART3.BRR");
        server_ = std::make_unique<GdbServer>(*board_, 0);
    }

    void start() {
        hooks_.stop = &stop_;
        // Board events the test waits on: each run slice, with its time.
        hooks_.after_slice = [this] {
            std::lock_guard lock(events_mutex_);
            ++slices_;
            sim_seconds_ = board_->seconds();
            events_.notify_all();
        };
        thread_ = std::thread([this] { end_ = server_->run(hooks_); });
        ASSERT_TRUE(gdb_.connect(server_->port()));
    }

    // Ends the server's run and waits for it.
    void finish() {
        stop_ = true;
        gdb_.close();
        if (thread_.joinable()) thread_.join();
    }

    void TearDown() override { finish(); }

    // Waits, bounded, until the running board's simulated time passes `s`.
    bool wait_running_past(double s) {
        std::unique_lock lock(events_mutex_);
        return events_.wait_for(lock, kReplyTimeout, [&] { return sim_seconds_ >= s; });
    }
    // The board's time `s` seconds from now.
    double board_seconds_after(double s) {
        std::lock_guard lock(events_mutex_);
        return sim_seconds_ + s;
    }
    uint64_t slices() {
        std::lock_guard lock(events_mutex_);
        return slices_;
    }

    std::string mem(uint32_t address, uint32_t length) { return gdb_.ask("m" + hex_addr(address) + "," + hex_addr(length)); }

    std::unique_ptr<vboard::Board> board_;
    std::unique_ptr<GdbServer> server_;
    GdbServer::Hooks hooks_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::optional<GdbServer::End> end_;
    RspClient gdb_;
    std::mutex events_mutex_;
    std::condition_variable events_;
    uint64_t slices_ = 0;
    double sim_seconds_ = 0;
    uint32_t service_ = 0, reset_pc_ = 0, reset_sp_ = 0, brr_ = 0;
    vboard::Variable mode_;
};

TEST_F(GdbServerTest, AnnouncesItselfAndDescribesTheMProfileRegisters) {
    start();
    const std::string supported = gdb_.ask("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=arm");
    for (const char* feature : {"PacketSize=1000", "qXfer:features:read+", "swbreak+", "QStartNoAckMode+"})
        EXPECT_NE(supported.find(feature), std::string::npos) << feature << " in " << supported;

    // Read the description in small pieces, as a debugger may.
    std::string xml;
    for (int guard = 0; guard < 200; ++guard) {
        const std::string part = gdb_.ask("qXfer:features:read:target.xml:" + hex_addr(static_cast<uint32_t>(xml.size())) + ",40");
        ASSERT_FALSE(part.empty());
        ASSERT_TRUE(part[0] == 'm' || part[0] == 'l') << part;
        xml += part.substr(1);
        if (part[0] == 'l') break;
    }
    EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.m-profile\">"), std::string::npos);
    EXPECT_NE(xml.find("</target>"), std::string::npos);
    for (const char* reg : {"r0", "r12", "sp", "lr", "pc", "xpsr", "d0", "d15", "fpscr", "msp", "psp", "primask",
                            "basepri", "faultmask", "control"})
        EXPECT_NE(xml.find(std::string("name=\"") + reg + "\""), std::string::npos) << reg;
    for (const char* feature : {"org.gnu.gdb.arm.vfp", "org.gnu.gdb.arm.m-system"})
        EXPECT_NE(xml.find(feature), std::string::npos) << feature;
    EXPECT_EQ(gdb_.ask("qXfer:features:read:other.xml:0,40")[0], 'E');

    const std::pair<const char*, const char*> queries[] = {
        {"qAttached", "1"}, {"qC", "QC1"}, {"qfThreadInfo", "m1"}, {"qsThreadInfo", "l"},
        {"qOffsets", "Text=0;Data=0;Bss=0"}, {"Hg0", "OK"}, {"vCont?", "vCont;c;C;s;S;t"},
        {"vMustReplyEmpty", ""}, {"qNoSuchQuery", ""}, {"Z2,20000000,4", "OK"}, {"z2,20000000,4", "OK"},
        {"Z4,40004800,40", "OK"}, {"z4,40004800,40", "OK"},
    };
    for (const auto& [query, reply] : queries) EXPECT_EQ(gdb_.ask(query), reply) << query;
}

TEST_F(GdbServerTest, StartsHaltedAtTheResetVectorAndWritesRegisters) {
    start();
    EXPECT_EQ(gdb_.ask("?").substr(0, 3), "T05");
    // r0-pc, xpsr; d0-d15 (64 bits each), fpscr; msp, psp, primask,
    // basepri, faultmask, control.
    const std::string regs = gdb_.ask("g");
    ASSERT_EQ(regs.size(), 17u * 8 + 16 * 16 + 8 + 6 * 8);
    EXPECT_EQ(from_hex_le(regs.substr(15 * 8, 8)), reset_pc_);
    EXPECT_EQ(from_hex_le(regs.substr(13 * 8, 8)), reset_sp_);
    EXPECT_EQ(gdb_.ask("p10"), regs.substr(16 * 8, 8));  // xpsr after pc
    EXPECT_NE(from_hex_le(regs.substr(16 * 8, 8)) & (1u << 24), 0u) << "Thumb bit";
    EXPECT_EQ(from_hex_le(gdb_.ask("p22")), reset_sp_) << "msp is the stack pointer at reset";

    EXPECT_EQ(gdb_.ask("P3=" + hex_le(0xCAFE1234)), "OK");
    EXPECT_EQ(from_hex_le(gdb_.ask("p3")), 0xCAFE1234u);
    // xPSR: the flags change, the Thumb bit stays.
    EXPECT_EQ(gdb_.ask("P10=" + hex_le(0x80000000)), "OK");
    EXPECT_EQ(from_hex_le(gdb_.ask("p10")), 0x81000000u);

    // What the architecture keeps of a write: SP's low bits, PRIMASK's one
    // bit, BASEPRI's four priority bits; the core sees what gdb wrote.
    const std::pair<unsigned, std::pair<uint32_t, uint32_t>> kept[] = {
        {0x0d, {0x20001003, 0x20001000}}, {0x24, {0xFFFFFFFF, 1}}, {0x25, {0xFF, 0xF0}}, {0x21, {0x03000000, 0x03000000}}};
    for (const auto& [n, values] : kept) {
        EXPECT_EQ(gdb_.ask("P" + hex_addr(n) + "=" + hex_le(values.first)), "OK") << n;
        EXPECT_EQ(from_hex_le(gdb_.ask("p" + hex_addr(n))), values.second) << n;
    }
    EXPECT_TRUE(board_->cpu().primask());
    EXPECT_EQ(board_->cpu().debug_reg(vboard::CpuReg::Fpscr), 0x03000000u);
    // d1 is s3:s2.
    EXPECT_EQ(gdb_.ask("P12=" + hex_le(0x3FC00000) + hex_le(0x40490FDB)), "OK");
    EXPECT_EQ(board_->cpu().debug_reg(vboard::CpuReg(static_cast<unsigned>(vboard::CpuReg::S0) + 2)), 0x3FC00000u);
    EXPECT_EQ(board_->cpu().debug_reg(vboard::CpuReg(static_cast<unsigned>(vboard::CpuReg::S0) + 3)), 0x40490FDBu);

    // G writes all at once, or the leading seventeen.
    std::string g = gdb_.ask("g");
    g.replace(7 * 8, 8, hex_le(0x77));
    EXPECT_EQ(gdb_.ask("G" + g), "OK");
    EXPECT_EQ(from_hex_le(gdb_.ask("p7")), 0x77u);
    EXPECT_EQ(from_hex_le(gdb_.ask("p3")), 0xCAFE1234u);
    g.replace(7 * 8, 8, hex_le(0x78));
    EXPECT_EQ(gdb_.ask("G" + g.substr(0, 17 * 8)), "OK");
    EXPECT_EQ(from_hex_le(gdb_.ask("p7")), 0x78u);
    EXPECT_EQ(gdb_.ask("G" + g.substr(0, 17 * 8 + 4)), "E01") << "a register cut in half";
}

TEST_F(GdbServerTest, StopsAtABreakpointAndEditsTheLiveRecord) {
    start();
    ASSERT_EQ(gdb_.ask("Z0," + hex_addr(service_) + ",2"), "OK");
    const std::string stop = gdb_.ask("c");
    EXPECT_EQ(stop.substr(0, 3), "T05") << stop;
    EXPECT_NE(stop.find("swbreak:"), std::string::npos) << stop;
    EXPECT_NE(stop.find("0f:" + hex_le(service_)), std::string::npos) << stop;
    EXPECT_EQ(gdb_.pc(), service_);

    // The firmware has booted: the console runs at 115200 baud from 170 MHz.
    EXPECT_EQ(from_hex_le(mem(brr_, 4)), 1476u);

    ASSERT_EQ(mode_.size, 4u);
    EXPECT_EQ(from_hex_le(mem(mode_.address, 4)), 1u) << "built-in default: pwm-test";
    EXPECT_EQ(gdb_.ask("M" + hex_addr(mode_.address) + ",4:" + hex_le(2)), "OK");
    EXPECT_EQ(from_hex_le(mem(mode_.address, 4)), 2u);
    // X: binary data; 0x7d ('}') must come escaped.
    EXPECT_EQ(gdb_.ask("X" + hex_addr(mode_.address) + ",4:" + std::string("}]\0\0\0", 5)), "OK");
    EXPECT_EQ(from_hex_le(mem(mode_.address, 4)), 0x7Du);
    EXPECT_EQ(gdb_.ask("X" + hex_addr(mode_.address) + ",4:" + std::string("\0\0\0\0", 4)), "OK");

    // The next service call is the next millisecond, and the firmware
    // worked with the mode written from the debugger (0, monitor: the
    // half-bridge outputs go off).
    const uint32_t ticks_address = board_->variable("s_ms_ticks").address;
    const uint32_t ticks = from_hex_le(mem(ticks_address, 4));
    ASSERT_EQ(gdb_.ask("c").substr(0, 3), "T05");
    EXPECT_EQ(gdb_.pc(), service_);
    EXPECT_EQ(from_hex_le(mem(ticks_address, 4)), ticks + 1);
    ASSERT_EQ(gdb_.ask("z0," + hex_addr(service_) + ",2"), "OK");
    finish();
    EXPECT_FALSE(board_->stage_drive().switching);
}

TEST_F(GdbServerTest, PeripheralViewsAreSideEffectFree) {
    start();
    ASSERT_EQ(gdb_.ask("Z1," + hex_addr(service_) + ",2"), "OK");
    const std::string stop = gdb_.ask("c");
    EXPECT_NE(stop.find("hwbreak:"), std::string::npos) << stop;
    // SysTick CTRL clears COUNTFLAG when the core reads it; the service
    // runs right after a wrap, so the flag is up and must stay up.
    const uint32_t ctrl = from_hex_le(mem(0xE000E010, 4));
    EXPECT_NE(ctrl & (1u << 16), 0u);
    EXPECT_EQ(from_hex_le(mem(0xE000E010, 4)), ctrl);
    // Byte-wise views of a register give its bytes.
    EXPECT_EQ(mem(brr_, 2), hex_le(1476).substr(0, 4));
    EXPECT_EQ(mem(brr_ + 1, 1), "05");
}

TEST_F(GdbServerTest, SingleStepRunsOneInstructionAsTheCoreDoes) {
    // Oracle: a second board stepped directly, one instruction at a time.
    auto reference = firmware_test::make_board();
    start();
    for (const char* step : {"s", "vCont;s:1", "s", "vCont;s:1;c", "s"}) {
        const uint64_t before = reference->cpu().instructions();
        while (reference->cpu().instructions() == before) reference->run_cycles(1);
        const std::string stop = gdb_.ask(step);
        EXPECT_EQ(stop.substr(0, 3), "T05") << step;
        EXPECT_EQ(stop.find("swbreak"), std::string::npos) << step;
        EXPECT_EQ(gdb_.pc(), reference->cpu().reg(15) & ~1u) << step;
    }
    EXPECT_NE(gdb_.pc(), reset_pc_);
}

TEST_F(GdbServerTest, StepsKeepOutOfTheTickHandlerUnlessToldOtherwise) {
    // The tick made fast (every 1,000 cycles, through SYST_RVR and
    // SYST_CVR) once the firmware runs it: 3,000 steps pass several.
    const uint32_t handler = board_->symbol("SysTick_Handler") & ~1u;
    const uint32_t ticks = board_->variable("s_ms_ticks").address;
    ASSERT_TRUE(board_->run_to("DCDC_Service1ms", 400'000'000));
    start();
    ASSERT_EQ(gdb_.ask("ME000E014,4:" + hex_le(999)), "OK");
    ASSERT_EQ(gdb_.ask("ME000E018,4:" + hex_le(0)), "OK");
    // The mask mode; whether a step lands in the handler; whether the
    // ticks are served meanwhile (steponly holds the tick pending).
    struct Row {
        const char* mode;
        bool enters;
        bool serves;
    };
    for (const Row& row : {Row{"auto", false, true}, Row{"steponly", false, false}, Row{"off", true, false}}) {
        SCOPED_TRACE(row.mode);
        EXPECT_EQ(gdb_.monitor(std::string("cortex_m maskisr ") + row.mode),
                  std::string("cortex_m interrupt mask ") + row.mode + "\n");
        const uint32_t ticks_before = from_hex_le(mem(ticks, 4));
        bool in_handler = false;
        for (int i = 0; i < 3000 && !in_handler; ++i) {
            ASSERT_EQ(gdb_.ask("vCont;s:1").substr(0, 3), "T05");
            in_handler = gdb_.pc() == handler;
        }
        EXPECT_EQ(in_handler, row.enters);
        if (!row.enters) {
            EXPECT_EQ(from_hex_le(mem(ticks, 4)) >= ticks_before + 2, row.serves);
        }
    }
}

TEST_F(GdbServerTest, CtrlCInterruptsARunningCore) {
    start();
    gdb_.send_raw(RspClient::frame("vCont;c"));
    EXPECT_EQ(gdb_.byte(), std::optional<char>('+'));
    ASSERT_TRUE(wait_running_past(0.02)) << "the core runs";
    gdb_.send_raw("\x03");
    const auto stop = gdb_.packet();
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->substr(0, 3), "T02") << *stop;
    EXPECT_EQ(gdb_.ask("?").substr(0, 3), "T02");
    const uint32_t pc = gdb_.pc();
    EXPECT_GE(pc, vboard::kFlashBase);
    EXPECT_LT(pc, vboard::kFlashBase + vboard::kFlashSize);
    // Simulated time went on while it ran: the tick counter moved.
    EXPECT_GT(from_hex_le(mem(board_->variable("s_ms_ticks").address, 4)), 10u);
}

TEST_F(GdbServerTest, NonStopModeReadsAndWritesWhileTheCoreRuns) {
    start();
    const uint32_t ticks = board_->variable("s_ms_ticks").address;
    EXPECT_EQ(gdb_.ask("QNonStop:1"), "OK");
    EXPECT_EQ(gdb_.ask("?").substr(0, 3), "T05") << "halted at reset";
    EXPECT_EQ(gdb_.ask("vStopped"), "OK");
    EXPECT_EQ(gdb_.ask("vCont;c"), "OK") << "the reply comes at once; the core runs on";
    EXPECT_EQ(gdb_.ask("?"), "OK") << "nothing stopped";
    ASSERT_TRUE(wait_running_past(0.05));
    // Memory and monitor commands while it runs: the tick moves between two reads.
    const uint32_t first = from_hex_le(mem(ticks, 4));
    ASSERT_TRUE(wait_running_past(board_seconds_after(0.01)));
    EXPECT_GT(from_hex_le(mem(ticks, 4)), first);
    EXPECT_EQ(gdb_.ask("M" + hex_addr(mode_.address) + ",4:" + hex_le(0)), "OK");
    EXPECT_EQ(gdb_.monitor("mww 0x" + hex_addr(mode_.address) + " 2"), "");
    EXPECT_NE(gdb_.monitor("mdw 0x" + hex_addr(mode_.address)).find(": 00000002\n"), std::string::npos);
    EXPECT_NE(gdb_.monitor("status").find("mode=closed-loop"), std::string::npos);
    // A stop request: OK, then the stop as a notification with signal 0.
    EXPECT_EQ(gdb_.ask("vCont;t:1"), "OK");
    const auto stop = gdb_.notification();
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->substr(0, 8), "Stop:T00") << *stop;
    EXPECT_EQ(gdb_.ask("vStopped"), "OK");
    EXPECT_EQ(gdb_.ask("?").substr(0, 3), "T00");
    EXPECT_EQ(gdb_.ask("vCont;t:1"), "OK") << "already stopped: no second report";
    // A breakpoint hit is reported the same way.
    ASSERT_EQ(gdb_.ask("Z0," + hex_addr(service_) + ",2"), "OK");
    EXPECT_EQ(gdb_.ask("vCont;c:1"), "OK");
    const auto hit = gdb_.notification();
    ASSERT_TRUE(hit.has_value());
    EXPECT_NE(hit->find("swbreak:"), std::string::npos) << *hit;
    EXPECT_EQ(gdb_.pc(), service_);
}

TEST_F(GdbServerTest, MonitorArgumentsAreCheckedAndRefusedWithTheRange) {
    start();
    const double source_before = board_->plant().source_voltage();
    // Command, what the reply says. Nothing refused is stored.
    const std::pair<const char*, const char*> cases[] = {
        {"plant source_v 5000", "source_v"},
        {"plant source_v 1e300", "source_v"},
        {"plant source_v -1", "source_v"},
        {"plant load_r 0", "load_r"},
        {"plant load_r many", "load_r"},
        {"fault hrtim.dll_never_ready 1e20", "write a decimal or 0x-hex integer"},
        {"fault hrtim.dll_never_ready -1", "cannot be negative"},
        {"fault hrtim.dll_never_ready 99999999999999999999", "too large"},
        {"mdw 0x20000001", "not aligned to 4 bytes"},
        {"mdw 0x20000000 0", "count is 1 to 4096"},
        {"mdw 0x100000000", "32-bit number"},
        {"mdw 0xfffffffc 2", "passes the end of memory"},
        {"mwh 0x20000000 0x10000", "value is 0 to 0xffff"},
        {"mwb 0x20000000 256", "value is 0 to 0xff"},
        {"mww 0x20000000 -1", "value is 0 to 0xffffffff"},
        {"cortex_m maskisr sometimes", "auto, on, off or steponly"},
        {"reset later", "halt, init or run"},
    };
    for (const auto& [command, why] : cases) {
        std::string reply;
        const std::string text = gdb_.monitor(command, &reply);
        EXPECT_NE(text.find(why), std::string::npos) << command << ": " << text;
        EXPECT_NE(text.find("monitor help"), std::string::npos) << command << ": " << text;
        EXPECT_EQ(reply, "OK") << command;
    }
    board_->sync_plant();
    EXPECT_EQ(board_->plant().source_voltage(), source_before);
    // In range, in the command line's notation.
    EXPECT_EQ(gdb_.monitor("plant source_v 4200mV"), "plant source_v = 4200mV\n");
    EXPECT_DOUBLE_EQ(board_->plant().source_voltage(), 4.2);
    EXPECT_EQ(gdb_.monitor("fault hrtim.dll_never_ready 0x2"), "fault hrtim.dll_never_ready = 2\n");
    EXPECT_EQ(gdb_.monitor("mwb 0x20000000 0xab 3"), "");
    EXPECT_EQ(gdb_.monitor("mdb 0x20000000 4"), "0x20000000: ab ab ab " + mem(0x20000003, 1) + "\n");
    EXPECT_EQ(gdb_.monitor("mdh 0x20000000"), "0x20000000: abab\n");
    EXPECT_EQ(gdb_.monitor("cortex_m maskisr"), "cortex_m interrupt mask auto\n");
}

TEST_F(GdbServerTest, AcksChecksumsAndNoAckMode) {
    start();
    // A damaged packet is refused with '-' and has no effect; the repeat is served.
    gdb_.send_raw("$qC#00");
    EXPECT_EQ(gdb_.byte(), std::optional<char>('-'));
    gdb_.skipped.clear();
    EXPECT_EQ(gdb_.ask("qC"), "QC1");
    EXPECT_EQ(gdb_.skipped, "") << "nothing answered the damaged packet";
    // A '-' from the debugger asks for the last reply again.
    gdb_.send_raw("-");
    EXPECT_EQ(gdb_.packet(), std::optional<std::string>("QC1"));
    // Noise between packets is skipped.
    gdb_.send_raw("xyz");
    EXPECT_EQ(gdb_.ask("qAttached"), "1");

    EXPECT_EQ(gdb_.ask("QStartNoAckMode"), "OK");
    gdb_.acks = false;
    gdb_.skipped.clear();
    gdb_.send_raw(RspClient::frame("qC"));
    EXPECT_EQ(gdb_.packet(), std::optional<std::string>("QC1"));
    EXPECT_EQ(gdb_.skipped, "") << "no '+' before the reply";
    gdb_.send_raw("-");  // would resend in ack mode
    gdb_.send_raw(RspClient::frame("qC"));
    EXPECT_EQ(gdb_.packet(), std::optional<std::string>("QC1")) << "the next reply, and no resent one before it";
    EXPECT_EQ(gdb_.skipped, "");
    EXPECT_EQ(gdb_.pc(), reset_pc_);
}

TEST_F(GdbServerTest, MalformedAndOversizedPacketsAreAnsweredAndTheServerGoesOn) {
    start();
    const std::pair<std::string, std::string> cases[] = {
        {"m", "E01"},
        {"mzz,4", "E01"},
        {"m20000000", "E01"},
        {"m123456789,4", "E01"},
        {"m30000000,4", "E01"},              // nothing mapped there
        {"mfffffffe,4", "E01"},
        {"M20000000,4:zz", "E01"},
        {"M20000000,4:0011", "E01"},         // fewer bytes than announced
        {"M30000000,1:00", "E01"},
        {"M0801fffe,4:00000000", "E01"},     // flash: only its controller writes it
        {"M0807fffe,4:00000000", "E01"},     // straddles the end of flash
        {"X20000000,2:}", "E01"},             // dangling escape
        {"p99", "E01"},
        {"pzz", "E01"},
        {"P1f=00000000", "E01"},
        {"P1=123", "E01"},
        {"G00", "E01"},
        {"Z0,zz,2", "E01"},
        {"Z9,0,2", ""},
        {"cxyz", "E01"},
        {"qXfer:features:read:target.xml:zz", "E01"},
        {"vCont;x", ""},
        {"vCont;s:2", "E01"},                // no such thread
        {"vCont;c:p2.2", "E01"},
        {"Hg7", "E01"},
        {"T2", "E01"},
        {"Z2,30000000,4", "E01"},            // neither RAM nor registers
        {"Z2,20000000,0", "E01"},
        {"qRcmd,zz", "E01"},
        {"vFlashErase:08000100,800", "E01"},  // not on a page boundary
        {"vFlashWrite:09000000:x", "E01"},    // outside flash
        {"", ""},
    };
    for (const auto& [packet, reply] : cases) EXPECT_EQ(gdb_.ask(packet), reply) << "'" << packet << "'";

    // Huge reads are cut to what fits a packet.
    const std::string big = mem(vboard::kFlashBase, 0xFFFFFFFF);
    EXPECT_GT(big.size(), 1000u);
    EXPECT_LE(big.size(), 4096u);
    // A read running off the end of RAM returns what is there.
    EXPECT_EQ(mem(vboard::kSramBase + vboard::kSramSize - 2, 8).size(), 4u);

    // Longer than PacketSize: refused, and the next packet is served.
    gdb_.send_raw(RspClient::frame("M20000000,1000:" + std::string(10000, '0')));
    EXPECT_EQ(gdb_.byte(), std::optional<char>('+'));
    EXPECT_EQ(gdb_.packet(), std::optional<std::string>("E01"));
    // A packet cut off by a new '$' is dropped for the new one.
    gdb_.send_raw("$m2000");
    EXPECT_EQ(gdb_.ask("qC"), "QC1");
    EXPECT_EQ(gdb_.pc(), reset_pc_);
}

TEST_F(GdbServerTest, OneDebuggerAtATimeAndDetachLeavesTheBoardRunning) {
    start();
    EXPECT_EQ(gdb_.ask("qC"), "QC1");
    // A second debugger is told why it is refused, in the reply to its first packet.
    RspClient second;
    ASSERT_TRUE(second.connect(server_->port()));
    const std::string refused = second.ask("qSupported:multiprocess+");
    EXPECT_EQ(refused.rfind("E.another debugger is attached", 0), 0u) << refused;
    EXPECT_FALSE(second.byte().has_value()) << "and closed";
    EXPECT_EQ(gdb_.ask("qC"), "QC1") << "the first one is served on";

    // The next debugger connects before the first has ended, as a script
    // running gdb twice in a row may: it waits, and is served once the
    // first one's end has been read. (The reply to qC comes after the
    // server has seen the new connection: both were pending at once.)
    RspClient again;
    ASSERT_TRUE(again.connect(server_->port()));
    EXPECT_EQ(gdb_.ask("qC"), "QC1");
    EXPECT_EQ(gdb_.ask("D"), "OK");
    gdb_.close();
    // A new debugger halts the board wherever it ran to.
    EXPECT_EQ(again.ask("?").substr(0, 3), "T05");
    const std::string ticks_address = hex_addr(board_->variable("s_ms_ticks").address);
    const uint32_t ticks = from_hex_le(again.ask("m" + ticks_address + ",4"));
    const uint64_t slices = this->slices();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(from_hex_le(again.ask("m" + ticks_address + ",4")), ticks);
    EXPECT_EQ(this->slices(), slices) << "halted while attached: no run slice";
    // A kill ends the program, not the server: the next debugger finds the
    // board reset and held at the reset vector.
    again.send_raw(RspClient::frame("k"));
    EXPECT_EQ(again.byte(), std::optional<char>('+'));
    EXPECT_FALSE(again.byte().has_value()) << "the server hangs up after a kill";
    RspClient third;
    ASSERT_TRUE(third.connect(server_->port()));
    EXPECT_EQ(third.ask("?").substr(0, 3), "T05");
    EXPECT_EQ(from_hex_le(third.ask("pf")), reset_pc_);
    EXPECT_EQ(this->slices(), slices) << "held at reset in between";
    EXPECT_FALSE(end_.has_value());
}

TEST_F(GdbServerTest, ADroppedDebuggerTakesItsBreakpointsAndWatchpointsWithIt) {
    hooks_.end_ps = 200'000'000'000;  // 200 ms
    start();
    ASSERT_EQ(gdb_.ask("Z0," + hex_addr(service_) + ",2"), "OK");
    ASSERT_EQ(gdb_.ask("Z2," + hex_addr(board_->variable("s_ms_ticks").address) + ",4"), "OK");
    // The next one is already connecting: a board running on at full speed
    // can reach the end of its run before a late connection, and then ends.
    RspClient again;
    ASSERT_TRUE(again.connect(server_->port()));
    gdb_.close();  // gone without a detach, as a killed gdb
    // The next one finds the board running on, and neither the breakpoint
    // nor the watchpoint stops it before the end of the run.
    EXPECT_EQ(again.ask("?").substr(0, 3), "T05");
    EXPECT_EQ(again.ask("c"), "W00");
    thread_.join();
    EXPECT_EQ(end_, GdbServer::End::TimeUp);
}

TEST_F(GdbServerTest, WatchpointsReportTheAccessAndTheCoreStopsAfterIt) {
    start();
    const uint32_t state = board_->variable("s_state").address;
    ASSERT_EQ(gdb_.ask("Z2," + hex_addr(state) + ",1"), "OK");
    const std::string stop = gdb_.ask("c");
    EXPECT_EQ(stop.substr(0, 3), "T05") << stop;
    char watch[32];
    std::snprintf(watch, sizeof watch, "watch:%08x;", state);
    EXPECT_NE(stop.find(watch), std::string::npos) << stop;
    // The start-up zeroes .bss first (0 where 0 was), then DCDC_Init makes it READY.
    EXPECT_EQ(mem(state, 1), "00") << "the zeroing of .bss";
    ASSERT_EQ(gdb_.ask("z2," + hex_addr(state) + ",1"), "OK");
    // gdb's step over the access after a watchpoint: already done by the core.
    const uint32_t pc = gdb_.pc();
    EXPECT_EQ(gdb_.ask("s").substr(0, 3), "T05");
    EXPECT_EQ(gdb_.pc(), pc);
    ASSERT_EQ(gdb_.ask("Z2," + hex_addr(state) + ",1"), "OK");
    EXPECT_NE(gdb_.ask("c").find(watch), std::string::npos);
    EXPECT_EQ(mem(state, 1), "01") << "READY, written by the instruction before the pc";
    const auto init = board_->image().symbol("DCDC_Init");
    ASSERT_TRUE(init.has_value());
    EXPECT_GT(gdb_.pc(), init->address()) << "after the store, in the function that made it";
    EXPECT_LT(gdb_.pc(), init->address() + init->size);
    // A register watchpoint: ADC1 CR, written at every conversion the
    // service starts.
    ASSERT_EQ(gdb_.ask("z2," + hex_addr(state) + ",1"), "OK");
    const uint32_t adc_cr = board_->bus().address_of("ADC1.CR");
    ASSERT_EQ(gdb_.ask("Z4," + hex_addr(adc_cr) + ",4"), "OK");
    const std::string reg_stop = gdb_.ask("c");
    char awatch[32];
    std::snprintf(awatch, sizeof awatch, "awatch:%08x;", adc_cr);
    EXPECT_NE(reg_stop.find(awatch), std::string::npos) << reg_stop;
    ASSERT_EQ(gdb_.ask("z4," + hex_addr(adc_cr) + ",4"), "OK");
    // No more than the core has: the 17th is refused.
    for (uint32_t i = 0; i < vboard::CortexM4::kMaxWatchpoints; ++i)
        ASSERT_EQ(gdb_.ask("Z2," + hex_addr(vboard::kSramBase + 0x100 + 4 * i) + ",4"), "OK") << i;
    EXPECT_EQ(gdb_.ask("Z2," + hex_addr(vboard::kSramBase + 0x200) + ",4"), "E0e");
}

TEST_F(GdbServerTest, BreakpointsUpToTheStatedLimit) {
    start();
    for (uint32_t i = 0; i < GdbServer::kMaxBreakpoints; ++i)
        ASSERT_EQ(gdb_.ask("Z1," + hex_addr(vboard::kFlashBase + 0x1000 + 2 * i) + ",2"), "OK") << i;
    EXPECT_EQ(gdb_.ask("Z1," + hex_addr(vboard::kFlashBase + 0x4000) + ",2"), "E0e") << "one more than stated";
    EXPECT_EQ(gdb_.ask("Z1," + hex_addr(vboard::kFlashBase + 0x1000) + ",2"), "OK") << "the same one again";
    ASSERT_EQ(gdb_.ask("z1," + hex_addr(vboard::kFlashBase + 0x1000) + ",2"), "OK");
    EXPECT_EQ(gdb_.ask("Z0," + hex_addr(service_) + ",2"), "OK") << "room again after a removal";
}

TEST_F(GdbServerTest, LoadProgramsFlashByPagesAndResetsNothing) {
    start();
    ASSERT_EQ(gdb_.ask("Z0," + hex_addr(service_) + ",2"), "OK");
    ASSERT_EQ(gdb_.ask("c").substr(0, 3), "T05");
    const uint32_t ticks = board_->variable("s_ms_ticks").address;
    const std::string ticks_before = mem(ticks, 4);
    const std::string brr_before = mem(brr_, 4);
    std::string map;
    for (int guard = 0; guard < 50; ++guard) {
        const std::string part = gdb_.ask("qXfer:memory-map:read::" + hex_addr(static_cast<uint32_t>(map.size())) + ",100");
        ASSERT_FALSE(part.empty());
        map += part.substr(1);
        if (part[0] == 'l') break;
    }
    EXPECT_NE(map.find("<memory type=\"flash\" start=\"0x8000000\" length=\"0x80000\">"), std::string::npos) << map;
    EXPECT_NE(map.find("<property name=\"blocksize\">0x800</property>"), std::string::npos) << map;
    // A page at the end of the image: erased to 0xff, then partly written.
    const uint32_t page = vboard::kFlashBase + 0x7F800;
    ASSERT_EQ(gdb_.ask("vFlashErase:" + hex_addr(page) + ",800"), "OK");
    EXPECT_EQ(mem(page, 4), "ffffffff");
    ASSERT_EQ(gdb_.ask("vFlashWrite:" + hex_addr(page) + ":" + std::string("\x12\x34", 2)), "OK");
    ASSERT_EQ(gdb_.ask("vFlashDone"), "OK");
    EXPECT_EQ(mem(page, 4), "1234ffff");
    // Nothing else moved: the core is halted where it was, RAM and the
    // peripherals keep their state.
    EXPECT_EQ(gdb_.pc(), service_);
    EXPECT_EQ(mem(ticks, 4), ticks_before);
    EXPECT_EQ(mem(brr_, 4), brr_before);
    // A reset keeps what was programmed.
    const std::string reset = gdb_.ask("qRcmd," + [] {
        std::string hex;
        for (char c : std::string("reset halt")) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(c));
            hex += b;
        }
        return hex;
    }());
    EXPECT_EQ(reset[0], 'O') << reset;
    EXPECT_EQ(gdb_.packet(), std::optional<std::string>("OK"));
    EXPECT_EQ(gdb_.pc(), reset_pc_);
    EXPECT_EQ(mem(page, 4), "1234ffff");
}

// The core watches one stop address; an action at main and more than one
// breakpoint are watched instruction by instruction, and none is missed.
TEST_F(GdbServerTest, SeveralBreakpointsAndActionsAtMain) {
    const uint32_t main_address = board_->symbol("main") & ~1u;
    int at_main = 0;
    uint32_t mode_at_main = 0;
    server_->at_address(main_address, [&] {
        ++at_main;
        mode_at_main = static_cast<uint32_t>(board_->read("g_dcdc_config.mode"));
        board_->write("g_dcdc_config.mode", 2);
    });
    start();
    // The action at main is no stop of its own.
    ASSERT_EQ(gdb_.ask("Z0," + hex_addr(service_) + ",2"), "OK");
    const std::string stop = gdb_.ask("c");
    EXPECT_NE(stop.find("swbreak:"), std::string::npos) << stop;
    EXPECT_EQ(gdb_.pc(), service_);
    EXPECT_EQ(from_hex_le(mem(mode_.address, 4)), 2u) << "written at main";
    // Two close together, and the one behind the one at the pc.
    ASSERT_EQ(gdb_.ask("Z1," + hex_addr(service_ + 2) + ",2"), "OK");
    ASSERT_EQ(gdb_.ask("Z0," + hex_addr(service_ + 4) + ",2"), "OK");
    EXPECT_NE(gdb_.ask("c").find("hwbreak:"), std::string::npos);
    EXPECT_EQ(gdb_.pc(), service_ + 2);
    EXPECT_NE(gdb_.ask("c").find("swbreak:"), std::string::npos);
    EXPECT_EQ(gdb_.pc(), service_ + 4);
    // Removed ones no longer stop: the next stop is the next call.
    ASSERT_EQ(gdb_.ask("z1," + hex_addr(service_ + 2) + ",2"), "OK");
    ASSERT_EQ(gdb_.ask("z0," + hex_addr(service_ + 4) + ",2"), "OK");
    EXPECT_NE(gdb_.ask("c").find("swbreak:"), std::string::npos);
    EXPECT_EQ(gdb_.pc(), service_);
    finish();
    EXPECT_EQ(at_main, 1);
    EXPECT_EQ(mode_at_main, 1u) << "the data were initialised when the action ran";
}

TEST_F(GdbServerTest, TheRunEndsAtItsTimeWithAnExitReply) {
    hooks_.end_ps = 3'000'000'000;  // 3 ms
    start();
    EXPECT_EQ(gdb_.ask("c"), "W00");
    thread_.join();
    EXPECT_EQ(end_, GdbServer::End::TimeUp);
    // To the first instruction boundary at or after the end time.
    EXPECT_GE(board_->clock().picoseconds(), 3'000'000'000u);
    EXPECT_LT(board_->clock().picoseconds(), 3'000'000'000u + 10'000);
}

TEST_F(GdbServerTest, ACoreFaultStopsAndThenEndsTheRun) {
    start();
    ASSERT_EQ(gdb_.ask("Pf=" + hex_le(0x30000000)), "OK");
    EXPECT_EQ(gdb_.ask("c").substr(0, 3), "T0b");
    EXPECT_EQ(gdb_.pc(), 0x30000000u);
    EXPECT_EQ(gdb_.ask("c"), "X0b");
    thread_.join();
    EXPECT_EQ(end_, GdbServer::End::Fault);
}

}  // namespace
