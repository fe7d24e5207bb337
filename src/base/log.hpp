#pragma once
// Structured logging: each event has a level, a target (the module path such as
// "tarno_transport::signaling"), a fixed message and named fields. One line per
// event on standard output, filtered by TARNO_LOG directives.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace tarno::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// Field values longer than this are cut in the line ("…" and the whole length follow);
// what they hold elsewhere (an error's own text) stays whole.
inline constexpr std::size_t kQuotedLimit = 1024;

// The target of the host's own events (start-up, prompts, sessions, the screen stream).
inline constexpr std::string_view kHostTarget = "tarno_host";

struct Field {
    std::string_view name;
    std::string value;
    bool keeps_lines = false; // see report_field
};

// A field from anything fmt can format.
template <class T> Field field(std::string_view name, const T& value) {
    return Field{name, fmt::format("{}", value)};
}

// A field that is a multi-line report of our own (an error's full form): its line breaks
// stay, everything else in it is escaped as in any field.
inline Field report_field(std::string_view name, std::string report) {
    return Field{name, std::move(report), true};
}

// Comma-separated directives: a bare level ("info") or "target=level". A target
// directive covers the target and its "::" children; the most specific wins.
// Levels: trace, debug, info, warn, error, off (any letter case).
class Filter {
public:
    // None when any directive fails to parse. An empty text is a filter without
    // directives, which passes nothing.
    static std::optional<Filter> parse(std::string_view text);
    static Filter fallback(); // "info"

    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;       // empty: every target
        std::optional<Level> max; // none: off
    };
    std::vector<Directive> directives_;
};

struct Config {
    Filter filter = Filter::fallback();
    bool color = true;
    // Receives each finished line, line feed included. Default: one write(2) to stdout.
    std::function<void(std::string_view)> sink;
};

// Reads TARNO_LOG and NO_COLOR as the start-up rules say.
Config config_from_env();
// Filter rules on a raw variable value (nullopt: unset).
Filter filter_from_value(const std::optional<std::string>& value);
bool color_from_value(const std::optional<std::string>& no_color);

// Replaces the process-wide logger. Before the first call nothing is written.
void install(Config config);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// The line for one event, without time-stamp dependence for tests.
std::string format_line(std::string_view timestamp, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool color);

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    write(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    write(Level::Debug, target, message, fields);
}
// For a field that costs something to build (the debug form of a message a client sent,
// which may be megabytes): `build` runs only when the event is enabled.
template <class Build>
requires std::is_invocable_r_v<Field, Build&>
void debug(std::string_view target, std::string_view message, Build&& build) {
    if (enabled(Level::Debug, target))
        write(Level::Debug, target, message, {build()});
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    write(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    write(Level::Error, target, message, fields);
}

} // namespace tarno::log
