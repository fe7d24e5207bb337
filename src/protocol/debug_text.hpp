#pragma once
// Quoted text in the one-line debug forms and in "string \"…\""
// inside invalid-type errors: the form of Rust's Debug for str.

#include <string>
#include <string_view>

namespace tarno::protocol {

// Double quotes around the text; backslash escapes for \t \r \n \\ \" and \0;
// other control characters and invisible formatting characters as \u{hex}
// (lowercase, no leading zeros); everything else as its UTF-8 bytes. A byte
// that is not part of valid UTF-8 is shown as \u{fffd}.
//
// Choice: Rust consults the full Unicode tables (printable, grapheme extend);
// this covers controls (C0, DEL, C1), soft hyphen, combining diacritical marks
// U+0300-U+036F, the zero-width and bidirectional formatting characters
// (U+200B-U+200F, U+2028-U+202E, U+2060-U+206F), U+FEFF, U+FFF9-U+FFFB,
// private use areas, noncharacters U+FFFE/U+FFFF and unassigned planes 3-13.
std::string debug_quoted(std::string_view text);

} // namespace tarno::protocol
