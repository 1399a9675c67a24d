// The transfer commands' refusals and their changes of the list, on one device.
#include "transfer/pair.hpp"

namespace {

using namespace transfer_test;

// One device with a peer named "peer" put straight into its peer map, so offers to it pass the
// peer lookup without pairing, plus a temporary folder for save targets.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        (*device.runtime->peers.lock())["peer"] = model::Peer{.device_id = "peer", .host = "127.0.0.1", .port = 1};
    }
    // An entry put straight into the list.
    void add(const std::string& id, const std::string& status, bool outgoing = false, const std::string& total = "1") {
        model::TransferEntry entry;
        entry.transfer = {.transfer_id = id, .peer_id = "peer", .outgoing = outgoing, .status = status, .total = total};
        // The deadline is five minutes ahead, so added entries count as unexpired unless a test
        // moves it back.
        entry.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        device.runtime->transfers.lock()->insert_or_assign(id, std::move(entry));
    }
    void speed_check(const char* status) {
        // Replaces the device's current speed check. The transfer commands refuse while its status
        // is running or offered and go on once it is completed or failed.
        device.runtime->speed.lock()->current = speed::SpeedCheck{
            .check_id = "c", .status = status, .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30)};
    }
    // The JSON row persisted for the transfer, or nullopt when none was written, which tells
    // stored entries apart from ones kept only in memory.
    std::optional<std::string> stored(const std::string& id) {
        auto db = device.runtime->db.lock();
        auto statement = *db->prepare("SELECT json FROM transfers WHERE id=?1");
        statement.bind(1, id);
        if (!*statement.step()) return std::nullopt;
        return *statement.text(0);
    }
    json offer(const json& paths, const std::string& peer = "peer") {
        return json{{"peerId", peer}, {"paths", paths}};
    }

    lib_test::Device device;
    test_support::TempFolder folder;
};

// Each call removes only the earlier refusal causes, so the refusals are checked in this order:
// own device, file count, unknown peer, running speed check, two active sends, full history.
TEST_F(Commands, OfferFilesRefusalsInOrder) {
    json one = json::array({"/nonexistent"});
    json many = json::array();
    // 101 paths is one past the limit of 100; 0 paths fails with the same text.
    for (int i = 0; i < 101; ++i) many.push_back("/x");
    EXPECT_EQ(device.error("offer_files", offer(json::array(), device.id())), "ファイル送信は別の端末との会話で利用できます");
    EXPECT_EQ(device.error("offer_files", offer(json::array())), "ファイルは1〜100件で指定してください");
    EXPECT_EQ(device.error("offer_files", offer(many)), "ファイルは1〜100件で指定してください");
    EXPECT_EQ(device.error("offer_files", offer(one, "stranger")), "端末が見つかりません");
    speed_check("running");
    EXPECT_EQ(device.error("offer_files", offer(one)), "速度チェックが終了してからファイル転送を開始してください");
    speed_check("completed");
    add("sending", "transferring", true);
    add("preparing", "preparing", true);
    // A transferring and a preparing outgoing entry fill the two send slots, and the size check
    // shows the refused offer added nothing.
    EXPECT_EQ(device.error("offer_files", offer(one)), "同時送信は2件までです");
    EXPECT_EQ(device.runtime->transfers.lock()->size(), 2u);
    device.runtime->transfers.lock()->clear();
    // 500 completed entries make the history full; clear_finished_transfers then empties the list.
    for (int i = 0; i < 500; ++i) add("done" + std::to_string(i), "completed");
    EXPECT_EQ(device.error("offer_files", offer(one)), "完了済み転送を整理してください");
    ASSERT_TRUE(device.call("clear_finished_transfers"));
    EXPECT_TRUE(device.runtime->transfers.lock()->empty());

    int events = device.events->events;
    auto id = device.value("offer_files", offer(one)).get<std::string>();
    EXPECT_EQ(device.events->events - events >= 1, true);
    auto sent = finished(device, id);  // the worker fails on the missing path
    EXPECT_EQ(sent.status, "failed");
    EXPECT_EQ(sent.error, "No such file or directory (os error 2)");
    EXPECT_TRUE(sent.outgoing);
    EXPECT_EQ(sent.peer_id, "peer");
}

TEST_F(Commands, AcceptTransferRefusalsAndTheAcceptedEntry) {
    auto dir = folder.path().string();
    auto accept = [&](const std::string& id, const std::string& directory) {
        auto answer = device.call("accept_transfer", json{{"transferId", id}, {"directory", directory}});
        return answer ? std::string("ok") : answer.error();
    };
    add("in", "offered");
    speed_check("offered");
    EXPECT_EQ(accept("in", dir), "速度チェックが終了してからファイル転送を開始してください");
    speed_check("failed");
    // An empty directory and a missing one both give the operating system's not-found text, and a
    // regular file is refused as not a folder.
    EXPECT_EQ(accept("in", ""), "No such file or directory (os error 2)");
    EXPECT_EQ(accept("in", (folder / "missing").string()), "No such file or directory (os error 2)");
    std::ofstream(folder / "file") << "x";
    EXPECT_EQ(accept("in", (folder / "file").string()), "保存先フォルダを指定してください");
    EXPECT_EQ(accept("nobody", dir), "転送が見つかりません");
    add("out", "offered", true);
    add("done", "completed");
    add("late", "offered");
    (*device.runtime->transfers.lock())["late"].deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    add("huge", "offered", false, "18446744073709551615");
    // An outgoing entry, a finished one and an incoming offer past its deadline all get the same
    // refusal.
    for (const char* id : {"out", "done", "late"}) EXPECT_EQ(accept(id, dir), "受信期限切れ、または処理済みです") << id;
    // A total of the largest 64-bit value exceeds any free space, and the refusal leaves the entry
    // offered.
    EXPECT_EQ(accept("huge", dir), "保存先の空き容量が不足しています");
    EXPECT_EQ(status_of(device, "huge"), "offered");

    std::filesystem::create_directories(folder / "real");
    std::filesystem::create_directory_symlink(folder / "real", folder / "link");
    int events = device.events->events;
    // A path through a symlink ending in "." is accepted and stored canonically, as the real
    // folder. Acceptance emits exactly one event, issues a 64-character token and sets the
    // deadline to about 60 seconds ahead.
    EXPECT_EQ(accept("in", (folder / "link" / ".").string()), "ok");
    EXPECT_EQ(device.events->events, events + 1);
    auto entry = *entry_of(device, "in");
    EXPECT_EQ(entry.transfer.status, "accepted");
    EXPECT_EQ(entry.save_folder, std::filesystem::canonical(folder / "real"));
    ASSERT_TRUE(entry.token);
    EXPECT_EQ(entry.token->size(), 64u);
    EXPECT_LE(entry.deadline, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    EXPECT_GT(entry.deadline, std::chrono::steady_clock::now() + std::chrono::seconds(50));
    EXPECT_EQ(stored("in"), std::nullopt);  // in memory only
    // A second accept fails because the entry is no longer offered.
    EXPECT_EQ(accept("in", dir), "受信期限切れ、または処理済みです");

    add("second", "transferring");
    add("third", "offered");
    // The accepted "in" and the transferring "second" fill the two receive slots.
    EXPECT_EQ(accept("third", dir), "同時受信は2件までです");
}

TEST_F(Commands, RejectCancelRemoveAndClear) {
    add("in", "offered");
    add("out", "offered", true);
    add("done", "completed");
    add("running", "transferring");
    EXPECT_EQ(device.error("reject_transfer", json{{"transferId", "nobody"}}), "転送が見つかりません");
    // Only an incoming offer can be rejected; an outgoing or completed entry is refused.
    EXPECT_EQ(device.error("reject_transfer", json{{"transferId", "out"}}), "拒否できる状態ではありません");
    EXPECT_EQ(device.error("reject_transfer", json{{"transferId", "done"}}), "拒否できる状態ではありません");
    ASSERT_TRUE(device.call("reject_transfer", json{{"transferId", "in"}}));
    EXPECT_EQ(status_of(device, "in"), "rejected");
    EXPECT_EQ(stored("in"), std::nullopt);

    int events = device.events->events;
    // Cancelling an unknown id is not an error: it answers null and still emits one event.
    EXPECT_EQ(device.call("cancel_transfer", json{{"transferId", "nobody"}}), "null");
    EXPECT_EQ(device.events->events, events + 1);
    // Cancelling even a completed entry marks it canceled, sets its cancel flag and stores the row
    // built by transfer_row_json.
    ASSERT_TRUE(device.call("cancel_transfer", json{{"transferId", "done"}}));
    auto canceled = *entry_of(device, "done");
    EXPECT_EQ(canceled.transfer.status, "canceled");
    EXPECT_TRUE(canceled.cancel_flag->load());
    EXPECT_EQ(stored("done"), model::transfer_row_json(canceled.transfer));

    // A transferring entry must be cancelled before removal. Removal drops both the entry and its
    // row, and an unknown id answers null.
    EXPECT_EQ(device.error("remove_transfer", json{{"transferId", "running"}}), "進行中の転送は中止してから削除してください");
    ASSERT_TRUE(device.call("cancel_transfer", json{{"transferId", "running"}}));
    ASSERT_TRUE(device.call("remove_transfer", json{{"transferId", "running"}}));
    EXPECT_FALSE(entry_of(device, "running"));
    EXPECT_EQ(stored("running"), std::nullopt);
    EXPECT_EQ(device.call("remove_transfer", json{{"transferId", "nobody"}}), "null");

    add("active", "accepted");
    events = device.events->events;
    // Clearing removes the rejected and canceled entries and the stored row, keeps the offered and
    // accepted ones, and emits no event here.
    ASSERT_TRUE(device.call("clear_finished_transfers"));
    EXPECT_EQ(device.events->events, events);
    EXPECT_EQ(stored("done"), std::nullopt);
    auto transfers = device.runtime->transfers.lock();
    EXPECT_EQ(transfers->size(), 2u);  // "out" (offered) and "active"
    EXPECT_TRUE(transfers->contains("out") && transfers->contains("active"));
}

}  // namespace
