#pragma once
// Transfer records: FileSpec and Transfer with their stored and value forms, and the
// in-memory TransferEntry of Runtime.transfers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/json.hpp"
#include "platform/fd.hpp"

namespace model {

struct FileSpec {
    std::string file_id;
    std::string name;
    std::string size;  // decimal digits
    std::string sha256;

    bool operator==(const FileSpec&) const = default;
};

template <>
struct JsonRecord<FileSpec> {
    static constexpr std::string_view name = "FileSpec";
    static constexpr JsonField<FileSpec> fields[] = {
        json_field<&FileSpec::file_id>("fileId", JsonNeed::Required),
        json_field<&FileSpec::name>("name", JsonNeed::Required),
        json_field<&FileSpec::size>("size", JsonNeed::Required),
        json_field<&FileSpec::sha256>("sha256", JsonNeed::Required),
    };
};

struct Transfer {
    std::string transfer_id;
    std::string peer_id;
    bool outgoing = false;
    std::vector<FileSpec> files;
    std::string status;
    std::string bytes{"0"};  // decimal digits
    std::string total{"0"};  // decimal digits
    std::optional<std::string> error;
    std::vector<std::string> saved;

    bool operator==(const Transfer&) const = default;
};

template <>
struct JsonRecord<Transfer> {
    static constexpr std::string_view name = "Transfer";
    static constexpr JsonField<Transfer> fields[] = {
        json_field<&Transfer::transfer_id>("transferId", JsonNeed::Required),
        json_field<&Transfer::peer_id>("peerId", JsonNeed::Required),
        json_field<&Transfer::outgoing>("outgoing", JsonNeed::Required),
        json_field<&Transfer::files>("files", JsonNeed::Required),
        json_field<&Transfer::status>("status", JsonNeed::Required),
        json_field<&Transfer::bytes>("bytes", JsonNeed::Required),
        json_field<&Transfer::total>("total", JsonNeed::Required),
        json_field<&Transfer::error>("error", JsonNeed::Optional),
        json_field<&Transfer::saved>("saved", JsonNeed::Required),
    };
};

// Statuses. The four active ones; every other text counts as finished.
inline constexpr std::string_view TRANSFER_PREPARING = "preparing";
inline constexpr std::string_view TRANSFER_OFFERED = "offered";
inline constexpr std::string_view TRANSFER_ACCEPTED = "accepted";
inline constexpr std::string_view TRANSFER_TRANSFERRING = "transferring";
inline constexpr std::string_view TRANSFER_COMPLETED = "completed";
inline constexpr std::string_view TRANSFER_FAILED = "failed";
inline constexpr std::string_view TRANSFER_UNCONFIRMED = "unconfirmed";
inline constexpr std::string_view TRANSFER_CANCELED = "canceled";
inline constexpr std::string_view TRANSFER_REJECTED = "rejected";
inline constexpr std::string_view TRANSFER_EXPIRED = "expired";
inline constexpr std::string_view TRANSFER_INTERRUPTED = "interrupted";

bool is_active_transfer_status(std::string_view status);

// Stored form (declared key order, "error" always present) and value form (sorted keys).
nlohmann::json file_spec_json_value(const FileSpec& spec);
std::string transfer_row_json(const Transfer& transfer);
nlohmann::json transfer_json_value(const Transfer& transfer);

// A stored row: an object by key or an array of the nine values.
Result<Transfer> read_transfer(std::string_view text);
// The files of an offer request (a member of its frame).
Result<std::vector<FileSpec>> read_file_specs(const JsonNode& files);

inline constexpr std::size_t MAX_TRANSFER_HISTORY = 500;
inline constexpr std::chrono::seconds OFFER_LIFETIME{300};
inline constexpr std::chrono::seconds TOKEN_LIFETIME{60};

// The value of Runtime.transfers under its transfer id.
struct TransferEntry {
    Transfer transfer;
    std::optional<std::string> token;
    std::optional<std::filesystem::path> save_folder;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
    // A second handle of the data phase's connection while that phase runs (held by
    // transfer::DataSocketHold), so that a cancel can shut the connection down.
    platform::UniqueFd data_socket;
    // Bumped under the transfers lock by every change that is stored; the row of an older
    // revision never replaces the row of a newer one (writes reach the table outside the lock).
    std::uint64_t revision = 0;
    // The revision of the row last written, read and written with Runtime.db held.
    std::uint64_t stored_revision = 0;
};

// Sets the entry's cancel flag and shuts down the connection of its running data phase, if
// any, so that a read or write stalled by the peer ends at once instead of at its time-out.
// A receive loses only its reading direction: it still owes the sender one error frame. The
// caller holds the transfers lock.
void cancel_transfer_entry(TransferEntry& entry);

}  // namespace model
