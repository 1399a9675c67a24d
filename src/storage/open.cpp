#include "storage/open.hpp"

#include "model/product.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "settings/settings.hpp"
#include "storage/schema.hpp"

namespace storage {

namespace {

// identity.json is created once and must be whole from its first visible byte: it is
// written to a private temporary file, flushed, and then given its name with link(),
// which fails like a create-new open when the name exists by then. A folder without hard
// links (FAT, exFAT, some FUSE mounts) gets the file created under its name directly.
Status write_new_identity(const std::filesystem::path& config_dir, const model::Identity& identity) {
    const auto temporary = config_dir / (".identity-" + platform::new_uuid_v4() + ".tmp");
    const auto path = config_dir / IDENTITY_FILE_NAME;
    const std::string text = model::identity_to_text(identity);
    auto attempt = [&]() -> Result<bool> {
        TRY(platform::write_new_file(temporary, 0600, text));
        return platform::link_file(temporary, path);
    };
    Result<bool> linked = attempt();
    (void)platform::remove_file(temporary);
    if (!TRY(std::move(linked))) TRY(platform::write_new_file(path, 0600, text));
    return platform::sync_folder(config_dir);
}

Result<model::Identity> load_or_create_identity(const std::filesystem::path& config_dir) {
    const auto path = config_dir / IDENTITY_FILE_NAME;
    if (platform::metadata_readable(path)) return model::read_identity(TRY(platform::read_file(path)));
    model::Identity identity;
    identity.device_id = platform::new_uuid_v4();
    auto generated = TRY(platform::generate_device_certificate(identity.device_id, model::TLS_SERVER_NAME));
    identity.certificate = std::move(generated.certificate);
    identity.key = std::move(generated.key);
    TRY(write_new_identity(config_dir, identity));
    return identity;
}

Result<model::Settings> load_settings(const std::filesystem::path& config_dir) {
    const auto path = config_dir / settings::SETTINGS_FILE_NAME;
    if (!platform::metadata_readable(path)) return model::Settings{};
    return model::read_settings(TRY(platform::read_file(path)));
}

Result<model::PeerMap> load_peers(model::Database& db) {
    model::PeerMap peers;
    auto statement = TRY(db.prepare("SELECT id,name,host,port FROM peers"));
    while (TRY(statement.step())) {
        model::Peer peer;
        peer.device_id = TRY(statement.text(0));
        peer.display_name = TRY(statement.text(1));
        peer.host = TRY(statement.text(2));
        peer.port = static_cast<std::uint16_t>(TRY(statement.integer_in(3, 0, 65535)));
        peer.presence = model::Presence::Online;
        peer.trusted = true;
        peers[peer.device_id] = std::move(peer);
    }
    return peers;
}

Result<model::TransferMap> load_transfers(model::Database& db) {
    model::TransferMap transfers;
    auto statement = TRY(db.prepare("SELECT json FROM transfers LIMIT 500"));
    while (TRY(statement.step())) {
        model::Transfer transfer = TRY(model::read_transfer(TRY(statement.text(0))));
        if (model::is_active_transfer_status(transfer.status)) transfer.status = model::TRANSFER_INTERRUPTED;
        model::TransferEntry entry;
        std::string id = transfer.transfer_id;
        entry.transfer = std::move(transfer);
        entry.deadline = std::chrono::steady_clock::now();
        entry.cancel_flag->store(true);
        transfers.insert_or_assign(std::move(id), std::move(entry));
    }
    return transfers;
}

// In the WAL journal no commit waits for a disk flush: what is committed survives a crash or
// kill of the program, and only a crash of the system or a power loss can undo the last
// commits. The copies of the journal into the database file, which do flush, run on a thread
// of their own. A file system that refuses the WAL journal keeps the flush of every commit.
Status keep_flushes_out_of_commits(model::Database& db) {
    bool wal = false;
    {
        auto mode = TRY(db.prepare("PRAGMA journal_mode"));
        wal = TRY(mode.step()) && TRY(mode.text(0)) == "wal";
    }
    if (!wal) return {};
    TRY(db.execute_script(SYNCHRONOUS_WITH_WAL));
    db.checkpoint_elsewhere();
    return {};
}

}  // namespace

Result<std::shared_ptr<model::Runtime>> open(const std::filesystem::path& config_dir,
                                             const std::filesystem::path& data_dir) {
    TRY(platform::create_private_folders(config_dir));
    TRY(platform::create_private_folders(data_dir));
    auto lock_file = TRY(platform::LockFile::open(data_dir / LOCK_FILE_NAME));
    if (!lock_file.try_lock()) return fail("すでにアプリが起動しています");

    auto identity = TRY(load_or_create_identity(config_dir));
    auto settings = TRY(load_settings(config_dir));

    auto db = TRY(model::Database::open(data_dir / DATABASE_FILE_NAME));
    TRY(db.execute_script(SCHEMA_SCRIPT));
    TRY(keep_flushes_out_of_commits(db));
    auto peers = TRY(load_peers(db));
    auto transfers = TRY(load_transfers(db));

    return std::make_shared<model::Runtime>(std::move(identity), config_dir, std::move(settings), std::move(db),
                                            std::move(peers), std::move(transfers), std::move(lock_file));
}

}  // namespace storage
