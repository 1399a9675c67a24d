/*
 * Exercises storage::open over temporary folders. It checks folder and file modes, identity
 * creation and reuse, the single-instance lock and its descriptor, reading of settings files, and
 * the start-up repair of messages and transfers. It also checks that databases written by this
 * schema script or the earlier one are repaired and indexed at the next start. The helpers write
 * message rows with one fixed insert, read them back in SQL literal form, and build the matching
 * expected text with the repair applied. expect_started_whole opens a runtime and checks its
 * indexes, integrity, rows and user_version together.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "platform/files.hpp"
#include "settings/settings.hpp"
#include "storage/open.hpp"
#include "storage/schema.hpp"
#include "support/fat_mount.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;

// Reads the whole file as bytes; a missing file reads as an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates any existing file before writing.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Keeps only the permission bits, including setuid, setgid and sticky, so a 0700 folder
    // compares equal to 0700u.
    return info.st_mode & 07777;
}

// A temporary root with the configuration and data paths beneath it; none of these folders exists
// until open or a test creates them.
struct Folders {
    TempFolder root;
    fs::path config = root / "home/.config/net.tamsu.lanmessenger";
    fs::path data = root / "home/.local/share/net.tamsu.lanmessenger";
    Result<std::shared_ptr<model::Runtime>> open() const { return storage::open(config, data); }
};

// Returns the first integer of the first row, or -1 if the statement could not be prepared.
std::int64_t single_integer(model::Database& db, const char* sql) {
    auto statement = db.prepare(sql);
    EXPECT_TRUE(statement) << statement.error();
    EXPECT_TRUE(statement && *statement->step());
    return statement ? *statement->integer(0) : -1;
}

std::int64_t single_integer(model::Runtime& runtime, const char* sql) { return single_integer(*runtime.db.lock(), sql); }

void execute(model::Runtime& runtime, const std::string& sql) {
    auto done = runtime.db.lock()->execute_script(sql.c_str());
    ASSERT_TRUE(done) << done.error();
}

// The schema script of release 1.3.0, which created no index beside messages_peer_seq.
constexpr const char EARLIER_SCHEMA_SCRIPT[] =
    "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;\n"
    " CREATE TABLE IF NOT EXISTS peers(id TEXT PRIMARY KEY,name TEXT NOT NULL,host TEXT NOT NULL,"
    "port INTEGER NOT NULL,certificate BLOB NOT NULL);\n"
    " CREATE TABLE IF NOT EXISTS transfers(id TEXT PRIMARY KEY,json TEXT NOT NULL);\n"
    " CREATE TABLE IF NOT EXISTS messages(seq INTEGER PRIMARY KEY AUTOINCREMENT,id TEXT NOT NULL,peer TEXT NOT NULL,"
    "outgoing INTEGER NOT NULL,text TEXT NOT NULL,time INTEGER NOT NULL,status TEXT NOT NULL,"
    "unread INTEGER NOT NULL DEFAULT 0,UNIQUE(peer,outgoing,id));\n"
    " CREATE INDEX IF NOT EXISTS messages_peer_seq ON messages(peer,seq);\n"
    " UPDATE messages SET status='unconfirmed' WHERE outgoing=1 AND status IN ('pending','sending'); "
    "PRAGMA user_version=1;";

// One message row as written by insert_message: peer, direction, status and the unread flag.
struct StoredRow {
    std::string peer;
    int outgoing;
    std::string status;
    int unread;
};

// Every delivery state in both directions, over peers with and without unread rows.
const std::vector<StoredRow> HISTORY = {
    {"p", 1, "pending", 0},   {"p", 1, "sending", 0},   {"p", 1, "delivered", 0}, {"p", 1, "unconfirmed", 0},
    {"p", 0, "delivered", 1}, {"p", 0, "delivered", 0}, {"p", 0, "sending", 1},   {"q", 1, "sending", 0},
    {"q", 0, "delivered", 1}, {"q", 0, "delivered", 1}, {"r", 0, "delivered", 0}, {"r", 1, "pending", 0},
};

fs::path database_path(const Folders& folders) { return folders.data / storage::DATABASE_FILE_NAME; }

// Ids are "m" plus first_id + i, so expected_rows can rebuild them from positions. INSERT OR
// IGNORE silently skips a row whose peer, direction and id already exist, which is why later rows
// must use new ids.
void write_rows(model::Database& db, const std::vector<StoredRow>& rows, std::size_t first_id = 0) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto insert = db.prepare(
            "INSERT OR IGNORE INTO messages(id,peer,outgoing,text,time,status,unread) VALUES(?1,?2,?3,?4,?5,?6,?7)");
        ASSERT_TRUE(insert) << insert.error();
        const std::string id = "m" + std::to_string(first_id + i);
        insert->bind(1, id).bind(2, rows[i].peer).bind(3, std::int64_t(rows[i].outgoing)).bind(4, "text of " + id);
        insert->bind(5, std::int64_t(1700000000)).bind(6, rows[i].status).bind(7, std::int64_t(rows[i].unread));
        ASSERT_TRUE(insert->run());
    }
}

// The stored rows in seq order, every value in its SQL literal form, so that a value stored
// with another type reads differently.
std::vector<std::string> stored_rows(model::Database& db) {
    std::vector<std::string> rows;
    // quote() writes text in single quotes and integers bare, so an integer stored as text would
    // not match.
    auto select = db.prepare(
        "SELECT quote(id)||','||quote(peer)||','||quote(outgoing)||','||quote(text)||','||quote(time)||','||"
        "quote(status)||','||quote(unread) FROM messages ORDER BY seq");
    EXPECT_TRUE(select) << select.error();
    while (select && *select->step()) rows.push_back(*select->text(0));
    return rows;
}

std::vector<std::string> expected_rows(const std::vector<std::optional<StoredRow>>& rows) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Removed rows stay as empty slots, so the ids of the later rows still match their
        // positions.
        if (!rows[i]) continue;
        const std::string id = "m" + std::to_string(i);
        texts.push_back("'" + id + "','" + rows[i]->peer + "'," + std::to_string(rows[i]->outgoing) + ",'text of " +
                        id + "',1700000000,'" + rows[i]->status + "'," + std::to_string(rows[i]->unread));
    }
    return texts;
}

// What a start leaves of the rows: outgoing messages left in delivery become "unconfirmed".
std::vector<std::optional<StoredRow>> repaired(std::vector<std::optional<StoredRow>> rows) {
    // Only outgoing rows that are "pending" or "sending" change; incoming "sending" rows stay as
    // they are.
    for (auto& row : rows)
        if (row && row->outgoing && (row->status == "pending" || row->status == "sending")) row->status = "unconfirmed";
    return rows;
}

// Also proves that every entry of every index matches its row and every row its entries.
std::string integrity(model::Database& db) {
    // The first result row reads "ok" when nothing is wrong.
    auto check = db.prepare("PRAGMA integrity_check");
    EXPECT_TRUE(check && *check->step());
    return check ? *check->text(0) : "";
}

constexpr const char* PARTIAL_INDEXES =
    "SELECT count(*) FROM sqlite_master WHERE type='index' AND name IN ('messages_unread','messages_in_delivery')";

// A start of this release over the stored history: it has the partial indexes, every index
// matches the rows, and the rows are the history with the repair done.
void expect_started_whole(const Folders& folders, const std::vector<std::optional<StoredRow>>& history) {
    auto runtime = folders.open();
    ASSERT_TRUE(runtime) << runtime.error();
    auto db = (*runtime)->db.lock();
    // Both partial indexes must exist, even over a database last opened under the earlier script.
    EXPECT_EQ(single_integer(*db, PARTIAL_INDEXES), 2);
    EXPECT_EQ(integrity(*db), "ok");
    EXPECT_EQ(stored_rows(*db), expected_rows(repaired(history)));
    EXPECT_EQ(single_integer(*db, "PRAGMA user_version"), 1);
}

TEST(StorageOpen, SchemaScriptIsTheEarlierOneWithThePartialIndexesBeforeTheRepair) {
    // The length pins the copied earlier script, so any edit to that text shows up here.
    EXPECT_EQ(std::string_view(EARLIER_SCHEMA_SCRIPT).size(), 719u);
    std::string expected = EARLIER_SCHEMA_SCRIPT;
    expected.insert(expected.find(" UPDATE messages"),
                    " CREATE INDEX IF NOT EXISTS messages_unread ON messages(peer,unread) WHERE unread=1;\n"
                    " CREATE INDEX IF NOT EXISTS messages_in_delivery ON messages(status) "
                    "WHERE outgoing=1 AND status IN ('pending','sending');\n");
    EXPECT_EQ(storage::SCHEMA_SCRIPT, expected);
    EXPECT_TRUE(std::string_view(storage::SCHEMA_SCRIPT).starts_with("PRAGMA journal_mode=WAL; PRAGMA busy_timeout"));
    EXPECT_TRUE(std::string_view(storage::SCHEMA_SCRIPT).ends_with("('pending','sending'); PRAGMA user_version=1;"));
}

TEST(StorageOpen, FirstStartInEmptyFoldersCreatesPrivateFilesAndKeepsTheIdentity) {
    Folders folders;
    // With the umask set to 0, the modes below can come only from what open itself sets.
    mode_t old_mask = ::umask(0);  // the private modes must not depend on the umask
    auto runtime = folders.open();
    ::umask(old_mask);
    ASSERT_TRUE(runtime) << runtime.error();

    // Every folder open created, parents included, is 0700.
    for (const fs::path& folder : {folders.config, folders.data, folders.root / "home/.config",
                                   folders.root / "home/.local", folders.root / "home/.local/share"})
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    EXPECT_TRUE(fs::exists(folders.data / "app.lock"));
    EXPECT_TRUE(fs::exists(folders.data / "messenger.sqlite3"));
    // A first start writes no settings file and uses the defaults checked below.
    EXPECT_FALSE(fs::exists(folders.config / "settings.json"));
    EXPECT_EQ(mode_of(folders.config / "identity.json"), 0600u);
    // Exactly one entry: identity.json, with no temporary file left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folders.config), fs::directory_iterator()), 1)
        << "no temporary file stays behind";

    const model::Identity& identity = (*runtime)->identity;
    // A lowercase version-4 UUID.
    EXPECT_TRUE(std::regex_match(identity.device_id,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    std::string stored = read_text(folders.config / "identity.json");
    // device_id comes first, followed by the certificate and key as arrays.
    EXPECT_TRUE(stored.starts_with("{\"device_id\":\"" + identity.device_id + "\",\"certificate\":[")) << stored;
    EXPECT_NE(stored.find("],\"key\":["), std::string::npos);
    EXPECT_TRUE(stored.ends_with("]}"));

    EXPECT_EQ(single_integer(**runtime, "PRAGMA user_version"), 1);
    EXPECT_EQ(single_integer(**runtime,
                             "SELECT count(*) FROM sqlite_master WHERE name IN "
                             "('peers','transfers','messages','messages_peer_seq','messages_unread',"
                             "'messages_in_delivery')"),
              6);
    EXPECT_EQ((*runtime)->settings.lock()->port, 24250);
    EXPECT_EQ((*runtime)->settings.lock()->display_name, "このPC");

    std::string device_id = identity.device_id;
    // Dropping the runtime releases the lock, so the same folders can be opened again; the
    // identity is read back and the file is not rewritten.
    runtime->reset();
    auto again = folders.open();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)->identity.device_id, device_id);
    EXPECT_EQ(read_text(folders.config / "identity.json"), stored);
    EXPECT_FALSE(fs::exists(folders.config / "settings.json"));
}

TEST(StorageOpen, CommitsInTheWalJournalWaitForNoDiskFlush) {
    Folders folders;
    auto runtime = folders.open();
    ASSERT_TRUE(runtime) << runtime.error();
    {
        auto db = (*runtime)->db.lock();
        auto mode = db->prepare("PRAGMA journal_mode");
        ASSERT_TRUE(mode && *mode->step());
        EXPECT_EQ(*mode->text(0), "wal");
    }
    // 1 is NORMAL, where commits in WAL mode do not wait for a disk flush.
    EXPECT_EQ(single_integer(**runtime, "PRAGMA synchronous"), 1) << "NORMAL";
}

TEST(StorageOpen, SecondInstanceFailsAtTheLockAndTouchesNothing) {
    Folders folders;
    auto first = folders.open();
    ASSERT_TRUE(first) << first.error();
    const std::string identity = read_text(folders.config / "identity.json");

    // A second open in the same process fails at the lock before touching any file.
    auto second = folders.open();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "すでにアプリが起動しています");

    // What a user meets: another process starting while this one holds the lock.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child exits 0 only if its open was refused with the same already-running text.
    if (child == 0) {
        auto other = storage::open(folders.config, folders.data);
        ::_exit(!other && other.error() == "すでにアプリが起動しています" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(read_text(folders.config / "identity.json"), identity);
    EXPECT_FALSE(fs::exists(folders.config / "settings.json"));

    first->reset();  // the lock ends with its holder
    EXPECT_TRUE(folders.open());
}

TEST(StorageOpen, LockFileIsNotInheritedByStartedPrograms) {
    Folders folders;
    auto runtime = folders.open();
    ASSERT_TRUE(runtime) << runtime.error();
    int lock_descriptors = 0;
    // Each entry under /proc/self/fd links to its target; exactly one must point to app.lock and
    // carry FD_CLOEXEC.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        fs::path target = fs::read_symlink(entry.path(), error);
        if (error || target.filename() != "app.lock") continue;
        ++lock_descriptors;
        int fd = std::stoi(entry.path().filename().string());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_EQ(lock_descriptors, 1);
}

TEST(StorageOpen, DamagedIdentityStopsStartAndStaysAsItIs) {
    // An empty file, text that is not JSON, and a record with no key each stop the start with the
    // JSON reader's message, and the file stays byte for byte.
    const std::pair<std::string, std::string> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"not json", "expected ident at line 1 column 2"},
        {R"({"device_id":"x","certificate":[1]})", "missing field `key` at line 1 column 35"},
    };
    for (const auto& [content, error] : cases) {
        Folders folders;
        ASSERT_TRUE(platform::create_private_folders(folders.config));
        write_text(folders.config / "identity.json", content);
        auto runtime = folders.open();
        ASSERT_FALSE(runtime) << content;
        EXPECT_EQ(runtime.error(), error);
        EXPECT_EQ(read_text(folders.config / "identity.json"), content);
    }
}

TEST(StorageOpen, ConfigurationFolderWithoutHardLinksGetsTheIdentityAndSettings) {
    TempFolder root;
    // A private mount namespace and a FAT image are needed; the test skips when either cannot be
    // made.
    if (auto refused = test_support::own_mount_namespace(); !refused.empty())
        GTEST_SKIP() << "no mount namespace of its own can be made here (" << refused << ")";
    test_support::FatMount fat(root / "fat.img", root / "fat");
    if (!fat.skip_reason().empty()) GTEST_SKIP() << fat.skip_reason();
    const fs::path config = fat.folder() / "config";
    const fs::path data = root / "data";
    {
        const fs::path probe = fat.folder() / "probe";
        write_text(probe, "x");
        std::error_code error;
        // The probe proves that this mount refuses hard links before open is tried on it.
        fs::create_hard_link(probe, fat.folder() / "probe-link", error);
        ASSERT_TRUE(error) << "the mount was to have no hard links";
        fs::remove(probe);
    }

    std::string device_id;
    {
        auto runtime = storage::open(config, data);
        ASSERT_TRUE(runtime) << runtime.error();
        device_id = (*runtime)->identity.device_id;
        // Saving the presence writes settings.json into the same folder, which then must hold only
        // the two final files.
        auto saved = settings::set_presence(**runtime, model::Presence::Busy);
        ASSERT_TRUE(saved) << saved.error();
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(config)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"identity.json", "settings.json"})) << "no temporary file stays";
    EXPECT_TRUE(read_text(config / "identity.json").starts_with("{\"device_id\":\"" + device_id + "\","));

    auto again = storage::open(config, data);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)->identity.device_id, device_id);
    EXPECT_EQ((*again)->settings.lock()->presence, model::Presence::Busy);
}

TEST(StorageOpen, SettingsFileIsReadWhenPresent) {
    Folders folders;
    ASSERT_TRUE(platform::create_private_folders(folders.config));
    // The array form: name, presence, a third element left empty, and port 0, all accepted.
    write_text(folders.config / "settings.json", R"(["名前","busy","",0])");
    auto runtime = folders.open();
    ASSERT_TRUE(runtime) << runtime.error();
    auto settings = *(*runtime)->settings.lock();
    EXPECT_EQ(settings.display_name, "名前");
    EXPECT_EQ(settings.presence, model::Presence::Busy);
    EXPECT_EQ(settings.port, 0);
    runtime->reset();

    write_text(folders.config / "settings.json", R"({"displayName":"a","port":70000})");
    // A port above 65,535 is refused as a u16 and stops the start.
    EXPECT_EQ(folders.open().error(), "invalid value: integer `70000`, expected u16 at line 1 column 31");
}

TEST(StorageOpen, StartUpRepairsMessagesAndTransfersAndLoadsPeers) {
    Folders folders;
    auto runtime = folders.open();
    ASSERT_TRUE(runtime) << runtime.error();
    // A transfer row whose stored key and inner transferId can differ, as for "other-id" below.
    auto row = [](const std::string& key, const std::string& id, const std::string& status) {
        return "'" + key + "','{\"transferId\":\"" + id + "\",\"peerId\":\"p\",\"outgoing\":true,\"files\":[],\"status\":\"" +
               status + "\",\"bytes\":\"0\",\"total\":\"0\",\"saved\":[]}'";
    };
    execute(**runtime,
            "INSERT INTO messages(id,peer,outgoing,text,time,status,unread) VALUES"
            "('a','p',1,'x',1,'pending',0),('b','p',1,'x',1,'sending',0),('c','p',1,'x',1,'delivered',0),"
            "('d','p',0,'x',1,'sending',1);"
            "INSERT INTO peers VALUES('p','Peer','10.0.0.2',24250,x'01');"
            "INSERT INTO transfers VALUES(" + row("t1", "t1", "transferring") + "),(" + row("t2", "t2", "offered") +
                "),(" + row("t3", "t3", "completed") + "),(" + row("other-id", "t4", "accepted") + ");");
    runtime->reset();

    runtime = folders.open();
    ASSERT_TRUE(runtime) << runtime.error();
    auto statuses = [&] {
        std::string all;
        auto db = (*runtime)->db.lock();
        auto statement = *db->prepare("SELECT status FROM messages ORDER BY seq");
        while (*statement.step()) all += *statement.text(0) + " ";
        return all;
    };
    // Outgoing "pending" and "sending" become "unconfirmed", outgoing "delivered" stays, and the
    // incoming "sending" row is untouched.
    EXPECT_EQ(statuses(), "unconfirmed unconfirmed delivered sending ");

    auto peers = *(*runtime)->peers.lock();
    ASSERT_EQ(peers.size(), 1u);
    // The stored peer is loaded with presence Online and the remaining fields as listed.
    EXPECT_EQ(peers.at("p"), (model::Peer{"p", "Peer", model::Presence::Online, "10.0.0.2", 24250, true,
                                          std::nullopt, 0, 0}));

    auto transfers = (*runtime)->transfers.lock();
    ASSERT_EQ(transfers->size(), 4u);
    // transferring, offered and accepted records become "interrupted"; completed stays.
    EXPECT_EQ(transfers->at("t1").transfer.status, "interrupted");
    EXPECT_EQ(transfers->at("t2").transfer.status, "interrupted");
    EXPECT_EQ(transfers->at("t3").transfer.status, "completed");
    EXPECT_EQ(transfers->at("t4").transfer.status, "interrupted") << "keyed by the id inside the record";
    // A repaired transfer has its cancel flag set and no token.
    EXPECT_TRUE(transfers->at("t1").cancel_flag->load());
    EXPECT_FALSE(transfers->at("t1").token);
    EXPECT_EQ(single_integer(**runtime, "SELECT count(*) FROM transfers WHERE json LIKE '%transferring%'"), 1)
        << "the stored row keeps its old text";
}

TEST(StorageOpen, HistoryWrittenByThisOrTheEarlierScriptIsRepairedAndIndexedAtTheNextStart) {
    const std::pair<const char*, const char*> writers[] = {
        {"earlier", EARLIER_SCHEMA_SCRIPT},
        {"this", storage::SCHEMA_SCRIPT},
    };
    // No row is removed here, so the expected rows are the history with the repair applied.
    std::vector<std::optional<StoredRow>> history(HISTORY.begin(), HISTORY.end());
    for (const auto& [name, script] : writers) {
        SCOPED_TRACE(name);
        Folders folders;
        ASSERT_TRUE(platform::create_private_folders(folders.data));
        {
            auto db = model::Database::open(database_path(folders));
            ASSERT_TRUE(db) << db.error();
            ASSERT_TRUE(db->execute_script(script));
            write_rows(*db, HISTORY);
        }
        expect_started_whole(folders, history);
    }
}

// After this start, the earlier script runs over the same file. Its CREATE INDEX IF NOT EXISTS
// leaves the partial indexes in place, and the updates, deletes and inserts it makes must keep
// them consistent.
TEST(StorageOpen, HistoryWithThePartialIndexesStartsUnderTheEarlierScriptAndComesBackWhole) {
    Folders folders;
    {
        auto runtime = folders.open();
        ASSERT_TRUE(runtime) << runtime.error();
        write_rows(*(*runtime)->db.lock(), HISTORY);
    }
    // The first open ran before the rows were written; the earlier script's UPDATE does the same
    // repair, so these are the expected rows.
    std::vector<std::optional<StoredRow>> history = repaired({HISTORY.begin(), HISTORY.end()});
    {
        // The earlier release: its start, its mark_read, its delete_history and new rows.
        auto db = model::Database::open(database_path(folders));
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->execute_script(EARLIER_SCHEMA_SCRIPT));
        EXPECT_EQ(single_integer(*db, "PRAGMA user_version"), 1);
        EXPECT_EQ(stored_rows(*db), expected_rows(history));
        const std::pair<const char*, const char*> statements[] = {
            {"UPDATE messages SET unread=0 WHERE peer=?1", "p"},
            {"DELETE FROM messages WHERE peer=?1", "q"},
        };
        for (const auto& [sql, peer] : statements) {
            auto statement = db->prepare(sql);
            ASSERT_TRUE(statement) << statement.error();
            statement->bind(1, peer);
            ASSERT_TRUE(statement->run());
        }
        for (auto& row : history) {
            if (row && row->peer == "p") row->unread = 0;
            // Rows of "q" become empty slots rather than being erased, so positions keep matching
            // ids.
            if (row && row->peer == "q") row.reset();
        }
        const std::vector<StoredRow> later = {{"q", 0, "delivered", 1}, {"p", 1, "sending", 0}};
        // Ids continue from the history's size, so the new "q" row is not ignored as a repeat of a
        // deleted id. The outgoing "sending" row stays unrepaired until the next start.
        write_rows(*db, later, history.size());
        history.insert(history.end(), later.begin(), later.end());
        EXPECT_EQ(integrity(*db), "ok");
    }
    expect_started_whole(folders, history);
}

TEST(StorageOpen, AtMost500TransfersAreLoaded) {
    Folders folders;
    auto runtime = folders.open();
    ASSERT_TRUE(runtime);
    // The recursive query writes 501 completed transfers, t1 to t501, one more than a start loads.
    execute(**runtime,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<501) "
            "INSERT INTO transfers SELECT 't'||i, '{\"transferId\":\"t'||i||'\",\"peerId\":\"p\",\"outgoing\":false,"
            "\"files\":[],\"status\":\"completed\",\"bytes\":\"0\",\"total\":\"0\",\"saved\":[]}' FROM n;");
    runtime->reset();
    runtime = folders.open();
    ASSERT_TRUE(runtime) << runtime.error();
    EXPECT_EQ((*runtime)->transfers.lock()->size(), 500u);
}

TEST(StorageOpen, FaultyRowsStopStartUp) {
    // A peer port out of range, a blob host, truncated transfer JSON, and a file size given as an
    // integer where a string is expected each stop the start with the reader's exact text.
    const std::pair<std::string, std::string> cases[] = {
        {"INSERT INTO peers VALUES('p','n','h',70000,x'01');", "Integral value out of range at index 3: 70000"},
        {"INSERT INTO peers VALUES('p','n',x'05',1,x'01');", "Invalid column type Blob at index: 2, name: host"},
        {"INSERT INTO transfers VALUES('t','{');", "EOF while parsing an object at line 1 column 1"},
        {"INSERT INTO transfers VALUES('t','{\"transferId\":\"t\",\"peerId\":\"p\",\"outgoing\":false,\"files\":"
         "[{\"fileId\":\"f\",\"name\":\"n\",\"size\":1,\"sha256\":\"s\"}],\"status\":\"x\",\"bytes\":\"0\","
         "\"total\":\"0\",\"saved\":[]}');",
         "invalid type: integer `1`, expected a string at line 1 column 90"},
    };
    for (const auto& [sql, error] : cases) {
        Folders folders;
        auto runtime = folders.open();
        ASSERT_TRUE(runtime);
        execute(**runtime, sql);
        runtime->reset();
        auto failed = folders.open();
        ASSERT_FALSE(failed) << sql;
        EXPECT_EQ(failed.error(), error);
    }
}

}  // namespace
