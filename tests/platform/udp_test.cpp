/*
 * Checks the UDP helpers on loopback: binding to a system-chosen port, sending and receiving with
 * the sender's address, a receive timeout, close-on-exec, and a bind to a taken port failing with
 * the system's message.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <vector>

#include "platform/udp.hpp"

using namespace std::chrono_literals;

namespace {

constexpr platform::Ipv4 LOOPBACK = 0x7F000001;

TEST(Udp, ReceiveTellsTheRealSizeOfADatagramThatDoesNotFit) {
    auto receiver = platform::udp_bind(LOOPBACK, 0);
    ASSERT_TRUE(receiver) << receiver.error();
    ASSERT_TRUE(platform::set_read_timeout(*receiver, 200ms));
    auto port = platform::local_address(*receiver)->port;
    auto sender = platform::udp_bind(LOOPBACK, 0);
    ASSERT_TRUE(sender);
    ASSERT_TRUE(platform::enable_broadcast(*sender));
    EXPECT_NE(fcntl(receiver->fd(), F_GETFD) & FD_CLOEXEC, 0);

    // The buffer holds 1201 bytes, so 1200 fits, 1201 fills it exactly and 5000 is cut short. The
    // reported size must still be the full datagram length, which is 5000 in the last case.
    std::vector<std::byte> buffer(1201);
    for (std::size_t size : {std::size_t{1200}, std::size_t{1201}, std::size_t{5000}}) {
        std::vector<std::byte> datagram(size, std::byte{'x'});
        ASSERT_TRUE(platform::udp_send(*sender, datagram, LOOPBACK, port));
        auto received = platform::udp_receive(*receiver, buffer);
        ASSERT_TRUE(received) << received.error();
        EXPECT_EQ(received->size, size);
        EXPECT_EQ(received->source, LOOPBACK);
    }
}

TEST(Udp, ReceiveEndsWithAnErrorAtTheReadTimeout) {
    auto receiver = platform::udp_bind(LOOPBACK, 0);
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(platform::set_read_timeout(*receiver, 50ms));
    std::vector<std::byte> buffer(16);
    auto received = platform::udp_receive(*receiver, buffer);
    ASSERT_FALSE(received);
    // Only a non-empty error text is required, not a particular one.
    EXPECT_FALSE(received.error().empty());
}

TEST(Udp, BindingATakenPortFailsWithTheSystemText) {
    auto first = platform::udp_bind(0, 0);
    ASSERT_TRUE(first);
    auto port = platform::local_address(*first)->port;
    // Address 0 binds all interfaces, and reusing the first socket's port there must fail.
    auto second = platform::udp_bind(0, port);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("in use"), std::string::npos) << second.error();
}

}  // namespace
