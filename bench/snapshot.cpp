// The snapshot with a large state: 1000 peers (every tenth with unread messages), 500
// transfers and the machine's interfaces. Prints the median time per call through
// dispatch_command, the answer's text included (target: at most 5 ms).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lib/dispatch.hpp"
#include "model/runtime.hpp"
#include "storage/messages.hpp"
#include "storage/open.hpp"

namespace {

constexpr int PEERS = 1000;
constexpr int TRANSFERS = 500;
constexpr int CALLS = 200;

std::string id_of(const char* kind, int i) { return std::string(kind) + "-" + std::to_string(100000 + i); }

Status fill(model::Runtime& runtime) {
    std::mt19937 random(7);
    {
        auto peers = runtime.peers.lock();
        for (int i = 0; i < PEERS; ++i) {
            std::string id = id_of("peer", i);
            (*peers)[id] = model::Peer{.device_id = id,
                                       .display_name = "端末 " + std::to_string(random() % 100000),
                                       .host = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                                       .port = 24250,
                                       .trusted = i % 3 != 0,
                                       .latency_ms = i % 2 ? std::optional<double>(1.5) : std::nullopt,
                                       .last_seen = model::now_secs()};
        }
    }
    for (int i = 0; i < PEERS; i += 10)
        for (int m = 0; m < 5; ++m) {
            model::ChatMessage message{.message_id = id_of("msg", i * 10 + m), .peer_id = id_of("peer", i),
                                       .outgoing = m == 4, .text = "こんにちは", .timestamp = model::now_secs(),
                                       .status = "delivered"};
            TRY(storage::insert_message(runtime, message));
        }
    auto transfers = runtime.transfers.lock();
    for (int i = 0; i < TRANSFERS; ++i) {
        model::TransferEntry entry;
        entry.transfer = model::Transfer{
            .transfer_id = id_of("transfer", i), .peer_id = id_of("peer", i % PEERS), .outgoing = i % 2 == 0,
            .files = {model::FileSpec{id_of("file", i), "report-" + std::to_string(i) + ".pdf", "1048576",
                                      std::string(64, 'a')}},
            .status = i % 5 ? "completed" : "offered", .bytes = "1048576", .total = "1048576",
            .saved = {"/home/user/Downloads/report-" + std::to_string(i) + ".pdf"}};
        entry.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
        (*transfers)[entry.transfer.transfer_id] = std::move(entry);
    }
    return {};
}

}  // namespace

int main() {
    auto root = std::filesystem::temp_directory_path() / ("tlm-bench-snapshot-" + std::to_string(std::random_device()()));
    auto opened = storage::open(root / "config", root / "data");
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        return 1;
    }
    std::shared_ptr<model::Runtime> runtime = std::move(*opened);
    if (auto filled = fill(*runtime); !filled) {
        std::fprintf(stderr, "%s\n", filled.error().c_str());
        return 1;
    }
    lib::CommandContext context{runtime, "main", {}};
    std::vector<double> times;
    std::size_t size = 0;
    for (int i = 0; i < CALLS; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto answer = lib::dispatch_command("snapshot", nlohmann::json::object(), context);
        auto end = std::chrono::steady_clock::now();
        if (!answer || !*answer) {
            std::fprintf(stderr, "snapshot failed: %s\n", answer ? answer->error().c_str() : "not handled");
            return 1;
        }
        size = (*answer)->size();
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("snapshot: %d peers, %d transfers, %zu bytes: median %.3f ms, p90 %.3f ms over %d calls\n", PEERS,
                TRANSFERS, size, times[times.size() / 2], times[times.size() * 9 / 10], CALLS);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
