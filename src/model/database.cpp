#include "model/database.hpp"

#include <sqlite3.h>

#include <atomic>
#include <utility>

#include "platform/thread.hpp"

namespace model {

// What the checkpoint thread shares with the connection: the database's name, whether the
// thread runs, and whether a commit has asked for a checkpoint since the thread last began one.
struct Database::Checkpoints : std::enable_shared_from_this<Checkpoints> {
    explicit Checkpoints(std::string path) : path(std::move(path)) {}
    const std::string path;
    std::atomic<bool> running{false};
    std::atomic<bool> asked{false};
};

namespace {

// Passive checkpoints on a connection of their own, as long as commits ask for them: each
// copies what no reader still needs and waits for no lock, so commits meanwhile go on; what
// it leaves is copied by the next one. The connection finds the journal at its first read.
void run_checkpoints(const std::shared_ptr<Database::Checkpoints>& checkpoints) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(checkpoints->path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK) {
        do {
            while (checkpoints->asked.exchange(false))
                (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            checkpoints->running.store(false);
            // A commit that asked just before `running` was cleared started no thread.
        } while (checkpoints->asked.load() && !checkpoints->running.exchange(true));
    } else {
        checkpoints->running.store(false);
    }
    sqlite3_close(db);
}

// Called by the committing connection after each commit, with the pages now in the journal.
// The journal starts again from its beginning only at a commit that finds it wholly copied,
// which commits that follow each other faster than a checkpoint ends may never do: at
// JOURNAL_LIMIT_PAGES the committing connection copies it itself, as SQLite would, so that
// the journal stays bounded however fast a peer makes us write.
int after_commit(void* context, sqlite3* db, const char* name, int pages) {
    auto* checkpoints = static_cast<Database::Checkpoints*>(context);
    if (pages >= Database::JOURNAL_LIMIT_PAGES) {
        (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= Database::CHECKPOINT_PAGES) {
        checkpoints->asked.store(true);
        if (!checkpoints->running.exchange(true) &&
            !platform::start_detached(run_checkpoints, checkpoints->shared_from_this()))
            checkpoints->running.store(false);
    }
    return SQLITE_OK;
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

}  // namespace

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)), bind_error_(other.bind_error_) {}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement& Statement::bind(int index, std::string_view text) {
    int rc = sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(statement_, index, value);
    if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
    return *this;
}

Statement& Statement::bind_blob(int index, const std::vector<std::uint8_t>& bytes) {
    int rc = sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
    return *this;
}

Status Statement::bind_status() const {
    if (bind_error_ != 0) return fail(sqlite3_errstr(bind_error_));
    return {};
}

Result<bool> Statement::step() {
    TRY(bind_status());
    int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlite3_errmsg(db_));
}

Status Statement::run() {
    while (TRY(step())) {
    }
    return {};
}

void Statement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    bind_error_ = 0;
}

std::string Statement::column_name(int column) const {
    const char* name = sqlite3_column_name(statement_, column);
    return name ? name : "";
}

Result<std::string> Statement::text(int column) const {
    int type = sqlite3_column_type(statement_, column);
    if (type != SQLITE_TEXT)
        return fail(std::string("Invalid column type ") + type_name(type) + " at index: " + std::to_string(column) +
                    ", name: " + column_name(column));
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return std::string(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

Result<std::int64_t> Statement::integer(int column) const {
    int type = sqlite3_column_type(statement_, column);
    if (type != SQLITE_INTEGER)
        return fail(std::string("Invalid column type ") + type_name(type) + " at index: " + std::to_string(column) +
                    ", name: " + column_name(column));
    return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
}

Result<std::int64_t> Statement::integer_in(int column, std::int64_t low, std::int64_t high) const {
    std::int64_t value = TRY(integer(column));
    if (value < low || value > high)
        return fail("Integral value out of range at index " + std::to_string(column) + ": " + std::to_string(value));
    return value;
}

Result<std::vector<std::uint8_t>> Statement::blob(int column) const {
    int type = sqlite3_column_type(statement_, column);
    if (type != SQLITE_BLOB)
        return fail(std::string("Invalid column type ") + type_name(type) + " at index: " + std::to_string(column) +
                    ", name: " + column_name(column));
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    return std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(statement_, column));
}

Result<Database> Database::open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return fail(error);
    }
    return Database(db, path.string());
}

Database::Database(sqlite3* db, std::string path)
    : db_(db), checkpoints_(std::make_shared<Checkpoints>(std::move(path))) {}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cached_(std::move(other.cached_)),
      checkpoints_(std::move(other.checkpoints_)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cached_ = std::move(other.cached_);
        checkpoints_ = std::move(other.checkpoints_);
    }
    return *this;
}

Database::~Database() { close(); }

void Database::close() {
    cached_.clear();  // finalized before the connection closes
    sqlite3_close(db_);
}

Status Database::execute_script(const char* script) {
    char* message = nullptr;
    if (sqlite3_exec(db_, script, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string error = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return fail(error);
    }
    return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK)
        return fail(sqlite3_errmsg(db_));
    return Statement(db_, statement);
}

Result<Statement*> Database::prepare_cached(std::string_view sql) {
    auto found = cached_.find(sql);
    if (found == cached_.end()) found = cached_.emplace(std::string(sql), TRY(prepare(sql))).first;
    found->second.reset();
    return &found->second;
}

std::int64_t Database::changes() const { return sqlite3_changes(db_); }

// The hook replaces the connection's automatic checkpoint. Its context stays where it is when
// the Database moves; a running checkpoint keeps it alive past the connection's close.
void Database::checkpoint_elsewhere() { sqlite3_wal_hook(db_, after_commit, checkpoints_.get()); }

}  // namespace model

