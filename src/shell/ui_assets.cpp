#include "shell/ui_assets.hpp"

#include <brotli/decode.h>

namespace tarno::shell {

std::optional<std::vector<std::uint8_t>> UiAssets::get(std::string_view path) const {
    for (const auto& e : entries_) {
        if (e.path != path)
            continue;
        std::vector<std::uint8_t> out;
        out.reserve(e.stored.size());
        BrotliDecoderState* dec = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        if (!dec)
            return std::nullopt;
        size_t in_left = e.stored.size();
        const std::uint8_t* in = e.stored.data();
        BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
        while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            std::uint8_t chunk[16384];
            size_t out_left = sizeof chunk;
            std::uint8_t* next = chunk;
            r = BrotliDecoderDecompressStream(dec, &in_left, &in, &out_left, &next, nullptr);
            out.insert(out.end(), chunk, next);
        }
        BrotliDecoderDestroyInstance(dec);
        if (r != BROTLI_DECODER_RESULT_SUCCESS)
            return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::vector<CspHash> UiAssets::csp_hashes(std::string_view) const {
    return {global_hashes_.begin(), global_hashes_.end()};
}

} // namespace tarno::shell
