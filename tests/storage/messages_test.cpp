/*
 * Exercises the chat message store against a database opened by the OpenedRuntime fixture. It
 * covers duplicate handling by peer, direction and id; paging from the newest message backwards;
 * status updates that reach only outgoing rows and count their events; seq values that are never
 * reused; a wrong column type failing a whole page; and the journal being copied into the database
 * file without an explicit request.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "storage/messages.hpp"
#include "storage/open.hpp"
#include "support/opened_runtime.hpp"

namespace {

struct MessageStore : testing::Test, test_support::OpenedRuntime {

    // Builds a message at a fixed time; outgoing ones start "pending" and incoming ones
    // "delivered".
    static model::ChatMessage message(std::string id, std::string peer, bool outgoing, std::string text = "hi") {
        return model::ChatMessage{std::move(id), std::move(peer), outgoing, std::move(text), 1700000000,
                                  outgoing ? "pending" : "delivered", 0};
    }
    // Loads the page before the given seq, or the newest page when none is given, failing the test
    // on an error and returning an empty page instead.
    std::vector<model::ChatMessage> page(const std::string& peer, std::optional<std::int64_t> before = {}) {
        auto messages = storage::load_messages_before(*runtime, peer, before);
        EXPECT_TRUE(messages) << messages.error();
        return messages.value_or(std::vector<model::ChatMessage>{});
    }
};

TEST_F(MessageStore, RepeatIsStoredOnceAndAnotherTextConflicts) {
    // A new row returns true and an exact repeat returns false. The same key with other text is a
    // "message_conflict". The same id in the other direction is a separate row.
    EXPECT_EQ(storage::insert_message(*runtime, message("m", "p", false)), true);
    EXPECT_EQ(storage::insert_message(*runtime, message("m", "p", false)), false);
    EXPECT_EQ(storage::insert_message(*runtime, message("m", "p", false, "other")).error(), "message_conflict");
    EXPECT_EQ(storage::insert_message(*runtime, message("m", "p", true)), true) << "the other direction is apart";
    auto stored = page("p");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].text, "hi");
    EXPECT_FALSE(stored[0].outgoing);
    EXPECT_TRUE(stored[1].outgoing);
    EXPECT_EQ(handle->events, 0) << "storing emits nothing itself";
}

TEST_F(MessageStore, PagesRunFromTheNewestBackwards) {
    // 120 messages in alternating directions, plus one for another peer that must never show up.
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(storage::insert_message(*runtime, message(std::to_string(i), "p", i % 2)));
    ASSERT_TRUE(storage::insert_message(*runtime, message("x", "q", false)));
    std::vector<std::size_t> sizes;
    std::optional<std::int64_t> before;
    std::string first_of_last_page;
    for (int round = 0; round < 4; ++round) {
        auto messages = page("p", before);
        sizes.push_back(messages.size());
        if (messages.empty()) break;
        // Within a page seq rises, so the oldest message is at the front and its seq is the bound
        // for the next page.
        for (std::size_t k = 1; k < messages.size(); ++k) EXPECT_LT(messages[k - 1].seq, messages[k].seq);
        before = messages.front().seq;
        first_of_last_page = messages.front().message_id;
    }
    // Pages hold 50 messages: 120 gives 50, 50 and 20, then an empty page; the last page starts at
    // message "0".
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20, 0}));
    EXPECT_EQ(first_of_last_page, "0");
    EXPECT_TRUE(page("p", 1).empty());
    EXPECT_TRUE(page("nobody").empty());
}

TEST_F(MessageStore, StatusUpdateTouchesOnlyOutgoingAndAlwaysEmits) {
    ASSERT_TRUE(storage::insert_message(*runtime, message("m", "p", true)));
    ASSERT_TRUE(storage::insert_message(*runtime, message("m", "p", false)));
    // The id matches both directions, but only the outgoing row changes; an unknown id still emits
    // an event, so three calls make three events.
    storage::update_message_status(*runtime, "m", "p", "delivered");
    storage::update_message_status(*runtime, "unknown", "p", "delivered");
    auto stored = page("p");
    EXPECT_EQ(stored[0].status, "delivered");
    EXPECT_EQ(stored[1].status, "delivered");
    storage::update_message_status(*runtime, "m", "p", "sending");
    stored = page("p");
    EXPECT_EQ(stored[0].status, "sending");
    EXPECT_EQ(stored[1].status, "delivered") << "incoming messages keep their status";
    EXPECT_EQ(handle->events, 3);
}

TEST_F(MessageStore, SeqIsNeverReusedAfterDeletion) {
    ASSERT_TRUE(storage::insert_message(*runtime, message("a", "p", false)));
    std::int64_t first = page("p").back().seq;
    // seq comes from AUTOINCREMENT, so emptying the table does not let a later insert reuse a
    // number.
    ASSERT_TRUE(runtime->db.lock()->execute_script("DELETE FROM messages;"));
    ASSERT_TRUE(storage::insert_message(*runtime, message("b", "p", false)));
    EXPECT_GT(page("p").back().seq, first);
}

TEST_F(MessageStore, WrongTypeInARowFailsThePage) {
    // A blob in the text column makes the whole page fail with the row reader's error.
    ASSERT_TRUE(runtime->db.lock()->execute_script(
        "INSERT INTO messages(id,peer,outgoing,text,time,status) VALUES('a','p',0,x'00',1,'delivered');"));
    EXPECT_EQ(storage::load_messages_before(*runtime, "p", std::nullopt).error(),
              "Invalid column type Blob at index: 3, name: text");
}

TEST_F(MessageStore, AJournalPastItsCheckpointSizeIsCopiedIntoTheDatabaseFileSoonAfter) {
    const auto database = folder / "data" / storage::DATABASE_FILE_NAME;
    // The file must reach at least CHECKPOINT_PAGES pages of 4096 bytes; the loop writes about
    // three times that much text.
    const std::uintmax_t copied = model::Database::CHECKPOINT_PAGES * std::uintmax_t{4096};  // the page size
    const std::string text(60000, 'x');  // about fifteen pages
    for (int i = 0; std::uintmax_t(i) * text.size() < 3 * copied; ++i)
        ASSERT_TRUE(storage::insert_message(*runtime, message("m" + std::to_string(i), "p", false, text)));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The copy may happen after the inserts return, so the test polls for up to 30 s.
    while (std::filesystem::file_size(database) < copied && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(std::filesystem::file_size(database), copied) << "copied without a call that asks for it";
}

}  // namespace
