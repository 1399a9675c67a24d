/*
 * Writes, updates and pages the chat history in table messages, each call holding the Runtime.db
 * lock only while its statements run.
 */
#include "storage/messages.hpp"

#include <algorithm>
#include <limits>

namespace storage {

// The row's unread flag is 1 for an incoming message and 0 for an outgoing one.
Result<bool> insert_message(model::Runtime& runtime, const model::ChatMessage& message) {
    auto db = runtime.db.lock();
    const std::int64_t outgoing = message.outgoing ? 1 : 0;
    auto insert = TRY(db->prepare(
        "INSERT OR IGNORE INTO messages(id,peer,outgoing,text,time,status,unread) VALUES(?1,?2,?3,?4,?5,?6,?7)"));
    insert.bind(1, message.message_id)
        .bind(2, message.peer_id)
        .bind(3, outgoing)
        .bind(4, message.text)
        .bind(5, static_cast<std::int64_t>(message.timestamp))
        .bind(6, message.status)
        .bind(7, std::int64_t(message.outgoing ? 0 : 1));
    TRY(insert.run());
    // When the insert was ignored, the stored row with the same peer, direction and id is read
    // back to tell a resent copy from a conflicting one; the call fails when no such row exists.
    if (db->changes() > 0) return true;

    auto stored = TRY(db->prepare("SELECT text FROM messages WHERE peer=?1 AND outgoing=?2 AND id=?3"));
    stored.bind(1, message.peer_id).bind(2, outgoing).bind(3, message.message_id);
    if (!TRY(stored.step())) return fail("Query returned no rows");
    if (TRY(stored.text(0)) != message.text) return fail("message_conflict");
    return false;
}

void update_message_status(model::Runtime& runtime, std::string_view message_id, std::string_view peer_id,
                           std::string_view status) {
    {
        auto db = runtime.db.lock();
        if (auto update = db->prepare("UPDATE messages SET status=?1 WHERE id=?2 AND peer=?3 AND outgoing=1")) {
            update->bind(1, status).bind(2, message_id).bind(3, peer_id);
            (void)update->run();
        }
    }
    model::notify_state_changed(runtime);
}

// Reads the newest 50 rows below `before` in descending seq order, then reverses them to oldest
// first; the returned seq of the first message is the `before` for the next older page.
Result<std::vector<model::ChatMessage>> load_messages_before(model::Runtime& runtime, std::string_view peer_id,
                                                             std::optional<std::int64_t> before) {
    auto db = runtime.db.lock();
    auto select = TRY(db->prepare(
        "SELECT id,peer,outgoing,text,time,status,seq FROM messages WHERE peer=?1 AND seq<?2 ORDER BY seq DESC "
        "LIMIT 50"));
    // With no `before`, the largest int64 admits every seq.
    select.bind(1, peer_id).bind(2, before.value_or(std::numeric_limits<std::int64_t>::max()));
    std::vector<model::ChatMessage> messages;
    while (TRY(select.step())) {
        model::ChatMessage message;
        message.message_id = TRY(select.text(0));
        message.peer_id = TRY(select.text(1));
        message.outgoing = TRY(select.integer(2)) != 0;
        message.text = TRY(select.text(3));
        // integer_in fails on a negative stored time before it is cast to unsigned.
        message.timestamp = static_cast<std::uint64_t>(
            TRY(select.integer_in(4, 0, std::numeric_limits<std::int64_t>::max())));
        message.status = TRY(select.text(5));
        message.seq = TRY(select.integer(6));
        messages.push_back(std::move(message));
    }
    std::reverse(messages.begin(), messages.end());
    return messages;
}

}  // namespace storage
