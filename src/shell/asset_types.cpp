/*
 * Chooses the MIME type of an asset, trusting content before name. asset_mime_type first compares
 * the leading bytes with known signatures and walks the extension table only when none fits, so
 * PNG data stored as "logo.txt" is still "image/png". The returned views point to string literals
 * and outlive both arguments.
 */
#include "shell/asset_types.h"

#include <array>
#include <utility>

namespace kelpa {

namespace {

// substr stops at the end of the content, so content shorter than the signature compares unequal.
bool starts_with_bytes(std::string_view content, std::string_view signature)
{
    return content.substr(0, signature.size()) == signature;
}

// The sv suffix keeps the length of each literal. Without it the signature that begins with a zero
// byte would become an empty view, which matches any content.
std::string_view content_type(std::string_view content)
{
    using namespace std::string_view_literals;
    if (starts_with_bytes(content, "\x89PNG\r\n\x1a\n"sv))
        return "image/png";
    // TrueType outlines (version 1.0 or Apple's "true") and OpenType with CFF outlines.
    if (starts_with_bytes(content, "\x00\x01\x00\x00"sv) || starts_with_bytes(content, "true"sv)
        || starts_with_bytes(content, "OTTO"sv))
        return "application/font-sfnt";
    if (starts_with_bytes(content, "wOFF"sv))
        return "font/woff";
    if (starts_with_bytes(content, "wOF2"sv))
        return "font/woff2";
    return {};
}

char lower_ascii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only the path is lowered, so the extension must be given in lower case: "A.PNG" matches ".png".
bool extension_is(std::string_view path, std::string_view extension)
{
    if (path.size() < extension.size())
        return false;
    auto tail = path.substr(path.size() - extension.size());
    for (size_t i = 0; i < tail.size(); ++i) {
        if (lower_ascii(tail[i]) != extension[i])
            return false;
    }
    return true;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 15> extension_types { {
    { ".html", "text/html" },
    { ".htm", "text/html" },
    { ".js", "text/javascript" },
    { ".mjs", "text/javascript" },
    { ".css", "text/css" },
    { ".json", "application/json" },
    { ".svg", "image/svg+xml" },
    { ".png", "image/png" },
    { ".jpg", "image/jpeg" },
    { ".jpeg", "image/jpeg" },
    { ".ico", "image/x-icon" },
    { ".ttf", "application/font-sfnt" },
    { ".otf", "application/font-sfnt" },
    { ".woff2", "font/woff2" },
    { ".txt", "text/plain" },
} };

} // namespace

std::string_view asset_mime_type(std::string_view path, std::string_view content)
{
    if (auto type = content_type(content); !type.empty())
        return type;
    // The dot is part of each entry, so "app.mjs" does not match ".js".
    for (auto const& [extension, type] : extension_types) {
        if (extension_is(path, extension))
            return type;
    }
    return "application/octet-stream";
}

} // namespace kelpa
