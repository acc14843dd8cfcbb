// The console on the real image: bytes on USART3 through the firmware's own
// stdio stream, the USART and pin set-up at both clocks, a console asked for
// 0 baud, and the first lines of the boot report.
#include <gtest/gtest.h>

#include <tuple>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "models/gpio.h"
#include "models/rcc.h"
#include "models/usart.h"
#include "support/firmware_board.h"

namespace {

using firmware_test::make_board;
using firmware_test::run_to_main;
using vboard::Board;
using vboard::RunStatus;

// Limit for the run_to calls, roomy enough for the fallback boot, where the regulator poll uses up
// its whole bound before giving up.
constexpr uint64_t kBootBudget = 400'000'000;
using Bytes = std::vector<uint8_t>;

// Runs main until Board_Init and Retarget_Init(115200) are done.
void boot_console(Board& board) {
    run_to_main(board);
    ASSERT_EQ(board.run_to("DCDC_Init", kBootBudget).status, RunStatus::Reached);
}

// Lets the last byte leave TDR for the shift register, without running main.
void settle(Board& board) { ASSERT_TRUE(board.call("Board_DelayMs", {2}).returned()); }

// The put function of the firmware's stdout stream: what every library
// output call ends in.
uint32_t stream_put(Board& board, uint8_t ch, uint32_t stream = 0) {
    // The firmware function's return value comes back in r0. At 115200 baud and 170 MHz a byte
    // takes 10 x 1476 = 14,760 cycles, so the budget of 10 million only runs out if the put hangs.
    // EXPECT is used because ASSERT cannot be used in a function that returns a value.
    const auto r = board.call("console_put", {ch, stream}, 10'000'000);
    EXPECT_TRUE(r.returned()) << "put of " << int(ch);
    return r.r0;
}

// A NUL-terminated string in the heap area, which nothing else uses.
uint32_t place_string(Board& board, const std::string& s) {
    // Each call writes from the same base address, so a new string overwrites the previous one;
    // place it only when the firmware is done with the last.
    const uint32_t base = board.symbol("Heap_Mem");
    std::string z = s;
    z.push_back('\0');
    while (z.size() % 4) z.push_back('\0');
    // Memory is written in whole little-endian words, hence the padding to a multiple of four.
    // "a\nb" plus its NUL becomes the single word 0x00620A61.
    for (size_t i = 0; i < z.size(); i += 4) {
        uint32_t w = 0;
        for (size_t b = 0; b < 4; ++b) w |= uint32_t(uint8_t(z[i + b])) << (8 * b);
        board.write_u32(base + static_cast<uint32_t>(i), w);
    }
    return base;
}

// The board keeps all console bytes since boot; callers note the size before an action and pass it
// here to see only what that action sent.
Bytes since(const Board& board, size_t from) {
    const Bytes& all = board.console_bytes();
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

// Only a line feed is expanded, and without looking at the byte before it, so "\r\n" yields two
// carriage returns. The last case checks that bytes above 0x7F pass unchanged.
TEST(ConsoleStream, LineFeedGoesOutAsCarriageReturnLineFeed) {
    struct Case {
        std::string in;
        Bytes out;
    };
    const Case cases[] = {
        {"a\nb", {0x61, 0x0D, 0x0A, 0x62}},
        {"\r", {0x0D}},
        {"\r\n", {0x0D, 0x0D, 0x0A}},
        {"\n\n", {0x0D, 0x0A, 0x0D, 0x0A}},
        {"\x80\xff", {0x80, 0xFF}},
    };
    auto board = make_board();
    boot_console(*board);
    ASSERT_TRUE(board->console_bytes().empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        const size_t from = board->console_bytes().size();
        // The cast to uint8_t keeps 0x80 and 0xFF from being sign-extended where char is signed.
        for (char ch : c.in) EXPECT_EQ(stream_put(*board, uint8_t(ch)), uint8_t(ch));
        settle(*board);
        EXPECT_EQ(since(*board, from), c.out);
    }
}

// A null pointer, the real stdout object and an arbitrary number must all give the same result and
// output, so the put function may not depend on its stream argument. The value returned for a line
// feed is 10, not the carriage return sent ahead of it.
TEST(ConsoleStream, ReturnsItsCharacterWhateverTheStream) {
    auto board = make_board();
    boot_console(*board);
    for (uint32_t stream : {0u, board->symbol("__stdout"), 0x12345678u}) {
        SCOPED_TRACE(stream);
        EXPECT_EQ(stream_put(*board, 'A', stream), 65u);
        EXPECT_EQ(stream_put(*board, '\n', stream), 10u);
    }
    settle(*board);
    EXPECT_EQ(board->console(), "A\r\nA\r\nA\r\n");
}

TEST(ConsoleStream, LibraryOutputReachesUsart3InOrder) {
    auto board = make_board();
    boot_console(*board);

    // puts adds its own line feed after the string and returns a negative value on failure.
    const auto p = board->call("puts", {place_string(*board, "a\nb")});
    ASSERT_TRUE(p.returned());
    EXPECT_GE(static_cast<int32_t>(p.r0), 0);
    settle(*board);
    EXPECT_EQ(board->console(), "a\r\nb\r\n");

    const size_t from = board->console_bytes().size();
    const uint32_t fmt = place_string(*board, "%lu %s|\n");
    // The format takes 8 characters and a NUL, padded to 12 bytes, so offset 16 lies clear of it.
    // A longer format would need a larger offset.
    const uint32_t arg = fmt + 16;
    // Stored little-endian, the word is the byte 0x78 followed by three zeros, which terminate the
    // string.
    board->write_u32(arg, 'x');  // "x"
    ASSERT_TRUE(board->call("printf", {fmt, 4'294'967'295u, arg}).returned());
    settle(*board);
    const Bytes out = since(*board, from);
    EXPECT_EQ(std::string(out.begin(), out.end()), "4294967295 x|\r\n");
}

// ---- Retarget_Init --------------------------------------------------------------------

// Register writes in order, (name, value), across several registers.
using WriteLog = std::vector<std::pair<std::string, uint32_t>>;
// All hooks append to one shared log, so the order between different registers is kept too. The
// model's own hook must still run, or the peripheral would stop reacting to writes. Each hook
// holds a shared_ptr, which keeps the log alive as long as the hook.
void log_writes(vboard::Peripheral& p, const std::vector<std::string>& regs, std::shared_ptr<WriteLog> log) {
    for (const auto& name : regs) {
        auto& reg = p.regs().at(name);
        auto model_hook = reg.on_write;
        reg.on_write = [log, name, model_hook](uint32_t old, uint32_t raw, uint32_t now) {
            if (model_hook) model_hook(old, raw, now);
            log->emplace_back(name, now);
        };
    }
}

// fault must not be null: its first character is read to decide whether a fault is set. brr is the
// core clock divided by 115200, rounded to nearest.
struct InitCase {
    const char* fault;
    uint32_t core_clock_hz;
    uint32_t brr;
};

std::ostream& operator<<(std::ostream& os, const InitCase& c) { return os << c.core_clock_hz << " Hz"; }

class RetargetInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(RetargetInit, ProgramsUsart3AndOnlyPc10Pc11) {
    const InitCase& c = GetParam();
    auto board = make_board();
    if (c.fault[0]) {
        ASSERT_TRUE(board->set_fault(c.fault, 1));
    }
    // GPIOC holds other pins' settings, each the opposite of what PC10/PC11 get.
    auto& gpioc = board->gpio('C');
    gpioc.regs().set("MODER", 0xFFFFFFFF);
    gpioc.regs().set("OTYPER", 0xFFFF);
    gpioc.regs().set("OSPEEDR", 0x00000000);
    gpioc.regs().set("PUPDR", 0x55555555);
    gpioc.regs().set("AFRL", 0x12345678);
    gpioc.regs().set("AFRH", 0xFFFFFFFF);
    gpioc.regs().set("ODR", 0xA5A5);
    auto log = std::make_shared<WriteLog>();
    // Presets and hooks have to be in place before the boot, since Retarget_Init runs during it.
    log_writes(board->usart3(), {"CR1", "CR2", "CR3", "BRR"}, log);

    boot_console(*board);
    ASSERT_EQ(board->read_unsigned("SystemCoreClock"), c.core_clock_hz);

    // Divisor written while the USART is off; enabled by the last write.
    const WriteLog expected = {{"CR1", 0}, {"CR2", 0}, {"CR3", 0}, {"BRR", c.brr}, {"CR1", 0xD}};
    EXPECT_EQ(*log, expected);
    EXPECT_EQ(board->peek("USART3.CR1"), 0xDu);
    EXPECT_EQ(board->peek("USART3.CR2"), 0u);
    EXPECT_EQ(board->peek("USART3.CR3"), 0u);
    EXPECT_EQ(board->peek("USART3.BRR"), c.brr);
    EXPECT_EQ(board->peek("USART3.PRESC"), 0u);
    // Bit 18 of the APB1 enables is USART3 and bit 2 of the AHB2 enables is GPIOC.
    EXPECT_TRUE(board->rcc().apb1_enabled(18));
    EXPECT_TRUE(board->rcc().ahb2_enabled(2));

    for (unsigned pin : {10u, 11u}) {
        SCOPED_TRACE(pin);
        EXPECT_EQ(gpioc.mode(pin), vboard::Gpio::kAlternate);
        EXPECT_EQ(gpioc.alternate(pin), 7u);
        EXPECT_FALSE(gpioc.open_drain(pin));
        EXPECT_EQ(gpioc.pull(pin), 0u);
    }
    // Only the fields of pins 10 and 11 may differ from the presets. In MODER these are bits 20 to
    // 23, which go from 1111 to 1010, giving 0xFFAFFFFF; in AFRH they are bits 8 to 15, which
    // become 77.
    EXPECT_EQ(board->peek("GPIOC.MODER"), 0xFFAFFFFFu);
    EXPECT_EQ(board->peek("GPIOC.OTYPER"), 0xF3FFu);
    EXPECT_EQ(board->peek("GPIOC.OSPEEDR"), 0x00F00000u);
    EXPECT_EQ(board->peek("GPIOC.PUPDR"), 0x55055555u);
    EXPECT_EQ(board->peek("GPIOC.AFRL"), 0x12345678u);
    EXPECT_EQ(board->peek("GPIOC.AFRH"), 0xFFFF77FFu);
    EXPECT_EQ(board->peek("GPIOC.ODR"), 0xA5A5u);

    // One bit on the wire lasts BRR core cycles; 8N1 is ten bits a frame.
    std::vector<std::tuple<uint8_t, uint64_t, unsigned>> frames;
    // Registered after the boot, so that the single byte sent below is the only frame expected.
    board->on_console_frame([&](uint8_t byte, uint64_t, uint64_t bit_cycles, unsigned bits) {
        frames.emplace_back(byte, bit_cycles, bits);
    });
    stream_put(*board, 'U');
    settle(*board);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], std::make_tuple(uint8_t('U'), uint64_t(c.brr), 10u));
}

// 170,000,000 / 115200 = 1475.7 gives 1476, and 16,000,000 / 115200 = 138.9 gives 139; truncation
// would fail both cases.
INSTANTIATE_TEST_SUITE_P(AtBothClocks, RetargetInit,
                         ::testing::Values(InitCase{"", 170'000'000, 1476},
                                           InitCase{"pwr.vosf_never_clears", 16'000'000, 139}),
                         [](const auto& info) { return std::string(info.param.fault[0] ? "Hsi16Fallback" : "Pll170MHz"); });

// Stops on entry to Retarget_Init, before main's own call has set up the USART, and calls it with
// 0 instead. A later stop would find BRR already written.
TEST(RetargetInit, ZeroBaudLeavesTheConsoleOffAndSilent) {
    auto board = make_board();
    run_to_main(*board);
    ASSERT_EQ(board->run_to("Retarget_Init", kBootBudget).status, RunStatus::Reached);

    ASSERT_TRUE(board->call("Retarget_Init", {0}, 1'000'000).returned());
    EXPECT_EQ(board->peek("USART3.CR1") & 0x1u, 0u) << "USART disabled";
    EXPECT_EQ(board->access_count("USART3.BRR").writes, 0u);

    // Output neither blocks nor reaches the line.
    for (char ch : std::string("x\n")) stream_put(*board, uint8_t(ch));
    // The budget turns a put that waits forever on the disabled USART into a failed assertion.
    ASSERT_TRUE(board->call("puts", {place_string(*board, "lost")}, 10'000'000).returned());
    settle(*board);
    EXPECT_TRUE(board->console_bytes().empty());
    // No write to TDR shows that the bytes are dropped before the register, not merely held back
    // by a transmitter that is off.
    EXPECT_EQ(board->access_count("USART3.TDR").writes, 0u);
}

// ---- boot ----------------------------------------------------------------------------

TEST(BootConsole, FirstLinesAtTheDefaults) {
    auto board = make_board();
    std::vector<std::pair<uint64_t, unsigned>> frames;
    board->on_console_frame([&](uint8_t, uint64_t, uint64_t bit_cycles, unsigned bits) { frames.emplace_back(bit_cycles, bits); });
    // The three expected lines are 95 bytes, about 8.2 ms on the wire, so 100 ms leaves ample room
    // for the bring-up.
    ASSERT_TRUE(board->run_ms(100));
    const std::string text = board->console();
    const std::string head =
        "\r\nBrenlow starter project\r\n"
        "USART3 retarget printf: 115200 baud\r\n"
        "SystemCoreClock: 170000000 Hz\r\n";
    ASSERT_GE(text.size(), head.size());
    // Only the start is compared, because the report goes on after these lines.
    EXPECT_EQ(text.substr(0, head.size()), head);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            // Guards the index i - 1 below against wrapping at the first byte.
            ASSERT_GT(i, 0u);
            EXPECT_EQ(text[i - 1], '\r') << "bare line feed at byte " << i;
        }
    }
    ASSERT_EQ(frames.size(), text.size());
    // ASSERT ends the test at the first wrong frame, so a bad divisor is not reported once per
    // byte.
    for (const auto& [bit_cycles, bits] : frames) {
        ASSERT_EQ(bit_cycles, 1476u);
        ASSERT_EQ(bits, 10u);
    }
}

}  // namespace
