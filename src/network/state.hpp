#pragma once
// The state of the peer service: Runtime.network and Runtime.connections.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "model/views.hpp"
#include "platform/socket.hpp"

namespace network {

// A thread that serves one socket (an accept loop, the discovery receiver) until it is
// stopped: the flag that stops it and a second handle of the socket, whose shutdown wakes
// the thread out of its wait.
struct SocketLoop {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    platform::Socket wake;
    std::thread thread;
};

// Ends the loop and waits for its thread. A loop that is not running is left alone.
void stop_socket_loop(SocketLoop& loop);

// One listening TCP socket, served by its accept loop.
struct ListenerEntry {
    model::LocalInterface local_interface;
    SocketLoop accept;
    std::uint16_t port = 0;
};

// The running discovery receiver.
struct DiscoveryHandle {
    SocketLoop receive;
    std::uint16_t port = 0;
};

// How long an entry that discovery made for a device that never answered stays after its
// last datagram, and how far apart the probes of such a device may grow. The program always
// runs with these values; only tests shorten them, on their own runtimes.
struct DiscoveryTimings {
    std::chrono::steady_clock::duration silence_limit = std::chrono::seconds{120};
    std::chrono::steady_clock::duration probe_backoff_cap = std::chrono::seconds{120};
};

// The value of Runtime.network.
struct NetworkState {
    std::optional<std::string> discovery_error;
    std::map<std::string, ListenerEntry> listeners;     // listening address -> listener
    std::map<std::string, std::string> bind_errors;     // interface address -> last listen error
    std::optional<DiscoveryHandle> discovery;
    bool enabled = false;
    DiscoveryTimings timings;
};

// One open peer connection in Runtime.connections: the local address text and a second
// handle of its socket, closed when the entry goes away. An accepted connection also
// keeps its remote address and, until its request has been read, the moment its accept
// loop shuts it down. A displaced connection has been shut down and has left its worker
// slot to other work; its thread removes the entry as it ends and releases no slot.
struct ConnectionEntry {
    std::string local_address;
    platform::Socket socket;
    std::string remote_address;
    std::optional<std::chrono::steady_clock::time_point> request_deadline;
    bool displaced = false;
};

// Connection key (a fresh UUID per accepted connection, or "speed:" + check id) -> entry.
using Connections = std::map<std::string, ConnectionEntry>;

}  // namespace network
