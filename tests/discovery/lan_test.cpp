#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "discovery/interfaces.hpp"
#include "model/runtime.hpp"
#include "network/service.hpp"
#include "storage/open.hpp"
#include "support/temp_folder.hpp"

using namespace std::chrono_literals;

namespace {

// Two hosts on a private LAN: network namespaces of their own, joined by a veth pair,
// 10.231.7.1/24 and 10.231.7.2/24. Nothing in them reaches any other network.
class LanPair {
public:
    LanPair() : prefix_("tlmlan" + std::to_string(getpid())) {
        std::string a = host('a'), b = host('b');
        ok_ = run("ip netns add " + a) && run("ip netns add " + b) &&
              run("ip link add " + prefix_ + "a netns " + a + " type veth peer name " + prefix_ + "b netns " + b) &&
              run("ip -n " + a + " addr add 10.231.7.1/24 brd + dev " + prefix_ + "a") &&
              run("ip -n " + b + " addr add 10.231.7.2/24 brd + dev " + prefix_ + "b") &&
              run("ip -n " + a + " link set lo up") && run("ip -n " + b + " link set lo up") &&
              run("ip -n " + a + " link set " + prefix_ + "a up") && run("ip -n " + b + " link set " + prefix_ + "b up");
    }
    ~LanPair() {
        run("ip netns del " + host('a'));
        run("ip netns del " + host('b'));
    }
    bool ok() const { return ok_; }
    std::string host(char which) const { return prefix_ + "-" + which; }

    // Moves the calling thread, and every thread that it starts from now on, into a host.
    static bool enter(const std::string& host) {
        int fd = open(("/run/netns/" + host).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        bool entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        return entered;
    }

private:
    static bool run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }
    std::string prefix_;
    bool ok_ = false;
};

// One device: its own folders, its runtime and its service, started inside its host.
struct Device {
    Device(const std::filesystem::path& root, const std::string& host) {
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
    Status started = fail("not started");
};

TEST(LanDiscovery, TwoDevicesFindEachOtherAndEndPairedAndTrusted) {
    LanPair lan;
    if (!lan.ok()) GTEST_SKIP() << "cannot create network namespaces";
    test_support::TempFolder root;
    Device a(root / "a", lan.host('a'));
    Device b(root / "b", lan.host('b'));
    ASSERT_TRUE(a.runtime && b.runtime);
    ASSERT_TRUE(a.started) << a.started.error();
    ASSERT_TRUE(b.started) << b.started.error();
    const std::string a_id = a.runtime->identity.device_id, b_id = b.runtime->identity.device_id;

    bool paired = false;
    for (int i = 0; i < 200 && !paired; ++i) {
        auto on_a = a.peer(b_id), on_b = b.peer(a_id);
        paired = on_a && on_a->trusted && on_b && on_b->trusted;
        if (!paired) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(paired);
    EXPECT_EQ(a.peer(b_id)->host, "10.231.7.2");
    EXPECT_EQ(b.peer(a_id)->host, "10.231.7.1");
    EXPECT_EQ(a.peer(b_id)->port, model::DEFAULT_PORT);
    for (Device* device : {&a, &b}) {
        auto db = device->runtime->db.lock();
        auto rows = db->prepare("SELECT count(*) FROM peers");
        ASSERT_TRUE(rows && *rows->step());
        EXPECT_EQ(*rows->integer(0), 1);
    }
}

}  // namespace
