#pragma once

#include <string_view>

namespace kelpa {

// The version of this build, as the project file states it.
inline constexpr std::string_view app_version = KELPA_OCR_VERSION;

} // namespace kelpa
