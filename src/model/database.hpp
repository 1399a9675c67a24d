#pragma once
// The one SQLite connection of the program and its prepared statements. Errors are the
// database's own texts. A connection is used under Runtime.db only.

#include <cstdint>
#include <filesystem>
#include <map>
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

private:
    explicit Database(sqlite3* db) : db_(db) {}
    void close();

    sqlite3* db_ = nullptr;
    std::map<std::string, Statement, std::less<>> cached_;
};

}  // namespace model
