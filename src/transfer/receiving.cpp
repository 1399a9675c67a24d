/*
 * Drives the receiving side of a transfer. handle_offer lists an incoming entry as offered.
 * accept_transfer makes it accepted, with a token, a save folder and a new deadline.
 * handle_file_request checks and consumes the token, marks the entry transferring and runs
 * receive_files on the connection. Each file goes through PieceWriter into a temporary file; its
 * SHA-256 is compared with the offer, and it is synced, closed and hard-linked under a free
 * numbered name in the one folder opened for the phase. Entry state is read and changed only under
 * Runtime.transfers, and the data phase sees a cancel through job.cancel and the held socket.
 */
#include "transfer/receiving.hpp"

#include <algorithm>

#include "identity/uuid_text.hpp"
#include "model/runtime.hpp"
#include "network/frames.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/transfer_files.hpp"
#include "speed/check.hpp"
#include "storage/transfers.hpp"
#include "transfer/data_socket.hpp"
#include "transfer/piece_writer.hpp"
#include "transfer/progress.hpp"

namespace transfer {

namespace {

constexpr const char* INVALID_ACCEPTANCE_TEXT = "受信承認が無効です";
constexpr const char* FOLDER_CHANGED_TEXT = "保存先が変更されました";

Result<std::string> transfer_id_of(const model::JsonNode& data) {
    auto id = data.find_text("transferId");
    // An absent transferId gives the code text "transfer_id_missing", not a sentence.
    if (!id) return fail("transfer_id_missing");
    return *id;
}

bool is_overdue(const model::TransferEntry& entry, std::chrono::steady_clock::time_point now) {
    // Strictly after the deadline, the same boundary as storage::expire_if_overdue.
    return now > entry.deadline;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // Only ASCII letters are folded.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

// The temporary file of one received file: removed on every way out, the committed hard
// link (if any) keeping the content.
class TemporaryFile {
public:
    TemporaryFile(const platform::OpenFolder& folder, std::string name, platform::UniqueFd fd)
        : folder_(folder), name_(std::move(name)), fd_(std::move(fd)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        // The descriptor is closed before the name is removed; a failed removal is ignored. After
        // a commit, removing this name leaves the hard link.
        fd_.reset();
        (void)folder_.remove(name_);
    }
    const std::string& name() const { return name_; }
    platform::UniqueFd& fd() { return fd_; }

private:
    const platform::OpenFolder& folder_;
    std::string name_;
    platform::UniqueFd fd_;
};

// The save folder must still resolve to itself and be a folder, not a link to one.
Status check_save_folder_name(const std::filesystem::path& folder) {
    auto resolved = TRY(platform::canonical_path(folder.native()));
    // job.folder is itself a canonical path from accept_transfer, so any difference means a link
    // somewhere in the path or a renamed component.
    if (resolved != folder) return fail(FOLDER_CHANGED_TEXT);
    if (TRY(platform::path_kind(folder)) != platform::PathKind::folder) return fail(FOLDER_CHANGED_TEXT);
    return {};
}

// ... and still be the folder opened for the data phase.
Status check_save_folder(const platform::OpenFolder& opened, const std::filesystem::path& folder) {
    TRY(check_save_folder_name(folder));
    // The name checks alone would not catch a different folder put in place under the same path.
    if (!TRY(opened.is_named_by(folder))) return fail(FOLDER_CHANGED_TEXT);
    return {};
}

// Links the verified temporary file under the first free form of the offered name; the link
// commits the file.
Result<std::string> commit_file(const platform::OpenFolder& folder, const TemporaryFile& temporary,
                                const std::string& name) {
    // Tries "a.txt", "a (1).txt" and so on up to MAX_NAME_SUFFIX. A false result means the name is
    // taken, so the next form is tried; a link error ends the file.
    for (unsigned n = 0; n <= MAX_NAME_SUFFIX; ++n) {
        std::string final_name = numbered_name(name, n);
        auto linked = folder.link(temporary.name(), final_name);
        if (!linked) return fail("保存確定に失敗しました（ハードリンク対応の保存先が必要です）: " + linked.error());
        if (*linked) return final_name;
    }
    return fail("同名ファイルが多すぎます");
}

// Reads the file's content piece by piece and hands each piece to the writer.
Status read_content(const ReceiveJob& job, std::uint64_t size, platform::Stream& stream, PieceWriter& writer,
                    Progress& progress) {
    for (std::uint64_t remaining = size; remaining > 0;) {
        TRY(check_canceled(*job.cancel));
        TRY(writer.failure());  // a full disk ends the receive at once
        auto buffer = writer.next_buffer();
        // The last piece may be shorter: 100,000 remaining bytes with 65,536-byte buffers read
        // 65,536 and then 34,464.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
        TRY(stream.read_exact(std::as_writable_bytes(buffer.first(n))));
        writer.submit(n);
        remaining -= n;
        progress.add(n);
    }
    return {};
}

Status receive_file(model::Runtime& runtime, const ReceiveJob& job, const model::FileSpec& spec,
                    const platform::OpenFolder& folder, platform::Stream& stream, PieceWriter& writer,
                    Progress& progress) {
    TRY(check_canceled(*job.cancel));
    // The sender must still have a certificate before each file; its failure ends the phase.
    TRY(model::peer_certificate(runtime, job.sender_id));
    auto header = TRY(network::read_frame(stream));
    // Each file's header must name the next spec in offer order.
    if (header.root().find_text("fileId") != spec.file_id) return fail("ファイルIDが不正です");
    TRY(check_save_folder(folder, job.folder));
    // create_new on a random name gives every file its own temporary file.
    std::string temporary_name = ".tlm-" + platform::new_uuid_v4() + ".part";
    TemporaryFile temporary(folder, temporary_name, TRY(folder.create_new(temporary_name)));

    std::uint64_t size = TRY(model::parse_size(spec.size));
    writer.begin_file(temporary.fd(), size);
    auto read = read_content(job, size, stream, writer, progress);
    auto digest = writer.finish_file();  // no piece is in flight once the temporary file closes
    // The read's error takes precedence over the digest's.
    TRY(read);
    // The offer check takes either letter case; the digest is compared without regard to it.
    if (!equal_ignoring_case(hex_digest(TRY(digest)), spec.sha256)) return fail("ファイルのSHA-256が一致しません");
    // The content is on disk before it gets a final name.
    TRY(platform::sync_file(temporary.fd()));
    TRY(platform::close_file(temporary.fd()));
    // The last cancel point; once the link is made, a cancel no longer removes the file.
    TRY(check_canceled(*job.cancel));
    // A rejected name still removes the temporary file through its destructor.
    TRY(check_safe_file_name(spec.name));
    std::string final_name = TRY(commit_file(folder, temporary, spec.name));
    // The record lists the file before the folder sync and the acknowledgement.
    storage::update_transfer(runtime, job.transfer_id,
                             storage::changes::file_saved(job.folder / final_name, progress.bytes()));
    TRY(folder.sync());  // the link's own flush: a failure leaves the committed file in `saved`
    // Each file is acknowledged on its own frame.
    return network::write_frame(stream, {{"fileId", spec.file_id}, {"ok", true}});
}

}  // namespace

Result<nlohmann::json> handle_offer(model::Runtime& runtime, const std::string& sender_id, const model::JsonNode& data) {
    std::string transfer_id = TRY(transfer_id_of(data));
    TRY(identity::parse_uuid(transfer_id));
    auto files = TRY(model::read_file_specs(data.find("files").value_or(model::JsonNode{})));
    // The entry is built before the lock is taken.
    auto entry = TRY(new_transfer_entry(sender_id, std::move(files), false, transfer_id));
    {
        auto transfers = runtime.transfers.lock();
        // An existing id is rejected, never replaced.
        if (transfers->contains(transfer_id)) return fail("duplicate_transfer");
        // The history limit counts every entry, finished ones included.
        if (storage::count_peer_active_transfers(*transfers, sender_id) >= MAX_ACTIVE_PER_PEER ||
            transfers->size() >= MAX_TRANSFER_HISTORY)
            return fail(BUSY_TEXT);
        transfers->emplace(transfer_id, std::move(entry));
    }
    model::notify_state_changed(runtime);
    return nlohmann::json{{"status", "offered"}};
}

Result<nlohmann::json> handle_transfer_status(model::Runtime& runtime, const std::string& sender_id,
                                              const model::JsonNode& data) {
    std::string transfer_id = TRY(transfer_id_of(data));
    auto transfers = runtime.transfers.lock();
    auto it = transfers->find(transfer_id);
    if (it == transfers->end()) return fail("unknown_transfer");
    auto& entry = it->second;
    // Only the sending peer of an incoming entry may read its status and token.
    if (entry.transfer.peer_id != sender_id || entry.transfer.outgoing) return fail("forbidden");
    // Polling may expire the entry, in memory only.
    storage::expire_if_overdue(entry, std::chrono::steady_clock::now());
    return nlohmann::json{
        {"error", entry.transfer.error ? nlohmann::json(*entry.transfer.error) : nlohmann::json()},
        {"saved", entry.transfer.saved},
        {"status", entry.transfer.status},
        {"token", entry.token ? nlohmann::json(*entry.token) : nlohmann::json()},
    };
}

Status accept_transfer(model::Runtime& runtime, const std::string& transfer_id, const std::string& directory) {
    auto speed = TRY(speed::require_no_active_speed_check(runtime));
    // The canonical path is stored, so later checks can compare the folder against it exactly.
    auto folder = TRY(platform::canonical_path(directory));
    if (!TRY(platform::is_folder(folder))) return fail("保存先フォルダを指定してください");
    {
        auto transfers = runtime.transfers.lock();
        // This entry is still offered, so it is not part of the count.
        if (storage::count_receiving_transfers(*transfers) >= MAX_ACTIVE_RECEIVES) return fail("同時受信は2件までです");
        auto it = transfers->find(transfer_id);
        if (it == transfers->end()) return fail("転送が見つかりません");
        auto& entry = it->second;
        auto now = std::chrono::steady_clock::now();
        if (entry.transfer.outgoing || entry.transfer.status != model::TRANSFER_OFFERED || is_overdue(entry, now))
            return fail("受信期限切れ、または処理済みです");
        std::uint64_t total = TRY(model::parse_size(entry.transfer.total));
        // Free space is checked against the offered total only here, at acceptance.
        if (TRY(platform::free_space(folder)) < total) return fail("保存先の空き容量が不足しています");
        std::array<std::uint8_t, 32> token{};
        // 32 random bytes give a token of 64 hex characters.
        platform::random_bytes(token);
        entry.save_folder = folder;
        entry.token = model::hex_encode(token);
        // The file request must arrive within TOKEN_LIFETIME of acceptance.
        entry.deadline = now + TOKEN_LIFETIME;
        entry.transfer.status = model::TRANSFER_ACCEPTED;
    }
    model::notify_state_changed(runtime);
    return {};
}

Result<nlohmann::json> handle_file_request(model::Runtime& runtime, const std::string& sender_id,
                                           const model::JsonNode& data, platform::TlsStream& stream) {
    std::string transfer_id = TRY(transfer_id_of(data));
    ReceiveJob job;
    {
        auto transfers = runtime.transfers.lock();
        auto it = transfers->find(transfer_id);
        if (it == transfers->end()) return fail("unknown_transfer");
        auto& entry = it->second;
        auto token = data.find_text("token");
        bool valid = entry.transfer.peer_id == sender_id && !entry.transfer.outgoing &&
                     entry.transfer.status == model::TRANSFER_ACCEPTED &&
                     !is_overdue(entry, std::chrono::steady_clock::now()) && entry.token && token &&
                     *token == *entry.token;
        // Every failed condition gives the same text.
        if (!valid) return fail(INVALID_ACCEPTANCE_TEXT);
        if (!entry.save_folder) return fail("保存先がありません");
        // Consuming the token makes a second request with it fail.
        entry.token.reset();  // one data phase per acceptance
        entry.transfer.status = model::TRANSFER_TRANSFERRING;
        // The job holds its own copies of the files and the folder, so the data phase needs no
        // lock.
        job = {transfer_id, sender_id, entry.transfer.files, *entry.save_folder, entry.cancel_flag};
    }
    // A cancel shuts down only the reading direction, so the error frame still goes out.
    stream.allow_half_close();
    DataSocketHold data_socket(runtime, transfer_id);
    auto received = data_socket.hold(stream.socket());
    // A hold that failed on an earlier cancel skips the receive.
    if (received) received = unless_canceled(receive_files(runtime, job, stream), *job.cancel);
    if (!received) {
        // A canceled record keeps its status, but it gets the error.
        storage::update_transfer(runtime, transfer_id, storage::changes::receive_failure(received.error()));
        return fail(received.error());
    }
    return nlohmann::json{{"ok", true}};
}

Status receive_files(model::Runtime& runtime, const ReceiveJob& job, platform::Stream& stream) {
    // The sender waits for this frame before the first file header.
    TRY(network::write_frame(stream, {{"ready", true}}));
    // Opened once: every file of the data phase is made, linked and removed relative to it.
    TRY(check_save_folder_name(job.folder));
    auto folder = TRY(platform::OpenFolder::open(job.folder));
    // One writer and its threads serve every file of the phase; begin_file resets it for each
    // file.
    auto writer = TRY(PieceWriter::start(TRANSFER_CHUNK_SIZE));
    Progress progress(runtime, job.transfer_id);
    for (const auto& spec : job.files) TRY(receive_file(runtime, job, spec, folder, stream, *writer, progress));
    // Reached only after every file succeeded; a canceled record stays canceled.
    storage::update_transfer(runtime, job.transfer_id, storage::changes::received());
    return {};
}

}  // namespace transfer
