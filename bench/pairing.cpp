// Two devices over loopback: what one request costs. Prints p50/p99 of
//   - fetch_peer_identity (the clear identity connection alone),
//   - connect_peer (identity connection + pairing connection with its TLS handshake),
//   - peer_request "ping" (the whole request) and its latencyMs (the exchange alone),
//   - chat delivery (deliver_chat_message from "sending" to "delivered").
// Opens sockets: run it inside a network namespace (scripts/netns-run.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "network/connections.hpp"
#include "network/pairing_client.hpp"
#include "network/requests.hpp"
#include "identity/public_identity.hpp"
#include "platform/crypto.hpp"
#include "storage/messages.hpp"
#include "storage/open.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Device {
    std::shared_ptr<model::Runtime> runtime;
    std::uint16_t port = 0;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::thread accept;
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_pairing: %s\n", what.c_str());
    std::exit(1);
}

void start(Device& device, const std::filesystem::path& root) {
    auto runtime = storage::open(root / "config", root / "data");
    if (!runtime) die(runtime.error());
    device.runtime = *runtime;
    auto listener = platform::tcp_listen(0x7F000001, 0, 128);
    if (!listener || !platform::set_nonblocking(*listener, true)) die("listen");
    device.port = platform::local_address(*listener)->port;
    device.runtime->settings.lock()->port = device.port;
    device.accept = std::thread(network::accept_loop, "127.0.0.1", device.stop, std::move(*listener), device.runtime);
}

void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    std::printf("%-44s p50 %7.3f ms   p99 %7.3f ms   (n=%zu)\n", what, at(0.50), at(0.99), ms.size());
}

template <class F>
double timed(F&& f) {
    auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    std::string pattern = (std::filesystem::temp_directory_path() / "tlm-bench-XXXXXX").string();
    const std::filesystem::path root = ::mkdtemp(pattern.data());
    Device a, b;
    start(a, root / "a");
    start(b, root / "b");
    model::Peer target;
    target.device_id = b.runtime->identity.device_id;
    target.host = "127.0.0.1";
    target.port = b.port;
    if (auto paired = network::connect_peer(*a.runtime, target); !paired) die(paired.error());

    std::vector<double> fetch, connect, ping, latency, chat;
    for (int i = 0; i < rounds; ++i) {
        fetch.push_back(timed([&] {
            if (auto r = network::fetch_peer_identity(target.host, target.port); !r) die(r.error());
        }));
        connect.push_back(timed([&] {
            if (auto r = network::connect_peer(*a.runtime, target); !r) die(r.error());
        }));
        ping.push_back(timed([&] {
            if (auto r = network::peer_request(*a.runtime, target, {{"type", "ping"}}); !r) die(r.error());
        }));
        latency.push_back(model::find_peer(*a.runtime, target.device_id)->latency_ms.value_or(0));

        model::ChatMessage message{platform::new_uuid_v4(), target.device_id, true, "ベンチマーク", model::now_secs(),
                                   "pending", 0};
        if (auto stored = storage::insert_message(*a.runtime, message); !stored) die(stored.error());
        chat.push_back(timed([&] { network::deliver_chat_message({message.message_id, target.device_id, message.text, a.runtime}); }));
    }
    auto last = storage::load_messages_before(*a.runtime, target.device_id, std::nullopt);
    if (!last || last->empty() || last->back().status != "delivered") die("the last message was not delivered");

    std::printf("loopback, %d rounds\n", rounds);
    report("fetch_peer_identity (identity connection)", fetch);
    report("connect_peer (both connections + TLS)", connect);
    report("peer_request ping (whole request)", ping);
    report("ping latencyMs (exchange on the connection)", latency);
    report("chat delivery (send -> delivered)", chat);

    for (Device* d : {&a, &b}) {
        d->stop->store(true);
        d->accept.join();
    }
    while (a.runtime->workers.load() + b.runtime->workers.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
