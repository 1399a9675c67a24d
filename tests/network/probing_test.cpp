/*
 * Tests the probe scheduler and the single-peer probe. schedule_probes takes the runtime, a
 * ProbeRecords map the caller keeps between calls, and a ProbeWork callback. The tests pass Gate's
 * work so probes block until released, which lets them count started probes and worker counters
 * while those probes are running. The fixture fills the peer map with 40 loopback peers on port 9
 * plus the device's own entry. The tests move record start times backwards instead of sleeping, to
 * reach intervals and backoff steps. The last test uses two real TestDevices to see what
 * probe_peer changes in the map and in the database.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "model/runtime.hpp"
#include "network/connections.hpp"
#include "discovery/probe.hpp"
#include "network/devices.hpp"
#include "network/probing.hpp"
#include "support/runtime.hpp"

using namespace std::chrono_literals;

namespace {

// Probe work that holds its thread until the test lets it go, and records whom it probed.
class Gate {
public:
    // Each probe records the peer id, wakes waiters, then blocks until open(). The wait releases
    // the mutex, so other probes can record meanwhile.
    network::ProbeWork work() {
        return [this](model::Runtime&, const model::Peer& peer) {
            std::unique_lock lock(mutex_);
            probed_.push_back(peer.device_id);
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
        };
    }
    // Once opened, blocked and later probes return immediately, because the gate never closes
    // again.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits at most 5 s and returns a copy of what was recorded, which may hold fewer than count
    // ids, so callers check the size.
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return probed_.size() >= count; });
        return probed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::vector<std::string> probed_;
};

void wait_until_idle(model::Runtime& runtime) {
    // Polls up to 500 times at 10 ms, about 5 s, for running probes to release their worker slots.
    for (int i = 0; i < 500 && runtime.workers.load() != 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(runtime.workers.load(), 0u);
}

class Probing : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing is scheduled unless running is true, as the later test that clears it shows.
        runtime->running = true;
        auto peers = runtime->peers.lock();
        for (int i = 0; i < 40; ++i) {
            // Ids below 10 are zero-padded, so string order matches number order from peer-00 to
            // peer-39, and substr(5) parses back to i.
            std::string id = "peer-" + std::string(i < 10 ? "0" : "") + std::to_string(i);
            (*peers)[id] = model::Peer{.device_id = id, .host = "127.0.0.1", .port = 9};
        }
        (*peers)[runtime->identity.device_id] = model::Peer{.device_id = runtime->identity.device_id};
    }

    std::shared_ptr<model::Runtime> runtime = test_support::make_runtime();
    // The same records map is reused across schedule_probes calls within a test, as a caller would
    // keep it.
    network::ProbeRecords records;
};

TEST_F(Probing, StartsAtMostTheProbeShareAndThenServesThePeersThatWaitedLongest) {
    for (auto& [id, peer] : *runtime->peers.lock()) peer.trusted = true;
    Gate first;
    network::schedule_probes(runtime, records, first.work());
    // All 40 peers are trusted, yet only MAX_PROBE_WORKERS start. Each started probe holds a
    // worker slot and a record, and the device's own id is not among them.
    auto probed = first.wait_for(network::MAX_PROBE_WORKERS);
    EXPECT_EQ(probed.size(), network::MAX_PROBE_WORKERS);
    EXPECT_EQ(runtime->workers.load(), network::MAX_PROBE_WORKERS);
    EXPECT_EQ(records.size(), network::MAX_PROBE_WORKERS);
    EXPECT_EQ(std::count(probed.begin(), probed.end(), runtime->identity.device_id), 0);
    first.open();
    wait_until_idle(*runtime);

    // With eight slots left, the peers without a record come first, although the 16 finished
    // long enough ago.
    for (auto& [id, record] : records) record.started -= network::PROBE_INTERVAL;
    Gate second;
    // Setting workers to MAX_WORKERS-8 leaves eight free slots. They go to peer-16 to peer-23, the
    // next peers in id order that have no record yet.
    runtime->workers = network::MAX_WORKERS - 8;
    network::schedule_probes(runtime, records, second.work());
    auto next = second.wait_for(8);
    std::set<std::string> expected, got(next.begin(), next.end());
    for (int i = 16; i < 24; ++i) expected.insert("peer-" + std::to_string(i));
    EXPECT_EQ(got, expected);
    // The artificial count is removed before release, so the probes' own releases bring workers to
    // zero.
    runtime->workers -= network::MAX_WORKERS - 8;
    second.open();
    wait_until_idle(*runtime);
}

// Probes leave half the worker slots to inbound connections, and probes of unpaired devices
// (a flood of forged datagrams enters them by the thousand) leave half of the probes' share to
// the paired peers, wherever those sort.
TEST_F(Probing, UnpairedDevicesLeaveProbeSlotsToPairedPeersAndProbesLeaveSlotsToConnections) {
    struct Case {
        int first_paired;  // peer-NN from this one on are paired
        std::size_t held_by_connections;
        std::size_t paired, unpaired;  // probes started
    };
    // Rows: with all peers unpaired, only the unpaired cap starts. With all paired, the full share
    // starts. Split at 20, paired fill what unpaired leave. With four slots free, four unpaired
    // start. With none free, nothing starts.
    const Case cases[] = {
        {40, 0, 0, network::MAX_UNPAIRED_PROBE_WORKERS},
        {0, 0, network::MAX_PROBE_WORKERS, 0},
        {20, 0, network::MAX_PROBE_WORKERS - network::MAX_UNPAIRED_PROBE_WORKERS, network::MAX_UNPAIRED_PROBE_WORKERS},
        {20, network::MAX_WORKERS - 4, 0, 4},
        {20, network::MAX_WORKERS, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "paired from " << c.first_paired << ", " << c.held_by_connections
                                        << " slots held by connections");
        {
            auto peers = runtime->peers.lock();
            for (int i = 0; i < 40; ++i) {
                std::string id = "peer-" + std::string(i < 10 ? "0" : "") + std::to_string(i);
                (*peers)[id].trusted = i >= c.first_paired;
            }
        }
        // Clearing records makes every peer due again in each case.
        records.clear();
        runtime->workers = c.held_by_connections;
        Gate gate;
        network::schedule_probes(runtime, records, gate.work());
        auto probed = gate.wait_for(c.paired + c.unpaired);
        std::size_t paired = std::count_if(probed.begin(), probed.end(), [&](const std::string& id) {
            return std::stoi(id.substr(5)) >= c.first_paired;
        });
        EXPECT_EQ(paired, c.paired);
        EXPECT_EQ(probed.size() - paired, c.unpaired);
        // probe_workers counts every running probe and unpaired_probe_workers the unpaired ones
        // among them. Both must return to zero once the gate opens.
        EXPECT_EQ(runtime->probe_workers.load(), c.paired + c.unpaired);
        EXPECT_EQ(runtime->unpaired_probe_workers.load(), c.unpaired);
        runtime->workers -= c.held_by_connections;
        gate.open();
        wait_until_idle(*runtime);
        EXPECT_EQ(runtime->probe_workers.load(), 0u);
        EXPECT_EQ(runtime->unpaired_probe_workers.load(), 0u);
    }
}

TEST_F(Probing, ProbesAPeerAgainOnlyAfterItsProbeEndedAndFiveSecondsPassed) {
    runtime->peers.lock()->clear();
    (*runtime->peers.lock())["solo"] = model::Peer{.device_id = "solo", .host = "127.0.0.1", .port = 9};
    Gate running;
    network::schedule_probes(runtime, records, running.work());
    running.wait_for(1);
    // The probe is still blocked in the gate, so even a start 10 s ago does not make the scheduler
    // start it again.
    records["solo"].started -= 10s;  // long ago, but still running: not again
    Gate unused;
    network::schedule_probes(runtime, records, unused.work());
    running.open();
    wait_until_idle(*runtime);

    // The probe has ended, but 4 s is under the 5 s interval.
    records["solo"].started = std::chrono::steady_clock::now() - 4s;  // ended, 4 s ago: not yet
    network::schedule_probes(runtime, records, unused.work());
    // Zero workers shows that nothing was started.
    EXPECT_EQ(runtime->workers.load(), 0u);

    records["solo"].started -= 1s;  // 5 s: due
    Gate again;
    // The gate is opened before scheduling, so the probe returns at once.
    again.open();
    network::schedule_probes(runtime, records, again.work());
    EXPECT_EQ(again.wait_for(1).size(), 1u);
    wait_until_idle(*runtime);
    unused.open();
    // unused never recorded an id, so neither call that used it started a probe.
    EXPECT_TRUE(unused.wait_for(0).empty());
}

TEST_F(Probing, ADeviceThatNeverAnsweredWaitsTwiceAsLongAfterEachProbeUntilItIsHeard) {
    using std::chrono::steady_clock;
    // Caps the doubling wait at 30 s.
    runtime->network.lock()->timings.probe_backoff_cap = 30s;
    {
        auto peers = runtime->peers.lock();
        peers->clear();
        (*peers)["paired"] = model::Peer{.device_id = "paired", .host = "127.0.0.1", .port = 9, .trusted = true};
        (*peers)["unanswered"] = model::Peer{.device_id = "unanswered", .host = "127.0.0.1", .port = 9,
                                             .heard = steady_clock::now() - 1h};
    }
    Gate done;
    done.open();
    network::schedule_probes(runtime, records, done.work());
    // The first round probes both peers.
    done.wait_for(2);
    wait_until_idle(*runtime);
    // Each row: the wait the last probe asked for, shown by "not due just before, due at it".
    struct Step {
        const char* what;
        steady_clock::duration wait;
        bool heard_before;
    };
    const Step steps[] = {
        {"after the first probe", 5s, false},     {"after the second", 10s, false},
        {"after the third", 20s, false},          {"up to the cap", 30s, false},
        {"and stays there", 30s, false},          {"a datagram brings it back", 5s, true},
        {"as after its first probe", 5s, false},  {"and it doubles again", 10s, false},
    };
    std::size_t probed = 2;
    for (const auto& step : steps) {
        if (step.heard_before) (*runtime->peers.lock())["unanswered"].heard = steady_clock::now();
        // The unanswered record moves back 200 ms short of its expected wait, so only the paired
        // peer is due and exactly one more probe is recorded.
        for (auto& [id, record] : records) record.started -= id == "paired" ? 5s : step.wait - 200ms;
        network::schedule_probes(runtime, records, done.work());
        EXPECT_EQ(done.wait_for(probed + 1).size(), probed + 1) << step.what << ": the paired peer every 5 s";
        ++probed;
        wait_until_idle(*runtime);
        // The last 200 ms brings the unanswered peer to exactly its wait, so it is probed and
        // recorded last.
        records["unanswered"].started -= 200ms;
        network::schedule_probes(runtime, records, done.work());
        auto all = done.wait_for(probed + 1);
        ASSERT_EQ(all.size(), probed + 1) << step.what;
        EXPECT_EQ(all.back(), "unanswered") << step.what;
        ++probed;
        wait_until_idle(*runtime);
        // heard is set recent for one step only. Back at an hour ago, the wait restarts at 5 s and
        // then doubles to 10 s.
        if (step.heard_before) (*runtime->peers.lock())["unanswered"].heard = steady_clock::now() - 1h;
    }
}

TEST_F(Probing, SchedulesNothingWhileNotListeningAndPrunesRecordsOfForgottenPeers) {
    // With running false, nothing is scheduled and no records appear.
    runtime->running = false;
    Gate gate;
    gate.open();
    network::schedule_probes(runtime, records, gate.work());
    EXPECT_TRUE(records.empty());

    // A flag of true marks a finished probe and false a running one. Each record pairs a start
    // time with such a flag.
    auto done = std::make_shared<std::atomic<bool>>(true);
    auto busy = std::make_shared<std::atomic<bool>>(false);
    records["gone-finished"] = {std::chrono::steady_clock::now(), done};
    records["gone-running"] = {std::chrono::steady_clock::now(), busy};
    records["peer-01"] = {std::chrono::steady_clock::now(), done};
    std::vector<model::Peer> peers{model::Peer{.device_id = "peer-01"}};
    // Only a record whose peer is gone and whose probe has finished is removed. The running one
    // stays with the known peer's record.
    network::prune_probe_records(records, peers);
    EXPECT_EQ(records.size(), 2u);
    EXPECT_TRUE(records.contains("gone-running"));
    EXPECT_TRUE(records.contains("peer-01"));
}

TEST_F(Probing, AFailedProbeClearsTheLatencyOnlyAtAnUnchangedAddress) {
    model::Peer unchanged, moved;
    {
        auto peers = runtime->peers.lock();
        (*peers)["peer-01"].latency_ms = 4.0;
        (*peers)["peer-02"].latency_ms = 4.0;
        unchanged = (*peers)["peer-01"];
        moved = (*peers)["peer-02"];
    }
    // Only the copy's port changes, so it no longer matches the map entry.
    moved.port = 10;  // the entry has moved on since this copy was taken
    // Nothing listens on port 9, so both probes fail. The latency is cleared only for the entry
    // whose address still matches the copy.
    network::probe_known_peer(*runtime, unchanged);  // nothing listens on port 9 here
    network::probe_known_peer(*runtime, moved);
    auto peers = runtime->peers.lock();
    EXPECT_FALSE((*peers)["peer-01"].latency_ms);
    EXPECT_EQ((*peers)["peer-02"].latency_ms, 4.0);
}

}  // namespace

namespace {

using test_support::TestDevice;

// Sets the host in both the database row and the map, and sets last_seen in the map only.
void store_host(TestDevice& device, const std::string& id, const std::string& host, std::uint64_t last_seen) {
    auto db = device.runtime->db.lock();
    auto statement = db->prepare("UPDATE peers SET host=?1 WHERE id=?2");
    ASSERT_TRUE(statement);
    statement->bind(1, host).bind(2, id);
    ASSERT_TRUE(statement->run());
    auto peers = device.runtime->peers.lock();
    (*peers)[id].host = host;
    (*peers)[id].last_seen = last_seen;
}

std::string stored_host(TestDevice& device, const std::string& id) {
    auto db = device.runtime->db.lock();
    auto statement = db->prepare("SELECT host FROM peers WHERE id=?1");
    statement->bind(1, id);
    // Expects a row for id, and returns its host as stored.
    EXPECT_TRUE(*statement->step());
    return *statement->text(0);
}

TEST(ProbePeer, PairsAndMovesAPeerOnlyFromAStaleOrWorseAddress) {
    TestDevice a("a"), b("b");
    // b is made Busy so that a refresh of presence at a is visible.
    b.runtime->settings.lock()->presence = model::Presence::Busy;
    // Takes a slot as the scheduler would, then runs probe_peer synchronously with b's address as
    // the datagram source. The slot must be free again afterwards.
    auto probe = [&](model::Peer copy) {
        ASSERT_TRUE(network::take_probe_slot(*a.runtime, copy.trusted));
        discovery::probe_peer(a.runtime, std::move(copy), platform::parse_ipv4(b.address).value());
        EXPECT_EQ(a.runtime->workers.load(), 0u) << "the probe releases its slot";
    };

    // as_peer is untrusted, while the map entry also carries a recent heard time as discovery
    // would set it.
    model::Peer seen = b.as_peer();  // as discovery enters it: unpaired
    auto entered = seen;
    entered.heard = std::chrono::steady_clock::now();
    (*a.runtime->peers.lock())[b.id()] = entered;
    probe(seen);
    auto entry = model::find_peer(*a.runtime, b.id());
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->trusted);
    // Once paired, heard is cleared, and b has stored a as trusted too.
    EXPECT_FALSE(entry->heard) << "a paired device no longer leaves when silent";
    EXPECT_TRUE(model::find_peer(*b.runtime, a.id())->trusted);

    // Seen 10 s ago at another private address: that address stays.
    store_host(a, b.id(), "10.0.0.9", model::now_secs() - 10);
    probe(seen);
    EXPECT_EQ(model::find_peer(*a.runtime, b.id())->host, "10.0.0.9");
    EXPECT_EQ(stored_host(a, b.id()), "10.0.0.9");

    // Silent for 100 s: the probe moves it to the address the datagram came from.
    store_host(a, b.id(), "10.0.0.9", model::now_secs() - 100);
    // Setting Online in a's map lets the later Busy show that the probe refreshed the presence.
    a.runtime->peers.lock()->at(b.id()).presence = model::Presence::Online;
    probe(seen);
    entry = model::find_peer(*a.runtime, b.id());
    // After 100 s of silence the host, port, name, presence and last_seen all come from b, and the
    // database row follows.
    EXPECT_EQ(entry->host, b.address);
    EXPECT_EQ(entry->port, b.port());
    EXPECT_EQ(entry->display_name, "b");
    EXPECT_EQ(entry->presence, model::Presence::Busy);
    EXPECT_GE(entry->last_seen, model::now_secs() - 1);
    EXPECT_EQ(stored_host(a, b.id()), b.address);
}

}  // namespace
