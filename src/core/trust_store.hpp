#pragma once
// The pinned-client database: `trust.db` in the data directory, one record per
// client certificate fingerprint in the tree (table) "trust", keyed by its hex form.

#include "base/error.hpp"
#include "core/sqlite.hpp"
#include "protocol/pinned_client.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarno::core {

class TrustStore {
public:
    // Every operation serialises on this; writes are durable before they return.
    std::mutex mutex;
    sqlite::Database db;

    explicit TrustStore(sqlite::Database database) : db(std::move(database)) {}
};

using TrustStorePtr = std::shared_ptr<TrustStore>;

base::Result<TrustStorePtr> open_trust_store(const std::filesystem::path& data_dir);

// Every record in ascending key order; a record that does not decode is skipped with a WARN
// naming its key.
base::Result<std::vector<protocol::PinnedClient>> list_pinned(TrustStore& store);
base::Result<std::optional<protocol::PinnedClient>>
get_pinned(TrustStore& store, const protocol::CertFingerprint& fingerprint);
base::Status put_pinned(TrustStore& store, const protocol::CertFingerprint& fingerprint,
                        const protocol::PinnedClient& record);
// Marks the record revoked; no record is success with nothing written. The read and
// the write are one transaction, so a concurrent re-pin is never overwritten.
base::Status revoke_pinned(TrustStore& store, const protocol::CertFingerprint& fingerprint);

} // namespace tarno::core
