#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "network/connections.hpp"
#include "network/devices.hpp"
#include "network/frames.hpp"
#include "network/outgoing.hpp"
#include "network/pairing_client.hpp"
#include "network/requests.hpp"
#include "storage/messages.hpp"
#include "support/runtime.hpp"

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
            if (auto s = platform::tcp_accept(*listener); s && *s) ++connections;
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

// Requests to one peer take at most MAX_REQUESTS_PER_PEER turns at once: a peer that accepts and
// never answers holds that many connections of ours until their time-outs, and nothing more,
// while a message to another peer goes out at once.
TEST(PeerRequest, APeerThatNeverAnswersHoldsItsOwnTurnsOnly) {
    TestDevice a("a"), b("b");
    ASSERT_TRUE(network::connect_peer(*a.runtime, b.as_peer()));
    auto listener = platform::tcp_listen(0x7F000001, 0, 16).value();
    ASSERT_TRUE(platform::set_nonblocking(listener, true));
    model::Peer silent;
    silent.device_id = "5c4b3a29-1807-4f6e-9d5c-4b3a29180706";
    silent.host = "127.0.0.1";
    silent.port = platform::local_address(listener)->port;
    silent.trusted = true;
    (*a.runtime->peers.lock())[silent.device_id] = silent;

    std::vector<platform::Socket> held;  // accepted, never read or written
    std::mutex held_mutex;
    std::atomic<bool> done{false};
    std::thread peer([&] {
        while (!done) {
            if (auto s = platform::tcp_accept(listener); s && *s) {
                std::lock_guard lock(held_mutex);
                held.push_back(std::move(**s));
            } else {
                (void)platform::wait_readable(listener, std::chrono::milliseconds(20));
            }
        }
    });
    auto held_count = [&] {
        std::lock_guard lock(held_mutex);
        return held.size();
    };

    constexpr std::size_t REQUESTS = network::MAX_REQUESTS_PER_PEER + 3;
    std::atomic<std::size_t> answered{0};
    std::vector<std::thread> requests;
    for (std::size_t i = 0; i < REQUESTS; ++i)
        requests.emplace_back([&] {
            (void)network::peer_request(*a.runtime, silent, {{"type", "ping"}});
            ++answered;
        });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (held_count() < network::MAX_REQUESTS_PER_PEER && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    store_outgoing(a, b.id(), "meanwhile");
    deliver(a, b.id(), "meanwhile");
    EXPECT_EQ(status_of(a, b.id(), true), "delivered");
    EXPECT_EQ(held_count(), network::MAX_REQUESTS_PER_PEER);
    EXPECT_EQ(answered.load(), 0u) << "the silent peer's turns were still held";

    // The silent peer goes away: the held requests fail at once and the waiting ones find no listener.
    done = true;
    peer.join();
    listener.close();
    {
        std::lock_guard lock(held_mutex);
        held.clear();
    }
    for (auto& request : requests) request.join();
    EXPECT_EQ(answered.load(), REQUESTS);
}

// Whether the server has closed the connection within the wait (a close with unread bytes
// arrives as a reset); one byte that it sent before is read and dropped instead.
bool closed_by_server(const platform::Socket& socket, std::chrono::milliseconds wait) {
    if (!platform::wait_readable(socket, wait)) return false;
    std::byte byte;
    return ::recv(socket.fd(), &byte, 1, MSG_DONTWAIT) <= 0;
}

// An identity request, answered within five seconds.
bool identity_answered(const std::string& source, const TestDevice& device) {
    platform::PlainStream stream(test_support::connect_from(source, device.address, device.port()));
    return platform::set_read_timeout(stream.socket(), std::chrono::seconds(5)) &&
           network::write_line(stream, "TLM_IDENTITY 1") && network::read_frame(stream, network::MAX_HANDSHAKE_FRAME_SIZE);
}

// Connections that have not delivered their request hold every slot, accepted one after the
// other: eight from 127.0.0.1 and .2, six from .3 and .4, four from .5. Each prompt
// connection takes the slot of the first accepted from the address holding the most (after
// each, one more from .5 fills the slot again), and the others stay.
TEST(Workers, APromptConnectionDisplacesTheOldestOpeningOfTheFullestAddress) {
    TestDevice b("b");
    const std::size_t per_host[] = {8, 8, 6, 6, 4};
    std::vector<platform::Socket> held;
    auto hold = [&](std::size_t host) {
        held.push_back(test_support::connect_from("127.0.0." + std::to_string(host + 1), b.address, b.port()));
        ASSERT_TRUE(test_support::wait_for_workers(*b.runtime, std::min(held.size(), network::MAX_WORKERS)));
    };
    for (std::size_t host = 0; host < std::size(per_host); ++host)
        for (std::size_t i = 0; i < per_host[host]; ++i) hold(host);
    ASSERT_EQ(held.size(), network::MAX_WORKERS);

    struct Step {
        std::size_t displaced;  // index into held
        const char* why;
    };
    const Step steps[] = {
        {0, "127.0.0.1 and .2 hold eight: the first of .1 was accepted first"},
        {8, ".2 holds eight, .1 seven"},
        {1, ".1 and .2 hold seven: the second of .1 was accepted before the second of .2"},
        {9, ".2 and .5 hold seven: the second of .2 was accepted first"},
    };
    std::vector<bool> closed(held.size());
    for (const auto& step : steps) {
        SCOPED_TRACE(step.why);
        EXPECT_TRUE(identity_answered("127.0.0.9", b));
        EXPECT_TRUE(closed_by_server(held[step.displaced], std::chrono::seconds(2)));
        closed[step.displaced] = true;
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (!closed[i]) {
                EXPECT_FALSE(closed_by_server(held[i], std::chrono::milliseconds(0))) << i;
            }
        }
        ASSERT_TRUE(test_support::wait_for_workers(*b.runtime, network::MAX_WORKERS - 1));
        EXPECT_LE(b.runtime->connections.lock()->size(), network::MAX_WORKERS);
        hold(4);
        closed.push_back(false);
    }

    // A paired peer's probe takes an opening's slot too (the first of .5, which holds eight
    // now); an unpaired device's probe takes only a free slot.
    EXPECT_FALSE(network::take_probe_slot(*b.runtime, false));
    ASSERT_TRUE(network::take_probe_slot(*b.runtime, true));
    EXPECT_TRUE(closed_by_server(held[28], std::chrono::seconds(2)));
    EXPECT_EQ(b.runtime->workers.load(), network::MAX_WORKERS);
    network::release_probe_slot(*b.runtime, true);
    held.clear();
    EXPECT_TRUE(test_support::wait_for_idle(*b.runtime));
}

// Where no connection waits for its request, or the threads of displaced ones have not ended
// yet, a connection that finds every slot taken is closed at once without a byte sent; once
// a slot is free again, the next connection is served.
TEST(Workers, AConnectionIsClosedAtOnceWhenNoOpeningCanBeDisplaced) {
    struct Case {
        const char* what;
        bool openings_held;  // the slots are held by openings, else by work past its request
    };
    for (const Case c : {Case{"every slot serves a request", false}, Case{"displaced threads still end", true}}) {
        SCOPED_TRACE(c.what);
        TestDevice b("b");
        std::vector<platform::Socket> held;
        if (c.openings_held) {
            for (std::size_t i = 0; i < network::MAX_WORKERS; ++i) {
                std::string host = "127.0.0." + std::to_string(1 + i / network::MAX_OPENING_PER_ADDRESS);
                held.push_back(test_support::connect_from(host, b.address, b.port()));
            }
            ASSERT_TRUE(test_support::wait_for_workers(*b.runtime, network::MAX_WORKERS));
            auto connections = b.runtime->connections.lock();
            for (std::size_t i = 0; i < network::MAX_WORKERS; ++i)
                (*connections)["ending-" + std::to_string(i)] =
                    network::ConnectionEntry{b.address, platform::Socket{}, "127.0.0.7", std::nullopt, true};
        } else {
            b.runtime->workers = network::MAX_WORKERS;
        }

        auto extra = test_support::connect_from("127.0.0.5", b.address, b.port());
        EXPECT_TRUE(closed_by_server(extra, std::chrono::seconds(2)));
        for (const auto& socket : held) EXPECT_FALSE(closed_by_server(socket, std::chrono::milliseconds(0)));

        if (c.openings_held) {
            std::erase_if(*b.runtime->connections.lock(), [](const auto& item) { return item.second.displaced; });
            held.pop_back();  // ends one connection: its slot is released
        } else {
            --b.runtime->workers;
        }
        ASSERT_TRUE(test_support::wait_for_workers(*b.runtime, network::MAX_WORKERS - 1));
        EXPECT_TRUE(identity_answered("127.0.0.5", b));
        if (!c.openings_held) b.runtime->workers -= network::MAX_WORKERS - 1;
        held.clear();
        EXPECT_TRUE(test_support::wait_for_idle(*b.runtime));
    }
}

// Connections from four hosts that send the pinned-TLS line at once and then stall their TLS
// handshake hold every slot: a paired peer's chat from another host is delivered meanwhile,
// and a stalled one made way for it.
TEST(Workers, StalledHandshakesAfterAPromptLineDoNotShutAPairedPeerOut) {
    // Connections to 127.0.0.2 leave from 127.0.0.2, so the chat comes from another host.
    if (std::system("ip route replace local 127.0.0.2 dev lo src 127.0.0.2 table local") != 0)
        GTEST_SKIP() << "cannot add routes";
    TestDevice a("a", "127.0.0.2"), b("b", "127.0.0.2");
    ASSERT_TRUE(network::connect_peer(*a.runtime, b.as_peer()));
    ASSERT_TRUE(test_support::wait_for_idle(*b.runtime));

    const std::string stalled = std::string("TLM_TLS 1\n") + "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
    std::vector<platform::Socket> held;
    for (std::size_t i = 0; i < network::MAX_WORKERS; ++i) {
        std::string host = "127.0.0." + std::to_string(10 + i / network::MAX_OPENING_PER_ADDRESS);
        held.push_back(test_support::connect_from(host, b.address, b.port()));
        ASSERT_TRUE(platform::write_all(held.back(), std::as_bytes(std::span(stalled))));
    }
    ASSERT_TRUE(test_support::wait_for_workers(*b.runtime, network::MAX_WORKERS));

    store_outgoing(a, b.id(), "こんにちは");
    auto sent = std::chrono::steady_clock::now();
    deliver(a, b.id(), "こんにちは");
    EXPECT_EQ(status_of(a, b.id(), true), "delivered");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, network::CONNECTION_TIMEOUT / 2) << "waited for a stalled one";
    // Each was answered "TLM_TLS_OK 1" at once; a displaced one was closed after it.
    std::size_t closed = std::count_if(held.begin(), held.end(), [](const platform::Socket& socket) {
        char answer[32];
        return ::recv(socket.fd(), answer, sizeof answer, MSG_DONTWAIT) == 13 &&
               closed_by_server(socket, std::chrono::milliseconds(0));
    });
    EXPECT_GE(closed, 1u);
    EXPECT_LE(b.runtime->workers.load(), network::MAX_WORKERS);
    held.clear();
    EXPECT_TRUE(test_support::wait_for_idle(*b.runtime));
}

// 40 connections from one host that send their opening one byte every three seconds (the
// identification line, or for two of them a TLS client hello after the pinned-TLS line):
// eight of them wait, the others are closed at once, a chat from another host passes
// meanwhile, and the eight are closed once their ten seconds have passed.
TEST(Workers, SlowOpeningsFromOneHostNeitherShutOthersOutNorOutliveTheirDeadline) {
    // Connections to 127.0.0.2 leave from 127.0.0.2, so the chat comes from another host.
    if (std::system("ip route replace local 127.0.0.2 dev lo src 127.0.0.2 table local") != 0)
        GTEST_SKIP() << "cannot add routes";
    TestDevice a("a", "127.0.0.2"), b("b", "127.0.0.2");
    ASSERT_TRUE(network::connect_peer(*a.runtime, b.as_peer()));
    ASSERT_TRUE(test_support::wait_for_idle(*b.runtime));

    const std::string line = "TLM_IDENTITY 1\n";
    const std::string in_handshake = std::string("TLM_TLS 1\n") + "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
    auto opening = [&](std::size_t i) -> const std::string& { return i < 2 ? in_handshake : line; };
    std::vector<platform::Socket> dribblers;
    std::vector<std::chrono::steady_clock::time_point> opened;
    std::vector<std::size_t> sent_bytes;
    for (std::size_t i = 0; i < 40; ++i) {
        dribblers.push_back(test_support::connect_from("127.0.0.1", b.address, b.port()));
        opened.push_back(std::chrono::steady_clock::now());
        sent_bytes.push_back(i < 2 ? 11 : 1);
        ASSERT_TRUE(platform::write_all(dribblers.back(), std::as_bytes(std::span(opening(i).data(), sent_bytes[i]))));
    }
    ASSERT_TRUE(test_support::wait_for_workers(*b.runtime, network::MAX_OPENING_PER_ADDRESS));
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < dribblers.size(); ++i)
        if (!closed_by_server(dribblers[i], std::chrono::milliseconds(200))) waiting.push_back(i);
    EXPECT_EQ(waiting.size(), network::MAX_OPENING_PER_ADDRESS);

    store_outgoing(a, b.id(), "こんにちは");
    auto sent = std::chrono::steady_clock::now();
    deliver(a, b.id(), "こんにちは");
    EXPECT_EQ(status_of(a, b.id(), true), "delivered");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, network::CONNECTION_TIMEOUT / 2) << "waited for a dribbler";

    // Dribble on until the server has closed every waiting connection.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto next_dribble = opened.back() + std::chrono::seconds(3);
    std::vector<std::chrono::steady_clock::duration> lived(dribblers.size());
    std::size_t open = waiting.size();
    while (open > 0 && std::chrono::steady_clock::now() < give_up) {
        if (std::chrono::steady_clock::now() >= next_dribble) {
            for (auto i : waiting)
                if (lived[i] == lived[i].zero())
                    (void)platform::write_all(dribblers[i], std::as_bytes(std::span(opening(i).data() + sent_bytes[i]++, 1)));
            next_dribble += std::chrono::seconds(3);
        }
        for (auto i : waiting) {
            if (lived[i] == lived[i].zero() && closed_by_server(dribblers[i], std::chrono::milliseconds(0))) {
                lived[i] = std::chrono::steady_clock::now() - opened[i];
                --open;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto i : waiting) {
        EXPECT_GE(lived[i], network::CONNECTION_TIMEOUT - std::chrono::milliseconds(100)) << i;
        EXPECT_LT(lived[i], network::CONNECTION_TIMEOUT + std::chrono::seconds(2)) << i;
    }
    EXPECT_TRUE(test_support::wait_for_idle(*b.runtime));
}

// Runs an accept loop for one second while a connection waits that no descriptor is
// left for, and ends the process with 0 when the loop used at most a tenth of a core.
[[noreturn]] void exit_by_accept_loop_cpu_without_descriptors() {
    auto runtime = test_support::make_runtime();
    auto listener = platform::tcp_listen(0x7F000001, 0, 16).value();
    (void)platform::set_nonblocking(listener, true);
    auto port = platform::local_address(listener)->port;
    auto loop = network::start_accept_loop("127.0.0.1", std::move(listener), runtime).value();

    // One descriptor is left, and the client's socket takes it.
    platform::UniqueFd lowest(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowest.get() + 1);
    lowest.reset();
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) std::_Exit(2);
    auto waiting = platform::tcp_connect(0x7F000001, port, std::chrono::seconds(1));
    if (!waiting) std::_Exit(2);

    // The loop's own thread: a sanitizer's background work is not the loop's.
    clockid_t loop_clock{};
    if (::pthread_getcpuclockid(loop.thread.native_handle(), &loop_clock) != 0) std::_Exit(2);
    auto seconds = [&] {
        timespec now{};
        ::clock_gettime(loop_clock, &now);
        return now.tv_sec + now.tv_nsec / 1e9;
    };
    double before = seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double used = seconds() - before;
    (void)::setrlimit(RLIMIT_NOFILE, &saved);  // the sanitizers need descriptors to end a thread
    network::stop_socket_loop(loop);
    std::fprintf(stderr, "accept loop CPU: %.3f s in 1 s\n", used);
    std::_Exit(used <= 0.1 ? 0 : 1);
}

TEST(AcceptLoop, PausesWhileNoDescriptorIsLeftForAWaitingConnection) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_by_accept_loop_cpu_without_descriptors(), ::testing::ExitedWithCode(0), "accept loop CPU");
}

}  // namespace
