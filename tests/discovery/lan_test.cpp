/*
 * Runs two full devices inside two Linux network namespaces joined by a veth pair, so real UDP
 * discovery and pairing happen with no outside network involved. Each device opens its storage and
 * starts its service on a thread that has first entered its own namespace. The tests check that
 * the two devices pair and trust each other, and that a forged, unpaired announcer expires after
 * the silence limit while the trusted peer stays. Without permission to create namespaces, the
 * tests are skipped.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "discovery/interfaces.hpp"
#include "discovery/packet.hpp"
#include "model/runtime.hpp"
#include "network/service.hpp"
#include "platform/crypto.hpp"
#include "platform/udp.hpp"
#include "storage/open.hpp"
#include "support/temp_folder.hpp"

using namespace std::chrono_literals;

namespace {

// Two hosts on a private LAN: network namespaces of their own, joined by a veth pair,
// 10.231.7.1/24 and 10.231.7.2/24. Nothing in them reaches any other network.
class LanPair {
public:
    // The process id in the prefix keeps concurrent runs apart. The && chain stops at the first
    // failed command, leaving ok_ false. "brd +" has ip derive each broadcast address from the /24
    // prefix.
    LanPair() : prefix_("tlmlan" + std::to_string(getpid())) {
        std::string a = host('a'), b = host('b');
        ok_ = run("ip netns add " + a) && run("ip netns add " + b) &&
              run("ip link add " + prefix_ + "a netns " + a + " type veth peer name " + prefix_ + "b netns " + b) &&
              run("ip -n " + a + " addr add 10.231.7.1/24 brd + dev " + prefix_ + "a") &&
              run("ip -n " + b + " addr add 10.231.7.2/24 brd + dev " + prefix_ + "b") &&
              run("ip -n " + a + " link set lo up") && run("ip -n " + b + " link set lo up") &&
              run("ip -n " + a + " link set " + prefix_ + "a up") && run("ip -n " + b + " link set " + prefix_ + "b up");
    }
    // Deleting a namespace also removes the veth end inside it, and with it the pair.
    ~LanPair() {
        run("ip netns del " + host('a'));
        run("ip netns del " + host('b'));
    }
    bool ok() const { return ok_; }
    std::string host(char which) const { return prefix_ + "-" + which; }

    // Moves the calling thread, and every thread that it starts from now on, into a host.
    static bool enter(const std::string& host) {
        // `ip netns add` creates this handle; setns with CLONE_NEWNET switches only the calling
        // thread, and the descriptor is closed whether or not it succeeds.
        int fd = open(("/run/netns/" + host).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        bool entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        return entered;
    }

private:
    // Output to stderr is discarded; a command counts as successful only with exit status 0.
    static bool run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }
    std::string prefix_;
    bool ok_ = false;
};

// One device: its own folders, its runtime and its service, started inside its host.
struct Device {
    Device(const std::filesystem::path& root, const std::string& host) {
        // A short-lived thread enters the host first, so the sockets and threads the service
        // starts belong to that namespace. join() waits for it, and on failure runtime stays null
        // or `started` keeps its default.
        std::thread([&] {
            if (!LanPair::enter(host)) return;
            auto opened = storage::open(root / "config", root / "data");
            if (!opened) return;
            runtime = std::move(*opened);
            started = network::start_service(runtime);
        }).join();
    }
    ~Device() {
        if (runtime) network::stop_service(*runtime);
    }
    std::optional<model::Peer> peer(const std::string& id) {
        auto peers = runtime->peers.lock();
        auto found = peers->find(id);
        if (found == peers->end()) return std::nullopt;
        return found->second;
    }
    std::shared_ptr<model::Runtime> runtime;
    // The default failure lets SetUp report "not started" when the thread returned early.
    Status started = fail("not started");
};

// Two devices, each started on its host of a test LAN: a on 10.231.7.1, b on 10.231.7.2.
class LanDiscovery : public testing::Test {
protected:
    void SetUp() override {
        // Without namespaces the test is skipped before any device is built.
        if (!lan.ok()) GTEST_SKIP() << "cannot create network namespaces";
        a.emplace(root / "a", lan.host('a'));
        b.emplace(root / "b", lan.host('b'));
        ASSERT_TRUE(a->runtime && b->runtime);
        ASSERT_TRUE(a->started) << a->started.error();
        ASSERT_TRUE(b->started) << b->started.error();
    }
    LanPair lan;
    test_support::TempFolder root;
    std::optional<Device> a, b;  // stopped before their folders and hosts go
};

TEST_F(LanDiscovery, TwoDevicesFindEachOtherAndEndPairedAndTrusted) {
    const std::string a_id = a->runtime->identity.device_id, b_id = b->runtime->identity.device_id;

    bool paired = false;
    // Polls for up to 200 × 50 ms = 10 s until each side lists the other as trusted.
    for (int i = 0; i < 200 && !paired; ++i) {
        auto on_a = a->peer(b_id), on_b = b->peer(a_id);
        paired = on_a && on_a->trusted && on_b && on_b->trusted;
        if (!paired) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(paired);
    EXPECT_EQ(a->peer(b_id)->host, "10.231.7.2");
    EXPECT_EQ(b->peer(a_id)->host, "10.231.7.1");
    EXPECT_EQ(a->peer(b_id)->port, model::DEFAULT_PORT);
    // Each device stores exactly one row in its peers table: the other device.
    for (Device* device : {&*a, &*b}) {
        auto db = device->runtime->db.lock();
        auto rows = db->prepare("SELECT count(*) FROM peers");
        ASSERT_TRUE(rows && *rows->step());
        EXPECT_EQ(*rows->integer(0), 1);
    }
}

// An "announce" for a device that does not exist, sent from host b to a's service port.
void forge_announce(const LanPair& lan, const std::string& device_id) {
    std::thread([&] {
        ASSERT_TRUE(LanPair::enter(lan.host('b')));
        auto socket = platform::udp_bind(*platform::parse_ipv4("10.231.7.2"), 0);
        ASSERT_TRUE(socket);
        std::string datagram = discovery::write_packet({.app = std::string(discovery::PACKET_APP),
                                                        .version = 1,
                                                        .kind = "announce",
                                                        .device_id = device_id,
                                                        .display_name = "偽",
                                                        .presence = model::Presence::Online,
                                                        .port = 9});
        ASSERT_TRUE(platform::udp_send(*socket, std::as_bytes(std::span(datagram)), *platform::parse_ipv4("10.231.7.1"),
                                       model::DEFAULT_PORT));
    }).join();
}

template <class Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

TEST_F(LanDiscovery, AnUnpairedDeviceThatFallsSilentLeavesWhileThePairedOneStays) {
    const std::string b_id = b->runtime->identity.device_id;
    ASSERT_TRUE(within(10s, [&] { return a->peer(b_id) && a->peer(b_id)->trusted; }));
    // A 2 s silence limit makes an unpaired peer expire within the test's waits.
    a->runtime->network.lock()->timings = {.silence_limit = 2s, .probe_backoff_cap = 1s};

    const std::string forged = platform::new_uuid_v4();
    std::this_thread::sleep_for(1100ms);  // host b's own discover counts against its one datagram a second
    // Timing starts before the announce, so the measured stay is at least the full silence limit.
    auto stay = std::chrono::steady_clock::now();
    forge_announce(lan, forged);
    ASSERT_TRUE(within(2s, [&] { return a->peer(forged).has_value(); }));
    EXPECT_FALSE(a->peer(forged)->trusted);
    ASSERT_TRUE(within(5s, [&] { return !a->peer(forged); }));
    EXPECT_GE(std::chrono::steady_clock::now() - stay, 2s) << "it stays for the silence limit";
    ASSERT_TRUE(a->peer(b_id));
    EXPECT_TRUE(a->peer(b_id)->trusted);

    forge_announce(lan, forged);  // its next datagram enters it again
    EXPECT_TRUE(within(2s, [&] { return a->peer(forged).has_value(); }));
}

}  // namespace
