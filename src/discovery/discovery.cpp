/*
 * Finds peers on the LAN with UDP broadcasts and keeps the shared peer map up to date from the
 * packets that come back. start_discovery runs discovery_receive_loop on its own thread, which
 * calls DiscoveryReceiver::step until the shared stop flag is set. Each step broadcasts "discover"
 * on every active interface when the interval has passed, then waits for at most one datagram
 * until the next broadcast is due. Accepted packets add or update a peer, may start a probe, and a
 * "discover" is answered with an "announce". The receiver does all timing and I/O through a
 * DiscoveryLink, and SocketLink is the link backed by the real socket and runtime.
 */
#include "discovery/discovery.hpp"

#include <string>
#include <utility>
#include <vector>

#include "discovery/interfaces.hpp"
#include "discovery/packet.hpp"
#include "discovery/probe.hpp"
#include "identity/public_identity.hpp"
#include "identity/uuid_text.hpp"
#include "model/runtime.hpp"
#include "network/connections.hpp"
#include "network/registration.hpp"
#include "platform/thread.hpp"

namespace discovery {

using platform::format_ipv4;
using platform::Ipv4;
using platform::parse_ipv4;

namespace {

// Copies the list under the lock so callers can iterate without holding it.
std::vector<model::LocalInterface> copy_active_interfaces(model::Runtime& runtime) {
    return *runtime.active_interfaces.lock();
}

// The first active interface whose subnet holds the sender.
std::optional<model::LocalInterface> interface_for(model::Runtime& runtime, Ipv4 sender) {
    for (auto& entry : copy_active_interfaces(runtime)) {
        auto address = parse_ipv4(entry.address);
        auto netmask = parse_ipv4(entry.netmask);
        if (address && netmask && ((sender ^ *address) & *netmask) == 0) return std::move(entry);
    }
    return std::nullopt;
}

bool acceptable(const Packet& packet, const std::string& own_id) {
    return packet.app == PACKET_APP && packet.version == 1 && packet.device_id != own_id &&
           identity::parse_uuid(packet.device_id).has_value() &&
           packet.display_name.size() <= identity::MAX_DISPLAY_NAME_SIZE && packet.port != 0 &&
           (packet.kind == "discover" || packet.kind == "announce");
}

class SocketLink final : public DiscoveryLink {
public:
    SocketLink(std::shared_ptr<model::Runtime> runtime, platform::Socket socket)
        : runtime_(std::move(runtime)), socket_(std::move(socket)) {}

    Clock::time_point now() override { return Clock::now(); }
    Result<platform::Datagram> receive(std::span<std::byte> buffer, std::chrono::milliseconds wait) override {
        // A timeout comes back as a failure, which step treats like any missing datagram.
        if (!platform::wait_readable(socket_, wait)) return fail("no datagram within the wait");
        return platform::udp_receive(socket_, buffer);
    }
    void discover() override { (void)discover_peers(*runtime_); }
    void announce(const model::LocalInterface& from, Ipv4 address, std::uint16_t port) override {
        (void)send_packet(*runtime_, from, "announce", address, port);
    }
    void probe(model::Peer peer, Ipv4 sender) override { start_probe_peer(runtime_, std::move(peer), sender); }

private:
    std::shared_ptr<model::Runtime> runtime_;
    platform::Socket socket_;
};

}  // namespace

// Binds an ephemeral port on the interface's own address so the packet leaves from that interface.
// The packet's port field carries the configured listening port, not this source port. The
// settings lock is released before sending.
Status send_packet(model::Runtime& runtime, const model::LocalInterface& interface, std::string_view kind,
                   Ipv4 address, std::uint16_t port) {
    auto local = TRY(parse_ipv4(interface.address));
    auto socket = TRY(platform::udp_bind(local, 0));
    TRY(platform::enable_broadcast(socket));
    std::string datagram;
    {
        auto settings = runtime.settings.lock();
        datagram = write_packet(Packet{
            .app = std::string(PACKET_APP),
            .version = 1,
            .kind = std::string(kind),
            .device_id = runtime.identity.device_id,
            .display_name = settings->display_name,
            .presence = settings->presence,
            .port = settings->port,
        });
    }
    return platform::udp_send(socket, std::as_bytes(std::span(datagram)), address, port);
}

// One send per active interface with a parseable broadcast address, all aimed at the configured
// port. The call succeeds if at least one send did.
Status discover_peers(model::Runtime& runtime) {
    auto interfaces = copy_active_interfaces(runtime);
    std::uint16_t port = runtime.settings.lock()->port;
    if (interfaces.empty()) return fail("待ち受け中のインターフェースがありません");
    bool sent = false;
    for (const auto& entry : interfaces) {
        auto broadcast = parse_ipv4(entry.broadcast);
        if (!broadcast) continue;
        if (send_packet(runtime, entry, "discover", *broadcast, port)) sent = true;
    }
    if (!sent) return fail("端末検索の送信に失敗しました");
    return {};
}

void broadcast_discover(std::shared_ptr<model::Runtime> runtime) { (void)discover_peers(*runtime); }

DiscoveryReceiver::DiscoveryReceiver(std::shared_ptr<model::Runtime> runtime, DiscoveryLink& link)
    : runtime_(std::move(runtime)), link_(link) {}

// The first call always broadcasts because no broadcast time is stored yet. Clearing senders_
// gives every address a fresh admission each interval.
void DiscoveryReceiver::step() {
    auto now = link_.now();
    if (!last_broadcast_ || now - *last_broadcast_ > DISCOVERY_INTERVAL) {
        link_.discover();
        last_broadcast_ = now;
        senders_.clear();
    }
    // The next broadcast falls due once strictly more than the interval has passed.
    auto due = std::chrono::floor<std::chrono::milliseconds>(*last_broadcast_ + DISCOVERY_INTERVAL - now);
    // Flooring to whole milliseconds can end the wait just before the deadline, so 1 ms is added:
    // 2.4 ms left floors to 2 and waits 3, letting the next step's strict comparison fire. The
    // remaining time is never negative, because a broadcast just set it to the full interval.
    auto datagram = link_.receive(buffer_, due + std::chrono::milliseconds(1));
    if (!datagram) return;
    // Oversized or sourceless datagrams are dropped. The clock is read again after the wait so
    // rate limiting uses the arrival time.
    if (datagram->size > MAX_DATAGRAM_SIZE || !datagram->source) return;
    handle(std::span(buffer_).first(datagram->size), *datagram->source, link_.now());
}

// New addresses are admitted until the table holds MAX_DISCOVERY_SENDERS. A known address is
// admitted again only after DISCOVERY_SENDER_INTERVAL, and its time moves only on admission.
bool DiscoveryReceiver::admit_sender(Ipv4 sender, Clock::time_point now) {
    auto known = senders_.find(sender);
    if (known == senders_.end()) {
        if (senders_.size() >= MAX_DISCOVERY_SENDERS) return false;
        senders_.emplace(sender, now);
        return true;
    }
    if (now - known->second < DISCOVERY_SENDER_INTERVAL) return false;
    known->second = now;
    return true;
}

// Packets off every local subnet or failing validation are dropped before admit_sender, so they
// take no sender slot.
void DiscoveryReceiver::handle(std::span<const std::byte> bytes, Ipv4 sender, Clock::time_point now) {
    model::Runtime& runtime = *runtime_;
    auto from = interface_for(runtime, sender);
    if (!from) return;
    auto packet = read_packet(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!packet || !acceptable(*packet, runtime.identity.device_id)) return;
    if (!admit_sender(sender, now)) return;

    const std::string host = format_ipv4(sender);
    const std::uint64_t seen = model::now_secs();
    {
        auto peers = runtime.peers.lock();
        auto entry = peers->find(packet->device_id);
        // When the map is full, unknown devices get no entry and no probe, though a "discover"
        // from them is still answered below.
        if (entry == peers->end() && peers->size() < network::MAX_PEERS) {
            entry = peers
                        ->emplace(packet->device_id, model::Peer{
                                                        .device_id = packet->device_id,
                                                        .display_name = packet->display_name,
                                                        .presence = packet->presence,
                                                        .host = host,
                                                        .port = packet->port,
                                                        .trusted = false,
                                                        .latency_ms = std::nullopt,
                                                        .last_seen = 0,
                                                        .unread = 0,
                                                        .heard = now,
                                                    })
                        .first;
        }
        if (entry != peers->end()) {
            model::Peer& peer = entry->second;
            // Only an existing heard time is refreshed, so peers without one are never given one
            // here and never expire.
            if (peer.heard) peer.heard = now;
            // A trusted peer keeps its stored name, presence and address. last_seen advances only
            // for packets from that exact host and port.
            if (peer.trusted) {
                if (peer.host == host && peer.port == packet->port) peer.last_seen = seen;
            } else {
                peer.display_name = packet->display_name;
                peer.presence = packet->presence;
                // The latency is cleared when the address changes, because it was measured for the
                // old one.
                if (should_replace_address(peer, sender, seen)) {
                    if (peer.host != host || peer.port != packet->port) peer.latency_ms = std::nullopt;
                    peer.host = host;
                    peer.port = packet->port;
                    peer.last_seen = seen;
                }
            }
        }
    }
    std::optional<model::Peer> probe;
    {
        auto peers = runtime.peers.lock();
        auto entry = peers->find(packet->device_id);
        if (entry != peers->end()) {
            const model::Peer& peer = entry->second;
            bool changed = peer.host != host || peer.port != packet->port ||
                           peer.display_name != packet->display_name || peer.presence != packet->presence;
            // Untrusted peers are always probed. Trusted ones are probed only when the address
            // would be replaced and something differs. The copy carries the packet's address while
            // the stored peer keeps its old one.
            if (!peer.trusted || (should_replace_address(peer, sender, seen) && changed)) {
                probe = peer;
                probe->host = host;
                probe->port = packet->port;
            }
        }
    }
    if (probe && network::take_probe_slot(runtime, probe->trusted)) link_.probe(std::move(*probe), sender);
    // The answer goes from the matching interface to the sender at the port the packet announced.
    // State change is signalled for every admitted packet, even an unchanged one.
    if (packet->kind == "discover") link_.announce(*from, sender, packet->port);
    model::notify_state_changed(runtime);
}

void expire_silent_peers(model::Runtime& runtime, Clock::time_point now) {
    const auto limit = runtime.network.lock()->timings.silence_limit;
    std::size_t expired = 0;
    {
        auto peers = runtime.peers.lock();
        expired = std::erase_if(*peers, [&](const auto& item) {
            const auto& heard = item.second.heard;
            // A peer heard exactly the limit ago counts as silent.
            return heard && now - *heard >= limit;
        });
    }
    if (expired > 0) model::notify_state_changed(runtime);
}

void discovery_receive_loop(std::shared_ptr<model::Runtime> runtime, platform::Socket socket,
                            std::shared_ptr<std::atomic<bool>> stop) {
    // Readable means a datagram or the shutdown: a datagram dropped after the wakeup (a bad
    // checksum) must not leave the loop blocked in the read.
    (void)platform::set_nonblocking(socket, true);
    // The receiver holds a reference to the link, so the link is declared first and outlives it.
    SocketLink link(runtime, std::move(socket));
    DiscoveryReceiver receiver(std::move(runtime), link);
    while (!stop->load()) receiver.step();
}

Result<std::thread> start_discovery(std::shared_ptr<model::Runtime> runtime, platform::Socket socket,
                                    std::shared_ptr<std::atomic<bool>> stop) {
    // The stop flag is checked only between steps, so with no traffic stopping can take up to one
    // discovery interval.
    return platform::start_thread(discovery_receive_loop, std::move(runtime), std::move(socket), std::move(stop));
}

}  // namespace discovery
