/*
 * Sends files to a peer in two stages. offer_files checks the request, lists an outgoing entry in
 * "preparing" with one placeholder file, and starts a detached worker. The worker takes the
 * entry's cancel flag, opens and hashes every path, and records the real list as offered. It then
 * sends the offer and polls "transfer_status" once a second until it gets a token. Last, on a
 * fresh connection, it sends the "file" request, streams each file behind a fileId frame, and
 * waits for a per-file ack and a final ok. One TRANSFER_CHUNK_SIZE buffer serves both hashing and
 * streaming, and the worker records any failure on the entry.
 */
#include "transfer/sending.hpp"

#include <thread>

#include "model/runtime.hpp"
#include "model/utf8.hpp"
#include "network/frames.hpp"
#include "network/pairing_client.hpp"
#include "network/requests.hpp"
#include "platform/crypto.hpp"
#include "platform/thread.hpp"
#include "platform/transfer_files.hpp"
#include "speed/check.hpp"
#include "storage/transfers.hpp"
#include "transfer/data_socket.hpp"
#include "transfer/progress.hpp"
#include "transfer/rules.hpp"

namespace transfer {

namespace {

// A chosen file, open from hashing to sending.
struct ChosenFile {
    // Stays open from hashing to streaming, so the bytes sent come from the same opened file that
    // was hashed; exchange_data closes it once its ack arrives.
    platform::UniqueFd fd;
    model::FileSpec spec;
    // The size seen at open time; stream_file sends exactly this many bytes.
    std::uint64_t size = 0;
};

using Buffer = std::vector<std::uint8_t>;

// Lets new_transfer_entry's validation pass before the real files are known: a fresh UUID, size
// "0" and 64 hex zeros all satisfy validate_file_specs. send_transfer replaces it through
// changes::offered.
model::FileSpec placeholder_spec() {
    return {.file_id = platform::new_uuid_v4(), .name = "準備中", .size = "0", .sha256 = std::string(64, '0')};
}

// The last component of a path as the file's name: trailing separators and "." are passed
// over; a root, "..", or a name that is not UTF-8 has none.
Result<std::string> file_name_of(std::string_view path) {
    // Trace: "/a/b/./" loses its trailing slashes to become "/a/b/.", the "." is dropped to leave
    // "/a/b", and the next pass yields "b". "/" strips to empty and fails, and a bare "." has no
    // slash, so it fails too.
    for (;;) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        std::size_t slash = path.rfind('/');
        std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (name == "." && slash != std::string_view::npos) {
            path = path.substr(0, slash);
            continue;
        }
        // The name must come back unchanged from utf8_display_text; any difference refuses it,
        // along with empty, "." and "..".
        if (name.empty() || name == "." || name == ".." || model::utf8_display_text(name) != name)
            return fail("UTF-8のファイル名を指定してください");
        return std::string(name);
    }
}

// Puts the name in place of the first "{}" in NOT_SENDABLE_TEXT.
std::string not_sendable(const std::string& name) {
    std::string text = NOT_SENDABLE_TEXT;
    return text.replace(text.find("{}"), 2, name);
}

// The cheap checks (cancel, path kind, name, name safety) all run before the file is opened. Only
// PathKind::other goes on; every other kind gets the not-sendable text naming the file.
Result<ChosenFile> prepare_file(const std::string& path, const std::atomic<bool>& cancel, Buffer& buffer) {
    TRY(check_canceled(cancel));
    auto kind = TRY(platform::path_kind(path));
    std::string name = TRY(file_name_of(path));
    TRY(check_safe_file_name(name));
    if (kind != platform::PathKind::other) return fail(not_sendable(name));
    auto opened = TRY(platform::open_file_to_send(path));
    // A FIFO, socket or device would block the worker or never end.
    if (!opened.regular) return fail(not_sendable(name));
    // The limit is inclusive: a file of exactly 1 TiB passes.
    if (opened.size > MAX_FILE_SIZE) return fail(FILE_SIZE_TEXT);
    ChosenFile file{std::move(opened.fd), {}, opened.size};
    file.spec.file_id = platform::new_uuid_v4();
    platform::Sha256 digest;
    // Cancel is checked before every read, so a cancel stops hashing a large file within one
    // buffer's worth of reading.
    for (;;) {
        TRY(check_canceled(cancel));
        std::size_t n = TRY(platform::read_some(file.fd, buffer));
        if (n == 0) break;
        digest.update(std::span(buffer.data(), n));
    }
    // Back to the start, so stream_file sends from byte zero.
    TRY(platform::rewind_file(file.fd));
    file.spec.name = std::move(name);
    file.spec.size = std::to_string(file.size);
    file.spec.sha256 = hex_digest(digest.finish());
    return file;
}

// An outgoing entry is overdue OFFER_LIFETIME after its offer went out, never earlier.
void extend_deadline(model::Runtime& runtime, const std::string& transfer_id) {
    // An entry that is gone (canceled and cleared) is left alone.
    auto transfers = runtime.transfers.lock();
    if (auto it = transfers->find(transfer_id); it != transfers->end())
        it->second.deadline = std::chrono::steady_clock::now() + OFFER_LIFETIME;
}

// The offer, then the status polls until the peer's user accepts: the token.
Result<std::string> offer_and_wait(model::Runtime& runtime, const model::Peer& peer, const std::string& transfer_id,
                                   const std::vector<ChosenFile>& files, const std::atomic<bool>& cancel) {
    nlohmann::json specs = nlohmann::json::array();
    for (const auto& file : files) specs.push_back(model::file_spec_json_value(file.spec));
    TRY(network::peer_request(runtime, peer,
                              {{"files", std::move(specs)}, {"transferId", transfer_id}, {"type", "offer"}}));
    // The wait is limited by this local deadline; the entry's own deadline is also pushed
    // OFFER_LIFETIME past the moment the offer went out.
    auto wait_deadline = std::chrono::steady_clock::now() + OFFER_LIFETIME;
    extend_deadline(runtime, transfer_id);
    for (;;) {
        TRY(check_canceled(cancel));
        // The wait fails only once the deadline is strictly passed.
        if (std::chrono::steady_clock::now() > wait_deadline) return fail("受信承認の待機期限が切れました");
        auto reply = TRY(network::peer_request(runtime, peer, {{"transferId", transfer_id}, {"type", "transfer_status"}}));
        // "offered" means sleep and poll again, and "accepted" hands back the token. Any other
        // value, or no status at all, ends the wait as refused, canceled or expired.
        auto status = reply.root().find_text("status");
        if (status == "offered") {
            std::this_thread::sleep_for(TRANSFER_STATUS_POLL_INTERVAL);
            continue;
        }
        if (status == "accepted") {
            auto token = reply.root().find_text("token");
            if (!token) return fail("token_missing");
            return *token;
        }
        return fail("相手が拒否・中止したか、期限が切れました");
    }
}

// Per-file protocol: a {"fileId"} frame, exactly size raw bytes, a flush, then an ack that must
// echo the fileId with ok true. Otherwise the peer's error text is used, or a generic failure. A
// zero-size file sends only the frame and reads the ack.
Status stream_file(platform::TlsStream& stream, ChosenFile& file, const std::atomic<bool>& cancel, Buffer& buffer,
                   Progress& progress) {
    TRY(network::write_frame(stream, {{"fileId", file.spec.file_id}}));
    for (std::uint64_t remaining = file.size; remaining > 0;) {
        TRY(check_canceled(cancel));
        // Example: size 100000 with a 65536-byte buffer reads 65536 and then 34464. The bytes sent
        // never exceed file.size.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
        std::size_t n = TRY(platform::read_some(file.fd, std::span(buffer.data(), want)));
        // End of file before the declared size means the file shrank after it was hashed.
        if (n == 0) return fail("転送中にファイルサイズが変わりました");
        TRY(stream.write_all(std::as_bytes(std::span(buffer.data(), n))));
        remaining -= n;
        progress.add(n);
    }
    TRY(stream.flush());
    auto ack = TRY(network::read_frame(stream));
    if (ack.root().find_text("fileId") == file.spec.file_id && ack.root().find_true("ok")) return {};
    if (auto error = ack.root().find_text("error")) return fail(*error);
    return fail("ファイル受信確認に失敗しました");
}

// The file request, the files and the final reply on the open data connection.
Status exchange_data(model::Runtime& runtime, platform::TlsStream& stream, const std::string& transfer_id,
                     const std::string& token, std::vector<ChosenFile>& files, const std::atomic<bool>& cancel,
                     Buffer& buffer) {
    // The receiver must answer {"ready": true} before any file data is written.
    nlohmann::json request{{"token", token}, {"transferId", transfer_id}, {"type", "file"}};
    TRY(network::write_frame(stream, network::request_envelope(runtime, std::move(request))));
    auto ready = TRY(network::read_frame(stream));
    if (!ready.root().find_true("ready")) return fail("受信準備に失敗しました");
    // Marked transferring only after "ready", and Progress is built afterwards, so it counts from
    // zero.
    storage::update_transfer(runtime, transfer_id, storage::changes::transferring());
    Progress progress(runtime, transfer_id);
    for (auto& file : files) {
        TRY(stream_file(stream, file, cancel, buffer, progress));
        file.fd.reset();
    }
    auto final_reply = TRY(network::read_frame(stream));
    if (!final_reply.root().find_true("ok")) return fail("完了確認に失敗しました");
    // The byte count recorded is whatever Progress added up across all files.
    storage::update_transfer(runtime, transfer_id, storage::changes::sent(progress.bytes()));
    return {};
}

// The data phase on its own connection, which the entry holds meanwhile for a cancel to shut down.
Status send_data(model::Runtime& runtime, const model::Peer& peer, const std::string& transfer_id,
                 const std::string& token, std::vector<ChosenFile>& files, const std::atomic<bool>& cancel,
                 Buffer& buffer) {
    auto stream = TRY(network::connect_peer(runtime, peer));
    // A 30-second timeout on both reads and writes, so a stalled peer fails the transfer instead
    // of blocking the worker forever.
    TRY(platform::set_read_timeout(stream.socket(), TRANSFER_SOCKET_TIMEOUT));
    TRY(platform::set_write_timeout(stream.socket(), TRANSFER_SOCKET_TIMEOUT));
    DataSocketHold data_socket(runtime, transfer_id);
    TRY(data_socket.hold(stream.socket()));
    // The outcome of exchange_data goes through unless_canceled together with the flag, covering
    // the case where a cancel shut the held socket mid-exchange.
    return unless_canceled(exchange_data(runtime, stream, transfer_id, token, files, cancel, buffer), cancel);
}

}  // namespace

Result<std::string> offer_files(const std::shared_ptr<model::Runtime>& runtime, const std::string& peer_id,
                                std::vector<std::string> paths) {
    // A transfer to this device's own id is refused.
    if (peer_id == runtime->identity.device_id) return fail("ファイル送信は別の端末との会話で利用できます");
    // Between 1 and MAX_OFFER_FILES paths are allowed.
    if (paths.empty() || paths.size() > MAX_OFFER_FILES) return fail(FILE_COUNT_TEXT);
    TRY(model::find_peer(*runtime, peer_id));
    std::string transfer_id = platform::new_uuid_v4();
    {
        // The speed-check guard stays held while the limits are tested and the entry is inserted:
        // at most MAX_ACTIVE_SENDS active sends and fewer than MAX_TRANSFER_HISTORY entries.
        auto speed = TRY(speed::require_no_active_speed_check(*runtime));
        auto transfers = runtime->transfers.lock();
        if (storage::count_active_outgoing_transfers(*transfers) >= MAX_ACTIVE_SENDS) return fail("同時送信は2件までです");
        if (transfers->size() >= MAX_TRANSFER_HISTORY) return fail("完了済み転送を整理してください");
        auto entry = TRY(new_transfer_entry(peer_id, {placeholder_spec()}, true, transfer_id));
        // new_transfer_entry sets "offered"; the entry says "preparing" until the worker has
        // hashed the files.
        entry.transfer.status = model::TRANSFER_PREPARING;
        transfers->emplace(transfer_id, std::move(entry));
    }
    // Listeners are told only after the lock block has closed.
    model::notify_state_changed(*runtime);
    // The worker takes the runtime by shared_ptr value, so it holds its own reference for as long
    // as it runs.
    auto started = platform::start_detached(transfer_worker_thread, runtime, peer_id, transfer_id, std::move(paths));
    if (!started) {
        // The entry is listed already: it ends "failed" with the reason instead of waiting forever.
        storage::update_transfer(*runtime, transfer_id, storage::changes::send_failure(started.error()));
        return fail(started.error());
    }
    return transfer_id;
}

void transfer_worker_thread(std::shared_ptr<model::Runtime> runtime, std::string peer_id, std::string transfer_id,
                            std::vector<std::string> paths) {
    auto sent = send_transfer(*runtime, peer_id, transfer_id, paths);
    if (!sent) storage::update_transfer(*runtime, transfer_id, storage::changes::send_failure(sent.error()));
}

Status send_transfer(model::Runtime& runtime, const std::string& peer_id, const std::string& transfer_id,
                     const std::vector<std::string>& paths) {
    CancelFlag cancel;
    {
        auto transfers = runtime.transfers.lock();
        auto it = transfers->find(transfer_id);
        if (it == transfers->end()) return {};  // canceled and cleared before the worker ran
        // Copied as a shared_ptr, so the flag remains usable after the lock is released.
        cancel = it->second.cancel_flag;
    }
    auto peer = TRY(model::find_peer(runtime, peer_id));
    Buffer buffer(TRANSFER_CHUNK_SIZE);
    std::vector<ChosenFile> files;
    files.reserve(paths.size());
    // Any file that fails to open or hash aborts the whole transfer; files already opened close
    // with their UniqueFd when the vector is destroyed.
    for (const auto& path : paths) files.push_back(TRY(prepare_file(path, *cancel, buffer)));
    std::vector<model::FileSpec> specs;
    for (const auto& file : files) specs.push_back(file.spec);
    // Validates the real list (ids, hashes, sizes, total) before it replaces the placeholder.
    std::uint64_t total = TRY(validate_file_specs(specs));
    // The deadline moves ahead before the entry turns "offered", so it does not count the time
    // spent hashing.
    extend_deadline(runtime, transfer_id);
    storage::update_transfer(runtime, transfer_id, storage::changes::offered(std::move(specs), total));
    std::string token = TRY(offer_and_wait(runtime, peer, transfer_id, files, *cancel));
    return send_data(runtime, peer, transfer_id, token, files, *cancel, buffer);
}

void send_cancel_notice(std::shared_ptr<model::Runtime> runtime, model::Peer peer, std::string transfer_id) {
    (void)network::peer_request(*runtime, peer, {{"transferId", std::move(transfer_id)}, {"type", "cancel"}});
}

}  // namespace transfer
