#pragma once

// Answers of the application's own scheme, kelpa://app/... No GTK here.

#include "jobs/jobs.h"
#include "shell/embedded_assets.h"

#include <span>
#include <string_view>

namespace kelpa {

// 200 with the asset and its type, the HTML document also with the page's
// Content-Security-Policy header (when `policy` is not empty); 404 when nothing
// answers the path; 500 when the stored asset is damaged.
SchemeResponse serve_app_asset(std::span<const EmbeddedAsset> table, std::string_view policy,
    std::string_view request_path);

} // namespace kelpa
