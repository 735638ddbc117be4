#pragma once

// Answers requests of the application's own scheme from the embedded assets.
// No GTK here: the lookup is tested without a display.

#include "base/result.h"
#include "shell/embedded_assets.h"

#include <span>
#include <string>
#include <string_view>

namespace kelpa {

struct AssetResponse {
    std::string path; // the table entry that answered, "/index.html"
    std::string_view mime_type;
    std::string bytes; // decompressed
};

struct AssetError {
    enum class Kind { NotFound, Corrupt };
    Kind kind { Kind::NotFound };
    std::string detail;
};

// Request path to asset: one trailing "/" is dropped, the rest percent-decoded
// (bytes that are not UTF-8 replaced) and its leading "/" dropped; an empty path
// means "index.html". Tries the path, the path with ".html", the path with
// "/index.html", and finally "index.html", so that the page's own routes reach
// the page. Decompresses on every call; nothing is cached.
Result<AssetResponse, AssetError> lookup_asset(std::span<const EmbeddedAsset> table, std::string_view request_path);

// "%41" becomes "A"; a "%" without two hexadecimal digits after it stays as it is.
std::string decode_percent_escapes(std::string_view text);

// Brotli stream to bytes; fails unless the stream is whole and gives exactly
// `expected_size` bytes.
Result<std::string> brotli_decompress(std::string_view compressed, size_t expected_size);

} // namespace kelpa
