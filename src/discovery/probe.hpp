#pragma once
// The probe that the discovery loop starts for a device whose datagram showed something
// new: one "ping", which pairs an unpaired device, and for a paired one the reply's name
// and presence and a changed address taken over.

#include <memory>

#include "model/views.hpp"
#include "platform/socket.hpp"

namespace model {
struct Runtime;
}

namespace discovery {

// Thread body. The caller has taken a worker slot, and for a device that never answered an
// unanswered-probe slot as well; the probe releases them before it ends.
// peer is a copy of the map entry with the datagram's address and port.
void probe_peer(std::shared_ptr<model::Runtime> runtime, model::Peer peer, platform::Ipv4 sender);

// Starts probe_peer detached; when no thread can be made the slot is released at once.
void start_probe_peer(std::shared_ptr<model::Runtime> runtime, model::Peer peer, platform::Ipv4 sender);

}  // namespace discovery
