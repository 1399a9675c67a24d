#include "lib/snapshot.hpp"

#include <algorithm>
#include <chrono>

#include "discovery/interfaces.hpp"
#include "identity/public_identity.hpp"
#include "lib/commands.hpp"
#include "model/runtime.hpp"
#include "network/service.hpp"
#include "storage/transfers.hpp"

namespace lib {

namespace {

constexpr std::string_view UNREAD_COUNT = "SELECT count(*) FROM messages WHERE peer=?1 AND unread=1";

// One cached statement run to its end.
Status run_cached(model::Database& db, std::string_view sql) {
    model::Statement* statement = TRY(db.prepare_cached(sql));
    return statement->run();
}

Status count_unread(model::Database& db, std::vector<model::Peer>& peers) {
    model::Statement* count = TRY(db.prepare_cached(UNREAD_COUNT));
    for (auto& peer : peers) {
        count->reset();
        count->bind(1, peer.device_id);
        if (!TRY(count->step())) return fail("Query returned no rows");
        peer.unread = static_cast<std::uint64_t>(TRY(count->integer(0)));
    }
    count->reset();
    return {};
}

}  // namespace

Result<nlohmann::json> snapshot(model::Runtime& runtime) {
    const std::string& own_id = runtime.identity.device_id;
    nlohmann::json result = nlohmann::json::object();

    // Interface rows first: a failed listing fails the whole snapshot before anything is read.
    auto rows = TRY(network::network_status(runtime));
    nlohmann::json interfaces = nlohmann::json::array();
    for (const auto& row : rows) interfaces.push_back(model::interface_status_to_value(row));
    result["interfaces"] = std::move(interfaces);

    {
        auto network = runtime.network.lock();
        result["discoveryError"] =
            network->discovery_error ? nlohmann::json(*network->discovery_error) : nlohmann::json();
    }

    std::vector<model::Peer> peers;
    {
        auto known = runtime.peers.lock();
        peers.reserve(known->size() + 1);
        for (const auto& [id, peer] : *known)
            if (peer.device_id != own_id) peers.push_back(peer);
    }
    peers.push_back(discovery::self_peer(runtime));

    auto db = runtime.db.lock();
    // The counts run in one read transaction: the database then takes its file locks once
    // instead of once per statement (a system call each, a thousand times per snapshot).
    TRY(run_cached(*db, "BEGIN"));
    Status counted = count_unread(*db, peers);
    Status ended = run_cached(*db, "COMMIT");
    // A transaction left open would hold every later write of the program uncommitted.
    if (!ended) (void)run_cached(*db, "ROLLBACK");
    TRY(std::move(counted));
    TRY(std::move(ended));

    std::stable_sort(peers.begin(), peers.end(), [&](const model::Peer& a, const model::Peer& b) {
        bool a_own = a.device_id == own_id;
        bool b_own = b.device_id == own_id;
        if (a_own != b_own) return a_own;
        return a.display_name < b.display_name;  // byte order: char_traits compares as unsigned
    });
    nlohmann::json peer_values = nlohmann::json::array();
    for (const auto& peer : peers) peer_values.push_back(model::peer_to_value(peer));
    result["peers"] = std::move(peer_values);

    auto transfers = runtime.transfers.lock();
    auto now = std::chrono::steady_clock::now();
    nlohmann::json transfer_values = nlohmann::json::array();
    for (auto& [id, entry] : *transfers) {
        storage::expire_if_overdue(entry, now);
        transfer_values.push_back(model::transfer_json_value(entry.transfer));
    }
    result["transfers"] = std::move(transfer_values);

    result["identity"] = identity::public_identity_to_value(identity::public_identity(runtime));
    result["settings"] = model::settings_to_value(*runtime.settings.lock());
    result["running"] = runtime.running.load();
    result["now"] = model::now_secs();
    return result;
}

CommandAnswer snapshot_command(const Call& call) {
    auto value = TRY(snapshot(*call.context.runtime));
    // Written into a buffer of about the final size: growing a string of some hundred
    // kilobytes step by step costs more than building the whole value.
    std::size_t estimate = 4096 + 320 * value["peers"].size() + 640 * value["transfers"].size();
    return model::to_json_text(value, estimate);
}

}  // namespace lib
