#include "protocol/pinned_client.hpp"

#include <array>

#include "protocol/decode_support.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/value_codec.hpp"

namespace tarno::protocol {
namespace {

constexpr std::array<std::string_view, 6> kNames{"fingerprint",     "device_name",    "permissions",
                                                 "first_seen_unix", "last_seen_unix", "revoked"};

template <class T, class F> DStatus assign(T& target, DResult<F> r) {
    if (!r.ok())
        return std::move(r).error();
    target = std::move(r).value();
    return ok_status();
}

} // namespace

std::string encode_pinned_client(const PinnedClient& record) {
    std::string out;
    begin_object(out);
    write_fingerprint_field(out, "fingerprint", record.fingerprint);
    write_string_field(out, "device_name", record.device_name);
    write_permissions_field(out, record.permissions);
    write_u64_field(out, "first_seen_unix", record.first_seen_unix);
    write_u64_field(out, "last_seen_unix", record.last_seen_unix);
    write_bool_field(out, "revoked", record.revoked);
    end_object(out);
    return out;
}

base::Result<PinnedClient> decode_pinned_client(std::string_view json) {
    JsonReader r(json);
    PinnedClient out;
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    auto status = r.read_struct(
        "struct PinnedClient", "struct PinnedClient with 6 elements", kNames,
        [&](std::size_t i) -> DStatus {
            switch (i) {
            case 0:
                return assign(out.fingerprint, read_fingerprint(r));
            case 1:
                return assign(out.device_name, r.deserialize_string(expecting::kString));
            case 2:
                return assign(out.permissions, read_permissions(r));
            case 3:
                return assign(out.first_seen_unix, r.deserialize_unsigned(kMax, expecting::kU64));
            case 4:
                return assign(out.last_seen_unix, r.deserialize_unsigned(kMax, expecting::kU64));
            default:
                return assign(out.revoked, r.deserialize_bool(expecting::kBool));
            }
        });
    if (!status.ok())
        return std::move(status).error().to_error();
    if (auto e = r.end(); !e.ok())
        return std::move(e).error().to_error();
    return out;
}

} // namespace tarno::protocol
