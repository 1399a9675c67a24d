#pragma once
// The chat history in table messages. Every operation runs under Runtime.db.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "model/result.hpp"
#include "model/runtime.hpp"
#include "model/views.hpp"

namespace storage {

// True when stored now, false when the identical message was already stored;
// "message_conflict" when the same peer, direction and id hold another text.
Result<bool> insert_message(model::Runtime& runtime, const model::ChatMessage& message);

// Sets the status of an outgoing message (no row changed is no failure), then always
// emits "state-changed".
void update_message_status(model::Runtime& runtime, std::string_view message_id, std::string_view peer_id,
                           std::string_view status);

// At most 50 messages of the peer below seq `before` (the newest when absent), oldest first.
Result<std::vector<model::ChatMessage>> load_messages_before(model::Runtime& runtime, std::string_view peer_id,
                                                             std::optional<std::int64_t> before);

}  // namespace storage
