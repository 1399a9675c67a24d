#pragma once
// What the benchmarks share: a device opened in folders of its own that serves peers on
// one listening address, and the end of a benchmark that cannot go on.

#include <errno.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "model/runtime.hpp"
#include "network/connections.hpp"
#include "network/pairing_client.hpp"
#include "platform/socket.hpp"
#include "storage/open.hpp"

namespace bench {

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

struct Device {
    std::shared_ptr<model::Runtime> runtime;
    std::uint16_t port = 0;
    network::SocketLoop accept;
};

// Opens the device's state under root and starts its accept loop on address (0: every
// address of the namespace); the settings port is the port the listener got.
inline void start(Device& device, const std::filesystem::path& root, platform::Ipv4 address) {
    auto runtime = storage::open(root / "config", root / "data");
    if (!runtime) die(runtime.error());
    device.runtime = *runtime;
    auto listener = platform::tcp_listen(address, 0, 128);
    if (!listener || !platform::set_nonblocking(*listener, true)) die("listen");
    device.port = platform::local_address(*listener)->port;
    device.runtime->settings.lock()->port = device.port;
    auto accept = network::start_accept_loop(platform::format_ipv4(address), std::move(*listener), device.runtime);
    if (!accept) die(accept.error());
    device.accept = std::move(*accept);
}

// A fresh folder under the temporary directory.
inline std::filesystem::path temporary_root() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tlm-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
    return pattern;
}

// Pairs a with b, reached at host, and returns b as a stores it.
inline model::Peer pair(Device& a, const Device& b, const std::string& host) {
    model::Peer target;
    target.device_id = b.runtime->identity.device_id;
    target.host = host;
    target.port = b.port;
    if (auto paired = network::connect_peer(*a.runtime, target); !paired) die(paired.error());
    return model::find_peer(*a.runtime, target.device_id).value();
}

// Ends the accept loop; connections already handed over run on.
inline void stop_listening(Device& device) { network::stop_socket_loop(device.accept); }

}  // namespace bench
