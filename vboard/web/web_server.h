// The live view's HTTP and WebSocket server (Boost.Beast): serves the page's
// files and talks to the page over one WebSocket per tab, on a thread of its
// own. It only reads what the live board publishes and queues commands, so a
// slow or vanished browser never holds the board up.
//
// Reached only from its own origin: a request whose Host is not one of the
// server's own names, or whose Origin is another site, is refused (a page
// elsewhere in the user's browser must not drive the board), and with a
// token set every request for the page or the socket must carry it
// (?token=...). Without an explicit address it listens on 127.0.0.1 only.
// No other site may frame the page (a click there would drive the board).
//
// Bounded as a server on a shared machine must be: a cap on open
// connections that leaves room under the process's file limit, a short
// deadline for each request, a backoff when accepting fails (out of file
// descriptors), and only regular files straight in the assets folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vboard {

class LiveBoard;

// The folder of the page's files in the source tree this was built from.
std::string default_web_assets();

// Away from loopback a token shorter than this is refused: it is all that
// stands between the network and the board.
constexpr size_t kMinRemoteTokenLength = 16;

struct WebServerOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 0;                 // 0: any free port
    std::string token;                 // empty: none asked for
    std::string assets_dir;            // index.html, app.js, style.css
    double push_period_s = 0.05;       // one update per socket this often at most
    size_t max_samples_per_push = 2000;  // scope points per update; more are thinned
    size_t max_connections = 128;      // at most this many open at once (fewer if the file limit is low)
    double request_deadline_s = 5;     // a request (headers and body) must arrive within this
};

class WebServer {
public:
    // Binds and listens; throws std::runtime_error (address in use, bad
    // address, missing assets, a short token away from loopback).
    WebServer(LiveBoard& live, WebServerOptions options);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    void start();  // serves on its own thread
    void stop();   // closes every connection and joins the thread

    uint16_t port() const;
    // http://ADDRESS:PORT/ with ?token=... when one is set.
    std::string url() const;
    size_t open_sockets() const;
    // Connections open now (HTTP and WebSocket), the cap on them, and how
    // often accepting one failed (each failure backs off before retrying).
    size_t open_connections() const;
    size_t connection_cap() const;
    size_t accept_failures() const;

    // A random token of 32 hex digits from the system's random source.
    static std::string random_token();

    struct Impl;  // the sessions in the source file reach it

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vboard
