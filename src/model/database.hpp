#pragma once
// The one SQLite connection of the program and its prepared statements. Errors are the
// database's own texts. A connection is used under Runtime.db only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace model {

class Database;

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind_blob(int index, const std::vector<std::uint8_t>& bytes);

    // Runs one step: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Runs the statement to its end, dropping rows.
    Status run();
    // Back to before its first step, with every parameter unbound: ready to run again.
    void reset();

    // Column readers that refuse a value of another type, or out of range.
    Result<std::string> text(int column) const;
    Result<std::int64_t> integer(int column) const;
    Result<std::int64_t> integer_in(int column, std::int64_t low, std::int64_t high) const;
    Result<std::vector<std::uint8_t>> blob(int column) const;

private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
    Status bind_status() const;
    std::string column_name(int column) const;
    sqlite3* db_;
    sqlite3_stmt* statement_;
    int bind_error_ = 0;
};

class Database {
public:
    // Read-write, created when absent, URI names allowed, no locking of its own.
    static Result<Database> open(const std::filesystem::path& path);
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    ~Database();

    // Runs a script of several statements as one batch.
    Status execute_script(const char* script);
    Result<Statement> prepare(std::string_view sql);
    // A statement of the connection's cache: compiled on its first use and kept for the life
    // of the connection, handed out reset. The pointer stays valid as long as the Database.
    Result<Statement*> prepare_cached(std::string_view sql);
    // Rows changed by the latest INSERT, UPDATE or DELETE.
    std::int64_t changes() const;

    // For a database in the WAL journal: from now on the journal is copied back into the
    // database file by a connection of its own on a thread of its own, started after a
    // commit that leaves CHECKPOINT_PAGES or more pages in the journal, instead of inside
    // that commit. The disk flushes of the copy then hold neither this connection nor the
    // lock its callers hold. A thread that cannot start is tried again after a later commit;
    // a journal of JOURNAL_LIMIT_PAGES is copied inside the commit.
    void checkpoint_elsewhere();
    static constexpr int CHECKPOINT_PAGES = 1000;  // the size of SQLite's own checkpoints
    static constexpr int JOURNAL_LIMIT_PAGES = 10 * CHECKPOINT_PAGES;

    struct Checkpoints;

private:
    Database(sqlite3* db, std::string path);
    void close();

    sqlite3* db_ = nullptr;
    std::map<std::string, Statement, std::less<>> cached_;
    std::shared_ptr<Checkpoints> checkpoints_;
};

}  // namespace model
