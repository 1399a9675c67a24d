// The snapshot: its keys and their order, this device first and once, the byte order of
// names, unread counts from the database, and the expiry of overdue offers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "device.hpp"
#include "storage/messages.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Returns the keys in iteration order; ordered_json keeps the order the keys had in the text, so
// the test sees exactly the order the snapshot wrote.
std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Writes straight into the runtime's peer map under its lock and replaces any entry with the same
// id. The unread count keeps its default.
void add_peer_entry(lib_test::Device& device, const std::string& id, const std::string& name) {
    (*device.runtime->peers.lock())[id] = model::Peer{.device_id = id, .display_name = name, .host = "10.0.0.9", .port = 24250};
}

// Inserts an incoming or outgoing "delivered" message. A failed ASSERT inside this void helper
// only returns from the helper, so callers go on running.
void store_message(lib_test::Device& device, const std::string& peer, bool outgoing, const std::string& id) {
    model::ChatMessage message{.message_id = id, .peer_id = peer, .outgoing = outgoing, .text = "t",
                               .timestamp = 1, .status = "delivered"};
    ASSERT_TRUE(storage::insert_message(*device.runtime, message));
}

// A fresh device already has eight top-level keys in byte order, and its settings object is also
// byte-ordered here, unlike the declared order that set_display_name answers with.
TEST(Snapshot, FreshDeviceShowsItselfItsSettingsAndItsInterfacesInByteOrderedKeys) {
    lib_test::Device device;
    auto snapshot = device.ordered("snapshot");
    EXPECT_EQ(keys_of(snapshot), (std::vector<std::string>{"discoveryError", "identity", "interfaces", "now", "peers",
                                                           "running", "settings", "transfers"}));
    EXPECT_TRUE(snapshot["discoveryError"].is_null());
    EXPECT_EQ(keys_of(snapshot["identity"]),
              (std::vector<std::string>{"certificate", "deviceId", "displayName", "fingerprint", "presence"}));
    EXPECT_EQ(snapshot["identity"]["deviceId"], device.id());
    // The certificate is written as a JSON array with one element per byte, so its element count
    // equals the stored byte count.
    EXPECT_EQ(snapshot["identity"]["certificate"].size(), device.runtime->identity.certificate.size());
    EXPECT_EQ(snapshot["settings"].dump(),
              R"({"address":"","disabledInterfaces":[],"displayName":"このPC","port":24250,"presence":"online"})");
    EXPECT_FALSE(snapshot["running"].get<bool>());
    EXPECT_EQ(snapshot["transfers"].dump(), "[]");
    // now is wall-clock seconds, allowed to drift up to 5 seconds from model::now_secs.
    EXPECT_NEAR(snapshot["now"].get<double>(), static_cast<double>(model::now_secs()), 5);

    ASSERT_EQ(snapshot["interfaces"].size(), 1u);
    EXPECT_EQ(snapshot["interfaces"][0].dump(),
              R"({"address":"127.0.0.1","enabled":true,"error":null,"listening":false,"name":"lo"})");

    ASSERT_EQ(snapshot["peers"].size(), 1u);
    const auto& own = snapshot["peers"][0];
    EXPECT_EQ(keys_of(own), (std::vector<std::string>{"deviceId", "displayName", "host", "lastSeen", "latencyMs",
                                                      "port", "presence", "trusted", "unread"}));
    EXPECT_EQ(own["deviceId"], device.id());
    EXPECT_TRUE(own["trusted"].get<bool>());
    EXPECT_TRUE(own["latencyMs"].is_null());
    EXPECT_EQ(own["host"], "127.0.0.1");
}

// This device comes first and only once, so its stale map entry is dropped even though "AAA" would
// sort first. The others sort by raw bytes: "B" (0x42) < "a" (0x61) < "ab" < "b" < "あ" (lead byte
// 0xE3). The two "a" entries keep map order, id-3 before id-6, although id-6 was added after id-5.
TEST(Snapshot, ThisDeviceComesFirstOnceAndOthersSortByNameBytesKeepingMapOrderForEqualNames) {
    lib_test::Device device;
    add_peer_entry(device, "id-1", "b");
    add_peer_entry(device, "id-2", "B");
    add_peer_entry(device, "id-3", "a");
    add_peer_entry(device, "id-4", "ab");
    add_peer_entry(device, "id-6", "a");
    add_peer_entry(device, "id-5", "あ");
    add_peer_entry(device, device.id(), "AAA stale entry of this device");
    std::vector<std::string> order;
    auto snapshot = device.value("snapshot");
    for (const auto& peer : snapshot["peers"]) order.push_back(peer["deviceId"]);
    EXPECT_EQ(order, (std::vector<std::string>{device.id(), "id-2", "id-3", "id-6", "id-4", "id-1", "id-5"}));
}

// Unread counts only incoming messages in the database. Own entry: m4 gives 1. id-a: m1 and m2
// give 2, and the outgoing m3 is not counted. id-b: 0, although its map count is 7. mark_read
// clears id-a only and emits no event.
TEST(Snapshot, UnreadCountsComeFromTheDatabaseForEveryEntryThisDeviceIncluded) {
    lib_test::Device device;
    add_peer_entry(device, "id-a", "a");
    add_peer_entry(device, "id-b", "b");
    (*device.runtime->peers.lock())["id-b"].unread = 7;  // the map's own count is not shown
    store_message(device, "id-a", false, "m1");
    store_message(device, "id-a", false, "m2");
    store_message(device, "id-a", true, "m3");
    store_message(device, device.id(), false, "m4");
    auto unread = [&] {
        std::vector<std::uint64_t> counts;
        auto snapshot = device.value("snapshot");
        for (const auto& peer : snapshot["peers"]) counts.push_back(peer["unread"]);
        return counts;
    };
    EXPECT_EQ(unread(), (std::vector<std::uint64_t>{1, 2, 0}));
    EXPECT_EQ(device.value("mark_read", json{{"peerId", "id-a"}}), nullptr);
    EXPECT_EQ(unread(), (std::vector<std::uint64_t>{1, 0, 0}));
    EXPECT_EQ(device.events->events, 0);
}

// Taken case by case: an offer or acceptance past its deadline, in either direction, is shown as
// expired and loses its token, while a future offer stays. Transferring, preparing and completed
// entries are never expired, even past the deadline. No cancel flag is set and no event is
// emitted.
TEST(Snapshot, OverdueOffersAndAcceptancesExpireInMemoryWithoutAnEvent) {
    lib_test::Device device;
    auto past = Clock::now() - std::chrono::seconds(1);
    auto future = Clock::now() + std::chrono::seconds(300);
    struct Case {
        const char* id;
        const char* status;
        bool outgoing;
        Clock::time_point deadline;
        const char* shown;
    };
    const Case cases[] = {
        {"t1", "offered", false, past, "expired"},      {"t2", "accepted", false, past, "expired"},
        {"t3", "offered", true, past, "expired"},       {"t4", "offered", false, future, "offered"},
        {"t5", "transferring", false, past, "transferring"}, {"t6", "preparing", true, past, "preparing"},
        {"t7", "completed", true, past, "completed"},
    };
    {
        auto transfers = device.runtime->transfers.lock();
        for (const auto& c : cases) {
            model::TransferEntry entry;
            entry.transfer = model::Transfer{.transfer_id = c.id, .peer_id = "p", .outgoing = c.outgoing, .status = c.status};
            entry.token = "token";
            entry.deadline = c.deadline;
            (*transfers)[c.id] = std::move(entry);
        }
    }
    std::map<std::string, std::string> shown;
    auto snapshot = device.value("snapshot");
    for (const auto& transfer : snapshot["transfers"]) {
        shown[transfer["transferId"]] = transfer["status"];
        // Every transfer row carries an error key, even when it holds no error.
        EXPECT_TRUE(transfer.contains("error"));
    }
    auto transfers = device.runtime->transfers.lock();
    for (const auto& c : cases) {
        EXPECT_EQ(shown[c.id], c.shown) << c.id;
        const auto& entry = transfers->at(c.id);
        // The token remains exactly for the rows not shown as expired.
        EXPECT_EQ(entry.token.has_value(), std::string_view(c.shown) != "expired") << c.id;
        EXPECT_FALSE(entry.cancel_flag->load());
    }
    EXPECT_EQ(device.events->events, 0);
}

// Every connection opened while this is registered refuses COMMIT while `refuse_commit` is set:
// the database's own authorizer, so the snapshot meets a real failure of its COMMIT.
std::atomic<bool> refuse_commit{false};

// Denies only a transaction action whose detail is "COMMIT", and only while refuse_commit is set;
// every other action is allowed.
int refuse_commit_authorizer(void*, int action, const char* detail, const char*, const char*, const char*) {
    bool commit = action == SQLITE_TRANSACTION && detail != nullptr && std::string_view(detail) == "COMMIT";
    return commit && refuse_commit ? SQLITE_DENY : SQLITE_OK;
}

// An auto-extension entry point: SQLite calls it for each connection opened while it is
// registered, and it installs the authorizer on that connection.
int install_authorizer(sqlite3* db, char**, const sqlite3_api_routines*) {
    return sqlite3_set_authorizer(db, refuse_commit_authorizer, nullptr);
}

TEST(Snapshot, ARefusedCommitFailsTheSnapshotAndLeavesNoTransactionOpen) {
    // sqlite3_auto_extension takes a plain void function pointer, so the entry point is cast to
    // that type.
    auto entry = reinterpret_cast<void (*)()>(install_authorizer);
    ASSERT_EQ(sqlite3_auto_extension(entry), SQLITE_OK);
    lib_test::Device device;
    // Registration is cancelled right after the device opens its connections, so the read-only
    // connection below gets no authorizer.
    sqlite3_cancel_auto_extension(entry);

    refuse_commit = true;
    // "not authorized" is SQLite's own error text for a denied action, passed through unchanged as
    // the snapshot's error.
    EXPECT_EQ(device.error("snapshot"), "not authorized");
    refuse_commit = false;

    // A message stored now must be committed at once: another connection sees it.
    store_message(device, "id-a", false, "m1");
    // A separate connection sees the row only if it was committed. If the failed snapshot had left
    // its transaction open, m1 would stay uncommitted and the count would be 0.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2((device.data / "messenger.sqlite3").c_str(), &other, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT count(*) FROM messages", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), 1);
    sqlite3_finalize(count);
    sqlite3_close(other);

    // The peer list is now this device plus id-a, and id-a's one incoming message is counted.
    add_peer_entry(device, "id-a", "a");
    auto snapshot = device.value("snapshot");
    ASSERT_EQ(snapshot["peers"].size(), 2u);
    EXPECT_EQ(snapshot["peers"][1]["unread"], 1);
}

}  // namespace
