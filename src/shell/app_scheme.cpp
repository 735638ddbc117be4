#include "shell/app_scheme.h"

#include "base/log.h"
#include "shell/asset_lookup.h"

namespace kelpa {

namespace {

SchemeResponse text_response(int status, std::string body)
{
    return { status, { { "Content-Type", "text/plain; charset=utf-8" } }, std::move(body) };
}

} // namespace

SchemeResponse serve_app_asset(std::span<const EmbeddedAsset> table, std::string_view policy,
    std::string_view request_path)
{
    auto asset = lookup_asset(table, request_path);
    if (!asset) {
        if (asset.error().kind == AssetError::Kind::Corrupt) {
            log_error("kelpa_ocr_lib::shell", "内置资源已损坏", { field("detail", asset.error().detail) });
            return text_response(500, "asset damaged");
        }
        return text_response(404, "not found");
    }
    SchemeResponse response { 200, { { "Content-Type", std::string(asset->mime_type) } }, std::move(asset->bytes) };
    // The page declares its policy in a <meta> element; the header repeats it so
    // that it holds from the first byte of the document.
    if (asset->mime_type == "text/html" && !policy.empty())
        response.headers.emplace_back("Content-Security-Policy", std::string(policy));
    return response;
}

} // namespace kelpa
