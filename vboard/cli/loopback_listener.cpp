/*
 * Opens, binds and listens on an IPv4 TCP socket; the caller owns the returned descriptor, and a
 * failure throws with none left open.
 */
#include "cli/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vboard {

LoopbackListener listen_on_loopback(uint16_t port, const char* who) {
    LoopbackListener l;
    l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.fd < 0) throw std::runtime_error(std::string(who) + ": socket: " + std::strerror(errno));
    // Lets a restarted server bind its port while old connections linger in TIME_WAIT.
    const int one = 1;
    ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l.fd, 1) != 0) {
        // The reason is copied before close, which may change errno.
        const std::string why = std::strerror(errno);
        ::close(l.fd);
        throw std::runtime_error(std::string(who) + ": cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    // For port 0 the kernel chooses at bind time, so the real number is read back into addr.
    socklen_t len = sizeof addr;
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    l.port = ntohs(addr.sin_port);
    return l;
}

}  // namespace vboard
