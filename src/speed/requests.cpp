/*
 * Creates and negotiates speed checks between two devices. create_speed_check runs on both sides,
 * outgoing for the requester and from a received "speed_offer" for the responder, and keeps
 * Runtime.speed locked across the scan of transfers. Decisions and cancels change the current
 * record under that lock. A local cancel sends "speed_cancel" on a detached thread once the lock
 * is released, and handle_speed_request answers the peer's offers, status polls and cancels.
 */
#include "speed/requests.hpp"

#include "identity/uuid_text.hpp"
#include "model/runtime.hpp"
#include "network/requests.hpp"
#include "platform/thread.hpp"
#include "speed/check.hpp"

namespace speed {

namespace {

// A transfer that keeps a check from starting: one under way in either direction, or an own
// offer that waits for the peer. An incoming offer that waits for this device's user does not.
bool blocks_speed_check(const model::TransferEntry& entry) {
    const std::string& status = entry.transfer.status;
    return status == model::TRANSFER_PREPARING || status == model::TRANSFER_ACCEPTED ||
           status == model::TRANSFER_TRANSFERRING || (status == model::TRANSFER_OFFERED && entry.transfer.outgoing);
}

}  // namespace

Status create_speed_check(model::Runtime& runtime, const std::string& peer_id, const std::string& check_id,
                          bool outgoing) {
    if (peer_id == runtime.identity.device_id) return fail("別の端末を選んでください");
    TRY(identity::parse_uuid(check_id));
    // Runtime.speed is taken first and stays held while Runtime.transfers is taken inside, so
    // neither a second check nor the transfer test can change in between.
    auto state = TRY(require_no_active_speed_check(runtime));
    {
        auto transfers = runtime.transfers.lock();
        for (const auto& [id, entry] : *transfers) {
            if (blocks_speed_check(entry)) return fail("ファイル転送が終了してから測定してください");
        }
    }
    // The new record replaces any ended check; its deadline is offer_lifetime from now.
    state->current = SpeedCheck{
        .check_id = check_id,
        .peer_id = peer_id,
        .outgoing = outgoing,
        .status = "offered",
        .phase = "waiting",
        .timestamp = model::now_secs(),
        .deadline = std::chrono::steady_clock::now() + state->timings.offer_lifetime,
    };
    state->socket.reset();  // the ended check's measuring socket, if it still held one
    return {};
}

Status apply_speed_decision(model::Runtime& runtime, const std::string& check_id, const std::string& decision) {
    // The decision text is tested before any lock is taken.
    if (decision != "accepted" && decision != "rejected" && decision != "canceled") return fail("不正な操作です");
    auto state = runtime.speed.lock();
    SpeedCheck* check = TRY(named_active_check(*state, check_id));
    // A cancel is allowed on either side and in any active status; accepting or rejecting only for
    // an incoming check still "offered".
    if (decision == "canceled") {
        finish_speed_check(*state, "canceled", std::nullopt);
        return {};
    }
    if (check->outgoing || check->status != "offered") return fail("承認・拒否できる状態ではありません");
    check->status = decision;
    // The deadline restarts with approval_lifetime, within which handle_speed_run must see the
    // accepted check before it expires.
    check->deadline = std::chrono::steady_clock::now() + state->timings.approval_lifetime;
    return {};
}

Status cancel_speed_check(const std::shared_ptr<model::Runtime>& runtime, const std::string& check_id) {
    std::string peer_id;
    {
        auto state = runtime->speed.lock();
        SpeedCheck* check = TRY(named_active_check(*state, check_id));
        // peer_id is copied out so the notice thread never reads the record after the lock is
        // released.
        peer_id = check->peer_id;
        finish_speed_check(*state, "canceled", std::nullopt);
    }
    // The check is canceled already; a notice that cannot be sent is the same as a lost one.
    (void)platform::start_detached(send_speed_cancel_notice, runtime, peer_id, check_id);
    return {};
}

void send_speed_cancel_notice(std::shared_ptr<model::Runtime> runtime, std::string peer_id, std::string check_id) {
    // The shared_ptr copy keeps the Runtime alive on this thread; a peer that is no longer
    // registered gets no notice.
    auto peer = model::find_peer(*runtime, peer_id);
    if (!peer) return;
    (void)network::peer_request(*runtime, *peer, nlohmann::json{{"checkId", check_id}, {"type", "speed_cancel"}});
}

Result<nlohmann::json> handle_speed_request(model::Runtime& runtime, const std::string& sender,
                                            const model::JsonNode& data) {
    auto check_id = data.find_text("checkId");
    // These error texts are codes for the peer; the requester turns "unsupported_request" into its
    // update hint.
    if (!check_id) return fail("check_id_missing");
    const std::string type = data.find_text("type").value_or("");
    if (type == "speed_offer") {
        // The sender becomes the peer of the new incoming check, and any refusal of
        // create_speed_check goes back to it.
        TRY(create_speed_check(runtime, sender, *check_id, false));
        return nlohmann::json{{"supported", true}};
    }
    if (type != "speed_status" && type != "speed_cancel") return fail("unsupported_request");
    auto state = runtime.speed.lock();
    // Only the check with this id and this sender is answered, so a device cannot read or cancel a
    // check held with another peer.
    if (!state->current || state->current->check_id != *check_id || state->current->peer_id != sender)
        return fail("unknown_check");
    expire_speed_check(*state);
    const std::string& status = state->current->status;
    // A "failed" check can still be marked "canceled"; "completed", "rejected" and "expired" stay.
    // The reply gives the status afterwards, such as "canceled" after a cancel of an offered
    // check.
    if (type == "speed_cancel" && (is_active_speed_status(status) || status == "failed"))
        finish_speed_check(*state, "canceled", std::nullopt);
    return nlohmann::json{{"status", state->current->status}};
}

}  // namespace speed
