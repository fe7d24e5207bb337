#include "protocol/clip_message.hpp"

#include <array>
#include <optional>

#include "protocol/base64.hpp"
#include "protocol/decode_support.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/tagged.hpp"

namespace tarno::protocol {
namespace {

constexpr std::array<std::string_view, 3> kTags{"text", "image_png", "request"};
constexpr std::string_view kExpecting = "adjacently tagged enum ClipMessage";
constexpr std::string_view kRequestUnit = "unit variant ClipMessage::Request";

DResult<ClipMessage> image_from_text(const std::string& text) {
    auto bytes = base64_decode(text);
    if (!bytes.ok())
        return custom_error(bytes.error().display());
    return ClipMessage{ClipMessage::ImagePng{std::move(bytes).value()}};
}

// The content read from the text, once the tag is known. A base64 error names the string's
// closing quotation mark, the last character read.
DResult<ClipMessage> read_content(JsonReader& r, std::size_t variant) {
    switch (variant) {
    case 0: {
        TP_TRY(std::string s, r.deserialize_string(expecting::kString));
        return ClipMessage{ClipMessage::Text{std::move(s)}};
    }
    case 1: {
        TP_TRY(std::string s, r.deserialize_string(expecting::kString));
        auto image = image_from_text(s);
        if (!image.ok())
            return r.fix(std::move(image).error());
        return image;
    }
    default:
        TP_CHECK(r.deserialize_unit_only(kRequestUnit));
        return ClipMessage{ClipMessage::Request{}};
    }
}

// The content stored before its tag.
DResult<ClipMessage> convert_content(const JsonValue& v, std::size_t variant) {
    switch (variant) {
    case 0: {
        TP_TRY(std::string s, content_string(v));
        return ClipMessage{ClipMessage::Text{std::move(s)}};
    }
    case 1: {
        TP_TRY(std::string s, content_string(v));
        return image_from_text(s);
    }
    default:
        if (v.kind != JsonValue::Kind::Null)
            return invalid_type(unexpected(v), kRequestUnit);
        return ClipMessage{ClipMessage::Request{}};
    }
}

enum class Key { Tag, Content };

// The next member named "type" or "value"; others are skipped.
DResult<std::optional<Key>> next_relevant_key(JsonReader& r, bool& first) {
    for (;;) {
        TP_TRY(auto key, r.next_key(first));
        if (!key)
            return std::optional<Key>{};
        if (*key == "type")
            return std::optional<Key>(Key::Tag);
        if (*key == "value")
            return std::optional<Key>(Key::Content);
        TP_CHECK(r.parse_object_colon());
        TP_CHECK(r.ignore_value());
    }
}

DStatus no_further_key(JsonReader& r, bool& first) {
    TP_TRY(auto key, next_relevant_key(r, first));
    if (!key)
        return ok_status();
    return duplicate_field(*key == Key::Tag ? "type" : "value");
}

DResult<ClipMessage> read_clip(JsonReader& r) {
    std::optional<ClipMessage> result;
    TP_CHECK(r.deserialize_container(
        kExpecting,
        [&]() -> DStatus {
            bool first = true;
            TP_TRY(auto key, next_relevant_key(r, first));
            if (!key)
                return missing_field("type");
            if (*key == Key::Tag) {
                TP_CHECK(r.parse_object_colon());
                TP_TRY(std::size_t variant, read_variant_tag(r, kTags));
                TP_TRY(auto second, next_relevant_key(r, first));
                if (!second) {
                    if (variant != 2)
                        return missing_field("value");
                    result = ClipMessage{ClipMessage::Request{}};
                    return ok_status();
                }
                if (*second == Key::Tag)
                    return duplicate_field("type");
                TP_CHECK(r.parse_object_colon());
                TP_TRY(ClipMessage m, read_content(r, variant));
                TP_CHECK(no_further_key(r, first));
                result = std::move(m);
                return ok_status();
            }
            TP_CHECK(r.parse_object_colon());
            TP_TRY(JsonValue content, r.parse_any());
            TP_TRY(auto second, next_relevant_key(r, first));
            if (!second)
                return missing_field("type");
            if (*second == Key::Content)
                return duplicate_field("value");
            TP_CHECK(r.parse_object_colon());
            TP_TRY(std::size_t variant, read_variant_tag(r, kTags));
            // Converted as soon as the tag is read: its errors name the tag's last character.
            auto converted = convert_content(content, variant);
            if (!converted.ok())
                return r.fix(std::move(converted).error());
            ClipMessage m = std::move(converted).value();
            TP_CHECK(no_further_key(r, first));
            result = std::move(m);
            return ok_status();
        },
        [&]() -> DStatus {
            bool first = true;
            TP_TRY(bool any, r.has_next_element(first));
            if (!any)
                return invalid_length(0, kExpecting);
            TP_TRY(std::size_t variant, read_variant_tag(r, kTags));
            TP_TRY(bool content, r.has_next_element(first));
            if (!content)
                return invalid_length(1, kExpecting);
            TP_TRY(ClipMessage m, read_content(r, variant));
            result = std::move(m);
            return ok_status(); // a third element: "trailing characters" at the array's end
        }));
    return std::move(*result);
}

} // namespace

std::string encode_clip_message(const ClipMessage& message) {
    std::string out;
    begin_object(out);
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, ClipMessage::Text>) {
                write_string_field(out, "type", "text");
                write_string_field(out, "value", m.text);
            } else if constexpr (std::is_same_v<T, ClipMessage::ImagePng>) {
                write_string_field(out, "type", "image_png");
                write_bytes_field(out, "value", m.png);
            } else {
                write_string_field(out, "type", "request");
            }
        },
        message.value);
    end_object(out);
    return out;
}

base::Result<ClipMessage> decode_clip_message(std::string_view payload) {
    JsonReader r(payload);
    auto m = read_clip(r);
    if (!m.ok())
        return std::move(m).error().to_error();
    auto e = r.end();
    if (!e.ok())
        return std::move(e).error().to_error();
    return std::move(m).value();
}

} // namespace tarno::protocol
