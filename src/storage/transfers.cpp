/*
 * Builds record changes as closures and applies them to the entries in Runtime.transfers.
 * update_transfer runs a change under the transfers lock, bumps the entry's revision and
 * serializes the row there. It then releases that lock before store_row, which takes Runtime.db
 * and then Runtime.transfers again to compare revisions. A row serialized earlier therefore never
 * replaces one serialized later. Every change that sets a status goes through set_unless_canceled,
 * except send_failure, which spares "canceled" itself. The queries and expire_if_overdue only read
 * or change the map the caller already holds.
 */
#include "storage/transfers.hpp"

#include <algorithm>

#include "model/utf8.hpp"

namespace storage {

namespace changes {

namespace {

// A cancel set between two check points of the worker is never undone by its next
// update; the worker then ends with "中止しました" at that check point.
void set_unless_canceled(model::Transfer& t, std::string_view status) {
    if (t.status != model::TRANSFER_CANCELED) t.status = status;
}

}  // namespace

TransferChange receive_failure(std::string error) {
    return [error = std::move(error)](model::Transfer& t) {
        set_unless_canceled(t, model::TRANSFER_FAILED);
        t.error = error;
    };
}

TransferChange progress(std::uint64_t bytes) {
    return [bytes](model::Transfer& t) { t.bytes = std::to_string(bytes); };
}

TransferChange file_saved(const std::filesystem::path& path, std::uint64_t bytes) {
    // The display text of the path is made once, when the change is built, not under the transfers
    // lock where the closure runs.
    return [shown = model::utf8_display_text(path.native()), bytes](model::Transfer& t) {
        t.saved.push_back(shown);
        t.bytes = std::to_string(bytes);
    };
}

TransferChange received() {
    return [](model::Transfer& t) { set_unless_canceled(t, model::TRANSFER_COMPLETED); };
}

TransferChange send_failure(std::string error) {
    return [error = std::move(error)](model::Transfer& t) {
        if (t.status == model::TRANSFER_TRANSFERRING)
            t.status = model::TRANSFER_UNCONFIRMED;
        else if (t.status != model::TRANSFER_CANCELED)
            t.status = model::TRANSFER_FAILED;
        // The error is set in all three cases, a canceled record included.
        t.error = error;
    };
}

TransferChange offered(std::vector<model::FileSpec> files, std::uint64_t total) {
    return [files = std::move(files), total](model::Transfer& t) {
        // The closure is not mutable, so its captured files are const here and are copied into the
        // record rather than moved.
        t.files = files;
        t.total = std::to_string(total);
        set_unless_canceled(t, model::TRANSFER_OFFERED);
    };
}

TransferChange sent(std::uint64_t bytes) {
    return [bytes](model::Transfer& t) {
        t.bytes = std::to_string(bytes);
        set_unless_canceled(t, model::TRANSFER_COMPLETED);
    };
}

TransferChange transferring() {
    return [](model::Transfer& t) { set_unless_canceled(t, model::TRANSFER_TRANSFERRING); };
}

}  // namespace changes

namespace {

Status store_row(model::Runtime& runtime, std::string_view transfer_id, const std::string& text,
                 std::uint64_t revision) {
    // Runtime.db is held across the revision check and the write, so rows reach the table in
    // revision order. If revisions 5 and 6 race and 6 stores first, stored_revision becomes 6, and
    // 5 then finds 6 >= 5 and writes nothing.
    auto db = runtime.db.lock();
    {
        auto transfers = runtime.transfers.lock();
        auto it = transfers->find(std::string(transfer_id));
        // A transfer that has left the map returns success without a write, so its row is not
        // created again.
        if (it == transfers->end() || it->second.stored_revision >= revision) return {};
        // stored_revision moves before the statement runs, so a write that then fails is not
        // repeated for this revision; only a later revision writes the row again.
        it->second.stored_revision = revision;
    }
    model::Statement* statement = TRY(db->prepare_cached("INSERT OR REPLACE INTO transfers(id,json) VALUES(?1,?2)"));
    statement->bind(1, transfer_id).bind(2, text);
    return statement->run();
}

}  // namespace

Status store_transfer(model::Runtime& runtime, std::string_view transfer_id, const model::Transfer& copy,
                      std::uint64_t revision) {
    // The copy is serialized before any lock is taken.
    return store_row(runtime, transfer_id, model::transfer_row_json(copy), revision);
}

void update_transfer(model::Runtime& runtime, std::string_view transfer_id, const TransferChange& change) {
    // The row is written under the lock: cheaper than a copy of a record of a hundred files.
    std::optional<std::string> row;
    // Stays 0 and row stays empty when the entry is absent, so nothing is stored.
    std::uint64_t revision = 0;
    {
        auto transfers = runtime.transfers.lock();
        if (auto it = transfers->find(std::string(transfer_id)); it != transfers->end()) {
            change(it->second.transfer);
            // The revision is bumped under the same lock as the change, so revision order matches
            // the order in which changes were applied.
            revision = ++it->second.revision;
            row = model::transfer_row_json(it->second.transfer);
        }
    }
    // Called after the transfers lock is released, because store_row takes Runtime.db before
    // Runtime.transfers; calling it here with transfers held would take the two locks in the
    // opposite order.
    if (row) (void)store_row(runtime, transfer_id, *row, revision);
    // Emitted even when no entry matched.
    model::notify_state_changed(runtime);
}

std::size_t count_peer_active_transfers(const model::TransferMap& transfers, std::string_view device_id) {
    std::size_t count = 0;
    for (const auto& [id, entry] : transfers) {
        const auto& status = entry.transfer.status;
        // Outgoing and incoming entries both count toward the peer's limit.
        if (entry.transfer.peer_id == device_id &&
            (status == model::TRANSFER_OFFERED || status == model::TRANSFER_ACCEPTED ||
             status == model::TRANSFER_TRANSFERRING))
            ++count;
    }
    return count;
}

std::size_t count_active_outgoing_transfers(const model::TransferMap& transfers) {
    std::size_t count = 0;
    for (const auto& [id, entry] : transfers)
        if (entry.transfer.outgoing && model::is_active_transfer_status(entry.transfer.status)) ++count;
    return count;
}

std::size_t count_receiving_transfers(const model::TransferMap& transfers) {
    return std::ranges::count_if(transfers, [](const auto& item) {
        const auto& t = item.second.transfer;
        return !t.outgoing && (t.status == model::TRANSFER_ACCEPTED || t.status == model::TRANSFER_TRANSFERRING);
    });
}

void expire_if_overdue(model::TransferEntry& entry, std::chrono::steady_clock::time_point now) {
    const auto& status = entry.transfer.status;
    // A deadline equal to now is not yet overdue, the same boundary as is_overdue in
    // receiving.cpp. Statuses other than offered and accepted never expire here.
    if (entry.deadline >= now || (status != model::TRANSFER_OFFERED && status != model::TRANSFER_ACCEPTED)) return;
    entry.transfer.status = model::TRANSFER_EXPIRED;
    // Without the token, a later file request cannot match this entry.
    entry.token.reset();
}

std::vector<std::string> finished_transfer_ids(const model::TransferMap& transfers) {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : transfers)
        if (!model::is_active_transfer_status(entry.transfer.status)) ids.push_back(id);
    return ids;
}

}  // namespace storage
