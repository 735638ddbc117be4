#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelpa {

// Standard Base64 with padding and no line breaks.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

} // namespace kelpa
