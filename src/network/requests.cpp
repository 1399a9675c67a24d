/*
 * Sends requests to known peers. peer_request holds a turn from Runtime.outgoing for the whole
 * exchange, connecting included, because the turn is given back only when it goes out of scope at
 * return. deliver_chat_message builds on it: it retries a chat request and records the message
 * status before and after.
 */
#include "network/requests.hpp"

#include <chrono>

#include "model/runtime.hpp"
#include "network/frames.hpp"
#include "network/pairing_client.hpp"
#include "storage/messages.hpp"

namespace network {

nlohmann::json request_envelope(const model::Runtime& runtime, nlohmann::json request) {
    return {{"data", std::move(request)}, {"deviceId", runtime.identity.device_id}, {"version", 1}};
}

Result<model::JsonDocument> peer_request(model::Runtime& runtime, const model::Peer& target, nlohmann::json request) {
    auto turn = runtime.outgoing.wait_turn(target.device_id);
    auto stream = TRY(connect_peer(runtime, target));
    // Read before the request is moved into the envelope.
    bool ping = request.is_object() && request.contains("type") && request["type"] == "ping";
    // The elapsed time runs from the write to the reply and leaves out the connection and both
    // handshakes.
    auto start = std::chrono::steady_clock::now();
    TRY(write_frame(stream, request_envelope(runtime, std::move(request))));
    auto reply = TRY(read_frame(stream, MAX_FRAME_SIZE));
    // An error reply returns before lastSeen is refreshed.
    if (auto error = reply.root().find_text("error")) return fail(std::move(*error));
    auto elapsed = std::chrono::steady_clock::now() - start;
    auto peers = runtime.peers.lock();
    if (auto it = peers->find(target.device_id);
        it != peers->end() && it->second.host == target.host && it->second.port == target.port) {
        it->second.last_seen = model::now_secs();
        if (ping) it->second.latency_ms = std::chrono::duration<double, std::milli>(elapsed).count();
    }
    return reply;
}

void deliver_chat_message(DeliveryContext context) {
    model::Runtime& runtime = *context.runtime;
    storage::update_message_status(runtime, context.message_id, context.peer_id, "sending");
    std::string outcome = "unconfirmed";
    // The peer is looked up once, so an unknown peer goes straight from "sending" to
    // "unconfirmed". Each attempt opens a new connection and waits again for a turn.
    if (auto peer = model::find_peer(runtime, context.peer_id)) {
        for (int attempt = 0; attempt < DELIVERY_ATTEMPTS; ++attempt) {
            nlohmann::json request{{"messageId", context.message_id}, {"text", context.text}, {"type", "chat"}};
            auto reply = peer_request(runtime, *peer, std::move(request));
            // Anything but an acknowledgement naming the message, byte for byte, is a failed attempt.
            if (reply && reply->root().find_text("ack") == context.message_id) {
                outcome = "delivered";
                break;
            }
        }
    }
    storage::update_message_status(runtime, context.message_id, context.peer_id, outcome);
}

}  // namespace network
