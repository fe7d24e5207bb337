#include "core/trust_store.hpp"

#include "base/log.hpp"
#include "base/text_forms.hpp"

#include <fmt/format.h>

namespace tarno::core {

namespace {

constexpr char kFileName[] = "trust.db";

// Runs `body` inside one write transaction; the commit is the flush to disk.
template <class F> base::Status in_transaction(sqlite::Database& db, F&& body) {
    TARNO_CHECK(db.exec("BEGIN IMMEDIATE").context("begin trust store transaction"));
    base::Status st = body();
    if (!st.ok()) {
        (void)db.exec("ROLLBACK");
        return st;
    }
    if (auto c = db.exec("COMMIT"); !c.ok()) {
        (void)db.exec("ROLLBACK");
        return std::move(c).error().context("flush trust store");
    }
    return {};
}

base::Result<std::optional<std::string>> read_value(sqlite::Database& db, const std::string& key) {
    TARNO_TRY(auto stmt, db.prepare("SELECT value FROM trust WHERE key = ?1"));
    TARNO_CHECK(stmt.bind_text(1, key));
    TARNO_TRY(bool row, stmt.step());
    if (!row)
        return std::optional<std::string>();
    return std::optional<std::string>(stmt.column_text(0));
}

base::Result<std::optional<protocol::PinnedClient>> get_locked(TrustStore& store,
                                                               const std::string& key) {
    TARNO_TRY(auto value, read_value(store.db, key).context("read trust store"));
    if (!value)
        return std::optional<protocol::PinnedClient>();
    TARNO_TRY(auto record, protocol::decode_pinned_client(*value).context("decode pinned client"));
    return std::optional<protocol::PinnedClient>(std::move(record));
}

base::Status insert_locked(TrustStore& store, const std::string& key,
                           const protocol::PinnedClient& record) {
    std::string value = protocol::encode_pinned_client(record);
    auto insert = [&]() -> base::Status {
        TARNO_TRY(auto stmt,
                  store.db.prepare("INSERT OR REPLACE INTO trust (key, value) VALUES (?1, ?2)"));
        TARNO_CHECK(stmt.bind_text(1, key));
        TARNO_CHECK(stmt.bind_text(2, value));
        TARNO_TRY(bool row, stmt.step());
        (void)row;
        return {};
    };
    return insert().context("insert into trust store");
}

} // namespace

base::Result<TrustStorePtr> open_trust_store(const std::filesystem::path& data_dir) {
    const auto path = data_dir / kFileName;
    auto opened = [&]() -> base::Result<sqlite::Database> {
        TARNO_TRY(auto db, sqlite::Database::open(path));
        // WAL + FULL: every commit is on disk before it returns; the busy timeout
        // lets a second connection wait instead of failing.
        TARNO_CHECK(db.exec("PRAGMA journal_mode=WAL"));
        TARNO_CHECK(db.exec("PRAGMA synchronous=FULL"));
        TARNO_CHECK(db.exec("PRAGMA busy_timeout=5000"));
        return db;
    }();
    if (!opened.ok())
        return std::move(opened).error().context(fmt::format("open trust store {}", path.string()));
    auto db = std::move(opened).value();
    TARNO_CHECK(db.exec("CREATE TABLE IF NOT EXISTS trust "
                        "(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID")
                    .context("open trust tree"));
    return std::make_shared<TrustStore>(std::move(db));
}

base::Result<std::vector<protocol::PinnedClient>> list_pinned(TrustStore& store) {
    std::lock_guard lock(store.mutex);
    struct Row {
        std::string key;
        std::string value;
    };
    auto walk = [&]() -> base::Result<std::vector<Row>> {
        // BINARY collation: ascending byte order of the hex keys.
        TARNO_TRY(auto stmt, store.db.prepare("SELECT key, value FROM trust ORDER BY key"));
        std::vector<Row> rows;
        while (true) {
            TARNO_TRY(bool row, stmt.step());
            if (!row)
                break;
            rows.push_back(Row{stmt.column_text(0), stmt.column_text(1)});
        }
        return rows;
    };
    TARNO_TRY(auto rows, walk().context("walk trust store"));
    std::vector<protocol::PinnedClient> records;
    records.reserve(rows.size());
    for (const auto& row : rows) {
        // One bad record must not hide the others (nor stop start-up or the page): it is
        // left in the store as it is, and pinning its fingerprint again replaces it.
        auto decoded = protocol::decode_pinned_client(row.value);
        if (!decoded) {
            log::warn(log::kHostTarget, "undecodable pinned client — skipped",
                      {log::field("key", row.key), log::field("error", decoded.error().display())});
            continue;
        }
        records.push_back(std::move(decoded).value());
    }
    return records;
}

base::Result<std::optional<protocol::PinnedClient>>
get_pinned(TrustStore& store, const protocol::CertFingerprint& fingerprint) {
    std::lock_guard lock(store.mutex);
    return get_locked(store, base::hex_lower(fingerprint.bytes));
}

base::Status put_pinned(TrustStore& store, const protocol::CertFingerprint& fingerprint,
                        const protocol::PinnedClient& record) {
    std::lock_guard lock(store.mutex);
    const std::string key = base::hex_lower(fingerprint.bytes);
    return in_transaction(store.db, [&] { return insert_locked(store, key, record); });
}

base::Status revoke_pinned(TrustStore& store, const protocol::CertFingerprint& fingerprint) {
    std::lock_guard lock(store.mutex);
    const std::string key = base::hex_lower(fingerprint.bytes);
    return in_transaction(store.db, [&]() -> base::Status {
        TARNO_TRY(auto record, get_locked(store, key));
        if (!record)
            return {};
        record->revoked = true;
        return insert_locked(store, key, *record);
    });
}

} // namespace tarno::core
