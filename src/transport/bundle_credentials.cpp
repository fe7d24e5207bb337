#include "transport/bundle_credentials.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace tarno::transport {

namespace {

struct Line {
    std::string_view text; // without its line end
    std::string_view end;  // "\r\n", "\n", or empty for a last line without one
};

std::vector<Line> split_lines(std::string_view sdp) {
    std::vector<Line> lines;
    while (!sdp.empty()) {
        auto nl = sdp.find('\n');
        std::string_view whole = nl == std::string_view::npos ? sdp : sdp.substr(0, nl + 1);
        sdp.remove_prefix(whole.size());
        std::size_t cut = whole.size();
        if (cut > 0 && whole[cut - 1] == '\n')
            --cut;
        if (cut > 0 && whole[cut - 1] == '\r')
            --cut;
        lines.push_back({whole.substr(0, cut), whole.substr(cut)});
    }
    return lines;
}

// Carriage returns go too: no SDP value holds one, and a stray one before the line end kept
// in a copied value would make that copy differ from its source once read again.
std::string_view trim(std::string_view s) {
    constexpr std::string_view kBlank = " \t\r";
    const auto first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// The value of "a=<name>:<value>", trimmed; none for any other line.
std::optional<std::string_view> attribute(std::string_view line, std::string_view name) {
    if (line.size() < name.size() + 3 || line.substr(0, 2) != "a=" ||
        line.substr(2, name.size()) != name || line[2 + name.size()] != ':')
        return std::nullopt;
    return trim(line.substr(name.size() + 3));
}

bool is_flag(std::string_view line, std::string_view name) {
    return line.substr(0, 2) == "a=" && trim(line.substr(2)) == name;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    while (!(s = trim(s)).empty()) {
        auto gap = s.find_first_of(" \t");
        out.push_back(s.substr(0, gap));
        s = gap == std::string_view::npos ? std::string_view{} : s.substr(gap);
    }
    return out;
}

// Lines [first, last): the session part (lines before the first m=) or one media section.
struct Section {
    std::size_t first = 0;
    std::size_t last = 0;
    std::optional<std::string_view> mid;
    std::optional<std::string_view> ufrag;
    std::optional<std::string_view> pwd;
};

std::vector<Section> sections_of(const std::vector<Line>& lines) {
    std::vector<Section> sections(1);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto text = lines[i].text;
        if (text.substr(0, 2) == "m=") {
            sections.back().last = i;
            sections.push_back(Section{i, i, {}, {}, {}});
        }
        auto& s = sections.back();
        if (auto v = attribute(text, "mid"); v && !s.mid)
            s.mid = v;
        else if (auto v = attribute(text, "ice-ufrag"); v && !s.ufrag)
            s.ufrag = v;
        else if (auto v = attribute(text, "ice-pwd"); v && !s.pwd)
            s.pwd = v;
    }
    sections.back().last = lines.size();
    return sections;
}

} // namespace

std::string bundle_ice_credentials(std::string_view offer) {
    const auto lines = split_lines(offer);
    const auto sections = sections_of(lines);
    const Section& session = sections.front();

    std::vector<std::string_view> group;
    for (std::size_t i = session.first; i < session.last; ++i) {
        if (auto v = attribute(lines[i].text, "group")) {
            auto tokens = words(*v);
            if (!tokens.empty() && tokens.front() == "BUNDLE") {
                group.assign(tokens.begin() + 1, tokens.end());
                break; // the first group only
            }
        }
    }
    if (group.empty())
        return std::string(offer);

    // A section without credentials of its own has the session's.
    auto ufrag_of = [&](const Section& s) { return s.ufrag ? s.ufrag : session.ufrag; };
    auto pwd_of = [&](const Section& s) { return s.pwd ? s.pwd : session.pwd; };
    auto in_group = [&](const Section& s) {
        return s.mid && std::find(group.begin(), group.end(), *s.mid) != group.end();
    };

    const auto tag = std::find_if(sections.begin() + 1, sections.end(),
                                  [&](const Section& s) { return s.mid == group.front(); });
    if (tag == sections.end() || !ufrag_of(*tag) || !pwd_of(*tag))
        return std::string(offer);
    const std::string_view ufrag = *ufrag_of(*tag);
    const std::string_view pwd = *pwd_of(*tag);

    std::vector<bool> rewrite(sections.size(), false);
    bool any = false;
    for (std::size_t k = 1; k < sections.size(); ++k) {
        const auto& s = sections[k];
        if (&s == &*tag || !in_group(s) || (ufrag_of(s) == ufrag && pwd_of(s) == pwd))
            continue;
        rewrite[k] = any = true;
    }
    if (!any)
        return std::string(offer);

    std::string out;
    out.reserve(offer.size() + 128);
    for (std::size_t k = 0; k < sections.size(); ++k) {
        const auto& s = sections[k];
        if (!rewrite[k]) {
            for (std::size_t i = s.first; i < s.last; ++i)
                out.append(lines[i].text).append(lines[i].end);
            continue;
        }
        const std::string_view end = lines[s.first].end.empty() ? "\r\n" : lines[s.first].end;
        // Credentials it inherited go in as its own, before its first attribute (SDP puts
        // i=, c=, b= and k= ahead of the a= lines).
        bool inserted = s.ufrag && s.pwd;
        auto insert_missing = [&] {
            if (inserted)
                return;
            inserted = true;
            if (!s.ufrag)
                out.append("a=ice-ufrag:").append(ufrag).append(end);
            if (!s.pwd)
                out.append("a=ice-pwd:").append(pwd).append(end);
        };
        for (std::size_t i = s.first; i < s.last; ++i) {
            const auto text = lines[i].text;
            auto line_end = lines[i].end;
            if (i > s.first && text.substr(0, 2) == "a=")
                insert_missing();
            if (attribute(text, "candidate") || is_flag(text, "end-of-candidates"))
                continue;
            if (line_end.empty() && i + 1 == lines.size() && !inserted)
                line_end = end; // inserted lines follow the last one
            if (attribute(text, "ice-ufrag"))
                out.append("a=ice-ufrag:").append(ufrag).append(line_end);
            else if (attribute(text, "ice-pwd"))
                out.append("a=ice-pwd:").append(pwd).append(line_end);
            else
                out.append(text).append(line_end);
        }
        insert_missing();
    }
    return out;
}

} // namespace tarno::transport
