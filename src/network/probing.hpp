#pragma once
// The service tick's probes: one "ping" per known peer about every PROBE_INTERVAL,
// within the probes' share of the worker slots, the longest-waiting peers first. A device that
// discovery entered and that never answered is probed less often after each probe until it is
// heard again.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/views.hpp"

namespace model {
struct Runtime;
}

namespace network {

inline constexpr auto PROBE_INTERVAL = std::chrono::seconds(5);

struct ProbeRecord {
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<const std::atomic<bool>> finished;  // set by the probe thread as it ends
    // How long after `started` the next probe falls due, unless the device is heard meanwhile.
    std::chrono::steady_clock::duration wait = PROBE_INTERVAL;
};

// Device id -> the last probe started for it; owned by one service_tick thread.
using ProbeRecords = std::map<std::string, ProbeRecord>;

// The work of one probe thread; the thread around it marks the record finished and
// releases the probe slot.
using ProbeWork = std::function<void(model::Runtime&, const model::Peer&)>;

void probe_known_peer(model::Runtime& runtime, const model::Peer& peer);

// Drops the records of finished probes whose device is no longer in the list.
void prune_probe_records(ProbeRecords& records, const std::vector<model::Peer>& peers);

void schedule_probes(const std::shared_ptr<model::Runtime>& runtime, ProbeRecords& records,
                     const ProbeWork& work = probe_known_peer);

}  // namespace network
