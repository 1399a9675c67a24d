#pragma once
// LAN discovery over UDP: "discover" broadcasts on every active interface, "announce"
// answers by unicast, and the receive loop that enters senders into the peers map and
// starts the probes that pair them.

#include <atomic>
#include <chrono>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "model/views.hpp"
#include "model/result.hpp"
#include "platform/socket.hpp"
#include "platform/udp.hpp"

namespace model {
struct Runtime;
}

namespace discovery {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t MAX_DATAGRAM_SIZE = 1200;
inline constexpr auto DISCOVERY_INTERVAL = std::chrono::seconds(30);
inline constexpr auto DISCOVERY_SENDER_INTERVAL = std::chrono::seconds(1);
inline constexpr std::size_t MAX_DISCOVERY_SENDERS = 2000;

// Sends one packet of the given kind from the interface's address.
Status send_packet(model::Runtime& runtime, const model::LocalInterface& interface, std::string_view kind,
                   platform::Ipv4 address, std::uint16_t port);

// One "discover" from every active interface to its broadcast address.
Status discover_peers(model::Runtime& runtime);

// Thread body: one discover_peers, its result dropped.
void broadcast_discover(std::shared_ptr<model::Runtime> runtime);

// What the receive loop needs of the world: the clock, the datagrams, and the three
// things it sends or starts. The real one sits on the discovery socket.
class DiscoveryLink {
public:
    virtual ~DiscoveryLink() = default;
    virtual Clock::time_point now() = 0;
    // Waits at most `wait` for one datagram.
    virtual Result<platform::Datagram> receive(std::span<std::byte> buffer, std::chrono::milliseconds wait) = 0;
    virtual void discover() = 0;
    virtual void announce(const model::LocalInterface& from, platform::Ipv4 address, std::uint16_t port) = 0;
    // Starts probe_peer; the probe slot is already taken and the probe releases it.
    virtual void probe(model::Peer peer, platform::Ipv4 sender) = 0;
};

// The state of one receive loop: its broadcast timer and the per-sender table.
class DiscoveryReceiver {
public:
    DiscoveryReceiver(std::shared_ptr<model::Runtime> runtime, DiscoveryLink& link);

    // One pass: the broadcast when due, then at most one datagram handled, its sender's
    // one-second rule measured from the moment it arrived. The wait for the datagram ends
    // when the next broadcast falls due.
    void step();

private:
    void handle(std::span<const std::byte> bytes, platform::Ipv4 sender, Clock::time_point now);
    bool admit_sender(platform::Ipv4 sender, Clock::time_point now);

    std::shared_ptr<model::Runtime> runtime_;
    DiscoveryLink& link_;
    std::optional<Clock::time_point> last_broadcast_;
    std::map<platform::Ipv4, Clock::time_point> senders_;
    std::array<std::byte, MAX_DATAGRAM_SIZE + 1> buffer_{};
};

// Removes every entry of a device that discovery entered, that never answered a probe and
// whose latest datagram is at least the silence limit old: it was never stored, and its next
// datagram enters it again. Paired devices and those that forget_peer made unpaired stay.
void expire_silent_peers(model::Runtime& runtime, Clock::time_point now);

// Thread body; owns the socket, which is bound to 0.0.0.0 and the service port. It ends
// once the stop flag is set and a second handle of the socket shut down, which wakes it.
void discovery_receive_loop(std::shared_ptr<model::Runtime> runtime, platform::Socket socket,
                            std::shared_ptr<std::atomic<bool>> stop);

// Starts discovery_receive_loop on a thread of its own; fails when no thread can be made
// (the socket is closed then).
Result<std::thread> start_discovery(std::shared_ptr<model::Runtime> runtime, platform::Socket socket,
                            std::shared_ptr<std::atomic<bool>> stop);

}  // namespace discovery
