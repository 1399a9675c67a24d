/*
 * Builds test devices that listen on a given IPv4 address, and client sockets that connect from a
 * chosen loopback source. A device binds a listener to port 0 and stores the port the kernel
 * picked in its settings with its name. It then hands the listener to an accept loop that shares
 * the device's runtime. Destruction stops that loop before waiting for the runtime to become idle.
 */
#include "network/devices.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include "network/connections.hpp"

namespace test_support {

TestDevice::TestDevice(const std::string& name, const std::string& address) : address(address) {
    // Port 0 lets the kernel choose a free port, which is read back on the next line.
    auto listener = platform::tcp_listen(platform::parse_ipv4(address).value(), 0, 128);
    EXPECT_TRUE(listener) << listener.error();
    port_ = platform::local_address(*listener)->port;
    EXPECT_TRUE(platform::set_nonblocking(*listener, true));
    // Each settings update takes and releases the lock separately.
    runtime->settings.lock()->port = port_;
    runtime->settings.lock()->display_name = name;
    auto accept = network::start_accept_loop(address, std::move(*listener), runtime);
    EXPECT_TRUE(accept) << accept.error();
    if (accept) accept_ = std::move(*accept);
}

TestDevice::~TestDevice() {
    // Stopping the accept loop first means no new connection arrives while waiting for those
    // already handed over to end.
    stop_listening();
    wait_for_idle(*runtime);
}

void TestDevice::stop_listening() { network::stop_socket_loop(accept_); }

model::Peer TestDevice::as_peer() const {
    model::Peer peer;
    peer.device_id = id();
    peer.host = address;
    peer.port = port_;
    return peer;
}

platform::Socket connect_from(const std::string& source, const std::string& address, std::uint16_t port) {
    auto endpoint = [](const std::string& ip, std::uint16_t port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        // parse_ipv4 yields the address in host order, so it is converted to network order here.
        sa.sin_addr.s_addr = htonl(platform::parse_ipv4(ip).value());
        return sa;
    };
    platform::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Binding to source with port 0 fixes the address the server sees and leaves the source port
    // to the kernel.
    sockaddr_in from = endpoint(source, 0), to = endpoint(address, port);
    EXPECT_EQ(::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&from), sizeof from), 0) << source;
    // A failed bind or connect is only recorded as a test failure, and the socket is returned
    // regardless.
    EXPECT_EQ(::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << address;
    return socket;
}

}  // namespace test_support
