/*
 * Finds the embedded asset for a request path and returns its decompressed bytes. lookup_asset
 * normalizes the path, tries several table names in order and decompresses the first match. A path
 * without an entry and a stream that does not decode to its announced size give different error
 * kinds, so the caller can answer them differently.
 */
#include "shell/asset_lookup.h"

#include "base/text.h"

#include <brotli/decode.h>

#include <algorithm>
#include <optional>

namespace kelpa {

namespace {

// Scans the table in order and returns a pointer into it, valid as long as the table's storage, or
// null when no path is equal.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path)
{
    auto it = std::find_if(table.begin(), table.end(), [&](const EmbeddedAsset& asset) { return asset.path == path; });
    return it == table.end() ? nullptr : &*it;
}

} // namespace

std::string decode_percent_escapes(std::string_view text) { return percent_decode(text); }

Result<std::string> brotli_decompress(std::string_view compressed, size_t expected_size)
{
    std::string out(expected_size, '\0');
    size_t decoded_size = expected_size;
    // A stream longer than announced does not fit the buffer, which the decoder
    // reports as an error, so a buffer of the exact size tells both faults.
    auto status = BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const uint8_t*>(compressed.data()),
        &decoded_size, reinterpret_cast<uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS)
        return fail("the Brotli stream is damaged or longer than announced");
    if (decoded_size != expected_size)
        return fail("the Brotli stream is shorter than announced");
    return out;
}

Result<AssetResponse, AssetError> lookup_asset(std::span<const EmbeddedAsset> table, std::string_view request_path)
{
    if (!request_path.empty() && request_path.back() == '/')
        request_path.remove_suffix(1);
    // Decoding comes before the tests for a leading slash and an empty path, so "%2F" becomes "/",
    // then "", then "index.html".
    std::string path = to_valid_utf8(decode_percent_escapes(request_path));
    if (!path.empty() && path.front() == '/')
        path.erase(0, 1);
    if (path.empty())
        path = "index.html";

    const EmbeddedAsset* asset = nullptr;
    // For "/docs/" the names are "/docs", "/docs.html", "/docs/index.html" and "/index.html".
    // NotFound therefore arises only when the table has no "/index.html".
    for (auto const& candidate : { "/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html") }) {
        asset = find_asset(table, candidate);
        if (asset)
            break;
    }
    if (!asset)
        return Result<AssetResponse, AssetError>::failure({ AssetError::Kind::NotFound, path });

    auto bytes = brotli_decompress(asset->compressed, asset->size);
    if (!bytes)
        return Result<AssetResponse, AssetError>::failure({ AssetError::Kind::Corrupt, std::string(asset->path) + ": " + bytes.error() });
    return AssetResponse { std::string(asset->path), asset->mime_type, std::move(bytes).value() };
}

} // namespace kelpa
