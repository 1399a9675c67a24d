#pragma once
// One request to a known peer over a fresh paired connection, and the thread
// that delivers one outgoing chat message.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "model/json.hpp"
#include "model/result.hpp"

namespace model {
struct Runtime;
struct Peer;
}  // namespace model

namespace network {

inline constexpr int DELIVERY_ATTEMPTS = 3;

// {"data": request, "deviceId": own id, "version": 1}: what a connection's first frame carries.
nlohmann::json request_envelope(const model::Runtime& runtime, nlohmann::json request);

// Waits for a turn among the requests to this peer (Runtime.outgoing), sends
// request_envelope(request) and returns the reply; an {"error": text} reply is that
// error. Refreshes the target's lastSeen (and latencyMs for "ping") when its host and
// port are unchanged.
Result<model::JsonDocument> peer_request(model::Runtime& runtime, const model::Peer& target, nlohmann::json request);

struct DeliveryContext {
    std::string message_id;
    std::string peer_id;
    std::string text;
    std::shared_ptr<model::Runtime> runtime;
};

// Thread body: "sending", then up to DELIVERY_ATTEMPTS requests in a row, then
// "delivered" or "unconfirmed".
void deliver_chat_message(DeliveryContext context);

}  // namespace network
