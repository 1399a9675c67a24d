#pragma once
// The client side of the peer protocol up to the request: a TCP connection
// with the peer time-outs, the public identity in clear, and the automatic
// pairing that turns a known peer into an authenticated TLS client stream.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "model/result.hpp"
#include "platform/stream.hpp"
#include "platform/tls.hpp"

namespace model {
struct Runtime;
struct Peer;
}  // namespace model
namespace identity {
struct PublicIdentity;
}

namespace network {

inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds CONNECTION_TIMEOUT{10000};

// host must be dotted-decimal IPv4 ("IPv4アドレスを指定してください"), port
// not 0; read and write time-outs are CONNECTION_TIMEOUT.
Result<platform::PlainStream> connect_tcp(std::string_view host, std::uint16_t port);

// The peer's validated identity, over a connection of its own.
Result<identity::PublicIdentity> fetch_peer_identity(std::string_view host, std::uint16_t port);

// A TLS client stream authenticated as peer.deviceId at peer.host:peer.port;
// registers the peer on success (both sides then hold each other as paired).
Result<platform::TlsStream> connect_peer(model::Runtime& runtime, const model::Peer& peer);

}  // namespace network
