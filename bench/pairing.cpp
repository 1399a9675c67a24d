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

#include "devices.hpp"
#include "network/connections.hpp"
#include "network/pairing_client.hpp"
#include "network/requests.hpp"
#include "identity/public_identity.hpp"
#include "platform/crypto.hpp"
#include "storage/messages.hpp"
#include "storage/open.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using bench::Device;
using bench::die;

void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    // The index is q times n rounded down and clamped to the last element. With 200 times, p50 is
    // ms[100] and p99 is ms[198]. With one time, both are ms[0].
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
    // A non-numeric or zero argument gives 0 from atoi, which max raises to one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const std::filesystem::path root = bench::temporary_root();
    Device a, b;
    bench::start(a, root / "a", 0x7F000001);
    bench::start(b, root / "b", 0x7F000001);
    const model::Peer target = bench::pair(a, b, "127.0.0.1");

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
        // Reads the latencyMs on a's record of b, taken right after the ping. A missing value
        // counts as 0.
        latency.push_back(model::find_peer(*a.runtime, target.device_id)->latency_ms.value_or(0));

        // The chat is stored as "pending" before the timer starts, so the insert stays outside the
        // timed delivery.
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

    for (Device* d : {&a, &b}) bench::stop_listening(*d);
    while (a.runtime->workers.load() + b.runtime->workers.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::error_code ignored;
    // Removal errors are ignored, since the results are already printed.
    std::filesystem::remove_all(root, ignored);
    return 0;
}
