#pragma once

// What the shell lets the page open or navigate to. No GTK here.

#include "base/result.h"

#include <string>
#include <string_view>

namespace kelpa {

// The application's own scheme and the one origin its page is served from.
inline constexpr std::string_view app_scheme = "kelpa";
inline constexpr std::string_view app_host = "app";
// "kelpa://app/index.html"
std::string app_page_uri(std::string_view path = "/index.html");
// True only for addresses of the application's own origin ("kelpa://app/...").
bool is_app_page_uri(std::string_view uri);

struct OpenTarget {
    enum class Kind { Address, Path };
    Kind kind { Kind::Path };
    std::string text;
};

// The opener's rule: an address whose scheme is http or https (with "//" and a
// host), mailto or tel is opened as an address; an absolute local path as a
// path. Everything else (other schemes, file: and javascript: addresses,
// relative paths) is refused with the text the page shows.
Result<OpenTarget> classify_open_target(std::string_view target);

// Addresses that a refused navigation of the main window may hand to the
// system's browser instead: http and https only.
bool is_web_address(std::string_view uri);

} // namespace kelpa
