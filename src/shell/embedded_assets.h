#pragma once

// The built front end, compiled into the program by the asset generator
// (embed_assets.cpp) as Brotli-compressed byte strings.

#include <cstddef>
#include <span>
#include <string_view>

namespace kelpa {

struct EmbeddedAsset {
    std::string_view path;      // absolute, "/index.html", "/assets/index-1a2b.js"
    std::string_view mime_type; // chosen when the table was generated
    std::string_view compressed; // Brotli stream
    size_t size { 0 };           // bytes after decompression
};

// Sorted by path. Defined in the generated source.
std::span<const EmbeddedAsset> embedded_assets();

// The Content-Security-Policy that the built index.html declares in its
// <meta http-equiv> element; empty when it declares none. The application
// scheme repeats it as a header on every HTML answer.
std::string_view embedded_content_security_policy();

} // namespace kelpa
