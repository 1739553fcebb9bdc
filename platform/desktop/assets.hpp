#pragma once
// Web assets compiled into the program, stored Brotli-compressed, and the lookup that the
// custom URI scheme answers requests with.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace platform::desktop {

struct EmbeddedAsset {
    std::string_view key;              // "/index.html"
    const unsigned char* data;         // Brotli-compressed bytes
    std::size_t size;
    std::size_t original_size;
};

struct ServedAsset {
    std::string key;                   // the asset that answered ("/index.html")
    std::vector<std::uint8_t> bytes;   // decompressed
    std::string content_type;
};

class AssetTable {
public:
    AssetTable() = default;
    AssetTable(const EmbeddedAsset* assets, std::size_t count) : assets_(assets), count_(count) {}

    const EmbeddedAsset* find(std::string_view key) const;
    std::size_t size() const { return count_; }
    const EmbeddedAsset* begin() const { return assets_; }
    const EmbeddedAsset* end() const { return assets_ + count_; }

    // The asset that answers a request path (see serve), or nullptr.
    const EmbeddedAsset* resolve(std::string_view request_path) const;
    // Answers a request path: one leading "/" removed, empty means "index.html"; then the
    // first of "/p", "/p.html", "/p/index.html", "/index.html" that exists. Nothing only
    // when the table has no "/index.html" either.
    std::optional<ServedAsset> serve(std::string_view request_path) const;

private:
    const EmbeddedAsset* assets_ = nullptr;
    std::size_t count_ = 0;
};

// Decompresses Brotli data whose decompressed size is known.
Result<std::vector<std::uint8_t>> brotli_decompress(const unsigned char* data, std::size_t size,
                                                    std::size_t expected_size);

// The content type of an asset: from the bytes when they carry a known signature (PNG),
// otherwise, and always for ".svg", from the extension of the path.
std::string content_type_for(std::string_view path, const std::vector<std::uint8_t>& bytes);

}  // namespace platform::desktop
