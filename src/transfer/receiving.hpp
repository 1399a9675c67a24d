#pragma once
// The receiving side: the peer's offer and status requests, the local user's acceptance,
// and the data phase of the peer's "file" request on the inbound connection.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/json.hpp"
#include "model/result.hpp"
#include "model/transfer.hpp"
#include "platform/stream.hpp"
#include "platform/tls.hpp"
#include "transfer/rules.hpp"

namespace model {
struct Runtime;
}

namespace transfer {

Result<nlohmann::json> handle_offer(model::Runtime& runtime, const std::string& sender_id, const model::JsonNode& data);

Result<nlohmann::json> handle_transfer_status(model::Runtime& runtime, const std::string& sender_id,
                                              const model::JsonNode& data);

// Fixes the save folder, tests the limits and the free space and issues the one-time token.
Status accept_transfer(model::Runtime& runtime, const std::string& transfer_id, const std::string& directory);

// Checks the request, consumes the token and runs the data phase on `stream`, whose socket
// the entry holds meanwhile for a cancel to shut down; the final reply {"ok": true}, or the
// failure (recorded on the entry).
Result<nlohmann::json> handle_file_request(model::Runtime& runtime, const std::string& sender_id,
                                           const model::JsonNode& data, platform::TlsStream& stream);

// What the data phase needs of the entry, copied under the transfers lock.
struct ReceiveJob {
    std::string transfer_id;
    std::string sender_id;
    std::vector<model::FileSpec> files;
    std::filesystem::path folder;
    CancelFlag cancel;
};

Status receive_files(model::Runtime& runtime, const ReceiveJob& job, platform::Stream& stream);

}  // namespace transfer
