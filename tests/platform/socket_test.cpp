/*
 * Exercises the platform socket layer on loopback. It covers strict IPv4 text parsing and
 * formatting, TCP transfer through a helper that builds a connected listener, client and server,
 * peer address reporting, close-on-exec descriptors, read timeouts, end of stream, shutdown
 * through a duplicate, refused connects, and a non-blocking accept. Errors are compared against
 * os_error_text for the expected errno, so the tests do not depend on the system's wording.
 */
#include <gtest/gtest.h>

#include <array>
#include <fcntl.h>
#include <sys/resource.h>

#include "platform/socket.hpp"

using namespace std::chrono_literals;

namespace {

TEST(Ipv4Text, AcceptsOnlyStrictDottedDecimal) {
    struct Case {
        const char* text;
        bool ok;
        platform::Ipv4 value;
    };
    // Rejected forms include leading zeros, surrounding spaces, a port suffix, a name, an octet
    // over 255, wrong octet counts, hex, an empty octet, a sign and the empty string. The value
    // field of a rejected case is unused.
    const Case cases[] = {
        {"192.168.1.20", true, 0xC0A80114}, {"0.0.0.0", true, 0},        {"255.255.255.255", true, 0xFFFFFFFF},
        {"127.0.0.1", true, 0x7F000001},    {"192.168.001.010", false, 0}, {" 192.168.1.1", false, 0},
        {"192.168.1.1 ", false, 0},         {"192.168.1.10:24250", false, 0}, {"localhost", false, 0},
        {"256.1.1.1", false, 0},            {"1.2.3", false, 0},          {"1.2.3.4.5", false, 0},
        {"0x7f.0.0.1", false, 0},           {"1..2.3", false, 0},         {"", false, 0},
        {"1234.1.1.1", false, 0},           {"00.1.1.1", false, 0},       {"+1.1.1.1", false, 0},
    };
    for (const auto& c : cases) {
        auto parsed = platform::parse_ipv4(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
        // The branches run only when the outcome matched the expectation, so the value is read
        // only from a success and the error only from a failure.
        if (c.ok && parsed) {
            EXPECT_EQ(*parsed, c.value) << c.text;
        } else if (!c.ok && !parsed) {
            EXPECT_EQ(parsed.error(), "invalid IPv4 address syntax");
        }
    }
    EXPECT_EQ(platform::format_ipv4(0xC0A80114), "192.168.1.20");
}

// The listener is declared first, so destruction closes server, then client, then listener.
struct Pair {
    platform::Socket listener, client, server;
};

// Port 0 lets the system pick a free port, which local_address reads back. Connect and accept can
// run on one thread because the connection completes into the backlog of 16 before accept is
// called. tcp_accept wraps an inner value that is empty when nothing is pending, which is why the
// server is dereferenced twice.
Pair connected_pair() {
    auto listener = platform::tcp_listen(0x7F000001, 0, 16);
    EXPECT_TRUE(listener) << listener.error();
    auto port = platform::local_address(*listener)->port;
    auto client = platform::tcp_connect(0x7F000001, port, 5s);
    EXPECT_TRUE(client) << client.error();
    auto server = platform::tcp_accept(*listener);
    EXPECT_TRUE(server && *server);
    return {std::move(*listener), std::move(*client), std::move(**server)};
}

TEST(TcpSocket, CarriesBytesAndReportsAddressesAndCloseOnExec) {
    auto pair = connected_pair();
    std::array<std::byte, 3> out{std::byte{1}, std::byte{2}, std::byte{3}}, in{};
    ASSERT_TRUE(platform::write_all(pair.client, out));
    ASSERT_TRUE(platform::read_exact(pair.server, in));
    EXPECT_EQ(in, out);
    auto remote = platform::remote_address(pair.server);
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->ip, "127.0.0.1");
    EXPECT_TRUE(remote->loopback);
    EXPECT_FALSE(remote->ipv6);
    auto dup = platform::duplicate(pair.server);
    ASSERT_TRUE(dup);
    // Every descriptor, including the duplicate, must carry FD_CLOEXEC so it does not pass into
    // child processes.
    for (int fd : {pair.listener.get(), pair.client.get(), pair.server.get(), dup->fd()})
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST(TcpSocket, ReadTimeOutAndEndOfStreamAreErrors) {
    auto pair = connected_pair();
    // No data is ever sent, so the 100 ms timeout ends read_exact, and the failure is expected to
    // carry the ETIMEDOUT text.
    ASSERT_TRUE(platform::set_read_timeout(pair.server, 100ms));
    std::array<std::byte, 4> in{};
    auto timed_out = platform::read_exact(pair.server, in);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), platform::os_error_text(ETIMEDOUT));
    std::array<std::byte, 2> two{};
    ASSERT_TRUE(platform::write_all(pair.client, two));
    // Two bytes are sent and then the client closes. read_exact wants four, so it receives two and
    // then hits end of stream, which it reports as END_OF_STREAM_TEXT rather than as a short
    // count.
    pair.client.reset();
    auto ended = platform::read_exact(pair.server, in);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), platform::END_OF_STREAM_TEXT);
}

TEST(TcpSocket, ShutdownOfDuplicateWakesBlockedReaderAndWriteToClosedPeerFails) {
    auto pair = connected_pair();
    auto dup = platform::duplicate(pair.server);
    ASSERT_TRUE(dup);
    // The duplicate shares the connection, so shutting it down makes the original's read fail.
    platform::shutdown_both(*dup);
    std::array<std::byte, 1> in{};
    EXPECT_FALSE(platform::read_exact(pair.server, in));
    pair.server.reset();
    // Up to eight 64 KiB writes fill the buffers until the closed peer's reset turns up as an
    // error. Status starts out as success, so the loop runs, and it stops at the first failure.
    std::array<std::byte, 65536> big{};
    Status written;
    for (int i = 0; i < 8 && written; ++i) written = platform::write_all(pair.client, big);
    EXPECT_FALSE(written);  // EPIPE or reset, never a signal
}

TEST(TcpSocket, ConnectToClosedPortIsRefusedAndListenerCanRebind) {
    auto listener = platform::tcp_listen(0x7F000001, 0, 16);
    ASSERT_TRUE(listener);
    auto port = platform::local_address(*listener)->port;
    {
        auto c = platform::tcp_connect(0x7F000001, port, 5s);
        ASSERT_TRUE(c);
        auto s = platform::tcp_accept(*listener);
        ASSERT_TRUE(s && *s);
        (*s)->reset();  // server side closes first: TIME_WAIT on the listener's port
    }
    // With the listener closed, a connect to the port is refused, yet a new listen on the same
    // port must succeed despite the TIME_WAIT entry.
    listener->reset();
    auto refused = platform::tcp_connect(0x7F000001, port, 5s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), platform::os_error_text(ECONNREFUSED));
    EXPECT_TRUE(platform::tcp_listen(0x7F000001, port, 16)) << "SO_REUSEADDR";
    // This only checks that set_nonblocking works on a fresh listener.
    ASSERT_TRUE(platform::set_nonblocking(*platform::tcp_listen(0x7F000001, 0, 1), true));
}

TEST(TcpSocket, NonBlockingAcceptTellsNothingPendingFromAFailure) {
    auto listener = platform::tcp_listen(0x7F000001, 0, 16);
    ASSERT_TRUE(listener);
    ASSERT_TRUE(platform::set_nonblocking(*listener, true));
    // With nothing queued, a non-blocking accept succeeds with an empty value instead of failing.
    auto none = platform::tcp_accept(*listener);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);

    // A connection waits, but no descriptor is left for it.
    auto client = platform::tcp_connect(0x7F000001, platform::local_address(*listener)->port, 5s);
    ASSERT_TRUE(client);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Opening /dev/null yields the lowest free descriptor number. After it is closed, setting the
    // soft limit to that number leaves accept no number to use. For example, if 7 is the lowest
    // free number, rlim_cur 7 allows only descriptors 0 to 6, and all of those are taken.
    platform::UniqueFd lowest(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(lowest);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowest.get());
    lowest.reset();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto exhausted = platform::tcp_accept(*listener);
    // The limit is restored before any assertion, so a failing check cannot leave the process
    // short of descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error(), platform::os_error_text(EMFILE));
    // EMFILE leaves the connection in the queue, so a second accept under the restored limit gets
    // it.
    auto accepted = platform::tcp_accept(*listener);
    EXPECT_TRUE(accepted && *accepted) << "the connection still waits";
}

}  // namespace
