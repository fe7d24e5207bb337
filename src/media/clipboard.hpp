#pragma once
// The desktop clipboard's text, as the session engine sees it. Everything platform-specific
// (the selection owner, its connection, formats) stays behind this interface.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarno::media {

// Texts of the facility's errors, one per cause.
inline constexpr std::string_view kClipboardNoText = "clipboard holds no text";
inline constexpr std::string_view kClipboardBusy = "clipboard is held by another program";
inline constexpr std::string_view kClipboardNotConvertible = "clipboard text cannot be converted";

class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The clipboard's text as UTF-8. Fails with kClipboardNoText when it is empty or holds
    // no text, kClipboardBusy when its owner does not answer in time, kClipboardNotConvertible
    // when the text is not valid in its format, or "clipboard: {}" with a description.
    virtual base::Result<std::string> read_text() = 0;
    // Replaces whatever the clipboard held by this text.
    virtual base::Status write_text(std::string text) = 0;
};

// The process-wide clipboard of this platform, shared by every session; opened on first use.
base::Result<std::shared_ptr<Clipboard>> platform_clipboard();

} // namespace tarno::media
