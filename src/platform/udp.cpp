/*
 * Wraps the socket calls for IPv4 UDP. Each function makes one system call, building its
 * sockaddr_in with ipv4_endpoint where it needs one, and turns a failure into the errno text. A
 * socket from udp_bind is close-on-exec, broadcast must be enabled on it before udp_send can reach
 * a broadcast address, and udp_receive reports a datagram's full length and its IPv4 sender.
 */
#include "platform/udp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform {
namespace {

// Ipv4 and the port arrive in host byte order; htonl and htons put them in the network order
// sockaddr_in holds, and the zero-initialisation clears the remaining fields.
sockaddr_in ipv4_endpoint(Ipv4 address, std::uint16_t port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_addr.s_addr = htonl(address);
    endpoint.sin_port = htons(port);
    return endpoint;
}

}  // namespace

Result<Socket> udp_bind(Ipv4 address, std::uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return fail(os_error_text(errno));
    sockaddr_in endpoint = ipv4_endpoint(address, port);
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0) {
        return fail(os_error_text(errno));
    }
    return socket;
}

Status enable_broadcast(const Socket& socket) {
    int on = 1;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        return fail(os_error_text(errno));
    }
    return {};
}

Status udp_send(const Socket& socket, std::span<const std::byte> datagram, Ipv4 address, std::uint16_t port) {
    sockaddr_in endpoint = ipv4_endpoint(address, port);
    // MSG_NOSIGNAL makes a failing send return an error instead of raising SIGPIPE; a short count
    // is not tested because a datagram socket sends a datagram whole or not at all.
    ssize_t sent = ::sendto(socket.fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint);
    if (sent < 0) return fail(os_error_text(errno));
    return {};
}

Result<Datagram> udp_receive(const Socket& socket, std::span<std::byte> buffer) {
    sockaddr_storage from{};
    socklen_t from_size = sizeof from;
    // With MSG_TRUNC, recvfrom returns the datagram's real length even when only buffer.size()
    // bytes were copied, so a 1500-byte datagram read into a 1024-byte buffer reports size 1500.
    ssize_t size = ::recvfrom(socket.fd(), buffer.data(), buffer.size(), MSG_TRUNC,
                              reinterpret_cast<sockaddr*>(&from), &from_size);
    if (size < 0) return fail(os_error_text(errno));
    Datagram datagram;
    datagram.size = static_cast<std::size_t>(size);
    // For any other address family, source stays empty.
    if (from.ss_family == AF_INET) {
        datagram.source = ntohl(reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr);
    }
    return datagram;
}

}  // namespace platform
