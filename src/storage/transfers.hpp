#pragma once
// Changes of transfer records and the queries over Runtime.transfers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/runtime.hpp"
#include "model/transfer.hpp"

namespace storage {

// An action on one entry's Transfer, run with Runtime.transfers held.
using TransferChange = std::function<void(model::Transfer&)>;

// The changes that the file transfer records.
namespace changes {
TransferChange receive_failure(std::string error);   // "failed", except that "canceled" stays; error set
TransferChange progress(std::uint64_t bytes);
TransferChange file_saved(const std::filesystem::path& path, std::uint64_t bytes);
TransferChange received();                            // "completed"
TransferChange send_failure(std::string error);      // "transferring" -> "unconfirmed", "canceled" stays, else "failed"
TransferChange offered(std::vector<model::FileSpec> files, std::uint64_t total);
TransferChange sent(std::uint64_t bytes);            // bytes, then "completed"
TransferChange transferring();
}  // namespace changes

// Applies the change to the entry (if any) under the transfers lock, stores the record
// outside it, and always emits "state-changed". A database failure is dropped.
void update_transfer(model::Runtime& runtime, std::string_view transfer_id, const TransferChange& change);

// Writes a copy of a record taken under the transfers lock together with the entry's
// revision (bumped there for the change). Takes Runtime.db and, inside it,
// Runtime.transfers; a copy older than the last row written, or of an entry that has left
// the map, is not written. Any database failure is returned (callers may drop it).
Status store_transfer(model::Runtime& runtime, std::string_view transfer_id, const model::Transfer& copy,
                      std::uint64_t revision);

// The queries; the caller holds Runtime.transfers across the call and what it decides.
std::size_t count_peer_active_transfers(const model::TransferMap& transfers, std::string_view device_id);
std::size_t count_active_outgoing_transfers(const model::TransferMap& transfers);
// Incoming entries accepted or transferring.
std::size_t count_receiving_transfers(const model::TransferMap& transfers);
std::vector<std::string> finished_transfer_ids(const model::TransferMap& transfers);

// An offered or accepted entry past its deadline becomes "expired" and loses its token, in
// memory only; the caller holds Runtime.transfers.
void expire_if_overdue(model::TransferEntry& entry, std::chrono::steady_clock::time_point now);

}  // namespace storage
