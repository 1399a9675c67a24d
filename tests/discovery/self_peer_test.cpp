#include <gtest/gtest.h>

#include <cstdlib>

#include "discovery/interfaces.hpp"
#include "model/runtime.hpp"
#include "support/runtime.hpp"

namespace {

TEST(SelfPeer, NamesTheBestActiveAddressThenALocalOneThenTheSettingsAddress) {
    auto interfaces = discovery::local_interfaces();
    ASSERT_TRUE(interfaces);
    // Only lo may exist here, so once the active list is cleared the loopback is the only local
    // address left.
    ASSERT_EQ(interfaces->size(), 1u) << "not in a namespace of the test's own";

    model::Settings settings{.display_name = "書斎", .presence = model::Presence::Busy, .address = "", .port = 24999};
    auto runtime = test_support::make_runtime(settings);
    *runtime->active_interfaces.lock() = {{"Wi-Fi", "192.168.1.20", "192.168.1.255", "255.255.255.0"},
                                          {"Ethernet", "10.0.0.5", "10.0.0.255", "255.255.255.0"}};
    auto self = discovery::self_peer(*runtime);
    EXPECT_EQ(self.device_id, test_support::OWN_DEVICE_ID);
    EXPECT_EQ(self.display_name, "書斎");
    EXPECT_EQ(self.presence, model::Presence::Busy);
    // Of the two active interfaces, the second listed is expected, so the choice does not follow
    // list order.
    EXPECT_EQ(self.host, "10.0.0.5");
    EXPECT_EQ(self.port, 24999);
    EXPECT_TRUE(self.trusted);
    EXPECT_FALSE(self.latency_ms);
    EXPECT_GT(self.last_seen, 0u);
    EXPECT_EQ(self.unread, 0u);

    runtime->active_interfaces.lock()->clear();
    runtime->settings.lock()->address = "192.168.5.5";
    EXPECT_EQ(discovery::self_peer(*runtime).host, "127.0.0.1");  // the loopback of the machine

    // If lo cannot be switched, the test stops before changing it, and lo is left as it was.
    if (std::system("ip link set lo down") != 0) GTEST_SKIP() << "cannot switch the loopback";
    EXPECT_EQ(discovery::self_peer(*runtime).host, "192.168.5.5");
    runtime->settings.lock()->address = "";
    // With neither a loopback nor a settings address, the host is still the literal 127.0.0.1.
    EXPECT_EQ(discovery::self_peer(*runtime).host, "127.0.0.1");
    std::system("ip link set lo up");
}

}  // namespace
