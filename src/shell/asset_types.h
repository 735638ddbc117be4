#pragma once

#include <string_view>

namespace kelpa {

// The type an asset is served with: from its first bytes where they are a known
// signature (PNG, TrueType and OpenType fonts, WOFF), otherwise from the
// extension of `path`; "application/octet-stream" when neither tells.
std::string_view asset_mime_type(std::string_view path, std::string_view content);

} // namespace kelpa
