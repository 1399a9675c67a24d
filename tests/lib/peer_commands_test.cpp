// Peer and message commands: sending (to this device and to others), validation, resending,
// paging, marking read, deleting a history, forgetting and adding devices.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "device.hpp"
#include "discovery/discovery.hpp"
#include "platform/thread.hpp"
#include "storage/messages.hpp"

namespace {

using nlohmann::json;

// The one text validation message used for blank, empty and oversized texts.
const char* const TEXT_ERROR = "本文は空白以外の文字を含む64KiB以内で入力してください";

// Inserts a row straight through storage, bypassing send_message. No event is emitted and no
// delivery starts. Every row gets timestamp 1.
void store(lib_test::Device& device, const std::string& peer, bool outgoing, const std::string& id,
           const std::string& status) {
    model::ChatMessage message{.message_id = id, .peer_id = peer, .outgoing = outgoing, .text = "text of " + id,
                               .timestamp = 1, .status = status};
    ASSERT_TRUE(storage::insert_message(*device.runtime, message));
}

// A null bound leaves "before" out of the request, which asks for the newest page.
json messages(lib_test::Device& device, const std::string& peer, json before = nullptr) {
    json args{{"peerId", peer}};
    if (!before.is_null()) args["before"] = before;
    return json(device.value("list_messages", args));
}

// Sending to this device's own id needs no network.
TEST(SendMessage, ToThisDeviceIsStoredDeliveredAtOnceAndAnnounced) {
    lib_test::Device device;
    auto id = device.value("send_message", json{{"peerId", device.id()}, {"text", "  memo \n"}});
    ASSERT_TRUE(id.is_string());
    // A version-4 UUID: the third group starts with 4 and the fourth group with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(id.get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    auto page = messages(device, device.id());
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0]["messageId"], id);
    // The text is stored verbatim, with its leading and trailing whitespace kept.
    EXPECT_EQ(page[0]["text"], "  memo \n");
    EXPECT_EQ(page[0]["status"], "delivered");
    EXPECT_EQ(page[0]["outgoing"], true);
    EXPECT_EQ(device.events->events, 1);
}

TEST(SendMessage, TextMustHoldANonBlankCharacterWithinSixtyFourKibAndThePeerMustBeKnown) {
    lib_test::Device device;
    struct Case {
        std::string peer;
        std::string text;
        const char* error;  // nullptr: accepted
    };
    // The limit is inclusive: 65,536 bytes pass and 65,537 fail. Spaces, CR, LF and tab all count
    // as blank. The text check comes before the peer lookup, so an unknown device with a blank
    // text gets the text error.
    const Case cases[] = {
        {device.id(), "   ", TEXT_ERROR},
        {device.id(), " \r\n\t", TEXT_ERROR},
        {device.id(), "", TEXT_ERROR},
        {device.id(), std::string(65'537, 'x'), TEXT_ERROR},
        {device.id(), std::string(65'536, 'x'), nullptr},
        {"unknown-device", "hi", "端末が見つかりません"},
        {"unknown-device", " ", TEXT_ERROR},
    };
    for (const auto& c : cases) {
        auto answer = device.call("send_message", json{{"peerId", c.peer}, {"text", c.text}});
        if (c.error)
            EXPECT_EQ(answer ? std::string() : answer.error(), c.error) << c.text.size();
        else
            EXPECT_TRUE(answer) << answer.error();
    }
    // Only the 65,536-byte case was stored.
    EXPECT_EQ(messages(device, device.id()).size(), 1u);
    EXPECT_EQ(messages(device, "unknown-device"), json::array());
}

TEST(SendMessage, ToAKnownButUnpairedDeviceIsStoredPendingAndHandedToDelivery) {
    lib_test::Device device;
    (*device.runtime->peers.lock())["other"] =
        model::Peer{.device_id = "other", .display_name = "o", .host = "127.0.0.1", .port = 1};
    auto id = device.value("send_message", json{{"peerId", "other"}, {"text", "hi"}});
    auto page = messages(device, "other");
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0]["messageId"], id);
    // The delivery thread may already have moved the row on, so any of the three states is
    // accepted.
    EXPECT_TRUE(page[0]["status"] == "pending" || page[0]["status"] == "sending" ||
                page[0]["status"] == "unconfirmed")
        << page[0]["status"];
    // Nobody listens on port 1: the delivery thread ends in "unconfirmed".
    for (int i = 0; i < 200 && messages(device, "other")[0]["status"] != "unconfirmed"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(messages(device, "other")[0]["status"], "unconfirmed");
}

TEST(RetryMessage, OnlyAnUnconfirmedOutgoingMessageIsResent) {
    lib_test::Device device;
    store(device, "p", true, "delivered", "delivered");
    store(device, "p", true, "pending", "pending");
    store(device, "p", true, "sending", "sending");
    store(device, "p", false, "incoming", "delivered");
    store(device, "p", true, "unconfirmed", "unconfirmed");
    // Only an outgoing, unconfirmed row can be resent. An incoming row, an absent id, or the right
    // id under another peer all get the database's no-row error, so the lookup matches on both
    // peer and id.
    const std::pair<const char*, const char*> cases[] = {
        {"delivered", "再送できる状態ではありません"}, {"pending", "再送できる状態ではありません"},
        {"sending", "再送できる状態ではありません"},   {"incoming", "Query returned no rows"},
        {"missing", "Query returned no rows"},
    };
    for (auto [id, error] : cases) EXPECT_EQ(device.error("retry_message", json{{"peerId", "p"}, {"messageId", id}}), error) << id;
    EXPECT_EQ(device.error("retry_message", json{{"peerId", "q"}, {"messageId", "unconfirmed"}}), "Query returned no rows");

    // A successful retry answers null.
    EXPECT_EQ(device.value("retry_message", json{{"peerId", "p"}, {"messageId", "unconfirmed"}}), nullptr);
    // "p" is not a known device: the delivery thread takes the message back to "unconfirmed".
    auto status = [&] { return messages(device, "p").back()["status"].get<std::string>(); };
    for (int i = 0; i < 200 && status() != "unconfirmed"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(status(), "unconfirmed");
}

// With 60 rows and a page of 50, the newest page is m10 to m59 in ascending order. Paging below
// m10's seq returns the remaining ten, m0 to m9. A bound of 1 returns nothing, so no row has a seq
// below 1.
TEST(ListMessages, PagesRunOldestFirstBelowTheBoundAndNoBoundIsTheNewestPage) {
    lib_test::Device device;
    for (int i = 0; i < 60; ++i) store(device, "p", i % 2 == 0, "m" + std::to_string(i), "delivered");
    auto newest = messages(device, "p");
    ASSERT_EQ(newest.size(), 50u);
    EXPECT_EQ(newest.front()["messageId"], "m10");
    EXPECT_EQ(newest.back()["messageId"], "m59");
    // An explicit null bound behaves exactly like no bound.
    EXPECT_EQ(json(device.value("list_messages", json{{"peerId", "p"}, {"before", nullptr}})), newest);
    auto older = messages(device, "p", newest.front()["seq"]);
    ASSERT_EQ(older.size(), 10u);
    EXPECT_EQ(older.front()["messageId"], "m0");
    EXPECT_EQ(messages(device, "p", 1), json::array());
    // Declared key order of the text form.
    EXPECT_EQ(device.call("list_messages", json{{"peerId", "p"}, {"before", 2}})->substr(0, 15), R"([{"messageId":")");
}

// delete_history removes both directions for p and leaves q alone. It and mark_read both succeed
// on a device that has no rows. No step emits an event.
TEST(DeleteHistory, RemovesBothDirectionsOfOneDeviceOnlyAndEmitsNothing) {
    lib_test::Device device;
    store(device, "p", true, "a", "delivered");
    store(device, "p", false, "b", "delivered");
    store(device, "q", false, "c", "delivered");
    EXPECT_EQ(device.value("delete_history", json{{"peerId", "p"}}), nullptr);
    EXPECT_EQ(messages(device, "p"), json::array());
    EXPECT_EQ(messages(device, "q").size(), 1u);
    EXPECT_EQ(device.value("delete_history", json{{"peerId", "nobody"}}), nullptr);
    EXPECT_EQ(device.value("mark_read", json{{"peerId", "nobody"}}), nullptr);
    EXPECT_EQ(device.events->events, 0);
}

// A stored row: the peer ("self" for this device), the direction, and whether it is unread.
struct HistoryRow {
    std::string peer;
    bool outgoing;
    bool unread;
};

// Runs four histories under two index layouts through eight steps. After each step it compares the
// snapshot's unread counts and the stored rows with the model. The repeated steps (mark_read a
// twice, delete_history a twice) must be harmless no-ops.
TEST(MarkReadAndDeleteHistory, AnswerAsTheRowsSayWithAndWithoutThePartialIndexes) {
    const std::vector<std::vector<HistoryRow>> histories = {
        {},
        {{"a", false, false}, {"a", true, false}},
        {{"a", false, true}, {"a", false, true}, {"b", false, true}},
        {{"a", false, true}, {"a", true, false}, {"a", false, false}, {"b", false, true}, {"b", true, false},
         {"c", false, false}, {"gone", false, true}, {"self", false, true}, {"a", false, true}},
    };
    // "gone" has rows but is no known device; "c" has nothing unread.
    const std::pair<const char*, const char*> steps[] = {
        {"mark_read", "a"},      {"mark_read", "a"},    {"delete_history", "b"}, {"mark_read", "gone"},
        {"mark_read", "c"},      {"mark_read", "self"}, {"delete_history", "a"}, {"delete_history", "a"},
    };
    const std::pair<const char*, const char*> layouts[] = {
        {"with the partial indexes", ""},
        {"as the release before stored it", "DROP INDEX messages_unread; DROP INDEX messages_in_delivery;"},
    };
    for (const auto& [layout, drop] : layouts)
        for (const auto& history : histories) {
            SCOPED_TRACE(std::string(layout) + ", " + std::to_string(history.size()) + " rows");
            lib_test::Device device;
            // The model writes "self" for this device, so rows for it are stored under its real
            // id.
            auto id_of = [&](const std::string& peer) { return peer == "self" ? device.id() : peer; };
            // a, b and c are known devices. "gone" is not, so its rows never show up in the
            // snapshot.
            for (const char* peer : {"a", "b", "c"})
                (*device.runtime->peers.lock())[peer] = model::Peer{.device_id = peer, .display_name = peer};
            // The first layout's script is empty and changes nothing. The second drops both
            // partial indexes.
            ASSERT_TRUE(device.runtime->db.lock()->execute_script(drop));
            for (std::size_t i = 0; i < history.size(); ++i) {
                const std::string id = "m" + std::to_string(i);
                store(device, id_of(history[i].peer), history[i].outgoing, id, "delivered");
                // The model expects incoming rows to start unread and outgoing rows not to. Only
                // incoming rows meant to be read are updated.
                if (history[i].outgoing || history[i].unread) continue;
                auto db = device.runtime->db.lock();
                auto read = *db->prepare("UPDATE messages SET unread=0 WHERE id=?1");
                read.bind(1, id);
                ASSERT_TRUE(read.run());
            }
            std::vector<HistoryRow> rows = history;
            auto expect_rows = [&](const std::string& after) {
                SCOPED_TRACE(after);
                // Every listed device starts at 0, so a device with nothing unread must still
                // appear with 0. For the last history as stored: self 1, a 2, b 1, c 0. After
                // mark_read a, a drops to 0.
                std::map<std::string, std::uint64_t> counts{{device.id(), 0}, {"a", 0}, {"b", 0}, {"c", 0}};
                for (const auto& row : rows)
                    if (row.unread && counts.contains(id_of(row.peer))) ++counts[id_of(row.peer)];
                std::map<std::string, std::uint64_t> shown;
                const json snapshot = device.value("snapshot");
                for (const auto& peer : snapshot["peers"]) shown[peer["deviceId"]] = peer["unread"];
                EXPECT_EQ(shown, counts);

                std::vector<std::string> stored, expected;
                for (const auto& row : rows)
                    expected.push_back(id_of(row.peer) + (row.outgoing ? " out " : " in ") + std::to_string(row.unread));
                auto db = device.runtime->db.lock();
                // Ordered by seq to match the model's insertion order, which erase_if keeps.
                auto select = *db->prepare("SELECT peer,outgoing,unread FROM messages ORDER BY seq");
                while (*select.step())
                    stored.push_back(*select.text(0) + (*select.integer(1) ? " out " : " in ") +
                                     std::to_string(*select.integer(2)));
                EXPECT_EQ(stored, expected);
            };
            expect_rows("as stored");
            for (const auto& step : steps) {
                const char* command = step.first;
                const char* peer = step.second;
                EXPECT_EQ(device.value(command, json{{"peerId", id_of(peer)}}), nullptr);
                if (std::string_view(command) == "mark_read")
                    for (auto& row : rows) row.unread = row.unread && row.peer != peer;
                else
                    std::erase_if(rows, [&](const HistoryRow& row) { return row.peer == peer; });
                expect_rows(std::string(command) + " " + peer);
            }
            // None of these commands emits an event.
            EXPECT_EQ(device.events->events, 0);
        }
}

TEST(ForgetPeer, UnpairsTheDeviceKeepsItListedAndCancelsItsTransfers) {
    lib_test::Device device;
    // Forgetting this device itself is refused, and no event is emitted.
    EXPECT_EQ(device.error("forget_peer", json{{"peerId", device.id()}}), "自分の端末は登録解除できません");
    EXPECT_EQ(device.events->events, 0);

    (*device.runtime->peers.lock())["p"] =
        model::Peer{.device_id = "p", .display_name = "P", .host = "10.0.0.2", .port = 24250, .trusted = true};
    {
        auto db = device.runtime->db.lock();
        // A stored certificate row for p, which forget_peer must remove.
        auto insert = db->prepare("INSERT INTO peers(id,name,host,port,certificate) VALUES('p','P','10.0.0.2',24250,x'00')");
        ASSERT_TRUE(insert && insert->run());
    }
    {
        auto transfers = device.runtime->transfers.lock();
        for (const char* id : {"t1", "t2"}) {
            model::TransferEntry entry;
            // t1 belongs to p and t2 to q. Both are accepted and hold a token that is an hour from
            // expiry.
            entry.transfer = model::Transfer{.transfer_id = id, .peer_id = id == std::string("t1") ? "p" : "q", .status = "accepted"};
            entry.token = "token";
            entry.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
            (*transfers)[id] = std::move(entry);
        }
    }
    // One event. The certificate is gone, and p stays listed as untrusted with its name. The
    // snapshot shows two peers: this device, then p.
    EXPECT_EQ(device.value("forget_peer", json{{"peerId", "p"}}), nullptr);
    EXPECT_EQ(device.events->events, 1);
    EXPECT_FALSE(model::peer_certificate(*device.runtime, "p"));
    auto snapshot = device.value("snapshot");
    ASSERT_EQ(snapshot["peers"].size(), 2u);
    EXPECT_EQ(snapshot["peers"][1]["trusted"], false);
    EXPECT_EQ(snapshot["peers"][1]["displayName"], "P");
    // The unpaired entry stays for the rest of the run, however long it is silent.
    discovery::expire_silent_peers(*device.runtime, std::chrono::steady_clock::now() + std::chrono::hours(24));
    EXPECT_TRUE(model::find_peer(*device.runtime, "p"));
    auto transfers = device.runtime->transfers.lock();
    // p's transfer is flagged for cancel and loses its token, while its status stays "accepted".
    // q's transfer is untouched.
    EXPECT_TRUE(transfers->at("t1").cancel_flag->load());
    EXPECT_FALSE(transfers->at("t1").token);
    EXPECT_EQ(transfers->at("t1").transfer.status, "accepted");
    EXPECT_FALSE(transfers->at("t2").cancel_flag->load());
    EXPECT_TRUE(transfers->at("t2").token);
}

// An unknown id still answers null and still emits one event.
TEST(ForgetPeer, AnUnknownIdSucceedsAndStillEmits) {
    lib_test::Device device;
    EXPECT_EQ(device.value("forget_peer", json{{"peerId", "nobody"}}), nullptr);
    EXPECT_EQ(device.events->events, 1);
}

// A host name instead of a dotted IPv4 address, and a port of 0, are both refused before any
// connection is tried.
TEST(AddPeer, RefusesWhatIsNotADottedAddressOrAPortBeforeConnecting) {
    lib_test::Device device;
    EXPECT_EQ(device.error("add_peer", json{{"host", "localhost"}, {"port", 24250}}), "IPv4アドレスを指定してください");
    EXPECT_EQ(device.error("add_peer", json{{"host", "127.0.0.1"}, {"port", 0}}), "ポートは1〜65535で指定してください");
}

TEST(AddPeer, ThisDevicesOwnAddressAnswersItsOwnPeerAndStoresNothing) {
    lib_test::Device device(lib_test::settings_with_port(lib_test::test_port()));
    ASSERT_TRUE(device.call("start_service"));
    int events = device.events->events;
    // Adding the service's own address and port.
    auto answer = device.call("add_peer", json{{"host", "127.0.0.1"}, {"port", lib_test::test_port()}});
    ASSERT_TRUE(answer) << answer.error();
    // An ordered parse keeps the key order for the prefix check.
    auto peer = nlohmann::ordered_json::parse(*answer);
    EXPECT_EQ(answer->substr(0, 13), R"({"deviceId":")");  // declared order: deviceId, displayName, presence, host
    EXPECT_EQ(peer["deviceId"], device.id());
    EXPECT_EQ(peer["trusted"], true);
    // No peer entry is created for this device itself.
    EXPECT_TRUE(device.runtime->peers.lock()->empty());
    EXPECT_LE(device.events->events - events, 1);  // at most a tick's reconciliation
}

TEST(AddPeer, PairsWithAnotherDeviceAndAnswersItAsRegistered) {
    // Two devices on distinct test ports, each listening.
    lib_test::Device first(lib_test::settings_with_port(lib_test::test_port(0), "first"));
    lib_test::Device second(lib_test::settings_with_port(lib_test::test_port(1), "second"));
    ASSERT_TRUE(first.call("start_service"));
    ASSERT_TRUE(second.call("start_service"));
    auto peer = first.value("add_peer", json{{"host", "127.0.0.1"}, {"port", lib_test::test_port(1)}});
    ASSERT_TRUE(peer.is_object());
    EXPECT_EQ(peer["deviceId"], second.id());
    EXPECT_EQ(peer["displayName"], "second");
    EXPECT_EQ(peer["trusted"], true);
    EXPECT_EQ(peer["port"], lib_test::test_port(1));
    // After pairing, the first device holds the second's certificate and the second knows the
    // first.
    EXPECT_TRUE(model::peer_certificate(*first.runtime, second.id()));
    EXPECT_TRUE(model::find_peer(*second.runtime, first.id()));

    auto id = first.value("send_message", json{{"peerId", second.id()}, {"text", "こんにちは"}});
    auto delivered = [&] {
        auto page = messages(second, first.id());
        return page.size() == 1 && page[0]["messageId"] == id;
    };
    // Polls for at most 300 × 20 ms = 6 s for the message to arrive on the second device.
    for (int i = 0; i < 300 && !delivered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(delivered());
}

// Messages sent faster than the peer completes handshakes: the peer turns away a further
// connection from one address while eight are still before their request, so the burst must
// queue on this side rather than be refused there three times over.
TEST(SendMessage, ABurstToOnePeerIsDeliveredWhole) {
    // 40 is five times the eight pending connections that one address may hold.
    constexpr std::size_t BURST = 40;
    lib_test::Device first(lib_test::settings_with_port(lib_test::test_port(0), "first"));
    lib_test::Device second(lib_test::settings_with_port(lib_test::test_port(1), "second"));
    ASSERT_TRUE(first.call("start_service"));
    ASSERT_TRUE(second.call("start_service"));
    ASSERT_TRUE(first.value("add_peer", json{{"host", "127.0.0.1"}, {"port", lib_test::test_port(1)}}).is_object());

    for (std::size_t i = 0; i < BURST; ++i)
        first.value("send_message", json{{"peerId", second.id()}, {"text", "message " + std::to_string(i)}});
    // Settled means every message is delivered or unconfirmed. The loop polls for at most 3000 ×
    // 20 ms = 60 s.
    auto settled = [&] {
        auto page = messages(first, second.id());
        return std::all_of(page.begin(), page.end(), [](const json& m) {
            return m["status"] == "delivered" || m["status"] == "unconfirmed";
        });
    };
    for (int i = 0; i < 3000 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    auto sent = messages(first, second.id());
    ASSERT_EQ(sent.size(), BURST);
    // Settling is not enough: no message may end unconfirmed.
    for (const auto& message : sent) EXPECT_EQ(message["status"], "delivered") << message["text"];
    EXPECT_EQ(messages(second, first.id()).size(), BURST);
}

// Whether this process may become another user: true root, not root mapped in a user namespace.
bool can_change_user() {
    std::ifstream map("/proc/self/uid_map");
    std::string line;
    std::getline(map, line);
    // A uid_map line of "0 0 4294967295" maps the whole range to itself, which is the initial user
    // namespace.
    return ::geteuid() == 0 && std::regex_match(line, std::regex(R"(\s*0\s+0\s+4294967295\s*)"));
}

// Runs the commands that start threads as a user that may start none (root ignores the
// thread limit), and ends the process with 0 when each of them answered as it should.
[[noreturn]] void exit_by_commands_without_threads() {
    // Everything is set up while still root: a known peer on port 1 that nobody listens on, and an
    // unconfirmed row for retry_message to resend.
    lib_test::Device device(lib_test::settings_with_port(lib_test::test_port()));
    (*device.runtime->peers.lock())["other"] =
        model::Peer{.device_id = "other", .display_name = "o", .host = "127.0.0.1", .port = 1};
    store(device, "other", true, "resent", "unconfirmed");
    // The files are opened to every user so that the unprivileged user can still write the
    // database and settings.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(device.root))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::all);
    std::filesystem::permissions(device.root, std::filesystem::perms::all);
    rlimit none{0, 0};
    // The group is changed before the user, since an unprivileged process may no longer change its
    // group. RLIMIT_NPROC of 0 blocks new threads for a non-root user. Exit 2 if any step fails.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
        ::setrlimit(RLIMIT_NPROC, &none) != 0)
        std::_Exit(2);
    // Checks that the limit took effect: exit 3 if a thread still starts.
    if (platform::start_thread([] {})) std::_Exit(3);

    bool ok = true;
    // Prints every verdict to stderr, where the death test matches the first line.
    auto expect = [&](bool holds, const char* what) {
        std::fprintf(stderr, "%s: %s\n", what, holds ? "as expected" : "WRONG");
        ok = ok && holds;
    };
    int events = device.events->events;
    auto sent = device.call("send_message", json{{"peerId", "other"}, {"text", "hi"}});
    auto status = [&](std::size_t at) { return messages(device, "other").at(at)["status"].get<std::string>(); };
    // status(1) is the new message and status(0) the stored row. Both stay unconfirmed because no
    // delivery thread can start.
    expect(sent && status(1) == "unconfirmed", "send_message");
    expect(device.events->events > events, "state-changed");
    auto resent = device.call("retry_message", json{{"peerId", "other"}, {"messageId", "resent"}});
    expect(resent && status(0) == "unconfirmed", "retry_message");
    auto started = device.call("start_service");
    // A failed start_service leaves the service not running and the network disabled.
    expect(!started && !device.runtime->running.load() && !device.runtime->network.lock()->enabled, "start_service");
    // The runtime is marked as running only around set_presence, so that the command takes its
    // running path without a thread.
    device.runtime->running.store(true);
    expect(device.call("set_presence", json{{"presence", "away"}}).has_value(), "set_presence");
    device.runtime->running.store(false);
    // No thread copies the journal back into the database file: the commits do once it is
    // at its limit, so that it stays bounded.
    const std::string long_text(60000, 'x');
    // The limit in bytes: JOURNAL_LIMIT_PAGES frames of 4120 bytes each. The loop writes 1.5 times
    // that, 60,000 bytes per message, and the journal must stay under 1.1 times the limit.
    const std::uintmax_t limit = model::Database::JOURNAL_LIMIT_PAGES * std::uintmax_t{4096 + 24};  // with frame headers
    bool stored = true;
    for (std::uintmax_t written = 0; stored && written < limit * 3 / 2; written += long_text.size())
        stored = device.call("send_message", json{{"peerId", device.id()}, {"text", long_text}}).has_value();
    // SQLite's write-ahead journal next to the database file.
    auto journal = std::filesystem::file_size(device.data / "messenger.sqlite3-wal");
    expect(stored && journal < limit * 11 / 10, "journal");
    std::_Exit(ok ? 0 : 1);
}

TEST(ThreadStarts, ThatTheSystemRefusesLeaveCommandsAnsweringAndADeliveryUnconfirmed) {
    // Skipped unless the process is real root.
    if (!can_change_user()) GTEST_SKIP() << "needs root outside a user namespace";
    // The threadsafe style re-runs the test binary for the child, so the user and limit changes
    // stay out of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Passes only with exit code 0 and the send_message verdict on stderr.
    EXPECT_EXIT(exit_by_commands_without_threads(), ::testing::ExitedWithCode(0), "send_message: as expected");
}

}  // namespace
