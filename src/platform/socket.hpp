#pragma once
// TCP sockets: one move-only owner per descriptor, and the few calls the peer
// protocol needs. Every descriptor is close-on-exec; writes never raise SIGPIPE.
// Errors come back as readable texts ("Connection refused (os error 111)").

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/result.hpp"
#include "platform/fd.hpp"

namespace platform {

// An IPv4 address in host byte order (192.168.1.20 is 0xC0A80114).
using Ipv4 = std::uint32_t;

// Strict dotted decimal: four numbers 0-255, no leading zeros, nothing else, at
// most 15 characters. Fails with "invalid IPv4 address syntax".
Result<Ipv4> parse_ipv4(std::string_view text);
std::string format_ipv4(Ipv4 address);

// The address of one end of a connected socket.
struct SocketAddress {
    bool ipv6 = false;
    Ipv4 ipv4 = 0;        // when !ipv6
    bool loopback = false; // 127.0.0.0/8, or ::1
    std::string ip;       // standard text form without port
    std::uint16_t port = 0;
};

// An owned socket descriptor: move-only, closed with its owner. It converts to
// a plain UniqueFd by move (Runtime.connections keeps second handles so).
class Socket : public UniqueFd {
public:
    using UniqueFd::UniqueFd;
    int fd() const { return get(); }
    void close() { reset(); }
};

// Blocking connect with a time-out (non-blocking connect + poll); the socket
// is returned in blocking mode.
Result<Socket> tcp_connect(Ipv4 address, std::uint16_t port, std::chrono::milliseconds timeout);

// A listening socket with SO_REUSEADDR (so a port can be bound again while old
// connections sit in TIME_WAIT), in blocking mode.
Result<Socket> tcp_listen(Ipv4 address, std::uint16_t port, int backlog);

// Accepts one pending connection. On a non-blocking listener "nothing pending" is
// no connection and no error; every other failure (descriptors or memory ran out, a
// connection aborted while it waited) is an error.
Result<std::optional<Socket>> tcp_accept(const Socket& listener);

Status set_nonblocking(const Socket& socket, bool nonblocking);
// Small writes (lines, frame prefixes, TLS flights) leave at once instead of
// waiting for the peer's delayed acknowledgement.
Status set_nodelay(const Socket& socket);
// Waits until the socket is readable (a listener: a connection is pending, or it
// was shut down) or the time-out has passed, without a limit when there is none;
// returns whether it became readable.
bool wait_readable(const Socket& socket, std::optional<std::chrono::milliseconds> timeout);
Status set_read_timeout(const Socket& socket, std::chrono::milliseconds timeout);
Status set_write_timeout(const Socket& socket, std::chrono::milliseconds timeout);

Result<SocketAddress> local_address(const Socket& socket);
Result<SocketAddress> remote_address(const Socket& socket);

// A second close-on-exec descriptor of the same connection, so another thread
// can shut it down; shutdown (not close) is what wakes a blocked reader.
Result<Socket> duplicate(const Socket& socket);
void shutdown_both(const UniqueFd& socket);
// The reading direction alone: a blocked or later read meets the end of the
// stream at once, while writes still go out.
void shutdown_read(const UniqueFd& socket);

// Reads exactly out.size() bytes: a time-out, a reset or the end of the stream
// before that is an error.
Status read_exact(const Socket& socket, std::span<std::byte> out);
Status write_all(const Socket& socket, std::span<const std::byte> data);

// Error texts shared with the TLS layer.
std::string os_error_text(int error);
inline constexpr std::string_view END_OF_STREAM_TEXT = "connection closed by the peer";

// Called before the first connection: a write to a closed peer inside the TLS
// library must be an error, not the end of the process.
void ignore_sigpipe();

}  // namespace platform
