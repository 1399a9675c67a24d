/*
 * Schedules the service tick's probes and carries out each one. schedule_probes copies the peer
 * map, drops stale records and orders peers by when they were last probed. It then starts one
 * detached thread per due peer, and each thread holds a probe slot until its work ends. The
 * records kept between ticks give each peer its start time, finished flag and next wait.
 * probe_known_peer is the default work: a "ping" request, with the latency cleared when it fails.
 */
#include "network/probing.hpp"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "model/runtime.hpp"
#include "network/connections.hpp"
#include "network/requests.hpp"
#include "platform/thread.hpp"

namespace network {

void probe_known_peer(model::Runtime& runtime, const model::Peer& peer) {
    if (!peer_request(runtime, peer, nlohmann::json{{"type", "ping"}})) {
        auto peers = runtime.peers.lock();
        auto entry = peers->find(peer.device_id);
        // The latency is cleared only while the entry still has the address that was probed, so a
        // newer address keeps its own value.
        if (entry != peers->end() && entry->second.host == peer.host && entry->second.port == peer.port) {
            entry->second.latency_ms = std::nullopt;
        }
    }
    model::notify_state_changed(runtime);
}

void prune_probe_records(ProbeRecords& records, const std::vector<model::Peer>& peers) {
    std::erase_if(records, [&](const auto& item) {
        // Records of probes still running stay, even for removed devices, until their thread marks
        // them finished.
        return item.second.finished->load() && std::none_of(peers.begin(), peers.end(), [&](const model::Peer& peer) {
                   return peer.device_id == item.first;
               });
    });
}

void schedule_probes(const std::shared_ptr<model::Runtime>& runtime, ProbeRecords& records, const ProbeWork& work) {
    if (!runtime->running.load()) return;
    std::vector<model::Peer> peers;
    {
        auto map = runtime->peers.lock();
        for (const auto& [id, peer] : *map) peers.push_back(peer);
    }
    prune_probe_records(records, peers);

    auto started = [&](const model::Peer& peer) -> std::optional<std::chrono::steady_clock::time_point> {
        auto record = records.find(peer.device_id);
        if (record == records.end()) return std::nullopt;
        return record->second.started;
    };
    // A peer never probed compares as nullopt, which is lower than any time, so it goes first,
    // followed by the oldest starts. Ties keep the map's device-id order.
    std::stable_sort(peers.begin(), peers.end(),
                     [&](const model::Peer& a, const model::Peer& b) { return started(a) < started(b); });

    const auto backoff_cap = runtime->network.lock()->timings.probe_backoff_cap;
    for (const auto& peer : peers) {
        if (peer.device_id == runtime->identity.device_id) continue;
        std::chrono::steady_clock::duration wait = PROBE_INTERVAL;
        if (auto record = records.find(peer.device_id); record != records.end()) {
            // A device that never answered and has not been heard since its last probe waits
            // twice as long as before, up to the cap; every other one the interval.
            bool unheard = peer.heard && *peer.heard <= record->second.started;
            std::chrono::steady_clock::duration due_after = unheard ? record->second.wait : PROBE_INTERVAL;
            bool due = record->second.finished->load() &&
                       std::chrono::steady_clock::now() - record->second.started >= due_after;
            if (!due) continue;
            // Example: the first probe stores a wait of 5 s. An unheard device is then probed
            // after 5 s with a next wait of 10 s, then after 10 s with 20 s, up to the cap. Once
            // it is heard, it falls back to PROBE_INTERVAL.
            if (unheard) wait = std::min(2 * record->second.wait, backoff_cap);
        }
        // A refused paired peer finds every probe slot taken; an unpaired one may find only the
        // unpaired share taken, and the paired peers after it are still tried.
        if (!take_probe_slot(*runtime, peer.trusted)) {
            if (peer.trusted) return;
            continue;
        }
        auto finished = std::make_shared<std::atomic<bool>>(false);
        auto started = platform::start_detached([runtime, peer, finished, work] {
            work(*runtime, peer);
            finished->store(true);
            release_probe_slot(*runtime, peer.trusted);
        });
        if (!started) {
            // No thread exists to release the slot taken above, so it is given back here and no
            // record is written.
            release_probe_slot(*runtime, peer.trusted);
            continue;
        }
        records[peer.device_id] = ProbeRecord{std::chrono::steady_clock::now(), finished, wait};
    }
}

}  // namespace network
