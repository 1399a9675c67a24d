// The snapshot with a large state, and the commands and start-up over years of stored history.
//
// First: 1000 peers in memory (every tenth with unread messages), 500 transfers and the
// machine's interfaces; prints the median time per call through dispatch_command, the
// answer's text included (target: at most 5 ms).
//
// Then: databases of 1k, 100k and 1M messages over 300 stored peers, written through
// storage::insert_message in one transaction. One peer, the open conversation, holds a tenth
// of the rows, none of them unread; every other peer has a few unread. Each database is first
// given the indexes that the release before this one created, and nothing else; it is then
// started once (the start that builds any newer index) and again OPENS times. Prints the
// median of storage::open, of `snapshot` and of `mark_read` on the open conversation, and
// once the `delete_history` of that conversation. Targets: `snapshot` at most 5 ms at 1M,
// `mark_read` at most 1 ms, storage::open at 1M within 50 ms of its time at 1k. The folders
// go under TMPDIR (default /tmp), which should be on disk.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lib/dispatch.hpp"
#include "model/runtime.hpp"
#include "platform/crypto.hpp"
#include "storage/messages.hpp"
#include "storage/open.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int PEERS = 1000;
constexpr int TRANSFERS = 500;
constexpr int CALLS = 200;

constexpr int HISTORY_SIZES[] = {1'000, 100'000, 1'000'000};
constexpr int HISTORY_PEERS = 300;
constexpr int UNREAD_PER_PEER = 3;
constexpr int OPENS = 7;
constexpr int HISTORY_CALLS = 7;

std::string id_of(const char* kind, int i) { return std::string(kind) + "-" + std::to_string(100000 + i); }

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

Status execute(model::Runtime& runtime, const char* sql) { return runtime.db.lock()->execute_script(sql); }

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

// One command through dispatch_command, its answer parsed back. `elapsed` gets the time until
// the answer's text was there: the bench's own parse of it is left out.
Result<nlohmann::json> call(const std::shared_ptr<model::Runtime>& runtime, std::string_view command,
                            const nlohmann::json& arguments, double& elapsed, std::size_t* size = nullptr) {
    lib::CommandContext context{runtime, "main", {}};
    const auto start = Clock::now();
    auto answer = lib::dispatch_command(command, arguments, context);
    elapsed = ms_since(start);
    if (!answer) return fail(std::string(command) + ": not handled");
    if (!*answer) return fail(std::string(command) + ": " + answer->error());
    if (size) *size = (*answer)->size();
    return nlohmann::json::parse(**answer);
}

Status bench_snapshot() {
    auto root = fs::temp_directory_path() / ("tlm-bench-snapshot-" + std::to_string(std::random_device()()));
    std::shared_ptr<model::Runtime> runtime = TRY(storage::open(root / "config", root / "data"));
    TRY(fill(*runtime));
    std::vector<double> times;
    std::size_t size = 0;
    for (int i = 0; i < CALLS; ++i) {
        double elapsed = 0;
        TRY(call(runtime, "snapshot", nlohmann::json::object(), elapsed, &size));
        times.push_back(elapsed);
    }
    std::sort(times.begin(), times.end());
    std::printf("snapshot: %d peers, %d transfers, %zu bytes: median %.3f ms, p90 %.3f ms over %d calls\n", PEERS,
                TRANSFERS, size, times[times.size() / 2], times[times.size() * 9 / 10], CALLS);
    runtime.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return {};
}

// The history as the program stores it: messages of the peers interleaved in time, half of
// them sent, every sent one delivered, everything read; then a few unread for every peer but
// the open conversation.
Status write_history(model::Runtime& runtime, int messages) {
    {
        auto db = runtime.db.lock();
        auto insert = TRY(db->prepare("INSERT INTO peers(id,name,host,port,certificate) VALUES(?1,?2,?3,?4,?5)"));
        for (int i = 0; i < HISTORY_PEERS; ++i) {
            insert.reset();
            insert.bind(1, id_of("peer", i)).bind(2, "端末 " + std::to_string(i)).bind(3, "10.0.0.1");
            insert.bind(4, std::int64_t(24250)).bind_blob(5, std::vector<std::uint8_t>(420, std::uint8_t(i)));
            TRY(insert.run());
        }
    }
    const char* texts[] = {"了解です", "会議室の予約は14時からでお願いします。資料は共有フォルダに置きました。",
                           "ありがとうございます！", "明日の打ち合わせ、10分ほど遅れます 🙏",
                           "ファイルを送りました。確認をお願いします。"};
    std::mt19937 random(11);
    const std::uint64_t start_time = 1'600'000'000;
    const int unread = (HISTORY_PEERS - 1) * UNREAD_PER_PEER;
    TRY(execute(runtime, "BEGIN"));
    for (int i = 0; i < messages - unread; ++i) {
        const int peer = random() % 10 == 0 ? 0 : 1 + int(random() % (HISTORY_PEERS - 1));
        const bool outgoing = random() % 2 == 0;
        TRY(storage::insert_message(
            runtime, model::ChatMessage{.message_id = platform::new_uuid_v4(), .peer_id = id_of("peer", peer),
                                        .outgoing = outgoing, .text = texts[random() % std::size(texts)],
                                        .timestamp = start_time + std::uint64_t(i) * 60,
                                        .status = "delivered"}));
    }
    TRY(execute(runtime, "UPDATE messages SET unread=0"));
    for (int peer = 1; peer < HISTORY_PEERS; ++peer)
        for (int m = 0; m < UNREAD_PER_PEER; ++m)
            TRY(storage::insert_message(
                runtime, model::ChatMessage{.message_id = platform::new_uuid_v4(), .peer_id = id_of("peer", peer),
                                            .outgoing = false, .text = texts[m], .timestamp = model::now_secs(),
                                            .status = "delivered"}));
    return execute(runtime, "COMMIT");
}

// Leaves only the indexes of the release before: the one over (peer, seq) and the table's own.
Status keep_earlier_indexes(model::Runtime& runtime) {
    auto db = runtime.db.lock();
    std::vector<std::string> newer;
    {
        auto names = TRY(db->prepare(
            "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL AND name<>'messages_peer_seq'"));
        while (TRY(names.step())) newer.push_back(TRY(names.text(0)));
    }
    for (const auto& name : newer) TRY(db->execute_script(("DROP INDEX " + name + ";").c_str()));
    return {};
}

Result<double> timed_open(const fs::path& root) {
    auto start = Clock::now();
    auto runtime = TRY(storage::open(root / "config", root / "data"));
    double ms = ms_since(start);
    runtime.reset();
    return ms;
}

Status bench_history(int messages) {
    auto root = fs::temp_directory_path() / ("tlm-bench-history-" + std::to_string(std::random_device()()));
    struct Cleanup {
        fs::path root;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(root, ignored);
        }
    } cleanup{root};

    auto write_start = Clock::now();
    {
        auto runtime = TRY(storage::open(root / "config", root / "data"));
        TRY(write_history(*runtime, messages));
        TRY(keep_earlier_indexes(*runtime));
    }
    const double written = ms_since(write_start);

    const double first_open = TRY(timed_open(root));
    std::vector<double> opens;
    for (int i = 0; i < OPENS; ++i) opens.push_back(TRY(timed_open(root)));

    std::shared_ptr<model::Runtime> runtime = TRY(storage::open(root / "config", root / "data"));
    const nlohmann::json open_conversation{{"peerId", id_of("peer", 0)}};
    std::vector<double> snapshots, marks;
    std::uint64_t unread = 0;
    for (int i = 0; i < HISTORY_CALLS; ++i) {
        double elapsed = 0;
        auto snapshot = TRY(call(runtime, "snapshot", nlohmann::json::object(), elapsed));
        snapshots.push_back(elapsed);
        TRY(call(runtime, "mark_read", open_conversation, elapsed));
        marks.push_back(elapsed);
        unread = 0;
        for (const auto& peer : snapshot["peers"]) unread += peer["unread"].get<std::uint64_t>();
    }
    std::int64_t conversation = 0;
    {
        auto db = runtime->db.lock();
        auto count = TRY(db->prepare("SELECT count(*) FROM messages WHERE peer=?1"));
        count.bind(1, id_of("peer", 0));
        TRY(count.step());
        conversation = TRY(count.integer(0));
    }
    double deleted = 0;
    TRY(call(runtime, "delete_history", open_conversation, deleted));
    runtime.reset();

    std::printf(
        "history: %d messages, %d peers, %llu unread, open conversation %lld rows (written in %.1f s)\n"
        "  storage::open: first start %.1f ms, then median %.1f ms over %d\n"
        "  snapshot: median %.3f ms; mark_read: median %.3f ms over %d calls\n"
        "  delete_history of the open conversation: %.1f ms\n",
        messages, HISTORY_PEERS, static_cast<unsigned long long>(unread), static_cast<long long>(conversation),
        written / 1000, first_open, median(opens), OPENS, median(snapshots), median(marks), HISTORY_CALLS, deleted);
    std::fflush(stdout);
    return {};
}

}  // namespace

int main() {
    Status done = bench_snapshot();
    for (int messages : HISTORY_SIZES) {
        if (!done) break;
        done = bench_history(messages);
    }
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    return 0;
}
