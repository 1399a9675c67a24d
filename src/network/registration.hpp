#pragma once
// The one place where a device becomes a paired peer: table peers and
// Runtime.peers, under Runtime.db then Runtime.peers.

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/result.hpp"

namespace model {
struct Runtime;
}
namespace identity {
struct AutoHello;
}

namespace network {

inline constexpr std::size_t MAX_PEERS = 1000;  // stored peers; the discovery map uses the same bound

// hello is the peer's AutoHello as received inside TLS; host and port are the
// address to store when the address rule takes it.
Status register_peer(model::Runtime& runtime, const identity::AutoHello& hello, const std::string& host,
                     std::uint16_t port);

}  // namespace network
