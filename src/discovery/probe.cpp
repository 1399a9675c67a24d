/*
 * Runs the probe for one discovered device. It sends a "ping" and, on a reply, takes the reply's
 * usable name and presence into its copy of the peer. For a paired peer, it writes the new host,
 * port and name to the database and then to the peers map, and signals a state change. The worker
 * slot and unanswered-probe slot are released whether or not a reply came. start_probe_peer runs
 * it detached, or releases the slots itself when no thread can start.
 */
#include "discovery/probe.hpp"


#include <nlohmann/json.hpp>

#include "discovery/interfaces.hpp"
#include "identity/public_identity.hpp"
#include "model/runtime.hpp"
#include "network/connections.hpp"
#include "network/probing.hpp"
#include "network/requests.hpp"
#include "platform/thread.hpp"

namespace discovery {
namespace {

// Takes the reply's name and presence into the copy, as far as they are usable.
void take_reply(model::Peer& peer, const model::JsonNode& reply) {
    // The presence is set to Online first, so a reply with no presence, or an unreadable one,
    // still marks the device online. An invalid or absent name leaves the datagram's name in
    // place.
    peer.presence = model::Presence::Online;
    if (auto name = reply.find_text("displayName"); name && identity::valid_display_name(*name)) {
        peer.display_name = std::move(*name);
    }
    if (auto presence = reply.find("presence")) {
        peer.presence = model::read_json_node<model::Presence>(*presence).value_or(model::Presence::Online);
    }
}

void update_paired_peer(model::Runtime& runtime, const model::Peer& peer, platform::Ipv4 sender) {
    // The db lock is taken before the peers lock, and both are held while the row and the map
    // entry change.
    auto db = runtime.db.lock();
    auto peers = runtime.peers.lock();
    auto entry = peers->find(peer.device_id);
    // Only paired (trusted) entries are updated here. An unpaired device that answered gets
    // nothing from this function.
    if (entry == peers->end() || !entry->second.trusted) return;
    if (!should_replace_address(entry->second, sender, model::now_secs())) return;
    auto statement = db->prepare("UPDATE peers SET host=?1,port=?2,name=?3 WHERE id=?4");
    if (!statement) return;
    statement->bind(1, peer.host).bind(2, std::int64_t{peer.port}).bind(3, peer.display_name).bind(4, peer.device_id);
    // The map entry changes only after exactly one row was updated. A failed prepare or run, or no
    // matching row, leaves memory as it was.
    if (!statement->run() || db->changes() != 1) return;
    entry->second.presence = peer.presence;
    entry->second.host = peer.host;
    entry->second.port = peer.port;
    entry->second.display_name = peer.display_name;
    entry->second.last_seen = model::now_secs();
}

}  // namespace

void probe_peer(std::shared_ptr<model::Runtime> runtime, model::Peer peer, platform::Ipv4 sender) {
    auto reply = network::peer_request(*runtime, peer, nlohmann::json{{"type", "ping"}});
    if (reply) {
        take_reply(peer, reply->root());
        update_paired_peer(*runtime, peer, sender);
        model::notify_state_changed(*runtime);
    }
    // Both releases run on the no-reply path as well.
    network::release_worker_slot(*runtime);
    network::release_unanswered_probe_slot(*runtime, peer);
}

void start_probe_peer(std::shared_ptr<model::Runtime> runtime, model::Peer peer, platform::Ipv4 sender) {
    const model::Peer held{.heard = peer.heard};  // what the slots were taken for; peer is moved away
    // When no thread starts, probe_peer never runs to release the slots, so they are released
    // here.
    if (!platform::start_detached(probe_peer, runtime, std::move(peer), sender)) {
        network::release_worker_slot(*runtime);
        network::release_unanswered_probe_slot(*runtime, held);
    }
}

}  // namespace discovery
