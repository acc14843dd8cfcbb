#include "web/web_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>  // before asio: its coroutine header needs std::exchange
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "web/live_board.h"
#include "web/protocol.h"

namespace vboard {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr size_t kMaxRequestBody = 64 * 1024;
constexpr size_t kMaxSocketMessage = 1 << 20;  // beyond this the socket is failed with 1009
constexpr size_t kMaxQueuedReplies = 256;      // a client that sends but never reads is dropped
constexpr size_t kMaxAssetBytes = 8 << 20;
// File descriptors left to the rest of the process under its limit: the
// board reopens its firmware image on every reset, an asset is opened to be
// served, the listening socket and the terminal's own.
constexpr size_t kSpareFiles = 32;
constexpr auto kFirstBackoff = std::chrono::milliseconds(10);
constexpr auto kLongestBackoff = std::chrono::milliseconds(1000);

// Equal-time comparison, so the token cannot be guessed byte by byte.
bool same_secret(std::string_view given, std::string_view token) {
    // Different lengths return at once, so only the contents are compared in equal time. An empty
    // token matches nothing, not even an empty input.
    if (given.size() != token.size() || token.empty()) return false;
    unsigned diff = 0;
    // Differences are collected with OR and the loop always runs to the end: 'a' against 'b'
    // leaves 3 in diff, and later equal bytes cannot clear it.
    for (size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(token[i]);
    return diff == 0;
}

// For "/ws?a=1&token=ab" and the key "token", the first pair "a=1" does not match, four characters
// are dropped, and "token=ab" yields "ab". The first match wins, a key without '=' gives an empty
// string just as a missing key does, and percent escapes are not decoded.
std::string query_value(std::string_view target, std::string_view key) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// The result points into the target, so it must not outlive the request it came from.
std::string_view path_of(beast::string_view target) { return sv(target).substr(0, sv(target).find('?')); }

// Responses carry nosniff, so browsers go by this type and refuse a script or stylesheet sent as
// octet-stream. A new kind of asset needs its own line here.
const char* mime_type(std::string_view path) {
    if (path.ends_with(".html")) return "text/html; charset=utf-8";
    if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (path.ends_with(".css")) return "text/css; charset=utf-8";
    if (path.ends_with(".svg")) return "image/svg+xml";
    if (path.ends_with(".png")) return "image/png";
    return "application/octet-stream";
}

// Asset names are plain: letters, digits, '-', '_' and one extension; no
// folder can be named, so no request reaches outside the assets folder.
bool plain_asset_name(std::string_view name) {
    // Refusing a leading dot rules out hidden files and "..". With exactly one dot required at the
    // end, "index.html" passes while "app.min.js" and "README" do not.
    if (name.empty() || name.size() > 64 || name.front() == '.') return false;
    int dots = 0;
    for (const char c : name) {
        if (c == '.') ++dots;
        else if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    }
    return dots == 1;
}

size_t files_in_use() {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

// How many connections fit under the process's file limit, with room spare.
size_t connections_that_fit(size_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::max<size_t>(wanted, 1);
    const size_t used = files_in_use() + kSpareFiles;
    const size_t room = limit.rlim_cur > used ? limit.rlim_cur - used : 1;
    return std::max<size_t>(1, std::min(wanted, room));
}

// The named file straight in `folder`, if it is a regular file there: a
// symlink is not followed (it could point anywhere), and a folder, a pipe or
// a device is not served.
std::optional<std::string> read_asset(const std::string& folder, const std::string& name) {
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> body;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxAssetBytes) {
        std::string text(static_cast<size_t>(st.st_size), '\0');
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
        body = std::move(text);
    }
    ::close(fd);
    return body;
}

}  // namespace

std::string default_web_assets() { return BRENLOW_WEB_ASSETS; }

struct WebServer::Impl {
    Impl(LiveBoard& l, WebServerOptions o) : live(l), options(std::move(o)) {}

    LiveBoard& live;
    WebServerOptions options;
    // Before the io_context: sessions it still holds count down on these
    // when it is destroyed.
    std::atomic<size_t> sockets{0};
    std::atomic<size_t> connections{0};
    std::atomic<size_t> accept_failures{0};
    std::atomic<bool> stopping{false};
    size_t cap = 1;
    bool waiting_for_room = false;  // at the cap: the next accept waits for a connection to close
    std::chrono::milliseconds backoff{0};
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer retry{ioc};
    std::thread thread;
    std::set<std::string> hosts;  // Host header values that name this server
    bool any_host = false;
    uint16_t port = 0;

    void accept();
    void accept_failed();
    void release() {
        --connections;
        if (waiting_for_room && !stopping) {
            waiting_for_room = false;
            accept();
        }
    }

    // "" when the request may go on, else why it is refused.
    std::string refusal(const http::request<http::string_body>& req, bool needs_token) const {
        // The Host header must name this server, port included. A page loaded under some other
        // name that resolves to this address sends that name and is turned away.
        const std::string host(req[http::field::host]);
        if (!any_host && !hosts.count(host))
            return "this server answers only requests for its own address (Host '" + host + "' is not one of them)";
        const auto origin = req.find(http::field::origin);
        if (origin != req.end() && std::string(origin->value()) != "http://" + host)
            return "requests from other sites' pages are refused (Origin " + std::string(origin->value()) + ")";
        // An empty configured token means no token is asked for, which the constructor leaves
        // possible only on loopback.
        if (needs_token && !options.token.empty() && !same_secret(query_value(sv(req.target()), "token"), options.token))
            return "this server needs its token: open the URL it printed (…/?token=…)";
        return "";
    }
};

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// One open connection counted against the cap, from accept to close (the
// HTTP session hands it on to the socket session it turns into).
class ConnectionSlot {
public:
    explicit ConnectionSlot(WebServer::Impl& server) : server_(&server) { ++server.connections; }
    ConnectionSlot(ConnectionSlot&& other) noexcept : server_(std::exchange(other.server_, nullptr)) {}
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
        if (server_) server_->release();
    }

private:
    WebServer::Impl* server_;
};

Response text_response(const Request& req, http::status status, std::string body,
                       const char* type = "text/plain; charset=utf-8") {
    Response res{status, req.version()};
    res.set(http::field::server, "brenlow-vboard");
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    // No other site may frame the page: a click there would drive the board.
    res.set("X-Frame-Options", "DENY");
    res.set("Content-Security-Policy",
            "default-src 'self'; connect-src 'self'; img-src 'self' data: blob:; frame-ancestors 'none'");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

class SocketSession : public std::enable_shared_from_this<SocketSession> {
public:
    SocketSession(tcp::socket socket, WebServer::Impl& server, ConnectionSlot slot)
        : ws_(std::move(socket)), server_(server), slot_(std::move(slot)), timer_(ws_.get_executor()) {}

    ~SocketSession() {
        if (accepted_) {
            --server_.sockets;
            server_.live.close_viewer(cursor_.viewer);
        }
    }

    void run(Request req) {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(kMaxSocketMessage);
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    }

private:
    void on_accept(beast::error_code ec) {
        if (ec) return;
        accepted_ = true;
        ++server_.sockets;
        cursor_.viewer = server_.live.open_viewer();  // a watch list of its own
        send(hello_message(server_.live));
        read();
        push_soon();
    }

    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ec) {
            // Closed, dropped or failed (a message above the limit closes
            // with 1009): the board goes on regardless.
            closed_ = true;
            timer_.cancel();
            return;
        }
        const std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        if (!ws_.got_text()) send(R"({"type":"error","message":"commands are JSON text messages"})");
        else send(handle_command(server_.live, text, cursor_.viewer));
        if (!closed_) read();
    }

    void send(std::string message) {
        if (closed_) return;
        // Closing the socket makes the pending read and write finish with an error, and as their
        // handlers return the session is released. The message at hand is dropped.
        if (outgoing_.size() >= kMaxQueuedReplies) {
            // Sends commands but reads none of the replies: let it go.
            closed_ = true;
            timer_.cancel();
            beast::get_lowest_layer(ws_).close();
            return;
        }
        // Adding at the back of a deque does not move the existing elements, so the front string
        // that a running write refers to stays valid.
        outgoing_.push_back(std::move(message));
        if (!writing_) write_next();
    }

    void write_next() {
        writing_ = true;
        ws_.text(true);
        // The buffer only points at the front string, which therefore stays in the queue until
        // on_write removes it.
        ws_.async_write(net::buffer(outgoing_.front()),
                        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_write(ec); });
    }

    void on_write(beast::error_code ec) {
        writing_ = false;
        // Removed on failure too, as the write has ended either way. After an error the rest of
        // the queue is never sent.
        outgoing_.pop_front();
        if (ec) {
            closed_ = true;
            timer_.cancel();
            return;
        }
        if (!outgoing_.empty()) write_next();
    }

    void push_soon() {
        // The period is a count of seconds as a double and is cast to the clock's ticks: with
        // nanosecond ticks, 0.05 becomes 50000000.
        timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(server_.options.push_period_s)));
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            // Cancelling the timer runs this handler with an error. closed_ is tested as well
            // because an expiry already on its way when cancel was called still arrives without
            // one.
            if (ec || self->closed_) return;
            // Only when the last message has gone: a slow reader gets fewer,
            // thinner updates instead of a growing queue.
            if (!self->writing_ && self->outgoing_.empty())
                self->send(update_message(self->server_.live, self->cursor_, self->server_.options.max_samples_per_push));
            // Rearmed even when the push was skipped. The cursor has not moved in that case, so
            // the next update continues from where the last one ended.
            self->push_soon();
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    WebServer::Impl& server_;
    ConnectionSlot slot_;
    net::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::deque<std::string> outgoing_;
    bool writing_ = false;
    bool closed_ = false;
    bool accepted_ = false;
    // This page's own place in the board's data; it starts at its default and moves with each
    // update pushed.
    LiveBoard::Cursor cursor_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, WebServer::Impl& server)
        : stream_(std::move(socket)), server_(server), slot_(server) {}

    void run() { read(); }

private:
    void read() {
        parser_.emplace();
        parser_->body_limit(kMaxRequestBody);
        parser_->header_limit(16 * 1024);
        // Short: a client that trickles its headers (or idles between
        // requests) holds a connection no longer than this.
        stream_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(server_.options.request_deadline_s)));
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted) {
            close();
            return;
        }
        if (ec) {
            // Malformed or too large: say so and hang up.
            Request blank;
            blank.version(11);
            blank.keep_alive(false);
            const bool too_large = ec == http::error::body_limit || ec == http::error::header_limit ||
                                   ec == http::error::buffer_overflow;
            write(text_response(blank, too_large ? http::status::payload_too_large : http::status::bad_request,
                                std::string(too_large ? "request too large" : "malformed request") + "\n"),
                  true);
            return;
        }
        Request req = parser_->release();
        const std::string_view path = path_of(req.target());
        if (websocket::is_upgrade(req)) {
            const std::string why = path == "/ws" ? server_.refusal(req, true) : "no socket here; the page's is /ws";
            if (!why.empty()) {
                write(text_response(req, http::status::forbidden, why + "\n"), true);
                return;
            }
            stream_.expires_never();
            std::make_shared<SocketSession>(stream_.release_socket(), server_, std::move(slot_))->run(std::move(req));
            return;
        }
        write(respond(req), !req.keep_alive());
    }

    Response respond(const Request& req) {
        const std::string_view path = path_of(req.target());
        if (req.method() != http::verb::get && req.method() != http::verb::head)
            return text_response(req, http::status::method_not_allowed, "only GET\n");
        const bool page_or_data = path == "/" || path == "/index.html" || path == "/session.toml" || path == "/window.csv";
        const std::string why = server_.refusal(req, page_or_data);
        if (!why.empty()) return text_response(req, http::status::forbidden, why + "\n");
        if (path == "/session.toml") {
            Response res = text_response(req, http::status::ok, server_.live.scenario_toml(), "application/toml; charset=utf-8");
            res.set(http::field::content_disposition, "attachment; filename=\"session.toml\"");
            return res;
        }
        if (path == "/window.csv") {
            // The page's window at full rate, as the board's own CSV has it.
            char* end = nullptr;
            const std::string from = query_value(sv(req.target()), "from"), to = query_value(sv(req.target()), "to");
            const double t0 = std::strtod(from.c_str(), &end);
            const bool from_ok = !from.empty() && *end == '\0';
            const double t1 = std::strtod(to.c_str(), &end);
            if (!from_ok || to.empty() || *end != '\0' || !(t0 <= t1))
                return text_response(req, http::status::bad_request, "window.csv needs ?from=SECONDS&to=SECONDS\n");
            Response res = text_response(req, http::status::ok, server_.live.window_csv(t0, t1), "text/csv; charset=utf-8");
            res.set(http::field::content_disposition, "attachment; filename=\"window.csv\"");
            return res;
        }
        const std::string name = path == "/" ? "index.html" : std::string(path.substr(1));
        if (!plain_asset_name(name)) return text_response(req, http::status::not_found, "not found\n");
        std::optional<std::string> body = read_asset(server_.options.assets_dir, name);
        if (!body) return text_response(req, http::status::not_found, "not found\n");
        return text_response(req, http::status::ok, std::move(*body), mime_type(name));
    }

    void write(Response res, bool close_after) {
        // async_write keeps only a reference to the response, so the handler holds it until the
        // write has finished.
        auto held = std::make_shared<Response>(std::move(res));
        // Must precede the write: it puts the close into the headers, so the client knows not to
        // send another request.
        if (close_after) held->keep_alive(false);
        http::async_write(stream_, *held, [self = shared_from_this(), held, close_after](beast::error_code ec, size_t) {
            if (ec || close_after) self->close();
            else self->read();
        });
    }

    void close() {
        beast::error_code ignored;
        // Only the sending side is shut, so the client still receives what was written and then
        // sees the end. The socket itself closes when the session is destroyed.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    beast::tcp_stream stream_;
    WebServer::Impl& server_;
    ConnectionSlot slot_;  // moved on to the socket session on an upgrade
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

// At the cap, waits for a connection to close (new clients queue in the
// listen backlog meanwhile) instead of accepting one it cannot serve.
void WebServer::Impl::accept() {
    if (connections >= cap) {
        waiting_for_room = true;
        return;
    }
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || stopping) return;
        if (ec) {
            accept_failed();
            return;
        }
        backoff = std::chrono::milliseconds(0);
        std::make_shared<HttpSession>(std::move(socket), *this)->run();
        accept();
    });
}

// Out of file descriptors (or another passing error): the waiting client
// stays in the backlog and would fail the next accept at once, so wait,
// longer each time, until a connection closes or the deadline frees one.
void WebServer::Impl::accept_failed() {
    ++accept_failures;
    backoff = std::clamp(backoff * 2, std::chrono::milliseconds(kFirstBackoff), std::chrono::milliseconds(kLongestBackoff));
    retry.expires_after(backoff);
    retry.async_wait([this](beast::error_code ec) {
        if (!ec && !stopping) accept();
    });
}

WebServer::WebServer(LiveBoard& live, WebServerOptions options)
    : impl_(std::make_unique<Impl>(live, std::move(options))) {
    Impl& s = *impl_;
    if (!std::filesystem::is_regular_file(std::filesystem::path(s.options.assets_dir) / "index.html"))
        throw std::runtime_error("the live view's page is not in '" + s.options.assets_dir + "' (index.html missing)");
    boost::system::error_code ec;
    const auto address = net::ip::make_address(s.options.address, ec);
    if (ec) throw std::runtime_error("'" + s.options.address + "' is not an IP address to listen on");
    // Anywhere but loopback, strangers can reach the port: a token is a
    // must, and one long enough not to be guessed.
    if (!address.is_loopback() && s.options.token.empty()) s.options.token = random_token();
    if (!address.is_loopback() && s.options.token.size() < kMinRemoteTokenLength)
        throw std::runtime_error("away from loopback the token must have at least " +
                                 std::to_string(kMinRemoteTokenLength) + " characters (it has " +
                                 std::to_string(s.options.token.size()) + "); leave it out for a random one");
    s.cap = connections_that_fit(s.options.max_connections);
    const tcp::endpoint endpoint{address, s.options.port};
    s.acceptor.open(endpoint.protocol(), ec);
    if (!ec) s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) s.acceptor.bind(endpoint, ec);
    if (!ec) s.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        throw std::runtime_error("cannot listen on " + s.options.address + ":" + std::to_string(s.options.port) + ": " +
                                 ec.message());
    s.port = s.acceptor.local_endpoint().port();
    const std::string p = ":" + std::to_string(s.port);
    if (address.is_unspecified()) {
        s.any_host = true;  // every name of the machine; the token guards it
    } else {
        const std::string a = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
        s.hosts.insert(a + p);
        if (address.is_loopback()) {
            s.hosts.insert("localhost" + p);
            s.hosts.insert("127.0.0.1" + p);
            s.hosts.insert("[::1]" + p);
        }
    }
}

WebServer::~WebServer() { stop(); }

void WebServer::start() {
    Impl& s = *impl_;
    // A second call while running does nothing; assigning to a joinable std::thread would end the
    // program.
    if (s.thread.joinable()) return;
    // The first accept is queued before the thread starts, because run() returns as soon as it
    // finds no work.
    s.accept();
    s.thread = std::thread([&s] { s.ioc.run(); });
}

void WebServer::stop() {
    Impl& s = *impl_;
    s.stopping = true;
    net::post(s.ioc, [&s] {
        beast::error_code ignored;
        s.acceptor.close(ignored);
        s.retry.cancel();
    });
    s.ioc.stop();
    if (s.thread.joinable()) s.thread.join();
}

uint16_t WebServer::port() const { return impl_->port; }

std::string WebServer::url() const {
    const Impl& s = *impl_;
    std::string host = s.options.address;
    if (host == "0.0.0.0") host = "127.0.0.1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    // Built from the bound port, so the link is right even when the options asked for port 0.
    std::string u = "http://" + host + ":" + std::to_string(s.port) + "/";
    if (!s.options.token.empty()) u += "?token=" + s.options.token;
    return u;
}

size_t WebServer::open_sockets() const { return impl_->sockets.load(); }
size_t WebServer::open_connections() const { return impl_->connections.load(); }
size_t WebServer::connection_cap() const { return impl_->cap; }
size_t WebServer::accept_failures() const { return impl_->accept_failures.load(); }

std::string WebServer::random_token() {
    std::random_device rd;  // the system's random source on Linux
    char buf[33];
    // Four 32-bit values of eight hex digits each, at offsets 0, 8, 16 and 24. Each call also
    // writes a terminating zero that the next one overwrites; the last lands in buf[32], hence 33
    // bytes for 32 characters.
    for (int i = 0; i < 4; ++i) std::snprintf(buf + 8 * i, 9, "%08x", rd());
    return std::string(buf, 32);
}

}  // namespace vboard
