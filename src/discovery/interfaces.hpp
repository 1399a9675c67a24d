#pragma once
// This device's IPv4 addresses and the one rule by which addresses are ranked.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/views.hpp"
#include "model/result.hpp"
#include "platform/interfaces.hpp"
#include "platform/socket.hpp"

namespace model {
struct Runtime;
}

namespace discovery {

// The local IPv4 interface addresses, sorted by name and then address text, without
// repeats of one name and address. Fails with the system's error text.
Result<std::vector<model::LocalInterface>> local_interfaces();

// The conversion behind local_interfaces, apart from asking the system.
std::vector<model::LocalInterface> to_local_interfaces(const std::vector<platform::InterfaceAddress>& addresses);

// The entries whose name is not one of the disabled names (byte comparison).
std::vector<model::LocalInterface> enabled_interfaces(std::vector<model::LocalInterface> interfaces,
                                               const std::vector<std::string>& disabled);

// 0 private, 1 other unicast, 2 link-local, 3 loopback, 4 unusable; smaller is better.
unsigned address_class(platform::Ipv4 address);

// The entry by which this device names itself, or null when no address parses.
const model::LocalInterface* preferred_address(const std::vector<model::LocalInterface>& interfaces);

// Whether the candidate address at which a device was just seen becomes its host.
bool should_replace_address(const model::Peer& peer, platform::Ipv4 candidate, std::uint64_t now);

// This device as a peer entry.
model::Peer self_peer(model::Runtime& runtime);

}  // namespace discovery
