/*
 * Drives network::start_service and stop_service against the real loopback, inside a network
 * namespace that holds only lo. The tests check the listening TCP ports, the discovery UDP socket,
 * the per-interface status rows and the app events. eventually polls for up to about ten seconds
 * because much of the work happens later on a periodic tick, and accepts probes a port by opening
 * a TCP connection. The fixture requires exactly one local interface and stops the service in
 * TearDown, so no listener outlives a test. The cases cover a port change with live connections,
 * refusals, bind errors that are retried, and an address added while running.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "discovery/interfaces.hpp"
#include "model/runtime.hpp"
#include "network/service.hpp"
#include "platform/socket.hpp"
#include "platform/udp.hpp"
#include "speed/check.hpp"
#include "support/recording_app_handle.hpp"
#include "support/runtime.hpp"

using namespace std::chrono_literals;

namespace {

constexpr platform::Ipv4 LOOPBACK = 0x7F000001;

// Polls until the condition holds or ten seconds have passed (the tick runs once a
// second, and a loaded machine can delay it by several).
template <class Condition>
bool eventually(Condition condition) {
    // 1000 polls of 10 ms give the ten-second limit. The check after the loop catches a condition
    // that became true during the final sleep.
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

bool accepts(std::uint16_t port, platform::Ipv4 address = LOOPBACK) {
    // The one-second connect timeout keeps a probe of an unreachable address from stalling the
    // test.
    return platform::tcp_connect(address, port, 1s).has_value();
}

class Service : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test runs in a namespace of its own that holds only the loopback.
        auto interfaces = discovery::local_interfaces();
        ASSERT_TRUE(interfaces);
        ASSERT_EQ(interfaces->size(), 1u) << "not in a namespace of the test's own";
        *runtime->app_handle.lock() = events;
    }
    void TearDown() override { network::stop_service(*runtime); }

    void set_port(std::uint16_t port) { runtime->settings.lock()->port = port; }
    // In the rows the tests build, the third field turns false when lo is disabled and the fourth
    // follows whether the port is being listened on.
    std::vector<model::InterfaceStatus> rows() { return network::network_status(*runtime).value(); }

    std::shared_ptr<model::Runtime> runtime = test_support::make_runtime();
    std::shared_ptr<test_support::RecordingAppHandle> events = std::make_shared<test_support::RecordingAppHandle>();
};

TEST_F(Service, StartsListensMovesToANewPortWithItsConnectionsShutDownAndStops) {
    set_port(24250);
    ASSERT_TRUE(network::start_service(runtime));
    EXPECT_TRUE(runtime->running);
    // The first start begins generation 1.
    EXPECT_EQ(runtime->service_generation, 1u);
    EXPECT_EQ(rows(), (std::vector<model::InterfaceStatus>{{"lo", "127.0.0.1", true, true, std::nullopt}}));
    EXPECT_EQ(*runtime->active_interfaces.lock(),
              (std::vector<model::LocalInterface>{{"lo", "127.0.0.1", "127.0.0.1", "255.0.0.0"}}));
    EXPECT_FALSE(runtime->network.lock()->discovery_error);
    EXPECT_FALSE(platform::udp_bind(0, 24250)) << "the discovery receiver holds the UDP port";
    EXPECT_GE(events->events, 1);

    // A client that connects and sends nothing: its connection thread waits for a line.
    auto client = platform::tcp_connect(LOOPBACK, 24250, 1s);
    ASSERT_TRUE(client);
    // The server's own thread registers the connection, so the test polls for it instead of
    // asserting at once.
    ASSERT_TRUE(eventually([&] { return runtime->connections.lock()->size() == 1; }));

    set_port(24260);
    auto moved_at = std::chrono::steady_clock::now();
    // Restarting with a new port must close the old connection promptly: the read below fails, and
    // in well under 2 s.
    ASSERT_TRUE(network::start_service(runtime));  // what saving the port does
    std::byte byte;
    // A failed one-byte read shows the server closed the socket rather than leaving it idle.
    EXPECT_FALSE(platform::read_exact(*client, std::span(&byte, 1)));
    EXPECT_LT(std::chrono::steady_clock::now() - moved_at, 2s) << "the connection was not shut down";
    EXPECT_FALSE(accepts(24250));
    EXPECT_TRUE(accepts(24260));
    EXPECT_TRUE(platform::udp_bind(0, 24250)) << "the receiver left the old port";
    EXPECT_FALSE(platform::udp_bind(0, 24260));
    EXPECT_EQ(runtime->service_generation, 1u) << "a second start starts no second tick";

    // Stopping moves the generation from 1 to 2, while the restart above left it unchanged.
    network::stop_service(*runtime);
    EXPECT_FALSE(runtime->running);
    EXPECT_EQ(runtime->service_generation, 2u);
    EXPECT_FALSE(accepts(24260));
    EXPECT_TRUE(platform::udp_bind(0, 24260));
    EXPECT_TRUE(runtime->active_interfaces.lock()->empty());
    EXPECT_EQ(rows(), (std::vector<model::InterfaceStatus>{{"lo", "127.0.0.1", true, false, std::nullopt}}));
    // Connection threads leave on their own after the stop, so the registry and the worker count
    // are both polled until they drain.
    EXPECT_TRUE(eventually([&] { return runtime->connections.lock()->empty() && runtime->workers == 0; }));
}

TEST_F(Service, ReportsPortZeroAndServesNothingWhenEveryInterfaceIsDisabled) {
    set_port(0);
    // Port 0 is refused before anything starts: the service is not running, networking stays
    // enabled, and no event is sent.
    EXPECT_EQ(network::start_service(runtime).error(), "ポートは1〜65535で指定してください");
    EXPECT_FALSE(runtime->running);
    EXPECT_TRUE(runtime->network.lock()->enabled);
    EXPECT_EQ(events->events, 0);

    set_port(24250);
    runtime->settings.lock()->disabled_interfaces = {"lo"};
    // With its only interface disabled the start still succeeds, yet nothing listens and no
    // discovery socket exists; exactly one event reports this.
    EXPECT_TRUE(network::start_service(runtime));
    EXPECT_FALSE(runtime->running);
    EXPECT_FALSE(runtime->network.lock()->discovery);
    EXPECT_EQ(rows(), (std::vector<model::InterfaceStatus>{{"lo", "127.0.0.1", false, false, std::nullopt}}));
    EXPECT_EQ(events->events, 1);
}

TEST_F(Service, RecordsBindErrorsPerAddressAndADiscoverySocketThatCannotBeBound) {
    set_port(24250);
    // Holding the TCP port first makes every bind fail; the row then keeps the OS error text,
    // which contains in use.
    auto taken = platform::tcp_listen(LOOPBACK, 24250, 1);
    ASSERT_TRUE(taken);
    EXPECT_EQ(network::start_service(runtime).error(),
              "どのインターフェースでも待ち受けを開始できませんでした。設定画面のエラーを確認してください");
    auto row = rows().at(0);
    EXPECT_FALSE(row.listening);
    ASSERT_TRUE(row.error);
    EXPECT_NE(row.error->find("in use"), std::string::npos) << *row.error;
    EXPECT_EQ(events->events, 1);

    // The tick tries again every second.
    auto udp = platform::udp_bind(0, 24250);
    ASSERT_TRUE(udp);
    taken->close();
    ASSERT_TRUE(eventually([&] { return runtime->running.load(); }));
    EXPECT_FALSE(rows().at(0).error);
    auto discovery_error = runtime->network.lock()->discovery_error;
    ASSERT_TRUE(discovery_error);
    EXPECT_TRUE(discovery_error->starts_with("端末検索の待ち受けに失敗しました: ")) << *discovery_error;

    udp->close();
    // Once UDP is free, a later retry opens discovery and clears its error.
    EXPECT_TRUE(eventually([&] { return runtime->network.lock()->discovery.has_value(); }));
    EXPECT_FALSE(runtime->network.lock()->discovery_error);
}

TEST_F(Service, TheTickServesANewAddressAndEndsWithItsGeneration) {
    set_port(24250);
    ASSERT_TRUE(network::start_service(runtime));
    // Needs permission to add addresses to lo; the test is skipped otherwise.
    if (std::system("ip addr add 127.0.0.2/8 dev lo") != 0) GTEST_SKIP() << "cannot add addresses";
    EXPECT_TRUE(eventually([&] { return accepts(24250, 0x7F000002); }));
    // The new address appears as a second active interface entry.
    EXPECT_TRUE(eventually([&] { return runtime->active_interfaces.lock()->size() == 2; }));

    // Stop and start at once: the old tick ends, the new one runs alone.
    network::stop_service(*runtime);
    ASSERT_TRUE(network::start_service(runtime));
    // Generation: 1 on the first start, 2 on stop, 3 on this start. Each start from stopped and
    // each stop adds one.
    EXPECT_EQ(runtime->service_generation, 3u);
    // Removing the address must drop it from the active list and close its listener, which shows
    // that a tick still runs after the restart.
    std::system("ip addr del 127.0.0.2/8 dev lo");
    EXPECT_TRUE(eventually([&] { return runtime->active_interfaces.lock()->size() == 1; }));
    EXPECT_TRUE(eventually([&] { return !accepts(24250, 0x7F000002); }));
}

TEST_F(Service, StopCancelsTheSpeedCheckAndActiveTransfersAlsoWhenOff) {
    // The service is never started in this test.
    runtime->speed.lock()->current = speed::SpeedCheck{.check_id = "c", .peer_id = "p", .status = "running"};
    {
        auto transfers = runtime->transfers.lock();
        // One transfer per status, keyed by that status, so each entry's expected outcome can be
        // read from its key.
        for (const char* status : {"preparing", "offered", "accepted", "transferring", "completed", "failed"}) {
            (*transfers)[status].transfer.status = status;
        }
    }
    network::stop_service(*runtime);
    auto check = speed::speed_snapshot(*runtime);
    EXPECT_EQ(check->status, "canceled");
    EXPECT_EQ(check->error, "通信が停止されました");
    auto transfers = runtime->transfers.lock();
    for (const auto& [name, entry] : *transfers) {
        // Active statuses become canceled with their cancel flag set; the others keep their status
        // and leave the flag unset.
        bool active = model::is_active_transfer_status(name);
        EXPECT_EQ(entry.transfer.status, active ? "canceled" : name) << name;
        EXPECT_EQ(entry.cancel_flag->load(), active) << name;
    }
    EXPECT_EQ(events->events, 1);
}

}  // namespace
