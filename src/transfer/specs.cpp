// The check of a file list, the entry constructor and the cancel test.

#include <set>

#include "identity/uuid_text.hpp"
#include "model/runtime.hpp"
#include "transfer/rules.hpp"

namespace transfer {

namespace {

// Accepts both letter cases, so a sha256 written in upper case by a peer still passes.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Each file is checked in order: safe name, file_id as a UUID, unique id with a 64-character hash,
// hex digits only, size that parses and is at most 1 TiB, then a sum that cannot wrap. The set
// holds views into `files`, valid only for this call.
Result<std::uint64_t> validate_file_specs(const std::vector<model::FileSpec>& files) {
    if (files.empty() || files.size() > MAX_OFFER_FILES) return fail(FILE_COUNT_TEXT);
    std::set<std::string_view> ids;
    std::uint64_t total = 0;
    for (const auto& file : files) {
        TRY(check_safe_file_name(file.name));
        TRY(identity::parse_uuid(file.file_id));
        if (!ids.insert(file.file_id).second || file.sha256.size() != 64) return fail(BAD_FILE_SPEC_TEXT);
        for (char c : file.sha256)
            if (!is_hex_digit(c)) return fail(BAD_FILE_SPEC_TEXT);
        std::uint64_t size = TRY(model::parse_size(file.size));
        if (size > MAX_FILE_SIZE) return fail(FILE_SIZE_TEXT);
        // Checked before adding, so total + size can never wrap past UINT64_MAX.
        if (total > UINT64_MAX - size) return fail("サイズの合計が大きすぎます");
        total += size;
    }
    return total;
}

Result<model::TransferEntry> new_transfer_entry(std::string peer_id, std::vector<model::FileSpec> files,
                                                bool outgoing, std::string transfer_id) {
    std::uint64_t total = TRY(validate_file_specs(files));
    // Kept as plain digits: a size padded with zeros would otherwise be held, stored and shown
    // at whatever length the offer's frame allows.
    for (auto& file : files) file.size = std::to_string(*model::parse_size(file.size));
    // Its file list has passed validate_file_specs, so the `*parse_size` above always has a value.
    model::TransferEntry entry;
    entry.transfer.transfer_id = std::move(transfer_id);
    entry.transfer.peer_id = std::move(peer_id);
    entry.transfer.outgoing = outgoing;
    entry.transfer.files = std::move(files);
    entry.transfer.status = model::TRANSFER_OFFERED;
    entry.transfer.bytes = "0";
    entry.transfer.total = std::to_string(total);
    // Outgoing entries get this deadline reset later by the sender's extend_deadline.
    entry.deadline = std::chrono::steady_clock::now() + OFFER_LIFETIME;
    return entry;
}

// A single atomic load with no waiting; callers poll it between steps.
Status check_canceled(const std::atomic<bool>& cancel) {
    if (cancel.load()) return fail(CANCELED_TEXT);
    return {};
}

std::string hex_digest(const std::array<std::uint8_t, 32>& digest) { return model::hex_encode(digest); }

}  // namespace transfer
