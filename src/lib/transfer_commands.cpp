// Transfer commands: offer_files, accept_transfer, reject_transfer, cancel_transfer,
// remove_transfer and clear_finished_transfers.

#include "lib/commands.hpp"
#include "model/runtime.hpp"
#include "platform/thread.hpp"
#include "storage/transfers.hpp"
#include "transfer/receiving.hpp"
#include "transfer/sending.hpp"

namespace lib {

namespace {

// Only an incoming transfer still in the offered state can be rejected; the status changes under
// the transfers lock, and notify_state_changed runs only after that lock is released.
Status reject_transfer(model::Runtime& runtime, const std::string& transfer_id) {
    {
        auto transfers = runtime.transfers.lock();
        auto it = transfers->find(transfer_id);
        if (it == transfers->end()) return fail("転送が見つかりません");
        auto& transfer = it->second.transfer;
        if (transfer.outgoing || transfer.status != model::TRANSFER_OFFERED) return fail("拒否できる状態ではありません");
        transfer.status = model::TRANSFER_REJECTED;  // in memory only; the sender learns it by polling
    }
    model::notify_state_changed(runtime);
    return {};
}

// Takes the shared runtime because the cancel notice is sent on a detached thread that holds it.
// An unknown id still triggers notify_state_changed, but it stores nothing and sends no notice.
void cancel_transfer(const std::shared_ptr<model::Runtime>& runtime, const std::string& transfer_id) {
    std::optional<std::string> peer_id;
    std::optional<model::Transfer> copy;
    std::uint64_t revision = 0;
    {
        auto transfers = runtime->transfers.lock();
        if (auto it = transfers->find(transfer_id); it != transfers->end()) {
            auto& entry = it->second;
            peer_id = entry.transfer.peer_id;
            model::cancel_transfer_entry(entry);
            entry.token.reset();
            entry.transfer.status = model::TRANSFER_CANCELED;
            // The revision is raised and copied together with the transfer under the lock, and
            // both are handed to store_transfer after the lock is released.
            revision = ++entry.revision;
            copy = entry.transfer;
        }
    }
    if (copy) (void)storage::store_transfer(*runtime, transfer_id, *copy, revision);  // a failure is dropped
    model::notify_state_changed(*runtime);
    if (!peer_id) return;
    // The notice goes only to a peer that find_peer still knows; a thread that cannot start is not
    // tried again.
    if (auto peer = model::find_peer(*runtime, *peer_id))
        (void)platform::start_detached(transfer::send_cancel_notice, runtime, std::move(*peer), transfer_id);
}

Status delete_transfer_row(model::Database& db, const std::string& transfer_id) {
    model::Statement* statement = TRY(db.prepare_cached("DELETE FROM transfers WHERE id=?1"));
    statement->bind(1, transfer_id);
    return statement->run();
}

// The database lock is taken before the transfers lock. An id with no entry in memory still has
// its row deleted, and the memory entry is erased only after that delete succeeds.
Status remove_transfer(model::Runtime& runtime, const std::string& transfer_id) {
    {
        auto db = runtime.db.lock();
        auto transfers = runtime.transfers.lock();
        auto it = transfers->find(transfer_id);
        if (it != transfers->end() && model::is_active_transfer_status(it->second.transfer.status))
            return fail("進行中の転送は中止してから削除してください");
        TRY(delete_transfer_row(*db, transfer_id));
        if (it != transfers->end()) transfers->erase(it);
    }
    model::notify_state_changed(runtime);
    return {};
}

// Entries leave memory first, and their rows are deleted afterwards under the database lock; the
// first failing delete ends the loop and is returned.
Status clear_finished_transfers(model::Runtime& runtime) {
    std::vector<std::string> ids;
    {
        auto transfers = runtime.transfers.lock();
        ids = storage::finished_transfer_ids(*transfers);
        for (const auto& id : ids) transfers->erase(id);
    }
    auto db = runtime.db.lock();
    for (const auto& id : ids) TRY(delete_transfer_row(*db, id));
    return {};
}

// The form of the commands that name one transfer by its id and answer null.
template <class Operation>
CommandAnswer on_transfer(const Call& call, Operation&& operation) {
    auto transfer_id = TRY(call.arguments.text("transferId"));
    TRY(operation(*call.context.runtime, transfer_id));
    return NULL_ANSWER;
}

}  // namespace

CommandAnswer offer_files_command(const Call& call) {
    auto peer_id = TRY(call.arguments.text("peerId"));
    auto paths = TRY(call.arguments.texts("paths"));
    // offer_files gets the shared runtime and takes the paths by move.
    return json_text(TRY(transfer::offer_files(call.context.runtime, peer_id, std::move(paths))));
}

CommandAnswer accept_transfer_command(const Call& call) {
    auto transfer_id = TRY(call.arguments.text("transferId"));
    auto directory = TRY(call.arguments.text("directory"));
    TRY(transfer::accept_transfer(*call.context.runtime, transfer_id, directory));
    return NULL_ANSWER;
}

CommandAnswer reject_transfer_command(const Call& call) { return on_transfer(call, reject_transfer); }

CommandAnswer cancel_transfer_command(const Call& call) {
    // cancel_transfer needs the shared pointer, so the lambda ignores the reference that
    // on_transfer passes and always reports success.
    return on_transfer(call, [&](model::Runtime&, const std::string& transfer_id) {
        cancel_transfer(call.context.runtime, transfer_id);
        return Status{};
    });
}

CommandAnswer remove_transfer_command(const Call& call) { return on_transfer(call, remove_transfer); }

CommandAnswer clear_finished_transfers_command(const Call& call) {
    TRY(clear_finished_transfers(*call.context.runtime));
    return NULL_ANSWER;
}

}  // namespace lib
