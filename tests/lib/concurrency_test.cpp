// Two paired devices chatting both ways while their windows poll snapshots, the user
// changes presence and name, and the service is reconciled and probes its peers: every
// thread of the program works on the same state at once. The ThreadSanitizer build runs
// this like every test and fails on any race it sees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// With 12 messages each way, each device ends with 24 messages in its conversation.
constexpr int MESSAGES_EACH_WAY = 12;

// Counts the messages in the sender's list for that peer that are outgoing and already delivered.
std::size_t delivered_count(const lib_test::Device& sender, const std::string& peer) {
    std::size_t delivered = 0;
    for (const auto& message : sender.value("list_messages", json{{"peerId", peer}}))
        if (message["outgoing"] == true && message["status"] == "delivered") ++delivered;
    return delivered;
}

TEST(Concurrency, ChatsBothWaysArriveWhileSnapshotsSettingsAndServiceWorkRunAlongside) {
    // test_port gives the two devices different ports, 24600 and 24601.
    lib_test::Device first(lib_test::settings_with_port(lib_test::test_port(0), "first"));
    lib_test::Device second(lib_test::settings_with_port(lib_test::test_port(1), "second"));
    ASSERT_TRUE(first.call("start_service"));
    ASSERT_TRUE(second.call("start_service"));
    // Only first adds second by address, yet messages from second to first must still arrive.
    ASSERT_TRUE(first.value("add_peer", json{{"host", "127.0.0.1"}, {"port", lib_test::test_port(1)}}).is_object());

    std::atomic<bool> chatting{true};
    std::vector<std::thread> threads;
    // The chat threads stop by themselves after their sends; the other threads run until chatting
    // is set to false.
    auto chat = [](lib_test::Device& from, lib_test::Device& to) {
        for (int i = 0; i < MESSAGES_EACH_WAY; ++i) {
            from.value("send_message", json{{"peerId", to.id()}, {"text", "message " + std::to_string(i)}});
            std::this_thread::sleep_for(20ms);
        }
    };
    threads.emplace_back(chat, std::ref(first), std::ref(second));
    threads.emplace_back(chat, std::ref(second), std::ref(first));
    auto window = [&chatting](lib_test::Device& device, lib_test::Device& peer) {
        while (chatting) {
            device.value("snapshot");
            device.value("mark_read", json{{"peerId", peer.id()}});
            std::this_thread::sleep_for(10ms);
        }
    };
    threads.emplace_back(window, std::ref(first), std::ref(second));
    threads.emplace_back(window, std::ref(second), std::ref(first));
    // start_service is called again while the service is already running, and its result is
    // ignored; the test only looks for races here.
    threads.emplace_back([&] {  // the user and the service tick
        for (int i = 0; chatting; ++i) {
            second.value("set_presence", json{{"presence", i % 2 ? "busy" : "online"}});
            second.value("set_display_name", json{{"displayName", "second " + std::to_string(i)}});
            (void)first.call("start_service");
            (void)first.call("refresh_peers");
            std::this_thread::sleep_for(15ms);
        }
    });

    auto all_delivered = [&] {
        return delivered_count(first, second.id()) == MESSAGES_EACH_WAY &&
               delivered_count(second, first.id()) == MESSAGES_EACH_WAY;
    };
    // Only the two chat threads are joined here. The test then waits up to 750 × 20 ms = 15 s for
    // every message to be delivered before it stops the polling threads.
    threads[0].join();
    threads[1].join();
    for (int i = 0; i < 750 && !all_delivered(); ++i) std::this_thread::sleep_for(20ms);
    chatting = false;
    for (std::size_t i = 2; i < threads.size(); ++i) threads[i].join();

    EXPECT_EQ(delivered_count(first, second.id()), static_cast<std::size_t>(MESSAGES_EACH_WAY))
        << first.value("list_messages", json{{"peerId", second.id()}}).dump();
    EXPECT_EQ(delivered_count(second, first.id()), static_cast<std::size_t>(MESSAGES_EACH_WAY))
        << second.value("list_messages", json{{"peerId", first.id()}}).dump();
    // Second's list holds its own 12 sent messages and the 12 it received, 24 in all.
    EXPECT_EQ(second.value("list_messages", json{{"peerId", first.id()}}).size(), 2u * MESSAGES_EACH_WAY);
}

}  // namespace
