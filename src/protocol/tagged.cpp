#include "protocol/tagged.hpp"

#include <optional>

#include "protocol/decode_support.hpp"

namespace tarno::protocol {

DResult<std::size_t> read_variant_tag(JsonReader& r, std::span<const std::string_view> tags) {
    TP_TRY(std::string name, r.deserialize_string(expecting::kVariantIdentifier));
    const std::size_t idx = find_name(tags, name);
    if (idx == tags.size())
        return r.fix(unknown_variant(name, tags));
    return idx;
}

DResult<TaggedContent> read_internally_tagged(JsonReader& r, std::string_view expecting,
                                              std::span<const std::string_view> tags) {
    TaggedContent out;
    std::optional<std::size_t> tag;
    TP_CHECK(r.deserialize_container(
        expecting,
        [&]() -> DStatus {
            out.rest.kind = JsonValue::Kind::Object;
            bool first = true;
            for (;;) {
                TP_TRY(auto key, r.next_key(first));
                if (!key)
                    break;
                if (*key == "type") {
                    if (tag)
                        return duplicate_field("type");
                    TP_CHECK(r.parse_object_colon());
                    TP_TRY(std::size_t idx, read_variant_tag(r, tags));
                    tag = idx;
                    continue;
                }
                TP_CHECK(r.parse_object_colon());
                TP_TRY(JsonValue value, r.parse_any());
                out.rest.object.push_back(JsonMember{std::move(*key), std::move(value)});
            }
            if (!tag)
                return missing_field("type");
            return ok_status();
        },
        [&]() -> DStatus {
            out.rest.kind = JsonValue::Kind::Array;
            bool first = true;
            TP_TRY(bool any, r.has_next_element(first));
            if (!any)
                return missing_field("type");
            TP_TRY(std::size_t idx, read_variant_tag(r, tags));
            tag = idx;
            for (;;) {
                TP_TRY(bool more, r.has_next_element(first));
                if (!more)
                    return ok_status();
                TP_TRY(JsonValue value, r.parse_any());
                out.rest.array.push_back(std::move(value));
            }
        }));
    out.variant = *tag;
    return out;
}

} // namespace tarno::protocol
