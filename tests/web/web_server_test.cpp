// The live view's server on loopback, talked to as a browser (or an
// unwelcome page) would: who is let in, the files it serves, the socket's
// messages, and clients that are slow, flood it or vanish.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>  // before asio
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "board/virtual_board.h"
#include "plan/scenario.h"
#include "plant/plant_params.h"
#include "web/live_board.h"
#include "web/web_server.h"
#include "support/scratch_dir.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using namespace vboard;
using namespace std::chrono_literals;

// Runs a real server over a live board inside the test process and talks to it through loopback
// TCP, with plain HTTP requests and with WebSocket clients. The fixture's start() builds the
// board, then the server upon it, and stores the port and host name the helpers need. A Client
// reads only while the test calls read(), which is how a test can stall a connection on purpose.
// The board and the server go on meanwhile, so the tests poll their state against a deadline.
constexpr auto kWait = 30s;  // bound of every wait; never reached when things work

LiveSetup setup() {
    LiveSetup s;
    s.elf_path = BRENLOW_ELF;
    s.plan.stage = "damped";
    s.stages = PlantParams::preset_names();
    s.make_board = [](const std::string& name) {
        BoardOptions options;
        options.plant = *PlantParams::preset(name);
        return std::make_unique<Board>(BRENLOW_ELF, options);
    };
    s.speed = 0;
    return s;
}

struct HttpReply {
    unsigned status = 0;
    std::string body;
    http::fields headers;
};

HttpReply http_get(uint16_t port, const std::string& target, const std::string& host,
                   const std::optional<std::string>& origin = std::nullopt) {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host);
    if (origin) req.set(http::field::origin, *origin);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    // Bounded: a server that never answers fails the test instead of hanging it.
    std::optional<beast::error_code> done;
    http::async_read(stream, buffer, res, [&](beast::error_code ec, size_t) { done = ec; });
    ioc.run_for(kWait);
    if (!done || *done) {
        ADD_FAILURE() << "no reply to GET " << target << (done ? ": " + done->message() : " in time");
        return {};
    }
    HttpReply reply{res.result_int(), res.body(), {}};
    for (const auto& field : res) reply.headers.set(field.name_string(), field.value());
    return reply;
}

// A WebSocket client whose every read is bounded in wall time.
class Client {
public:
    // Both steps throw on failure, so a refused handshake comes out of the constructor as an
    // exception; the token test counts on that.
    explicit Client(uint16_t port, const std::string& target = "/ws") : ws_(ioc_) {
        beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    }

    void send(const std::string& text) { ws_.write(net::buffer(text)); }

    // The next message, or nothing if none came in time (or the socket closed).
    std::optional<std::string> read(std::chrono::steady_clock::duration timeout = kWait) {
        beast::flat_buffer buffer;
        // Stays empty until the handler has run, which tells a timeout from a read that ended,
        // well or badly.
        std::optional<beast::error_code> done;
        ws_.async_read(buffer, [&](beast::error_code ec, size_t) { done = ec; });
        // A context that has run out of work or been stopped returns from its next run at once, so
        // it is restarted before each one.
        ioc_.restart();
        ioc_.run_for(timeout);
        if (!done) {
            // The pending read refers to buffer and done in this stack frame. Cancelling it and
            // running its handler here ends it before they go out of scope. last_error keeps what
            // the previous completed read left.
            beast::get_lowest_layer(ws_).cancel();
            ioc_.restart();
            ioc_.run();
            return std::nullopt;
        }
        // Stored on success too, which clears an older error.
        last_error = *done;
        if (*done) return std::nullopt;
        return beast::buffers_to_string(buffer.data());
    }

    // Reads until a message of the type comes; fails the test otherwise.
    json until(const std::string& type) {
        // Messages of other types are read and thrown away, so an ack awaited here swallows the
        // updates before it. The count stops a server that keeps sending other types, which the
        // timeout in read() would not catch.
        for (int i = 0; i < 10'000; ++i) {
            const auto m = read();
            if (!m) {
                ADD_FAILURE() << "no '" << type << "' message: " << last_error.message();
                return {};
            }
            json j = json::parse(*m);
            if (j["type"] == type) return j;
        }
        ADD_FAILURE() << "no '" << type << "' message among 10000";
        return {};
    }

    // Closes the TCP socket under the WebSocket layer, so the server gets no close frame.
    void drop() { beast::get_lowest_layer(ws_).socket().close(); }

    beast::error_code last_error;

private:
    // Declared before ws_, which is built on it and has to be destroyed first.
    net::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_;
};

// The assertion returns from poll() alone: the test is marked as failed, but the caller goes on
// with its next line.
template <typename Pred>
void poll(Pred done, const char* what) {
    const auto give_up = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << what;
        std::this_thread::yield();
    }
}

class WebServerTest : public ::testing::Test {
protected:
    // Called by each test and not from a SetUp, so that a test can choose the token or the trace
    // period first. The port is read after server->start(), and host is made from it because the
    // server checks the Host header, port included.
    void start(WebServerOptions options = {}) {
        LiveSetup s = setup();
        s.trace_period_s = trace_period_s;
        live = std::make_unique<LiveBoard>(std::move(s));
        options.assets_dir = default_web_assets();
        server = std::make_unique<WebServer>(*live, options);
        server->start();
        live->start();
        port = server->port();
        host = "127.0.0.1:" + std::to_string(port);
    }
    // The server goes first because it was built on the board. The null checks cover a test that
    // ended before start() had made both.
    void TearDown() override {
        if (server) server->stop();
        if (live) live->stop();
    }

    std::unique_ptr<LiveBoard> live;
    std::unique_ptr<WebServer> server;
    uint16_t port = 0;
    std::string host;
    // Copied into the setup by start(), so a test has to change it before that call. 1e-3 gives
    // 1000 samples per simulated second.
    double trace_period_s = 1e-3;
};

TEST_F(WebServerTest, ServesThePageAndItsFilesButNothingElse) {
    start();
    EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(port) + "/");
    const HttpReply page = http_get(port, "/", host);
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find("<canvas id=\"scope\""), std::string::npos);
    EXPECT_EQ(http_get(port, "/app.js", "localhost:" + std::to_string(port)).status, 200u);
    EXPECT_EQ(http_get(port, "/style.css", host).status, 200u);
    for (const char* outside : {"/../CMakeLists.txt", "/%2e%2e/CMakeLists.txt", "/web_server.cpp", "/.hidden", "/a/b.js"})
        EXPECT_EQ(http_get(port, outside, host).status, 404u) << outside;
    const HttpReply session = http_get(port, "/session.toml", host);
    EXPECT_EQ(session.status, 200u);
    EXPECT_EQ(parse_scenario(session.body, "session.toml", "").stage, "damped") << session.body;
}

TEST_F(WebServerTest, NoOtherSiteMayFrameThePage) {
    start();
    // Every answer says so, the refusals too: a framed page is never shown.
    for (const char* target : {"/", "/app.js", "/nothing.js"}) {
        const HttpReply reply = http_get(port, target, host);
        EXPECT_EQ(reply.headers["X-Frame-Options"], "DENY") << target;
        EXPECT_NE(std::string(reply.headers["Content-Security-Policy"]).find("frame-ancestors 'none'"), std::string::npos)
            << target;
    }
}

TEST(WebServerAssetsTest, ServesOnlyRegularFilesStraightInTheAssetsFolder) {
    namespace fs = std::filesystem;
    const firmware_test::ScratchDir scratch;
    const fs::path dir = scratch / "assets";
    const std::string secret = scratch.file("secret.txt");  // beside the assets, not in them
    fs::create_directories(dir / "folder.js");
    fs::copy_file(fs::path(default_web_assets()) / "index.html", dir / "index.html");
    std::ofstream(dir / "plain.js") << "served";
    std::ofstream(secret) << "not for the page";
    fs::create_symlink(secret, dir / "leak.js");
    fs::create_symlink(dir / "plain.js", dir / "alias.js");  // even one that stays inside
    {
        LiveBoard live(setup());
        WebServerOptions options;
        options.assets_dir = dir.string();
        WebServer server(live, options);
        server.start();
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        EXPECT_EQ(http_get(server.port(), "/plain.js", host).body, "served");
        for (const char* refused : {"/leak.js", "/alias.js", "/folder.js"})
            EXPECT_EQ(http_get(server.port(), refused, host).status, 404u) << refused;
        server.stop();
    }
}

TEST_F(WebServerTest, RefusesOtherSitesAndOtherHostNames) {
    start();
    // DNS rebinding: a name that resolves here but is not ours.
    EXPECT_EQ(http_get(port, "/", "attacker.example:" + std::to_string(port)).status, 403u);
    // The right address with a port that is not ours: the check covers the whole header, not just
    // the name.
    EXPECT_EQ(http_get(port, "/", "127.0.0.1:1").status, 403u);
    // A page elsewhere in the browser fetching from us.
    EXPECT_EQ(http_get(port, "/session.toml", host, "http://attacker.example").status, 403u);
    EXPECT_EQ(http_get(port, "/", host, "http://" + host).status, 200u) << "our own page";
    // The socket: a cross-site WebSocket is refused at the handshake.
    net::io_context ioc;
    websocket::stream<beast::tcp_stream> ws(ioc);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    // Client cannot add headers, so this test uses a bare stream. Beast runs the decorator on the
    // upgrade request before sending it.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::origin, "http://attacker.example"); }));
    beast::error_code ec;
    ws.handshake(host, "/ws", ec);
    // Beast gives this error when the reply is something other than 101, so the server did answer
    // and did not merely hang up.
    EXPECT_EQ(ec, websocket::error::upgrade_declined);
}

TEST_F(WebServerTest, AskedForItsTokenWhenOneIsSet) {
    WebServerOptions options;
    options.token = "s3cret-token";
    start(options);
    EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(port) + "/?token=s3cret-token");
    EXPECT_EQ(http_get(port, "/", host).status, 403u);
    // As long as the right token, 12 characters, so comparing lengths alone would not be enough to
    // refuse it.
    EXPECT_EQ(http_get(port, "/?token=wrong-token1", host).status, 403u);
    EXPECT_EQ(http_get(port, "/?token=s3cret-token", host).status, 200u);
    EXPECT_EQ(http_get(port, "/session.toml", host).status, 403u);
    EXPECT_ANY_THROW(Client(port, "/ws"));
    Client ok(port, "/ws?token=s3cret-token");
    EXPECT_EQ(ok.until("hello")["record"]["name"], "g_dcdc_config");
}

TEST(WebServerAddressTest, AwayFromLoopbackATokenIsAlwaysAskedFor) {
    LiveBoard live(setup());
    WebServerOptions options;
    options.address = "0.0.0.0";
    options.assets_dir = default_web_assets();
    WebServer server(live, options);
    EXPECT_NE(server.url().find("?token="), std::string::npos) << server.url();
    EXPECT_EQ(WebServer::random_token().size(), 32u);
    EXPECT_NE(WebServer::random_token(), WebServer::random_token());
    options.token = "short";  // fine on loopback, guessable from the network
    EXPECT_THROW(WebServer(live, options), std::runtime_error);
    options.token = std::string(kMinRemoteTokenLength, 'k');
    EXPECT_NO_THROW(WebServer(live, options));
    options.address = "127.0.0.1";
    options.token = "short";
    EXPECT_NO_THROW(WebServer(live, options));
    options.address = "not-an-address";
    EXPECT_THROW(WebServer(live, options), std::runtime_error);
}

size_t files_open() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A server run out of file descriptors by idle clients: the accept loop
// backs off instead of spinning on the error, the short request deadline
// frees the idle ones, and a new client is served. In a child process, so
// the lowered file limit is its own.
TEST(WebServerFileLimitTest, AtItsFileLimitItServesANewClientOnceIdleOnesTimeOut) {
    // A child that died is reported by its status below, not by a SIGPIPE
    // that ends this process on the write that tells it to quit.
    signal(SIGPIPE, SIG_IGN);
    int to_parent[2], to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(to_parent[0]);
        close(to_child[1]);
        LiveSetup s = setup();
        s.start_paused = true;  // only the server works
        LiveBoard live(std::move(s));
        WebServerOptions options;
        options.assets_dir = default_web_assets();
        options.request_deadline_s = 0.3;
        WebServer server(live, options);
        server.start();
        live.start();
        // Room for four connections more, then every accept fails (EMFILE).
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = files_open() + 4;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
        const uint16_t port = server.port();
        if (write(to_parent[1], &port, sizeof port) != sizeof port) _exit(4);
        char quit = 0;
        if (read(to_child[0], &quit, 1) != 1) _exit(5);
        const size_t failures = server.accept_failures();
        if (write(to_parent[1], &failures, sizeof failures) != sizeof failures) _exit(6);
        server.stop();
        live.stop();
        _exit(0);
    }
    close(to_parent[1]);
    close(to_child[0]);
    uint16_t port = 0;
    ASSERT_EQ(read(to_parent[0], &port, sizeof port), static_cast<ssize_t>(sizeof port)) << "the child did not start";
    {
        // Idle clients: connected, never a byte sent.
        net::io_context ioc;
        std::vector<tcp::socket> idle;
        for (int i = 0; i < 8; ++i) {
            idle.emplace_back(ioc);
            idle.back().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        }
        const HttpReply reply = http_get(port, "/session.toml", "127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(reply.status, 200u) << "a new client was locked out";
    }
    const bool told = write(to_child[1], "q", 1) == 1;
    size_t failures = 0;
    const bool answered = told && read(to_parent[0], &failures, sizeof failures) == static_cast<ssize_t>(sizeof failures);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the server's process ended badly (status " << status << ")";
    ASSERT_TRUE(answered) << "the server's process did not report its accept failures";
    EXPECT_GT(failures, 0u) << "the server never reached its file limit: the case was not shown";
    // A loop retrying at once fails tens of thousands of times a second;
    // one that backs off, a few times per deadline.
    EXPECT_LT(failures, 100u) << "accepting spun on the error";
    close(to_parent[0]);
    close(to_child[1]);
}

TEST_F(WebServerTest, SocketGivesHelloThenUpdatesAndAnswersEveryCommand) {
    start();
    Client c(port);
    const json hello = c.until("hello");
    EXPECT_EQ(hello["modes"][2]["name"], "closed loop");
    EXPECT_FALSE(hello["faults"].empty());
    const std::optional<std::string> first_text = c.read();
    ASSERT_TRUE(first_text);
    const json first = json::parse(*first_text);
    EXPECT_TRUE(first["reset"]) << "the first update brings the whole segment";
    // The scope's points go out as short as they are exact (volts to
    // 10 uV, time to 1 ns), not as a float's 17 digits.
    ASSERT_FALSE(first["samples"]["t"].empty());
    const std::string samples = first_text->substr(first_text->find("\"samples\":"));
    std::smatch long_number;
    EXPECT_FALSE(std::regex_search(samples, long_number, std::regex(R"(\d\.\d{10,})"))) << long_number.str();
    EXPECT_NE(first["console"].get<std::string>().find("Brenlow"), std::string::npos);
    c.send(R"({"id": 5, "type": "set", "path": "g_dcdc_config.pwm.test_duty_permille", "value": 250})");
    EXPECT_EQ(c.until("ack")["id"], 5);
    c.send("this is not json");
    EXPECT_EQ(c.until("error")["message"], "not JSON");
    c.send(std::string(100'000, '{'));
    EXPECT_NE(c.until("error")["message"].get<std::string>().find("too large"), std::string::npos);
    c.send(R"({"id": 6, "type": "set", "path": "g_dcdc_config.mode", "value": 1e30})");
    EXPECT_EQ(c.until("error")["id"], 6);
    // The edit shows in the watch values of a later update.
    for (int i = 0;; ++i) {
        ASSERT_LT(i, 2000) << "the edit never showed";
        const json u = c.until("update");
        if (u["watch"]["g_dcdc_config.pwm.test_duty_permille"] == 250) break;
    }
}

TEST_F(WebServerTest, AnOversizedMessageClosesThatSocketOnlyAndTheBoardGoesOn) {
    start();
    Client big(port);
    big.until("hello");
    try {
        // 2 << 20 is 2097152 bytes, some twenty times the message that only earned an error in the
        // test above.
        big.send(std::string(2 << 20, ' '));
    } catch (const beast::system_error&) {
        // the server may hang up while the message is still going out
    }
    // Updates sent before the close may still be queued, so they are read first. The loop also
    // ends on a timeout, but that would leave last_error clear from the last good read and fail
    // the check below.
    int read = 0;
    while (read < 10'000 && big.read()) ++read;
    EXPECT_TRUE(big.last_error) << "the socket was closed on the sender of a too large message";
    const double t = live->status().time_s;
    poll([&] { return live->status().time_s > t + 0.1; }, "the board stopped");
    Client next(port);
    EXPECT_EQ(next.until("hello")["type"], "hello");
}

TEST_F(WebServerTest, ASlowReaderNeitherHoldsTheBoardNorBuildsABacklog) {
    trace_period_s = 10e-6;  // 100000 samples per simulated second
    start();
    Client slow(port);
    slow.until("hello");
    Client fast(port);
    fast.until("hello");
    // The slow one reads nothing while the board runs on and another
    // client edits 200 times.
    const double t0 = live->status().time_s;
    // Waiting for each ack keeps this client reading, so only the other one falls behind.
    for (int i = 0; i < 200; ++i) {
        fast.send(json({{"id", i}, {"type", "set"}, {"path", "g_dcdc_config.pwm.test_duty_permille"}, {"value", i}}).dump());
        EXPECT_EQ(fast.until("ack")["id"], i);
    }
    ASSERT_TRUE(live->wait_applied(30));
    // 1.5 simulated seconds at this trace period make 150000 samples that the slow client has not
    // read.
    poll([&] { return live->status().time_s > t0 + 1.5; }, "the board did not run on while a client stalled");
    EXPECT_EQ(live->log().size(), 200u) << "every edit applied";
    EXPECT_EQ(live->log().back().text, "g_dcdc_config.pwm.test_duty_permille = 199");
    // Now it reads: what was sent while it stalled is bounded, and soon it
    // is shown the present with the waiting samples thinned.
    const double now = live->status().time_s;
    bool caught_up = false, thinned = false;
    int messages = 0;
    // 500 only ends the loop if the client never catches up. The real demand is the check for
    // fewer than 100 below.
    for (; messages < 500 && !caught_up; ++messages) {
        const json u = slow.until("update");
        thinned = thinned || u["samples"]["decimation"].get<int>() > 1;
        caught_up = u["status"]["time"].get<double>() >= now;
    }
    EXPECT_TRUE(caught_up);
    EXPECT_TRUE(thinned);
    EXPECT_LT(messages, 100) << "the stalled socket had a backlog";
}

TEST_F(WebServerTest, ADroppedConnectionLosesNoEditAndIsForgotten) {
    start();
    live->set_paused(true);  // so the edits are still waiting when the page vanishes
    {
        Client c(port);
        c.until("hello");
        for (int i = 1; i <= 50; ++i)
            c.send(json({{"id", i}, {"type", "set"}, {"path", "g_dcdc_config.limits.target_vout_mv"}, {"value", 3000 + i}}).dump());
        for (int i = 1; i <= 50; ++i) ASSERT_EQ(c.until("ack")["id"], i);
        c.drop();  // no close handshake
    }
    poll([&] { return server->open_sockets() == 0; }, "the dropped socket is still counted");
    live->set_paused(false);
    ASSERT_TRUE(live->wait_applied(30));
    const std::vector<LoggedAction> log = live->log();
    ASSERT_EQ(log.size(), 50u) << "edits the server took were lost with the connection";
    for (int i = 0; i < 50; ++i) EXPECT_EQ(std::get<FieldEdit>(log[i].action).value, 3001 + i) << "in order";
    const double t = live->status().time_s;
    poll([&] { return live->status().time_s > t + 0.1; }, "the board stopped");
}

}  // namespace
