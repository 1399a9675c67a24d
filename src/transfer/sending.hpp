#pragma once
// The sending side: the offer command's body, the worker that hashes, offers, waits and
// streams, and the notice that tells the peer of a cancel.

#include <memory>
#include <string>
#include <vector>

#include "model/views.hpp"
#include "model/result.hpp"

namespace model {
struct Runtime;
}

namespace transfer {

inline constexpr const char* NOT_SENDABLE_TEXT =
    "「{}」は送信できません。通常のファイルを選ぶか、フォルダやリンクをZIPに圧縮してください";

// Tests the limits, inserts the outgoing entry in "preparing", starts its worker and answers
// the new transfer id at once.
Result<std::string> offer_files(const std::shared_ptr<model::Runtime>& runtime, const std::string& peer_id,
                                std::vector<std::string> paths);

// Thread body: send_transfer, and the failure recorded by the sender's mapping.
void transfer_worker_thread(std::shared_ptr<model::Runtime> runtime, std::string peer_id, std::string transfer_id,
                            std::vector<std::string> paths);

Status send_transfer(model::Runtime& runtime, const std::string& peer_id, const std::string& transfer_id,
                     const std::vector<std::string>& paths);

// Thread body: one "cancel" request to the peer; the outcome is dropped.
void send_cancel_notice(std::shared_ptr<model::Runtime> runtime, model::Peer peer, std::string transfer_id);

}  // namespace transfer
