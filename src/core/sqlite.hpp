#pragma once
// A thin RAII layer over SQLite: one connection, prepared statements, errors as values.

#include "base/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tarno::core::sqlite {

class Statement;

class Database {
public:
    static base::Result<Database> open(const std::filesystem::path& path);
    Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Database& operator=(Database&& other) noexcept;
    ~Database();

    base::Status exec(const char* sql);
    base::Result<Statement> prepare(const char* sql);
    // The connection's last error text.
    base::Error last_error() const;

private:
    explicit Database(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

class Statement {
public:
    Statement(Statement&& other) noexcept
        : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
    ~Statement();

    base::Status bind_text(int index, std::string_view text);
    // True while a row is available; false when done.
    base::Result<bool> step();
    std::string column_text(int column) const;
    base::Status reset();

private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

} // namespace tarno::core::sqlite
