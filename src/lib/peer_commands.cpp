// Peer and message commands: add_peer, forget_peer, send_message, retry_message, mark_read,
// delete_history and list_messages.

#include "discovery/interfaces.hpp"
#include "identity/public_identity.hpp"
#include "lib/commands.hpp"
#include "model/runtime.hpp"
#include "network/connections.hpp"
#include "network/pairing_client.hpp"
#include "network/requests.hpp"
#include "platform/crypto.hpp"
#include "platform/thread.hpp"
#include "speed/check.hpp"
#include "storage/messages.hpp"

namespace lib {

namespace {

// Binds peer_id as parameter 1, so the SQL must use ?1. The database lock is held through both
// prepare and run.
Status run_statement(model::Runtime& runtime, std::string_view sql, std::string_view peer_id) {
    auto db = runtime.db.lock();
    auto statement = TRY(db->prepare(sql));
    statement.bind(1, peer_id);
    return statement.run();
}

// A delivery that cannot start ends where a delivery thread whose attempts all failed would.
void start_delivery(const std::shared_ptr<model::Runtime>& runtime, std::string peer_id, std::string message_id,
                    std::string text) {
    // The delivery context carries its own copies of the ids and text along with the shared
    // runtime. If the thread cannot start, the message is marked "unconfirmed", which is the only
    // status retry_message accepts.
    auto started = platform::start_detached(network::deliver_chat_message,
                                            network::DeliveryContext{message_id, peer_id, std::move(text), runtime});
    if (!started) storage::update_message_status(*runtime, message_id, peer_id, "unconfirmed");
}

Result<model::Peer> add_peer(model::Runtime& runtime, const std::string& host, std::uint16_t port) {
    // A fetched id equal to this device's id returns the self peer only when the certificate
    // matches too.
    auto fetched = TRY(network::fetch_peer_identity(host, port));
    if (fetched.device_id == runtime.identity.device_id) {
        if (fetched.certificate != runtime.identity.certificate) return fail("端末の接続情報が一致しません");
        return discovery::self_peer(runtime);
    }
    // target is built untrusted and stamped with the current time, and is used only for the ping.
    // The answer is the peer looked up again by id, not target.
    model::Peer target{
        .device_id = fetched.device_id,
        .display_name = fetched.display_name,
        .presence = fetched.presence,
        .host = host,
        .port = port,
        .trusted = false,
        .latency_ms = std::nullopt,
        .last_seen = model::now_secs(),
        .unread = 0,
    };
    TRY(network::peer_request(runtime, target, nlohmann::json{{"type", "ping"}}));
    return model::find_peer(runtime, fetched.device_id);
}

Status forget_peer(model::Runtime& runtime, const std::string& peer_id) {
    if (peer_id == runtime.identity.device_id) return fail("自分の端末は登録解除できません");
    // The database row is removed first, so a failed delete leaves everything else unchanged.
    // After that, each lock below is taken in its own scope and never two at once.
    TRY(run_statement(runtime, "DELETE FROM peers WHERE id=?1", peer_id));
    speed::cancel_speed_check_for_peer(runtime, peer_id);
    {
        auto peers = runtime.peers.lock();
        // The in-memory peer is kept but loses its trusted flag.
        if (auto found = peers->find(peer_id); found != peers->end()) found->second.trusted = false;
    }
    {
        auto transfers = runtime.transfers.lock();
        for (auto& [id, entry] : *transfers) {
            if (entry.transfer.peer_id != peer_id) continue;
            model::cancel_transfer_entry(entry);
            // Every transfer with this peer is cancelled and its token released.
            entry.token.reset();
        }
    }
    model::notify_state_changed(runtime);
    return {};
}

Result<std::string> send_message(const std::shared_ptr<model::Runtime>& runtime, const std::string& peer_id,
                                 const std::string& text) {
    // A fresh v4 id is made before validation and is validated together with the text.
    std::string message_id = platform::new_uuid_v4();
    TRY(network::validate_chat(message_id, text));
    // A message to this device skips the peer lookup, is stored as delivered straight away, and
    // starts no delivery thread.
    bool to_self = peer_id == runtime->identity.device_id;
    if (!to_self) TRY(model::find_peer(*runtime, peer_id));
    model::ChatMessage message{
        .message_id = message_id,
        .peer_id = peer_id,
        .outgoing = true,
        .text = text,
        .timestamp = model::now_secs(),
        .status = to_self ? "delivered" : "pending",
        .seq = 0,
    };
    // The row is inserted before delivery starts, so the delivery thread has a status to update.
    TRY(storage::insert_message(*runtime, message));
    if (to_self)
        model::notify_state_changed(*runtime);
    else
        start_delivery(runtime, peer_id, message_id, text);
    return message_id;
}

Status retry_message(const std::shared_ptr<model::Runtime>& runtime, const std::string& peer_id,
                     const std::string& message_id) {
    std::string text;
    {
        auto db = runtime->db.lock();
        // Only an outgoing message of this peer is eligible, and it must be "unconfirmed". Pending
        // or delivered messages are refused.
        auto select = TRY(db->prepare("SELECT text,status FROM messages WHERE peer=?1 AND id=?2 AND outgoing=1"));
        select.bind(1, peer_id).bind(2, message_id);
        if (!TRY(select.step())) return fail("Query returned no rows");
        text = TRY(select.text(0));
        if (TRY(select.text(1)) != "unconfirmed") return fail("再送できる状態ではありません");
        auto update =
            TRY(db->prepare("UPDATE messages SET status='pending' WHERE peer=?1 AND id=?2 AND outgoing=1"));
        update.bind(1, peer_id).bind(2, message_id);
        // The status check and the switch to pending happen under one database lock, so two
        // retries cannot both see "unconfirmed".
        TRY(update.run());
    }
    // Delivery starts only after the database lock has been released.
    start_delivery(runtime, peer_id, message_id, std::move(text));
    return {};
}

Status mark_read(model::Runtime& runtime, const std::string& peer_id) {
    // Only rows still marked unread are updated, so a second call changes no rows.
    return run_statement(runtime, "UPDATE messages SET unread=0 WHERE peer=?1 AND unread=1", peer_id);
}

Status delete_history(model::Runtime& runtime, const std::string& peer_id) {
    // Removes every message stored under this peer, both incoming and outgoing.
    return run_statement(runtime, "DELETE FROM messages WHERE peer=?1", peer_id);
}

}  // namespace

// The command forms: decode in table order, run, answer.

CommandAnswer list_messages_command(const Call& call) {
    auto peer_id = TRY(call.arguments.text("peerId"));
    // An absent or null "before" is passed on as none, after "peerId" has decoded.
    auto before = TRY(call.arguments.optional_int64("before"));
    return model::chat_messages_to_text(TRY(storage::load_messages_before(*call.context.runtime, peer_id, before)));
}

CommandAnswer mark_read_command(const Call& call) {
    auto peer_id = TRY(call.arguments.text("peerId"));
    TRY(mark_read(*call.context.runtime, peer_id));
    return NULL_ANSWER;
}

CommandAnswer send_message_command(const Call& call) {
    auto peer_id = TRY(call.arguments.text("peerId"));
    auto text = TRY(call.arguments.text("text"));
    // The new message id is answered as a JSON string.
    return json_text(TRY(send_message(call.context.runtime, peer_id, text)));
}

CommandAnswer retry_message_command(const Call& call) {
    auto peer_id = TRY(call.arguments.text("peerId"));
    auto message_id = TRY(call.arguments.text("messageId"));
    TRY(retry_message(call.context.runtime, peer_id, message_id));
    return NULL_ANSWER;
}

CommandAnswer delete_history_command(const Call& call) {
    auto peer_id = TRY(call.arguments.text("peerId"));
    TRY(delete_history(*call.context.runtime, peer_id));
    return NULL_ANSWER;
}

CommandAnswer add_peer_command(const Call& call) {
    auto host = TRY(call.arguments.text("host"));
    // Port 0 passes decoding and is left to the operation.
    auto port = TRY(call.arguments.port("port"));
    return model::peer_to_text(TRY(add_peer(*call.context.runtime, host, port)));
}

CommandAnswer forget_peer_command(const Call& call) {
    auto peer_id = TRY(call.arguments.text("peerId"));
    TRY(forget_peer(*call.context.runtime, peer_id));
    return NULL_ANSWER;
}

}  // namespace lib
