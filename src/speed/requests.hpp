#pragma once
// The negotiation of a speed check between two paired devices: its creation on either
// side, the responder's decision, a cancel with its notice to the other device, and the
// peer requests "speed_offer", "speed_status" and "speed_cancel".

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "model/json.hpp"
#include "model/result.hpp"

namespace model {
struct Runtime;
}

namespace speed {

// A new check in "offered", phase "waiting", replacing an ended one. Refused for this
// device itself, a checkId that is no UUID, an active check, or a transfer under way.
Status create_speed_check(model::Runtime& runtime, const std::string& peer_id, const std::string& check_id,
                          bool outgoing);

// "accepted" or "rejected" of an incoming offered check, or "canceled" of any active one.
Status apply_speed_decision(model::Runtime& runtime, const std::string& check_id, const std::string& decision);

// Cancels the own check and tells the other device on a thread of its own.
Status cancel_speed_check(const std::shared_ptr<model::Runtime>& runtime, const std::string& check_id);

// Thread body: one "speed_cancel" to the peer, whose outcome is dropped.
void send_speed_cancel_notice(std::shared_ptr<model::Runtime> runtime, std::string peer_id, std::string check_id);

// The answer to one of the three requests from the device `sender`.
Result<nlohmann::json> handle_speed_request(model::Runtime& runtime, const std::string& sender,
                                            const model::JsonNode& data);

}  // namespace speed
