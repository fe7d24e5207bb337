#pragma once
// The page's built files, stored brotli-compressed inside the program. The table itself is
// generated from ui/dist at build time (asset_gen); every lookup decompresses afresh.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tarno::core {
class AppHandle;
}

namespace tarno::shell {

struct AssetEntry {
    std::string_view path;                // begins with "/"
    std::span<const std::uint8_t> stored; // one complete brotli stream
};

enum class CspHashKind : std::uint8_t { script, style };

struct CspHash {
    CspHashKind kind;
    std::string_view source; // "'sha256-…'"
};

class UiAssets {
public:
    UiAssets(std::span<const AssetEntry> entries, std::span<const CspHash> global_hashes)
        : entries_(entries), global_hashes_(global_hashes) {}

    // The asset interface's set-up hook; nothing to do.
    void setup(core::AppHandle&) const {}
    // The plain bytes of the asset at exactly `path`; none for a miss or a broken stream.
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
    // Every entry with its stored bytes, in stored order.
    std::span<const AssetEntry> iter() const { return entries_; }
    // The global hashes, then the page's own (no page has any).
    std::vector<CspHash> csp_hashes(std::string_view page_path) const;

private:
    std::span<const AssetEntry> entries_;
    std::span<const CspHash> global_hashes_;
};

// The table built from ui/dist (generated source).
UiAssets embedded_ui_assets();

} // namespace tarno::shell
