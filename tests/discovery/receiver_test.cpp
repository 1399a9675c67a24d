/*
 * Drives DiscoveryReceiver::step through FakeLink, which plays the network and the clock, and
 * checks the shared Runtime's peers map afterwards. Each step may broadcast a discover, waits for
 * one datagram, and checks its size, source subnet, packet fields and the per-sender rate. For a
 * handled datagram it answers a discover with an announce, enters or updates the peer, and may
 * start a probe. The tests set the clock before each step, so every time rule is checked with
 * exact millisecond offsets from start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include <nlohmann/json.hpp>

#include "discovery/discovery.hpp"
#include "model/runtime.hpp"
#include "network/connections.hpp"
#include "network/probing.hpp"
#include "network/registration.hpp"
#include "support/runtime.hpp"

using namespace std::chrono_literals;

namespace {

using platform::Ipv4;

// Packs four octets into a host-order value, most significant first; ip(192, 168, 1, 20) is
// 0xC0A80114.
constexpr Ipv4 ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

constexpr const char* OTHER_ID = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
const Ipv4 SENDER = ip(192, 168, 1, 20);

// One recorded announce: the sending interface's address as text, the destination and the
// destination port. The defaulted == lets whole vectors be compared.
struct Sent {
    std::string from;
    Ipv4 to;
    std::uint16_t port;
    bool operator==(const Sent&) const = default;
};

// The receive loop's world: a clock set by the test, queued datagrams in (each arriving
// at once or after a wait shorter than the receiver's), and a record of the receiver's waits
// and of what it sent or started.
class FakeLink final : public discovery::DiscoveryLink {
public:
    // The runtime is kept so that probe can hand its slot back.
    explicit FakeLink(model::Runtime& runtime) : runtime_(runtime) {}

    // wait is how far the clock moves when this datagram is delivered, so its arrival time is the
    // pass's start plus wait.
    void queue(std::string bytes, std::optional<Ipv4> source, std::chrono::milliseconds wait = 0ms) {
        datagrams_.push_back({std::move(bytes), source, wait});
    }

    // The receiver reads time only from here, which makes every rate and broadcast rule depend on
    // the test's clock alone.
    discovery::Clock::time_point now() override { return clock; }
    // Every limit is recorded, even when nothing is queued; an empty queue returns an error as if
    // the wait ran out.
    Result<platform::Datagram> receive(std::span<std::byte> buffer, std::chrono::milliseconds limit) override {
        waits.push_back(limit);
        if (datagrams_.empty()) return fail("no datagram within the wait");
        auto [bytes, source, wait] = std::move(datagrams_.front());
        datagrams_.pop_front();
        clock += wait;
        // At most the buffer's size is copied, but the full length is reported below, so an
        // oversize datagram shows its real size to the receiver.
        std::copy_n(reinterpret_cast<const std::byte*>(bytes.data()), std::min(bytes.size(), buffer.size()),
                    buffer.begin());
        return platform::Datagram{bytes.size(), source};
    }
    void discover() override { ++discovers; }
    // Only the interface's address is kept, which is enough to tell eth0 from lo in the checks.
    void announce(const model::LocalInterface& from, Ipv4 address, std::uint16_t port) override {
        announces.push_back({from.address, address, port});
    }
    // No probe runs here, so the slot is released at once; otherwise slots taken by earlier probes
    // would stay counted and later probes would be refused.
    void probe(model::Peer peer, Ipv4) override {
        network::release_probe_slot(runtime_, peer.trusted);
        probes.push_back(std::move(peer));
    }

    discovery::Clock::time_point clock = discovery::Clock::now();
    int discovers = 0;
    std::vector<std::chrono::milliseconds> waits;
    std::vector<Sent> announces;
    std::vector<model::Peer> probes;

private:
    model::Runtime& runtime_;
    struct Queued {
        std::string bytes;
        std::optional<Ipv4> source;
        std::chrono::milliseconds wait;
    };
    std::deque<Queued> datagrams_;
};

// ordered_json keeps insertion order, so the dumped text follows the packet's declared field
// order.
nlohmann::ordered_json packet_fields() {
    return {{"app", "tamsu-lan-messenger"}, {"version", 1},     {"kind", "discover"}, {"deviceId", OTHER_ID},
            {"displayName", "居間のPC"},      {"presence", "away"}, {"port", 24251}};
}

// A null value removes its key, any other value replaces or adds it; packet({{"presence",
// nullptr}}) drops presence.
std::string packet(const nlohmann::ordered_json& changes = {}) {
    auto fields = packet_fields();
    for (const auto& [key, value] : changes.items()) {
        if (value.is_null()) {
            fields.erase(key);
        } else {
            fields[key] = value;
        }
    }
    return fields.dump();
}

// Pads the packet with trailing spaces, which the reader accepts, so only the datagram's size
// changes between the 1200 and 1201 byte cases.
std::string padded(std::size_t size) {
    std::string text = packet();
    text.resize(size, ' ');
    return text;
}

class Receiver : public ::testing::Test {
protected:
    void SetUp() override {
        *runtime->active_interfaces.lock() = {{"eth0", "192.168.1.10", "192.168.1.255", "255.255.255.0"},
                                              {"lo", "127.0.0.1", "127.0.0.1", "255.0.0.0"}};
    }
    // Hands the queued datagrams to the receiver, one pass each, passes starting at the given times.
    void run(std::initializer_list<std::chrono::milliseconds> times) {
        // Each time is an offset from start, and a queued datagram's wait adds on top of it.
        for (auto at : times) {
            link.clock = start + at;
            receiver.step();
        }
    }
    // Returns a copy taken under the lock, or nullopt when the id has no entry.
    std::optional<model::Peer> peer(const std::string& id = OTHER_ID) {
        auto peers = runtime->peers.lock();
        auto found = peers->find(id);
        if (found == peers->end()) return std::nullopt;
        return found->second;
    }

    // Declaration order matters: link takes the runtime and receiver takes both, so each must be
    // built after what it refers to.
    std::shared_ptr<model::Runtime> runtime = test_support::make_runtime();
    FakeLink link{*runtime};
    discovery::DiscoveryReceiver receiver{runtime, link};
    discovery::Clock::time_point start = discovery::Clock::now();
};

TEST_F(Receiver, HandlesOnlyDatagramsThatPassEveryRule) {
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<Ipv4> source;
        bool handled;
    };
    const std::string own_id = runtime->identity.device_id;
    // Besides the parse rules: the limit is 1200 bytes, the source must be IPv4 inside an active
    // subnet (lo counts), and the app must match exactly. The version must be 1, the id must be a
    // UUID other than this device's, braces and upper case allowed, and the name at most 256
    // bytes, even if blank. Port 0 is refused, the kind is case-sensitive, and presence offline is
    // refused.
    const Case cases[] = {
        {"a discover from the subnet", packet(), SENDER, true},
        {"presence missing", packet({{"presence", nullptr}}), SENDER, true},
        {"the positional form", R"(["tamsu-lan-messenger",1,"discover",")" + std::string(OTHER_ID) +
                                    R"(","n","busy",24251])", SENDER, true},
        {"exactly 1200 bytes", padded(1200), SENDER, true},
        {"1201 bytes", padded(1201), SENDER, false},
        {"a sender that is not IPv4", packet(), std::nullopt, false},
        {"a sender outside every subnet", packet(), ip(192, 168, 2, 20), false},
        {"the loopback subnet", packet(), ip(127, 0, 0, 2), true},
        {"not JSON", "tamsu-lan-messenger", SENDER, false},
        {"a key given twice", R"({"app":"tamsu-lan-messenger","app":"tamsu-lan-messenger","version":1,)"
                              R"("kind":"discover","deviceId":")" + std::string(OTHER_ID) +
                                  R"(","displayName":"n","port":1})", SENDER, false},
        {"another app", packet({{"app", "tamsu-lan-messenger2"}}), SENDER, false},
        {"version 2", packet({{"version", 2}}), SENDER, false},
        {"this device's own id", packet({{"deviceId", own_id}}), SENDER, false},
        {"an id that is no UUID", packet({{"deviceId", "device-1"}}), SENDER, false},
        {"an id in braces, upper case", packet({{"deviceId", "{7D444840-9DC0-11D1-B245-5FFDCE74FAD2}"}}), SENDER,
         true},
        {"a name of 256 bytes", packet({{"displayName", std::string(256, 'n')}}), SENDER, true},
        {"a name of 257 bytes", packet({{"displayName", std::string(257, 'n')}}), SENDER, false},
        {"a blank name with a tab", packet({{"displayName", " \t "}}), SENDER, true},
        {"port 0", packet({{"port", 0}}), SENDER, false},
        {"kind Discover", packet({{"kind", "Discover"}}), SENDER, false},
        {"kind announce", packet({{"kind", "announce"}}), SENDER, true},
        {"presence offline", packet({{"presence", "offline"}}), SENDER, false},
    };
    // Each case gets an empty peers map, link and receiver, so no rate entry or broadcast time
    // carries over from an earlier case.
    for (const auto& c : cases) {
        runtime->peers.lock()->clear();
        FakeLink fake(*runtime);
        discovery::DiscoveryReceiver fresh(runtime, fake);
        fake.queue(c.bytes, c.source);
        fresh.step();
        // Non-object samples count as discover, since the positional sample is one. Only a handled
        // discover is answered; an announce is entered and probed without an answer.
        auto kind = nlohmann::json::accept(c.bytes) && nlohmann::json::parse(c.bytes).is_object()
                        ? nlohmann::json::parse(c.bytes).value("kind", "")
                        : std::string("discover");
        bool entered = !runtime->peers.lock()->empty();
        EXPECT_EQ(entered, c.handled) << c.what;
        EXPECT_EQ(fake.announces.size(), c.handled && kind == "discover" ? 1u : 0u) << c.what;
        EXPECT_EQ(fake.probes.size(), c.handled ? 1u : 0u) << c.what;
    }
}

TEST_F(Receiver, AnswersADiscoverFromTheInterfaceOfTheSendersSubnet) {
    link.queue(packet(), SENDER);
    link.queue(packet(), ip(127, 0, 0, 1));
    run({0ms, 0ms});
    // Each answer goes out from the address of the interface whose subnet holds the sender, to the
    // sender at the packet's port 24251.
    EXPECT_EQ(link.announces, (std::vector<Sent>{{"192.168.1.10", SENDER, 24251}, {"127.0.0.1", ip(127, 0, 0, 1), 24251}}));
}

TEST_F(Receiver, HandlesOneDatagramPerSenderAndSecond) {
    link.queue(packet(), SENDER);
    link.queue(packet(), SENDER);                     // 0.5 s later: dropped
    link.queue(packet(), ip(192, 168, 1, 21));        // another sender at the same time
    link.queue(packet(), SENDER);                     // 1.2 s after the first
    // Same sender at 0 and 0.5 s: the second is dropped. The other sender at 0.5 s and the first
    // sender again at 1.2 s are handled.
    run({0ms, 500ms, 500ms, 1200ms});
    ASSERT_EQ(link.announces.size(), 3u);
    EXPECT_EQ(link.announces[1].to, ip(192, 168, 1, 21));
    EXPECT_EQ(link.announces[2].to, SENDER);
}

TEST_F(Receiver, MeasuresASendersSecondFromWhenItsDatagramsArrived) {
    // An unpaired device takes the name of every datagram handled.
    link.queue(packet({{"displayName", "一"}}), SENDER, 200ms);   // pass at 0, arrives at 0.2 s
    link.queue(packet({{"displayName", "二"}}), SENDER);          // arrives at 1.0 s: 0.8 s later, dropped
    link.queue(packet({{"displayName", "三"}}), SENDER, 150ms);   // pass at 1.05 s, arrives at 1.2 s: handled
    // "一" arrives at 0.2 s and "二" at 1.0 s, 0.8 s later, so it is dropped. "三" arrives at 1.05 +
    // 0.15 = 1.2 s, exactly 1 s after "一", so it is handled. The second is measured from arrival
    // times, and a full second counts as passed.
    run({0ms, 1000ms, 1050ms});
    EXPECT_EQ(link.announces.size(), 2u);
    EXPECT_EQ(peer()->display_name, "三");
}

TEST_F(Receiver, BroadcastsAtOnceThenWhenMoreThanThirtySecondsHavePassed) {
    run({0ms});
    EXPECT_EQ(link.discovers, 1);
    // Exactly 30 s after the first broadcast is not yet more than 30 s.
    run({30'000ms});
    EXPECT_EQ(link.discovers, 1);
    link.queue(packet(), SENDER);
    link.queue(packet(), SENDER);  // the broadcast empties the per-sender table
    // The datagram at 29.9 s is handled; the broadcast at 30.001 s clears the sender table, so the
    // second one, 0.101 s later, is handled too.
    run({29'900ms, 30'001ms});
    EXPECT_EQ(link.discovers, 2);
    EXPECT_EQ(link.announces.size(), 2u);
}

TEST_F(Receiver, WaitsForADatagramUntilTheNextBroadcastFallsDue) {
    run({0ms, 10'000ms, 30'000ms, 30'001ms});
    EXPECT_EQ(link.discovers, 2);
    // Each wait runs to 30.001 s after the last broadcast: 30001 ms at 0, 20001 ms at 10 s, 1 ms
    // at 30 s, then 30001 ms again after the broadcast at 30.001 s.
    EXPECT_EQ(link.waits, (std::vector<std::chrono::milliseconds>{30'001ms, 20'001ms, 1ms, 30'001ms}));
}

TEST_F(Receiver, DropsNewSendersWhileTheSenderTableIsFull) {
    *runtime->active_interfaces.lock() = {{"eth0", "10.0.0.1", "10.255.255.255", "255.0.0.0"}};
    for (unsigned i = 0; i < discovery::MAX_DISCOVERY_SENDERS; ++i) link.queue(packet(), ip(10, 1, i >> 8, i & 0xff));
    link.clock = start;
    for (unsigned i = 0; i < discovery::MAX_DISCOVERY_SENDERS; ++i) receiver.step();
    ASSERT_EQ(link.announces.size(), discovery::MAX_DISCOVERY_SENDERS);
    link.queue(packet(), ip(10, 2, 0, 1));  // new: dropped
    link.queue(packet(), ip(10, 1, 0, 0));  // known, a second later: handled
    // A second has passed for both, so only the table's size can drop the new sender.
    run({1000ms, 1000ms});
    ASSERT_EQ(link.announces.size(), discovery::MAX_DISCOVERY_SENDERS + 1);
    EXPECT_EQ(link.announces.back().to, ip(10, 1, 0, 0));
}

TEST_F(Receiver, AnUnpairedDeviceFollowsEachDatagramButKeepsAFreshPrivateHost) {
    link.queue(packet(), SENDER);
    link.queue(packet({{"displayName", "書斎"}, {"presence", "busy"}, {"port", 24252}}), ip(192, 168, 1, 21));
    run({0ms, 0ms});
    auto entry = peer();
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->trusted);
    // The entry keeps the host and port of its first datagram, while its name and presence follow
    // the latest one.
    EXPECT_EQ(entry->host, "192.168.1.20");
    EXPECT_EQ(entry->port, 24251);
    EXPECT_EQ(entry->display_name, "書斎");
    EXPECT_EQ(entry->presence, model::Presence::Busy);
    EXPECT_NE(entry->last_seen, 0u);
    ASSERT_EQ(link.probes.size(), 2u);  // every datagram of an unpaired device probes it
    // The probe goes to the latest datagram's address and port.
    EXPECT_EQ(link.probes[1].host, "192.168.1.21");
    EXPECT_EQ(link.probes[1].port, 24252);
}

TEST_F(Receiver, APairedPeerIsRefreshedOrProbedOnlyWhenSomethingChanged) {
    auto paired = [&](std::string host, std::uint64_t last_seen) {
        (*runtime->peers.lock())[OTHER_ID] = model::Peer{.device_id = OTHER_ID,
                                                         .display_name = "居間のPC",
                                                         .presence = model::Presence::Away,
                                                         .host = std::move(host),
                                                         .port = 24251,
                                                         .trusted = true,
                                                         .latency_ms = 3.0,
                                                         .last_seen = last_seen};
    };
    // Ten seconds ago in whole seconds, the unit of last_seen.
    const std::uint64_t recently = model::now_secs() - 10;

    // Unchanged name and address: only last_seen is refreshed, with no probe.
    paired("192.168.1.20", recently);
    link.queue(packet(), SENDER);
    run({0ms});
    EXPECT_GT(peer()->last_seen, recently);
    EXPECT_TRUE(link.probes.empty());

    paired("192.168.1.20", recently);
    link.queue(packet({{"displayName", "新しい名前"}}), SENDER);
    // Each pass is two seconds after the last, so the per-sender rate never drops one; all four
    // are announced.
    run({2000ms});
    EXPECT_EQ(peer()->display_name, "居間のPC");  // the probe takes the name, the datagram does not
    ASSERT_EQ(link.probes.size(), 1u);

    // A different address while the stored one was seen 10 s ago: the entry is left as it is and
    // nothing is probed.
    paired("192.168.1.30", recently);
    link.queue(packet(), SENDER);
    run({4000ms});
    EXPECT_EQ(peer()->last_seen, recently);
    EXPECT_EQ(peer()->host, "192.168.1.30");
    EXPECT_EQ(link.probes.size(), 1u);

    paired("192.168.1.30", model::now_secs() - 100);  // silent for 100 s: the new address is probed
    link.queue(packet(), SENDER);
    run({6000ms});
    ASSERT_EQ(link.probes.size(), 2u);
    EXPECT_EQ(link.probes[1].host, "192.168.1.20");
    EXPECT_EQ(link.announces.size(), 4u);
}

TEST_F(Receiver, AFullPeersMapOrNoFreeWorkerStillAnswersButNeitherEntersNorProbes) {
    {
        auto peers = runtime->peers.lock();
        for (std::size_t i = 0; i < network::MAX_PEERS; ++i) (*peers)["peer-" + std::to_string(i)] = model::Peer{};
    }
    link.queue(packet(), SENDER);
    run({0ms});
    EXPECT_FALSE(peer());
    EXPECT_TRUE(link.probes.empty());
    EXPECT_EQ(link.announces.size(), 1u);

    runtime->peers.lock()->clear();
    // With every worker taken the peer is still entered, but no probe starts and the count is left
    // as it was.
    runtime->workers = network::MAX_WORKERS;
    link.queue(packet(), SENDER);
    run({1000ms});
    EXPECT_TRUE(peer());
    EXPECT_TRUE(link.probes.empty());
    EXPECT_EQ(link.announces.size(), 2u);
    EXPECT_EQ(runtime->workers.load(), network::MAX_WORKERS);

    // Every probe slot of unpaired devices is taken: no other one starts, and the worker slot is
    // not kept.
    runtime->workers = 0;
    // The probe worker counts are set to their unpaired limit.
    runtime->probe_workers = runtime->unpaired_probe_workers = network::MAX_UNPAIRED_PROBE_WORKERS;
    link.queue(packet(), SENDER);
    run({2000ms});
    EXPECT_TRUE(link.probes.empty());
    EXPECT_EQ(link.announces.size(), 3u);
    EXPECT_EQ(runtime->workers.load(), 0u);
    EXPECT_EQ(runtime->unpaired_probe_workers.load(), network::MAX_UNPAIRED_PROBE_WORKERS);
}

TEST_F(Receiver, ASilentDiscoveredDeviceLeavesAndItsNextDatagramEntersItAgain) {
    constexpr const char* PAIRED_ID = "0b7e3a52-6f1d-4c2e-8a9b-3d4c5e6f7a8b";
    constexpr const char* FORGOTTEN_ID = "1c8f4b63-7a2e-4d3f-9bac-4e5d6f7a8b9c";
    {
        auto peers = runtime->peers.lock();
        (*peers)[PAIRED_ID] = model::Peer{.device_id = PAIRED_ID, .host = "192.168.1.30", .port = 1, .trusted = true};
        // forget_peer leaves the entry unpaired, with no time of a datagram.
        (*peers)[FORGOTTEN_ID] = model::Peer{.device_id = FORGOTTEN_ID, .host = "192.168.1.31", .port = 1};
    }
    // The silence limit comes from the runtime's network timings, so the cases follow whatever
    // that value is.
    const auto limit = runtime->network.lock()->timings.silence_limit;
    link.queue(packet(), SENDER);
    link.queue(packet({{"deviceId", FORGOTTEN_ID}}), ip(192, 168, 1, 31));
    run({0ms, 0ms});
    ASSERT_TRUE(peer());
    EXPECT_EQ(peer()->heard, start);
    // An existing entry with no time of a datagram gets none from this datagram either.
    EXPECT_FALSE(peer(FORGOTTEN_ID)->heard);
    // Heard again 60 s later, from another address of the subnet: that datagram counts too.
    link.queue(packet(), ip(192, 168, 1, 21));
    run({60'000ms});
    EXPECT_EQ(peer()->heard, start + 60s);

    struct Case {
        const char* what;
        std::chrono::steady_clock::duration at;
        bool discovered_stays;
    };
    // A discovered peer stays for silence just under the limit and is removed at exactly the
    // limit.
    const Case cases[] = {
        {"silent for less than the limit since its last datagram", 60s + limit - 1ms, true},
        {"silent for the limit", 60s + limit, false},
    };
    for (const auto& c : cases) {
        discovery::expire_silent_peers(*runtime, start + c.at);
        EXPECT_EQ(peer().has_value(), c.discovered_stays) << c.what;
        EXPECT_TRUE(peer(PAIRED_ID)) << c.what;
        EXPECT_TRUE(peer(FORGOTTEN_ID)) << c.what;
    }
    // Paired entries and entries with no time of a datagram are never expired, even after a day.
    discovery::expire_silent_peers(*runtime, start + 24h);
    EXPECT_TRUE(peer(PAIRED_ID));
    EXPECT_TRUE(peer(FORGOTTEN_ID));

    link.queue(packet({{"displayName", "戻った"}}), SENDER);
    // run takes milliseconds, hence the cast; one second after expiry the device is entered again
    // as new and unpaired.
    run({std::chrono::duration_cast<std::chrono::milliseconds>(60s + limit + 1s)});
    ASSERT_TRUE(peer());
    EXPECT_EQ(peer()->display_name, "戻った");
    EXPECT_EQ(peer()->heard, start + 60s + limit + 1s);
    EXPECT_FALSE(peer()->trusted);
}

}  // namespace
