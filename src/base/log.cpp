#include "base/log.hpp"

#include "base/fd_io.hpp"
#include "base/utf8.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <strings.h>
#include <unistd.h>

namespace tarno::log {

namespace {

std::optional<std::optional<Level>> parse_level(std::string_view text) {
    static constexpr struct {
        const char* name;
        std::optional<Level> level;
    } kLevels[] = {{"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
                   {"warn", Level::Warn},   {"error", Level::Error}, {"off", std::nullopt}};
    for (const auto& l : kLevels) {
        if (text.size() == std::char_traits<char>::length(l.name) &&
            strncasecmp(text.data(), l.name, text.size()) == 0)
            return l.level;
    }
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool valid_target(std::string_view t) {
    // identifiers joined by "::"
    while (true) {
        size_t sep = t.find("::");
        std::string_view seg = t.substr(0, sep);
        if (seg.empty())
            return false;
        for (char c : seg) {
            bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
            if (!word)
                return false;
        }
        if (sep == std::string_view::npos)
            return true;
        t.remove_prefix(sep + 2);
    }
}

bool target_covers(std::string_view directive, std::string_view target) {
    if (target.size() < directive.size() || target.substr(0, directive.size()) != directive)
        return false;
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

constexpr std::string_view level_name(Level l) {
    switch (l) {
    case Level::Trace:
        return "TRACE";
    case Level::Debug:
        return "DEBUG";
    case Level::Info:
        return " INFO";
    case Level::Warn:
        return " WARN";
    case Level::Error:
        return "ERROR";
    }
    return "?";
}

constexpr std::string_view level_color(Level l) {
    switch (l) {
    case Level::Trace:
        return "\x1b[35m";
    case Level::Debug:
        return "\x1b[34m";
    case Level::Info:
        return "\x1b[32m";
    case Level::Warn:
        return "\x1b[33m";
    case Level::Error:
        return "\x1b[31m";
    }
    return "";
}

// The line and paragraph separators end a line for some readers, and the bidirectional
// embeddings, overrides and isolates reorder what a terminal or viewer shows after them.
bool hidden_format_control(char32_t u) {
    return u == 0x2028 || u == 0x2029 || (u >= 0x202a && u <= 0x202e) ||
           (u >= 0x2066 && u <= 0x2069);
}

// Messages and field values may quote what a client sent (chat text, device names, decode
// errors). So that such text can neither end the line nor reach the terminal, every control
// character (C0, DEL and C1) is written escaped: \n, \r and \t by name, the others as \u{hex};
// a byte that is not part of valid UTF-8 (a lone 0x9b is CSI to an 8-bit terminal) as
// \x{hex}; the separators and bidirectional controls above as \u{hex}. A backslash stays as it is:
// no escape can make a second line, and doubling it would garble paths and the quoted debug forms
// that error texts carry.
void append_escaped(std::string& out, std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
            ++p;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
            }
            ++p;
            continue;
        }
        const base::Utf8Step step = base::decode_utf8(
            {reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)});
        if (!step.valid) {
            fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", c);
            ++p;
            continue;
        }
        const std::size_t len = step.length;
        // C1 controls are the two-byte sequences C2 80 to C2 9F.
        if (c == 0xc2 && p[1] <= 0x9f) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", p[1]);
        } else if (const char32_t u = len == 3 ? step.code_point : 0; hidden_format_control(u)) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(u));
        } else {
            out.append(reinterpret_cast<const char*>(p), len);
        }
        p += len;
    }
}

// A value (or a line of a report) longer than kQuotedLimit is cut there, on a character
// boundary, and marked with "…" and its whole length: a client's 20 MiB frame quoted in an
// error must not become a 20 MiB line.
void append_bounded(std::string& out, std::string_view text) {
    if (text.size() <= kQuotedLimit) {
        append_escaped(out, text);
        return;
    }
    std::size_t cut = kQuotedLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80)
        --cut;
    append_escaped(out, text.substr(0, cut));
    fmt::format_to(std::back_inserter(out), "…({} bytes)", text.size());
}

void append_field_value(std::string& out, const Field& f) {
    if (!f.keeps_lines) {
        append_bounded(out, f.value);
        return;
    }
    std::string_view rest = f.value;
    for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
        append_bounded(out, rest.substr(0, nl));
        out.push_back('\n');
        rest.remove_prefix(nl + 1);
    }
    append_bounded(out, rest);
}

struct Installed {
    Filter filter;
    bool color;
    std::function<void(std::string_view)> sink;
};

std::mutex g_mutex;                        // serialises installation and the writes
std::shared_ptr<const Installed> g_logger; // guarded by g_mutex

std::shared_ptr<const Installed> current() {
    std::lock_guard lock(g_mutex);
    return g_logger;
}

void write_stdout(std::string_view line) {
    (void)base::write_all(STDOUT_FILENO, line); // a log line that cannot be written is dropped
}

std::string timestamp_now() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us % 1'000'000);
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v)
        return std::nullopt;
    return std::string(v);
}

} // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    while (true) {
        size_t comma = text.find(',');
        std::string_view part = trim(text.substr(0, comma));
        if (!part.empty()) {
            size_t eq = part.find('=');
            if (eq == std::string_view::npos) {
                auto level = parse_level(part);
                if (!level)
                    return std::nullopt;
                f.directives_.push_back({"", *level});
            } else {
                std::string_view target = trim(part.substr(0, eq));
                auto level = parse_level(trim(part.substr(eq + 1)));
                if (!level || !valid_target(target))
                    return std::nullopt;
                f.directives_.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return f;
}

Filter Filter::fallback() {
    return *parse("info");
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (!d.target.empty() && !target_covers(d.target, target))
            continue;
        // Longer target is more specific; among equals the later directive wins.
        if (!best || d.target.size() >= best->target.size())
            best = &d;
    }
    return best && best->max && level >= *best->max;
}

Filter filter_from_value(const std::optional<std::string>& value) {
    if (!value || !base::valid_utf8(*value))
        return Filter::fallback();
    auto parsed = Filter::parse(*value);
    return parsed ? *parsed : Filter::fallback();
}

bool color_from_value(const std::optional<std::string>& no_color) {
    return !(no_color && !no_color->empty() && base::valid_utf8(*no_color));
}

Config config_from_env() {
    Config c;
    c.filter = filter_from_value(env("TARNO_LOG"));
    c.color = color_from_value(env("NO_COLOR"));
    return c;
}

void install(Config config) {
    auto logger = std::make_shared<const Installed>(
        Installed{std::move(config.filter), config.color,
                  config.sink ? std::move(config.sink)
                              : std::function<void(std::string_view)>(write_stdout)});
    std::lock_guard lock(g_mutex);
    g_logger = std::move(logger);
}

bool enabled(Level level, std::string_view target) {
    auto l = current();
    return l && l->filter.enabled(level, target);
}

std::string format_line(std::string_view timestamp, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool color) {
    std::string line;
    line.reserve(64 + message.size());
    auto out = std::back_inserter(line);
    if (color) {
        fmt::format_to(out, "\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m ", timestamp,
                       level_color(level), level_name(level), target);
        append_escaped(line, message);
        for (const auto& f : fields) {
            fmt::format_to(out, " \x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m", f.name);
            append_field_value(line, f);
        }
    } else {
        fmt::format_to(out, "{} {} {}: ", timestamp, level_name(level), target);
        append_escaped(line, message);
        for (const auto& f : fields) {
            fmt::format_to(out, " {}=", f.name);
            append_field_value(line, f);
        }
    }
    line.push_back('\n');
    return line;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    auto l = current();
    if (!l || !l->filter.enabled(level, target))
        return;
    std::string line = format_line(timestamp_now(), level, target, message, fields, l->color);
    std::lock_guard lock(g_mutex); // one event, one write, never interleaved
    l->sink(line);
}

} // namespace tarno::log
