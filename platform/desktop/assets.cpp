/*
 * Answers a request path with an embedded web asset. The serve method resolves the path to a table
 * entry, inflates its Brotli bytes and derives a content type from the entry's key and the
 * inflated bytes. Resolving tries several keys in turn through a linear search, and the table only
 * points at an array it does not own. A failed lookup and a failed decompression both come back to
 * the caller of serve as an empty optional.
 */
#include "platform/desktop/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace platform::desktop {

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
    for (std::size_t i = 0; i < count_; ++i)
        if (assets_[i].key == key) return &assets_[i];
    return nullptr;
}

const EmbeddedAsset* AssetTable::resolve(std::string_view request_path) const {
    std::string path(request_path);
    // Only one slash goes: "/about" becomes "about", while "//about" keeps a slash and is looked
    // up as "//about".
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    // Order decides which asset wins. "about" tries "/about", "/about.html", "/about/index.html",
    // then "/index.html", so an unknown path still gets the start page.
    const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                                std::string("/index.html")};
    for (const auto& key : candidates)
        if (const EmbeddedAsset* asset = find(key)) return asset;
    return nullptr;
}

std::optional<ServedAsset> AssetTable::serve(std::string_view request_path) const {
    const EmbeddedAsset* asset = resolve(request_path);
    if (!asset) return std::nullopt;
    auto bytes = brotli_decompress(asset->data, asset->size, asset->original_size);
    if (!bytes) return std::nullopt;
    ServedAsset served;
    served.key = std::string(asset->key);
    // Typed by the key that answered, so "/about" falling back to "/index.html" is text/html. This
    // must come before the move below, which empties the bytes.
    served.content_type = content_type_for(asset->key, *bytes);
    served.bytes = std::move(*bytes);
    return served;
}

Result<std::vector<std::uint8_t>> brotli_decompress(const unsigned char* data, std::size_t size,
                                                    std::size_t expected_size) {
    std::vector<std::uint8_t> out(expected_size);
    // Goes in as the room available and comes back as the bytes written, so a stream that yields
    // fewer bytes than expected is caught too.
    std::size_t out_size = expected_size;
    // A zero-byte original still has a (tiny) compressed stream; decode into a dummy byte.
    std::uint8_t dummy = 0;
    auto rc = BrotliDecoderDecompress(size, data, &out_size, expected_size ? out.data() : &dummy);
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != expected_size)
        return fail("Corrupt embedded asset");
    return out;
}

std::string content_type_for(std::string_view path, const std::vector<std::uint8_t>& bytes) {
    std::string ext;
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A dot counts only after the last slash: "/v1.2/readme" has no extension, "/img/A.PNG" gives
    // "png".
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        ext = std::string(path.substr(dot + 1));
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    }
    static const unsigned char png[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    // The size check keeps memcmp inside short assets.
    if (ext != "svg" && bytes.size() >= sizeof png && std::memcmp(bytes.data(), png, sizeof png) == 0)
        return "image/png";
    struct Entry {
        const char* ext;
        const char* type;
    };
    static const Entry table[] = {
        {"html", "text/html"},       {"htm", "text/html"},          {"js", "text/javascript"},
        {"mjs", "text/javascript"},  {"css", "text/css"},           {"json", "application/json"},
        {"svg", "image/svg+xml"},    {"png", "image/png"},          {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},      {"gif", "image/gif"},          {"webp", "image/webp"},
        {"ico", "image/vnd.microsoft.icon"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},         {"txt", "text/plain"},         {"wasm", "application/wasm"},
    };
    for (const auto& e : table)
        if (ext == e.ext) return e.type;
    return "application/octet-stream";
}

}  // namespace platform::desktop
