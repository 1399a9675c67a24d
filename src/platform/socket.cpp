/*
 * Wraps IPv4 TCP socket calls behind Socket and Result, turning errno into text through
 * os_error_text. Each socket made here, accepted connections included, is close-on-exec, and
 * SIGPIPE is ignored process-wide before the first TCP socket exists; sends also pass
 * MSG_NOSIGNAL. tcp_connect goes non-blocking only to bound the connect by a deadline, then
 * returns a blocking socket. Reads and writes on that socket can be bounded by set_read_timeout
 * and set_write_timeout, and read_exact and write_all report those time-outs as ETIMEDOUT.
 * Addresses are kept as host-order integers and converted only at the sockaddr boundary.
 */
#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

constexpr std::string_view INVALID_IPV4_TEXT = "invalid IPv4 address syntax";

Status os_failure(int error) { return fail(os_error_text(error)); }

// Converts the host-order address and port to the network order that sockaddr_in expects.
sockaddr_in ipv4_sockaddr(Ipv4 address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return sa;
}

Result<Socket> new_tcp_socket() {
    ignore_sigpipe();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(os_error_text(errno));
    return Socket(fd);
}

Status set_timeout(const Socket& socket, int option, std::chrono::milliseconds timeout) {
    timeval tv{};
    // Splits milliseconds into seconds and microseconds; for example, 2500 ms gives 2 s and 500000
    // us. A zero timeout means these options wait without limit.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(socket.get(), SOL_SOCKET, option, &tv, sizeof tv) != 0) return os_failure(errno);
    return {};
}

// An IPv4 address fills the numeric field and its text, and counts as loopback for any 127.x.x.x.
// An IPv6 address gives only text, port and flags. Any other family fails with EAFNOSUPPORT.
Result<SocketAddress> to_socket_address(const sockaddr_storage& storage) {
    SocketAddress out;
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto& sa = reinterpret_cast<const sockaddr_in&>(storage);
        out.ipv4 = ntohl(sa.sin_addr.s_addr);
        out.port = ntohs(sa.sin_port);
        out.loopback = (out.ipv4 >> 24) == 127;
        out.ip = format_ipv4(out.ipv4);
        return out;
    }
    if (storage.ss_family == AF_INET6) {
        const auto& sa = reinterpret_cast<const sockaddr_in6&>(storage);
        out.ipv6 = true;
        out.port = ntohs(sa.sin6_port);
        out.loopback = IN6_IS_ADDR_LOOPBACK(&sa.sin6_addr);
        ::inet_ntop(AF_INET6, &sa.sin6_addr, text, sizeof text);
        out.ip = text;
        return out;
    }
    return fail(os_error_text(EAFNOSUPPORT));
}

// A time-out on a socket with SO_RCVTIMEO/SO_SNDTIMEO shows as EAGAIN: report
// it as the time-out it is.
int io_error(int error) { return error == EAGAIN || error == EWOULDBLOCK ? ETIMEDOUT : error; }

}  // namespace

Result<Ipv4> parse_ipv4(std::string_view text) {
    if (text.size() > 15) return fail(std::string(INVALID_IPV4_TEXT));
    Ipv4 address = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return fail(std::string(INVALID_IPV4_TEXT));
            ++pos;
        }
        std::size_t start = pos;
        unsigned value = 0;
        // At most three digits are read per part. A fourth digit is left in place, so the
        // following dot check or the final length check fails.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        std::size_t digits = pos - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return fail(std::string(INVALID_IPV4_TEXT));
        address = (address << 8) | value;
    }
    if (pos != text.size()) return fail(std::string(INVALID_IPV4_TEXT));
    return address;
}

std::string format_ipv4(Ipv4 address) {
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xff) + '.' +
           std::to_string((address >> 8) & 0xff) + '.' + std::to_string(address & 0xff);
}

std::string os_error_text(int error) {
    char buffer[256] = {};
    // GNU strerror_r returns the text, which may or may not live in buffer.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error) + ")";
}

void ignore_sigpipe() {
    static std::once_flag once;
    // call_once makes the handler change happen once, even when several threads create their first
    // socket at the same time.
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Result<Socket> tcp_connect(Ipv4 address, std::uint16_t port, std::chrono::milliseconds timeout) {
    Socket socket = TRY(new_tcp_socket());
    TRY(set_nonblocking(socket, true));
    sockaddr_in sa = ipv4_sockaddr(address, port);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) return fail(os_error_text(errno));
        // The deadline is fixed once, so a poll restarted after EINTR gets only the remaining time
        // and does not start over.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return fail(os_error_text(ETIMEDOUT));
            pollfd pfd{socket.get(), POLLOUT, 0};
            int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return fail(os_error_text(errno));
            if (ready == 0) return fail(os_error_text(ETIMEDOUT));
            break;
        }
        // A writable socket means the connect has finished; SO_ERROR tells success apart from
        // refusal or any other failure.
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return fail(os_error_text(errno));
        if (error != 0) return fail(os_error_text(error));
    }
    // Switches back to blocking, so later reads and writes wait, up to any socket timeouts.
    TRY(set_nonblocking(socket, false));
    return socket;
}

Result<Socket> tcp_listen(Ipv4 address, std::uint16_t port, int backlog) {
    Socket socket = TRY(new_tcp_socket());
    int one = 1;
    // SO_REUSEADDR lets a restarted listener bind its port while old connections still linger in
    // TIME_WAIT.
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(os_error_text(errno));
    sockaddr_in sa = ipv4_sockaddr(address, port);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return fail(os_error_text(errno));
    if (::listen(socket.get(), backlog) != 0) return fail(os_error_text(errno));
    return socket;
}

Result<std::optional<Socket>> tcp_accept(const Socket& listener) {
    // No peer address is requested here; remote_address gives it later. EAGAIN can only come from
    // a non-blocking listener, and it yields an empty value instead of an error.
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return fail(os_error_text(errno));
}

Status set_nonblocking(const Socket& socket, bool nonblocking) {
    int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0) return os_failure(errno);
    flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(socket.get(), F_SETFL, flags) != 0) return os_failure(errno);
    return {};
}

Status set_nodelay(const Socket& socket) {
    int one = 1;
    if (::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return os_failure(errno);
    return {};
}

bool wait_readable(const Socket& socket, std::optional<std::chrono::milliseconds> timeout) {
    pollfd pfd{socket.fd(), POLLIN, 0};
    int limit = -1;
    // Negative timeouts become 0 and very large ones become INT_MAX milliseconds; with no timeout,
    // poll waits indefinitely. A poll error, EINTR included, and a time-out both give false.
    // Hang-up and error states count as ready.
    if (timeout) limit = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout->count(), 0, INT_MAX));
    return ::poll(&pfd, 1, limit) > 0;
}

Status set_read_timeout(const Socket& socket, std::chrono::milliseconds timeout) {
    return set_timeout(socket, SO_RCVTIMEO, timeout);
}

Status set_write_timeout(const Socket& socket, std::chrono::milliseconds timeout) {
    return set_timeout(socket, SO_SNDTIMEO, timeout);
}

Result<SocketAddress> local_address(const Socket& socket) {
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&storage), &len) != 0) return fail(os_error_text(errno));
    return to_socket_address(storage);
}

Result<SocketAddress> remote_address(const Socket& socket) {
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    if (::getpeername(socket.get(), reinterpret_cast<sockaddr*>(&storage), &len) != 0) return fail(os_error_text(errno));
    return to_socket_address(storage);
}

Result<Socket> duplicate(const Socket& socket) {
    // Gives the lowest free descriptor with close-on-exec set. It shares the open socket with the
    // original, so a shutdown through either handle affects both.
    int fd = ::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(os_error_text(errno));
    return Socket(fd);
}

// The result of shutdown is ignored.
void shutdown_both(const UniqueFd& socket) { ::shutdown(socket.get(), SHUT_RDWR); }

void shutdown_read(const UniqueFd& socket) { ::shutdown(socket.get(), SHUT_RD); }

Status read_exact(const Socket& socket, std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // A zero-length read before `out` is full means the peer closed early. EINTR retries; any
        // other error ends the read.
        ssize_t n = ::recv(socket.get(), out.data() + done, out.size() - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return fail(std::string(END_OF_STREAM_TEXT));
        } else if (errno != EINTR) {
            return os_failure(io_error(errno));
        }
    }
    return {};
}

Status write_all(const Socket& socket, std::span<const std::byte> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A partial send continues from
        // `done`, and EINTR retries.
        ssize_t n = ::send(socket.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            return os_failure(io_error(errno));
        }
    }
    return {};
}

}  // namespace platform
