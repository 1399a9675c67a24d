/*
 * Tests how transfer changes are stored. Each change applied through update_transfer must leave
 * the in-memory entry and its database row in agreement, and must emit one event even for an
 * unknown id. The fixture puts entries straight into runtime->transfers, reads rows back as JSON
 * text and compares them with model::transfer_row_json of the in-memory transfer. Stored copies
 * carry a revision, so a stale copy, or a copy of a removed entry, does not overwrite the table.
 */
#include <gtest/gtest.h>

#include "storage/transfers.hpp"
#include "support/opened_runtime.hpp"

namespace {

using namespace storage::changes;

struct TransferStore : testing::Test, test_support::OpenedRuntime {

    // Touches only the in-memory map: it writes no row and emits no event. Statuses are free text,
    // so any string can be set.
    void add(const std::string& id, const std::string& status, bool outgoing = true, const std::string& peer = "p") {
        model::TransferEntry entry;
        entry.transfer.transfer_id = id;
        entry.transfer.peer_id = peer;
        entry.transfer.outgoing = outgoing;
        entry.transfer.status = status;
        runtime->transfers.lock()->insert_or_assign(id, std::move(entry));
    }
    // Returns nullopt when the table has no row for the id, which tells an absent row apart from
    // an empty one.
    std::optional<std::string> row(const std::string& id) {
        auto db = runtime->db.lock();
        auto statement = *db->prepare("SELECT json FROM transfers WHERE id=?1");
        statement.bind(1, id);
        if (!*statement.step()) return std::nullopt;
        return *statement.text(0);
    }
    // Uses at(), so an id missing from memory throws std::out_of_range.
    model::Transfer memory(const std::string& id) { return runtime->transfers.lock()->at(id).transfer; }
};

TEST_F(TransferStore, TheEightChanges) {
    const model::FileSpec spec{"f", "a.txt", "5", std::string(64, 'a')};
    struct Case {
        const char* before;
        storage::TransferChange change;
        const char* status;
        std::optional<std::string> error;
    };
    // A transfer that starts as canceled stays canceled under every change tried here, while a
    // failure on it still records its error text.
    const Case cases[] = {
        {"transferring", receive_failure("e"), "failed", "e"},
        {"canceled", receive_failure("e"), "canceled", "e"},
        {"transferring", progress(7), "transferring", std::nullopt},
        {"transferring", file_saved("/tmp/a\xff.txt", 9), "transferring", std::nullopt},
        {"transferring", received(), "completed", std::nullopt},
        {"transferring", send_failure("e"), "unconfirmed", "e"},
        {"canceled", send_failure("e"), "canceled", "e"},
        {"offered", send_failure("e"), "failed", "e"},
        {"preparing", send_failure("e"), "failed", "e"},
        {"expired", send_failure("e"), "failed", "e"},
        {"preparing", offered({spec}, 5), "offered", std::nullopt},
        {"canceled", sent(18446744073709551615u), "canceled", std::nullopt},
        {"completed", transferring(), "transferring", std::nullopt},
        // A cancel between two check points of a worker is never undone by its next update.
        {"canceled", offered({spec}, 5), "canceled", std::nullopt},
        {"canceled", transferring(), "canceled", std::nullopt},
        {"canceled", received(), "canceled", std::nullopt},
    };
    // Ids run from t0 to t15 in case order, and the checks after the loop rely on this: t2 is the
    // progress case, t3 the saved file, t10 the offer and t11 the sent case.
    int n = 0;
    for (const auto& c : cases) {
        std::string id = "t" + std::to_string(n++);
        add(id, c.before);
        storage::update_transfer(*runtime, id, c.change);
        model::Transfer after = memory(id);
        EXPECT_EQ(after.status, c.status) << id;
        EXPECT_EQ(after.error, c.error) << id;
        EXPECT_EQ(row(id), model::transfer_row_json(after)) << id;
    }
    EXPECT_EQ(memory("t2").bytes, "7");
    // The byte in the saved path that is not valid UTF-8 comes back as U+FFFD.
    EXPECT_EQ(memory("t3").saved, (std::vector<std::string>{"/tmp/a\uFFFD.txt"}));
    EXPECT_EQ(memory("t3").bytes, "9");
    EXPECT_EQ(memory("t10").files, (std::vector<model::FileSpec>{spec}));
    EXPECT_EQ(memory("t10").total, "5");
    // The largest 64-bit value comes back as exact decimal text.
    EXPECT_EQ(memory("t11").bytes, "18446744073709551615");
    // One event per update, sixteen in all.
    EXPECT_EQ(handle->events, n);
}

TEST_F(TransferStore, UnknownIdWritesNothingAndStillEmits) {
    storage::update_transfer(*runtime, "nobody", progress(1));
    EXPECT_EQ(row("nobody"), std::nullopt);
    EXPECT_EQ(handle->events, 1);
}

TEST_F(TransferStore, AnOlderCopyNeverReplacesANewerRow) {
    add("t", "transferring");
    model::Transfer older, newer;
    std::uint64_t older_revision = 0, newer_revision = 0;
    {
        auto transfers = runtime->transfers.lock();
        auto& entry = transfers->at("t");
        progress(10)(entry.transfer);
        // Each mutation raises the entry's revision, so the canceled copy carries a higher number
        // than the progress copy.
        older_revision = ++entry.revision;
        older = entry.transfer;
        entry.transfer.status = "canceled";
        newer_revision = ++entry.revision;
        newer = entry.transfer;
    }
    // The two writers reach the database in the other order.
    ASSERT_TRUE(storage::store_transfer(*runtime, "t", newer, newer_revision));
    // Still returns true although the row keeps the newer copy, so a lower revision is skipped
    // rather than reported as an error.
    ASSERT_TRUE(storage::store_transfer(*runtime, "t", older, older_revision));
    EXPECT_EQ(row("t"), model::transfer_row_json(newer));

    // A copy of an entry that has been removed meanwhile does not bring its row back.
    runtime->transfers.lock()->erase("t");
    // The row is cleared directly, so only a new write could bring it back; a revision above any
    // seen so far does not, because the entry is gone from memory.
    ASSERT_TRUE(runtime->db.lock()->execute_script("DELETE FROM transfers;"));
    ASSERT_TRUE(storage::store_transfer(*runtime, "t", newer, newer_revision + 1));
    EXPECT_EQ(row("t"), std::nullopt);
}

TEST_F(TransferStore, CountsAndFinishedIds) {
    add("in-offered", "offered", false);
    add("out-transferring", "transferring", true);
    add("out-preparing", "preparing", true);
    add("in-accepted", "accepted", false);
    add("other-peer", "offered", false, "q");
    add("done", "completed");
    add("odd", "something else");
    add("interrupted", "interrupted");
    auto transfers = runtime->transfers.lock();
    // Peer ids match case-sensitively, and other-peer belongs to q, so it is not counted for p.
    EXPECT_EQ(storage::count_peer_active_transfers(*transfers, "p"), 3u);
    EXPECT_EQ(storage::count_peer_active_transfers(*transfers, "P"), 0u);
    // Only out-transferring and out-preparing are both outgoing and active; done, odd and
    // interrupted are outgoing too but finished.
    EXPECT_EQ(storage::count_active_outgoing_transfers(*transfers), 2u);
    auto finished = storage::finished_transfer_ids(*transfers);
    // Sorted because the test does not depend on the order of the returned ids.
    std::sort(finished.begin(), finished.end());
    // An unrecognized status counts as finished, alongside completed and interrupted.
    EXPECT_EQ(finished, (std::vector<std::string>{"done", "interrupted", "odd"}));
    // An empty map gives an empty list.
    EXPECT_TRUE(storage::finished_transfer_ids({}).empty());
}

}  // namespace
