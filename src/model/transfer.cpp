/*
 * Builds the JSON forms of transfer records and cancels a running transfer. One pair of templates
 * builds the value objects, while the stored row text is written directly by write_json.
 * cancel_transfer_entry connects a cancel made under the transfers lock to a data phase that may
 * be blocked in socket I/O.
 */
#include "model/transfer.hpp"

#include "platform/socket.hpp"

namespace model {

namespace {

// Templated on the JSON type. Here it is used only with nlohmann::json, whose keys come out
// sorted.
template <class Object>
Object file_spec_fields(const FileSpec& spec) {
    Object object = Object::object();
    object["fileId"] = spec.file_id;
    object["name"] = spec.name;
    object["size"] = spec.size;
    object["sha256"] = spec.sha256;
    return object;
}

template <class Object>
Object transfer_fields(const Transfer& transfer) {
    Object files = Object::array();
    for (const FileSpec& spec : transfer.files) files.push_back(file_spec_fields<Object>(spec));
    Object object = Object::object();
    object["transferId"] = transfer.transfer_id;
    object["peerId"] = transfer.peer_id;
    object["outgoing"] = transfer.outgoing;
    object["files"] = std::move(files);
    object["status"] = transfer.status;
    object["bytes"] = transfer.bytes;
    object["total"] = transfer.total;
    // "error" is always present, as null when unset, so the value form has a fixed key set.
    object["error"] = transfer.error ? Object(*transfer.error) : Object(nullptr);
    object["saved"] = transfer.saved;
    return object;
}

}  // namespace

// Any other text, including an unknown one, counts as finished.
bool is_active_transfer_status(std::string_view status) {
    return status == TRANSFER_PREPARING || status == TRANSFER_OFFERED || status == TRANSFER_ACCEPTED ||
           status == TRANSFER_TRANSFERRING;
}

nlohmann::json file_spec_json_value(const FileSpec& spec) { return file_spec_fields<nlohmann::json>(spec); }

// Written straight to text: a record of 100 files is stored once per received file.
std::string transfer_row_json(const Transfer& transfer) {
    std::string text;
    // A capacity hint only: 100 files with nothing saved reserves 256+19200 = 19456 bytes, and
    // write_json grows the string past it if needed.
    text.reserve(256 + 192 * transfer.files.size() + 128 * transfer.saved.size());
    write_json(text, transfer);
    return text;
}

nlohmann::json transfer_json_value(const Transfer& transfer) { return transfer_fields<nlohmann::json>(transfer); }

Result<Transfer> read_transfer(std::string_view text) { return read_json_text<Transfer>(text); }

Result<std::vector<FileSpec>> read_file_specs(const JsonNode& files) {
    return read_json_node<std::vector<FileSpec>>(files);
}

void cancel_transfer_entry(TransferEntry& entry) {
    // The flag is set first, so a data phase that checks it stops even when no socket is held.
    entry.cancel_flag->store(true);
    // No data phase is running, so the flag alone cancels it.
    if (!entry.data_socket.valid()) return;
    // Moving the handle out leaves the entry's socket invalid, so a second cancel returns early;
    // the data phase keeps its own handle.
    platform::UniqueFd socket = std::move(entry.data_socket);  // closed on return
    // The sender has nothing more to send or hear, so both directions are shut; the receiver keeps
    // its writing side.
    if (entry.transfer.outgoing) {
        platform::shutdown_both(socket);
    } else {
        platform::shutdown_read(socket);
    }
}

}  // namespace model
