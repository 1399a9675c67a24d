#include <gtest/gtest.h>

#include "network/connections.hpp"
#include "network/devices.hpp"
#include "network/frames.hpp"
#include "network/pairing_client.hpp"
#include "network/requests.hpp"
#include "storage/messages.hpp"

using test_support::TestDevice;

namespace {

const std::string MESSAGE_ID = "0d9b3c2a-1e4f-4a5b-8c6d-7e8f9a0b1c2d";

void store_outgoing(TestDevice& sender, const std::string& peer_id, const std::string& text) {
    model::ChatMessage message{MESSAGE_ID, peer_id, true, text, model::now_secs(), "pending", 0};
    ASSERT_TRUE(storage::insert_message(*sender.runtime, message));
}

std::string status_of(TestDevice& device, const std::string& peer_id, bool outgoing) {
    auto messages = storage::load_messages_before(*device.runtime, peer_id, std::nullopt);
    for (const auto& m : messages.value())
        if (m.message_id == MESSAGE_ID && m.outgoing == outgoing) return m.status;
    return "absent";
}

void deliver(TestDevice& sender, const std::string& peer_id, const std::string& text) {
    network::deliver_chat_message({MESSAGE_ID, peer_id, text, sender.runtime});
}

TEST(ChatDelivery, ReachesThePeerAndBecomesDelivered) {
    TestDevice a("a"), b("b");
    ASSERT_TRUE(network::connect_peer(*a.runtime, b.as_peer()));
    store_outgoing(a, b.id(), "こんにちは");
    deliver(a, b.id(), "こんにちは");
    EXPECT_EQ(status_of(a, b.id(), true), "delivered");
    EXPECT_EQ(status_of(b, a.id(), false), "delivered");
}

TEST(ChatDelivery, ConflictOnEveryAttemptEndsUnconfirmed) {
    TestDevice a("a"), b("b");
    ASSERT_TRUE(network::connect_peer(*a.runtime, b.as_peer()));
    model::ChatMessage earlier{MESSAGE_ID, a.id(), false, "earlier text", model::now_secs(), "delivered", 0};
    ASSERT_TRUE(storage::insert_message(*b.runtime, earlier));
    store_outgoing(a, b.id(), "new text");
    deliver(a, b.id(), "new text");
    EXPECT_EQ(status_of(a, b.id(), true), "unconfirmed");
}

TEST(ChatDelivery, ThreeAttemptsInARowThenUnconfirmed) {
    TestDevice a("a");
    // A peer whose address accepts connections and closes them at once.
    auto listener = platform::tcp_listen(0x7F000001, 0, 8);
    auto port = platform::local_address(*listener)->port;
    std::atomic<int> connections{0};
    std::atomic<bool> done{false};
    ASSERT_TRUE(platform::set_nonblocking(*listener, true));
    std::thread peer([&] {
        while (!done) {
            if (auto s = platform::tcp_accept(*listener)) ++connections;
            else std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    model::Peer target;
    target.device_id = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    target.host = "127.0.0.1";
    target.port = port;
    target.trusted = true;
    (*a.runtime->peers.lock())[target.device_id] = target;
    store_outgoing(a, target.device_id, "hi");
    deliver(a, target.device_id, "hi");
    done = true;
    peer.join();
    EXPECT_EQ(status_of(a, target.device_id, true), "unconfirmed");
    EXPECT_EQ(connections.load(), 3) << "one identity connection per attempt";

    // A peer that is no longer known: no attempt at all.
    a.runtime->peers.lock()->erase(target.device_id);
    storage::update_message_status(*a.runtime, MESSAGE_ID, target.device_id, "pending");
    deliver(a, target.device_id, "hi");
    EXPECT_EQ(status_of(a, target.device_id, true), "unconfirmed");
}

TEST(PeerRequest, ErrorRepliesAndTheAddressGuardOfLastSeen) {
    TestDevice a("a"), b("b");
    ASSERT_TRUE(network::connect_peer(*a.runtime, b.as_peer()));
    auto target = model::find_peer(*a.runtime, b.id()).value();
    auto unsupported = network::peer_request(*a.runtime, target, {{"type", "no_such_request"}});
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error(), "unsupported_request");

    // The entry holds a fresh private address, which the pairing inside the
    // request keeps over the loopback one dialled: nothing is refreshed.
    const std::uint64_t seen = model::now_secs() - 5;
    {
        auto peers = a.runtime->peers.lock();
        peers->at(b.id()).host = "10.1.2.3";
        peers->at(b.id()).last_seen = seen;
    }
    ASSERT_TRUE(network::peer_request(*a.runtime, target, {{"type", "ping"}}));
    auto after = model::find_peer(*a.runtime, b.id()).value();
    EXPECT_EQ(after.host, "10.1.2.3");
    EXPECT_EQ(after.last_seen, seen);
    EXPECT_FALSE(after.latency_ms);
}

TEST(Workers, TheThirtyThirdConnectionIsClosedAtOnce) {
    TestDevice b("b");
    std::vector<platform::PlainStream> held;
    for (std::size_t i = 0; i < network::MAX_WORKERS; ++i) held.push_back(network::connect_tcp(b.address, b.port()).value());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (b.runtime->workers.load() < network::MAX_WORKERS && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(b.runtime->workers.load(), network::MAX_WORKERS);

    auto extra = network::connect_tcp(b.address, b.port()).value();
    std::array<std::byte, 1> byte{};
    EXPECT_EQ(extra.read_exact(byte).error(), platform::END_OF_STREAM_TEXT) << "closed without a byte";

    held.pop_back();  // ends one connection: its slot is released
    while (b.runtime->workers.load() >= network::MAX_WORKERS && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto next = network::connect_tcp(b.address, b.port()).value();
    ASSERT_TRUE(network::write_line(next, "TLM_IDENTITY 1"));
    EXPECT_TRUE(network::read_frame(next, network::MAX_HANDSHAKE_FRAME_SIZE));
    held.clear();
    EXPECT_TRUE(test_support::wait_for_idle(*b.runtime));
}

}  // namespace
