#pragma once
// Devices for peer-network tests: each a Runtime opened from folders of its
// own, listening on one loopback (or test LAN) address with an accept loop.

#include <memory>
#include <string>

#include "model/runtime.hpp"
#include "network/state.hpp"
#include "platform/socket.hpp"
#include "support/opened_runtime.hpp"
#include "support/workers.hpp"

namespace test_support {

class TestDevice {
public:
    // Opens storage in fresh temporary folders and listens on address:0; the
    // settings port is the port the listener got.
    explicit TestDevice(const std::string& name, const std::string& address = "127.0.0.1");
    ~TestDevice();
    TestDevice(const TestDevice&) = delete;
    TestDevice& operator=(const TestDevice&) = delete;

    const std::string& id() const { return runtime->identity.device_id; }
    std::uint16_t port() const { return port_; }
    // This device as another one would store it before pairing.
    model::Peer as_peer() const;
    // Stops the accept loop (connections already handed over run on).
    void stop_listening();

private:
    test_support::OpenedRuntime opened_;

public:
    std::shared_ptr<model::Runtime> runtime = opened_.runtime;
    std::string address;

private:
    std::uint16_t port_ = 0;
    network::SocketLoop accept_;
};

// A plain blocking connection to address:port leaving from the loopback address
// source (any of 127.0.0.0/8), so that one test can act as several hosts.
platform::Socket connect_from(const std::string& source, const std::string& address, std::uint16_t port);

}  // namespace test_support
