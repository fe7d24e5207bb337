#pragma once
// The first pass of an internally tagged message: the whole text is read, the
// tag resolved, every other member (or array element) set aside as a generic value, with positions
// on every error. The caller converts the rest (second pass, no positions) and then tests for
// trailing characters.

#include <cstddef>
#include <span>
#include <string_view>

#include "protocol/decode_error.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_value.hpp"

namespace tarno::protocol {

struct TaggedContent {
    std::size_t variant = 0; // index into the tags
    JsonValue rest; // Kind::Object (members but "type") or Kind::Array (elements after the tag)
};

// A tag value: a string naming one of `tags` ("variant identifier"; unknown
// names listed in order), with its position.
DResult<std::size_t> read_variant_tag(JsonReader& r, std::span<const std::string_view> tags);

DResult<TaggedContent> read_internally_tagged(JsonReader& r, std::string_view expecting,
                                              std::span<const std::string_view> tags);

// The whole decode: first pass, `convert(TaggedContent&) -> DResult<T>`, then
// the end of the text.
template <class T, class Convert>
DResult<T> decode_internally_tagged(std::string_view text, std::string_view expecting,
                                    std::span<const std::string_view> tags, Convert&& convert) {
    JsonReader r(text);
    TP_TRY(TaggedContent content, read_internally_tagged(r, expecting, tags));
    TP_TRY(T value, convert(content));
    TP_CHECK(r.end());
    return value;
}

} // namespace tarno::protocol
