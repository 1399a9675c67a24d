// Writes the stored state of a long-used program into a fresh home, for bench/page_refresh.mjs:
// 300 trusted peers (every tenth with three unread chats), 500 finished or interrupted
// transfers and, with the first peer, a conversation of 1,100 chats. The program loads all of
// it at its next start.
//
//   bench_page_state CONFIG_DIR DATA_DIR   (the program's per-user folders of that home)
#include <cstdio>
#include <string>

#include "model/runtime.hpp"
#include "model/transfer.hpp"
#include "storage/messages.hpp"
#include "storage/open.hpp"

namespace {

// Fills the folders of a home in an order that fill keeps: peer rows through direct SQL, then
// transfer rows holding the JSON of model::transfer_row_json, then chats through
// storage::insert_message inside one BEGIN/COMMIT. Every id comes from id_of, so one index always
// yields one id, and transfers and chats name their peers with the ids of the peer rows.
constexpr int PEERS = 300;
constexpr int TRANSFERS = 500;
constexpr int CONVERSATION = 1100;
constexpr int UNREAD_EVERY = 10;
constexpr int UNREAD_EACH = 3;

std::string id_of(const char* kind, int i) { return std::string(kind) + "-" + std::to_string(100000 + i); }

Status add_peers(model::Runtime& runtime) {
    auto db = runtime.db.lock();
    const std::vector<std::uint8_t> certificate(400, 0x30);
    for (int i = 0; i < PEERS; ++i) {
        auto insert = TRY(db->prepare("INSERT INTO peers(id,name,host,port,certificate) VALUES(?1,?2,?3,?4,?5)"));
        // Peers fill 250 addresses per third octet: i = 260 gives host 10.0.1.11.
        insert.bind(1, id_of("peer", i)).bind(2, "端末 " + std::to_string(i)).bind(3, "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
        insert.bind(4, std::int64_t{24250}).bind_blob(5, certificate);
        TRY(insert.run());
    }
    return {};
}

Status add_transfers(model::Runtime& runtime) {
    auto db = runtime.db.lock();
    for (int i = 0; i < TRANSFERS; ++i) {
        // Even i is outgoing, and i = 0, 5, 10 … stays "offered", so 100 of the 500 transfers are
        // offered and 400 completed.
        model::Transfer transfer{
            .transfer_id = id_of("transfer", i), .peer_id = id_of("peer", i % PEERS), .outgoing = i % 2 == 0,
            .files = {model::FileSpec{id_of("file", i), "report-" + std::to_string(i) + ".pdf", "1048576",
                                      std::string(64, 'a')}},
            .status = i % 5 ? "completed" : "offered", .bytes = "1048576", .total = "1048576",
            .saved = {"/home/user/Downloads/report-" + std::to_string(i) + ".pdf"}};
        auto insert = TRY(db->prepare("INSERT INTO transfers(id,json) VALUES(?1,?2)"));
        insert.bind(1, transfer.transfer_id).bind(2, model::transfer_row_json(transfer));
        TRY(insert.run());
    }
    return {};
}

Status add_message(model::Runtime& runtime, int peer, int n, bool outgoing) {
    // Ids peer*10000+n stay apart while n is below 10,000. The chats are one minute apart, oldest
    // first: n = 0 is 66,000 s before now and n = 1,099 is 60 s before now.
    model::ChatMessage message{.message_id = id_of("msg", peer * 10000 + n), .peer_id = id_of("peer", peer),
                               .outgoing = outgoing, .text = "会議の資料を送ります (" + std::to_string(n) + ")",
                               .timestamp = model::now_secs() - 60 * static_cast<std::uint64_t>(CONVERSATION - n),
                               .status = "delivered"};
    TRY(storage::insert_message(runtime, message));
    return {};
}

Status fill(model::Runtime& runtime) {
    TRY(add_peers(runtime));
    TRY(add_transfers(runtime));
    // The guard from runtime.db.lock() lasts only for this statement, so the lock is free again
    // while the chats are inserted.
    TRY(runtime.db.lock()->execute_script("BEGIN"));
    for (int n = 0; n < CONVERSATION; ++n) TRY(add_message(runtime, 0, n, n % 3 == 0));
    // Starts at peer 10, so peers 10, 20 … 290 each get three incoming chats (29 peers) and peer 0
    // gets none of these.
    for (int peer = UNREAD_EVERY; peer < PEERS; peer += UNREAD_EVERY)
        for (int n = 0; n < UNREAD_EACH; ++n) TRY(add_message(runtime, peer, n, false));
    return runtime.db.lock()->execute_script("COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_page_state CONFIG_DIR DATA_DIR\n");
        return 2;
    }
    auto opened = storage::open(argv[1], argv[2]);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        return 1;
    }
    // A usage error exits with 2, and a failed open or fill prints its message and exits with 1.
    if (auto filled = fill(**opened); !filled) {
        std::fprintf(stderr, "%s\n", filled.error().c_str());
        return 1;
    }
    return 0;
}
