/*
 * Turns a validated identity into a paired peer. store_peer works under Runtime.db and then
 * Runtime.peers. It rejects a certificate that differs from the stored one and refuses a new
 * device once MAX_PEERS rows exist. It then chooses between the stored and the offered address and
 * writes both the table row and the map entry. register_peer validates first and notifies only
 * after both holds are released.
 */
#include "network/registration.hpp"

#include "discovery/interfaces.hpp"
#include "identity/public_identity.hpp"
#include "model/runtime.hpp"
#include "platform/socket.hpp"

namespace network {

namespace {

// The pin check, the peer limit, the address rule, the row and the map entry,
// all under one hold of Runtime.db (and Runtime.peers inside it).
Status store_peer(model::Runtime& runtime, const identity::PublicIdentity& id, const std::string& host,
                  std::uint16_t port) {
    auto db = runtime.db.lock();
    {
        auto statement = TRY(db->prepare("SELECT certificate FROM peers WHERE id=?1"));
        statement.bind(1, id.device_id);
        if (TRY(statement.step())) {
            if (TRY(statement.blob(0)) != id.certificate) return fail(identity::CERTIFICATE_CHANGED_TEXT);
        } else {
            auto count = TRY(db->prepare("SELECT count(*) FROM peers"));
            TRY(count.step());
            // The limit applies only to a device without a row; a known device whose certificate
            // matches is updated whatever the count.
            if (TRY(count.integer(0)) >= static_cast<std::int64_t>(MAX_PEERS)) return fail("接続端末数の上限に達しました");
        }
    }
    {
        auto peers = runtime.peers.lock();
        auto existing = peers->find(id.device_id);
        const model::Peer* previous = existing == peers->end() ? nullptr : &existing->second;
        auto candidate = TRY(platform::parse_ipv4(host));
        std::uint64_t now = model::now_secs();

        model::Peer peer;
        peer.device_id = id.device_id;
        peer.display_name = id.display_name;
        peer.presence = id.presence;
        peer.trusted = true;
        // The stored address is kept when the device is already paired and
        // discovery::should_replace_address turns the offered one down. Its last_seen then stays
        // as it was.
        if (previous && previous->trusted && !discovery::should_replace_address(*previous, candidate, now)) {
            peer.host = previous->host;
            peer.port = previous->port;
            peer.last_seen = previous->last_seen;
        } else {
            peer.host = host;
            peer.port = port;
            peer.last_seen = now;
        }
        if (previous) {
            // Latency carries over only while the address is unchanged, and unread always carries
            // over. Fields not set here start from a default Peer.
            if (previous->host == peer.host && previous->port == peer.port) peer.latency_ms = previous->latency_ms;
            peer.unread = previous->unread;
        }

        // On conflict the certificate column is left alone; the check above has already required
        // it to match.
        auto insert = TRY(db->prepare(
            "INSERT INTO peers(id,name,host,port,certificate) VALUES(?1,?2,?3,?4,?5) ON CONFLICT(id) DO UPDATE SET "
            "name=excluded.name,host=excluded.host,port=excluded.port"));
        insert.bind(1, peer.device_id).bind(2, peer.display_name).bind(3, peer.host);
        insert.bind(4, static_cast<std::int64_t>(peer.port)).bind_blob(5, id.certificate);
        TRY(insert.run());
        (*peers)[peer.device_id] = std::move(peer);
    }
    return {};
}

}  // namespace

Status register_peer(model::Runtime& runtime, const identity::AutoHello& hello, const std::string& host,
                     std::uint16_t port) {
    TRY(identity::validate_public_identity(hello.identity));
    TRY(store_peer(runtime, hello.identity, host, port));
    model::notify_state_changed(runtime);
    return {};
}

}  // namespace network
