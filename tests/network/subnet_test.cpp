// Two test hosts on a private veth LAN (network namespaces of this test's
// own): automatic pairing is admitted only from the subnet of the address the
// connection arrived on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include "network/devices.hpp"
#include "network/pairing_client.hpp"

using test_support::TestDevice;

namespace {

// Discards the command's output and reports whether it exited with status 0.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Moves the calling thread into a network namespace for the life of the object.
class InNamespace {
public:
    // Opens the current thread's namespace first so the destructor can return to it. entered_ is
    // true only if the target opened and setns succeeded.
    explicit InNamespace(const std::string& path) : previous_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
    }
    ~InNamespace() {
        // Switches back only if the thread actually left; the saved descriptor is closed either
        // way.
        if (entered_) (void)::setns(previous_, CLONE_NEWNET);
        ::close(previous_);
    }
    bool entered() const { return entered_; }

private:
    int previous_;
    bool entered_ = false;
};

class TwoHosts : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for ip netns";
        // The process id makes the namespace and veth names unique per run.
        const std::string id = std::to_string(::getpid());
        a_ = "tlm-net-" + id + "-a";
        b_ = "tlm-net-" + id + "-b";
        const std::string va = "tn" + id + "a", vb = "tn" + id + "b";
        ASSERT_TRUE(run("ip netns add " + a_) && run("ip netns add " + b_));
        ASSERT_TRUE(run("ip link add " + va + " netns " + a_ + " type veth peer name " + vb + " netns " + b_));
        ASSERT_TRUE(run("ip -n " + a_ + " addr add 10.231.7.1/24 dev " + va));
        ASSERT_TRUE(run("ip -n " + b_ + " addr add 10.231.7.2/24 dev " + vb));
        ASSERT_TRUE(run("ip -n " + b_ + " addr add 10.231.9.2/24 dev " + vb));  // a second subnet on b
        for (const auto& [ns, dev] : {std::pair{a_, va}, std::pair{b_, vb}}) {
            ASSERT_TRUE(run("ip -n " + ns + " link set lo up") && run("ip -n " + ns + " link set " + dev + " up"));
        }
        ASSERT_TRUE(run("ip -n " + a_ + " route add 10.231.9.0/24 dev " + va));
    }
    void TearDown() override {
        // The names stay empty when SetUp skipped before creating them, so nothing is deleted
        // then.
        if (!a_.empty()) run("ip netns del " + a_);
        if (!b_.empty()) run("ip netns del " + b_);
    }
    std::string path(const std::string& ns) const { return "/run/netns/" + ns; }
    std::string a_, b_;
};

TEST_F(TwoHosts, PairingIsAdmittedFromTheSameSubnetOnly) {
    std::unique_ptr<TestDevice> server;
    {
        InNamespace in_b(path(b_));
        ASSERT_TRUE(in_b.entered());
        // The server is created inside b's namespace, so its sockets belong there. Leaving the
        // scope returns the thread, and the sockets stay in b.
        server = std::make_unique<TestDevice>("server", "0.0.0.0");
    }
    *server->runtime->active_interfaces.lock() = {
        {"veth", "10.231.7.2", "10.231.7.255", "255.255.255.0"},
        {"veth", "10.231.9.2", "10.231.9.255", "255.255.255.0"},
    };
    InNamespace in_a(path(a_));
    ASSERT_TRUE(in_a.entered());
    {
        TestDevice client("client", "10.231.7.1");
        auto far = server->as_peer();
        far.host = "10.231.9.2";
        auto refused = network::connect_peer(*client.runtime, far);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "自動接続は同じネットワークの端末から利用できます");
        EXPECT_FALSE(model::find_peer(*server->runtime, client.id()));

        auto near = server->as_peer();
        near.host = "10.231.7.2";
        auto admitted = network::connect_peer(*client.runtime, near);
        ASSERT_TRUE(admitted) << admitted.error();
        EXPECT_EQ(model::find_peer(*server->runtime, client.id())->host, "10.231.7.1");
        EXPECT_EQ(model::find_peer(*client.runtime, server->id())->host, "10.231.7.2");
    }
    // The server is destroyed while in_a is still alive, so its teardown runs before the thread
    // returns to its original namespace.
    server.reset();
}

}  // namespace
