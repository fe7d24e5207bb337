#include "core/sqlite.hpp"

#include <sqlite3.h>

namespace tarno::core::sqlite {

namespace {
base::Error error_of(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return base::Error(msg ? msg : sqlite3_errstr(rc));
}
} // namespace

base::Result<Database> Database::open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    // FULLMUTEX: the connection is shared by the UI thread and the runtime's workers.
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        base::Error e = error_of(db, rc);
        sqlite3_close(db);
        return e;
    }
    sqlite3_extended_result_codes(db, 1);
    return Database(db);
}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        sqlite3_close(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Database::~Database() {
    sqlite3_close(db_);
}

base::Status Database::exec(const char* sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK)
        return {};
    base::Error e(msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return e;
}

base::Result<Statement> Database::prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK)
        return error_of(db_, rc);
    return Statement(db_, stmt);
}

base::Error Database::last_error() const {
    return error_of(db_, sqlite3_errcode(db_));
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

base::Status Statement::bind_text(int index, std::string_view text) {
    int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                               SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        return error_of(db_, rc);
    return {};
}

base::Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return error_of(db_, rc);
}

std::string Statement::column_text(int column) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
}

base::Status Statement::reset() {
    sqlite3_clear_bindings(stmt_);
    int rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK)
        return error_of(db_, rc);
    return {};
}

} // namespace tarno::core::sqlite
