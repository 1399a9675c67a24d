#pragma once
// UDP datagrams for LAN discovery: a socket bound to one address, broadcast sends,
// and receives that tell an oversized datagram from one that fits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "model/result.hpp"
#include "platform/socket.hpp"

namespace platform {

// A close-on-exec UDP socket bound to address:port (port 0: any free port).
Result<Socket> udp_bind(Ipv4 address, std::uint16_t port);

Status enable_broadcast(const Socket& socket);

Status udp_send(const Socket& socket, std::span<const std::byte> datagram, Ipv4 address, std::uint16_t port);

struct Datagram {
    std::size_t size = 0;          // the datagram's real length, also when it did not fit the buffer
    std::optional<Ipv4> source;    // none when the sender is not an IPv4 address
};

// Waits for one datagram as long as the socket's read time-out allows; the time-out
// is an error like any other.
Result<Datagram> udp_receive(const Socket& socket, std::span<std::byte> buffer);

}  // namespace platform
