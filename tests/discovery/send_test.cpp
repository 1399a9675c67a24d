/*
 * Checks discover_peers against a real UDP socket bound to the loopback on a port the system
 * picks. The settings port is set to that port, so the discover sent to lo's broadcast address
 * arrives there. It then checks the failure messages for no interfaces and for no successful send,
 * and that one working interface is enough.
 */
#include <gtest/gtest.h>

#include <vector>

#include "discovery/discovery.hpp"
#include "discovery/packet.hpp"
#include "model/runtime.hpp"
#include "support/runtime.hpp"

using namespace std::chrono_literals;

namespace {

constexpr platform::Ipv4 LOOPBACK = 0x7F000001;

TEST(DiscoverPeers, SendsADiscoverFromEveryActiveInterfaceToItsBroadcastAddress) {
    // Port 0 lets the system choose a free port, read back below.
    auto receiver = platform::udp_bind(LOOPBACK, 0);
    ASSERT_TRUE(receiver);
    // The one-second timeout keeps the receive below from blocking forever if nothing is sent.
    ASSERT_TRUE(platform::set_read_timeout(*receiver, 1s));
    const std::uint16_t port = platform::local_address(*receiver)->port;
    auto runtime = test_support::make_runtime(
        model::Settings{.display_name = "書斎", .presence = model::Presence::Away, .port = port});

    EXPECT_EQ(discovery::discover_peers(*runtime).error(), "待ち受け中のインターフェースがありません");
    *runtime->active_interfaces.lock() = {{"lo", "127.0.0.1", "127.0.0.1.", "255.0.0.0"}};
    EXPECT_EQ(discovery::discover_peers(*runtime).error(), "端末検索の送信に失敗しました");

    *runtime->active_interfaces.lock() = {{"lo", "127.0.0.1", "127.0.0.1", "255.0.0.0"},
                                          {"gone", "10.9.9.9", "10.9.9.255", "255.255.255.0"}};
    ASSERT_TRUE(discovery::discover_peers(*runtime));  // one of the two could send
    // One byte more than the 1200-byte limit, so an oversize discover would show in its size.
    std::vector<std::byte> buffer(1201);
    auto datagram = platform::udp_receive(*receiver, buffer);
    ASSERT_TRUE(datagram) << datagram.error();
    EXPECT_EQ(datagram->source, LOOPBACK);
    auto packet = discovery::read_packet(std::string_view(reinterpret_cast<const char*>(buffer.data()), datagram->size));
    ASSERT_TRUE(packet) << packet.error();
    EXPECT_EQ(packet->app, "tamsu-lan-messenger");
    EXPECT_EQ(packet->kind, "discover");
    EXPECT_EQ(packet->device_id, test_support::OWN_DEVICE_ID);
    EXPECT_EQ(packet->display_name, "書斎");
    EXPECT_EQ(packet->presence, model::Presence::Away);
    EXPECT_EQ(packet->port, port);
}

}  // namespace
