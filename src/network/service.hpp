#pragma once
// Switching the peer service on and off, and keeping its listeners and the discovery
// receiver in line with the settings and the machine's interfaces.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/views.hpp"
#include "model/result.hpp"

namespace model {
struct Runtime;
}

namespace network {

struct ListenerEntry;
struct DiscoveryHandle;

inline constexpr auto SERVICE_TICK_INTERVAL = std::chrono::seconds(1);
inline constexpr int LISTEN_BACKLOG = 128;

// Switches the service on (a tick thread starts when it was off) and reconciles.
Status start_service(const std::shared_ptr<model::Runtime>& runtime);

// Switches everything off; cannot fail.
void stop_service(model::Runtime& runtime);

Status reconcile_listeners(const std::shared_ptr<model::Runtime>& runtime);

// Both are called with Runtime.network held, with the entry already taken out.
void stop_listener(model::Runtime& runtime, ListenerEntry entry);
void stop_discovery(DiscoveryHandle handle);

// One row per local interface, for the snapshot.
Result<std::vector<model::InterfaceStatus>> network_status(model::Runtime& runtime);

// Thread body: reconciles, drops silent discovered entries and schedules probes every second
// while the service is on and the generation is still the one it was started for.
void service_tick(std::weak_ptr<model::Runtime> runtime, std::uint64_t generation);

}  // namespace network
