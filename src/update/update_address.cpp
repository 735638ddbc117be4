/*
 * Builds the addresses the updater uses and decides which ones it may contact. The manifest
 * address is chosen first, either the loopback one or the built-in one, and that same text later
 * leads back to the origin from which the package is fetched. The package address is that origin,
 * the fixed path and a file name made from version, target and kind. Any other address, such as a
 * redirect target, has to be parsed first and then tested against the two permitted origins and
 * the path rules. Nothing here opens a connection or keeps state between calls.
 */
#include "update/update_internal.h"

#include "base/text.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#ifndef KELPA_OCR_UPDATE_SERVER
#error "KELPA_OCR_UPDATE_SERVER names the update server's host (empty for none); src/update/CMakeLists.txt sets it"
#endif

namespace kelpa {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Copies one part out of the handle and frees libcurl's own string. A part that is absent and a
// part that can't be read both come back as none, so callers can't tell the two apart.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text)
        return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
}

// Compares whole addresses as exact text, so it must be given a string built by one of the two
// manifest address methods. Anything else gives an empty origin, which installer_download_url
// turns into an error.
std::string origin_of(const UpdateConfig& config, std::string_view manifest_url)
{
    if (config.has_server() && manifest_url == config.builtin_manifest_url())
        return "https://" + config.maker_host;
    if (manifest_url == config.local_manifest_url())
        return "http://127.0.0.1:" + std::to_string(config.local_port);
    return {};
}

} // namespace

std::optional<std::string> UpdateConfig::builtin_manifest_url() const
{
    if (!has_server())
        return std::nullopt;
    return "https://" + maker_host + std::string(update_path_prefix) + std::string(update_manifest_file);
}

std::string UpdateConfig::local_manifest_url() const
{
    return "http://127.0.0.1:" + std::to_string(local_port) + std::string(update_path_prefix)
        + std::string(update_manifest_file);
}

UpdateConfig default_update_config()
{
    return UpdateConfig { .maker_host = KELPA_OCR_UPDATE_SERVER };
}

std::optional<std::string> update_manifest_url(const UpdateConfig& config, const std::optional<std::string>& variable)
{
    if (variable && *variable == config.local_manifest_url())
        return config.local_manifest_url();
    return config.builtin_manifest_url();
}

Result<UpdateUrl> parse_update_url(std::string_view text)
{
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url)
        return fail(std::string("out of memory"));
    // With no flags set, libcurl guesses no scheme, so "example/x" is refused. The copy supplies
    // the terminating zero that a string_view may lack.
    if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK)
        return fail("not an address: " + std::string(text));
    UpdateUrl parsed;
    parsed.text = url_part(url.get(), CURLUPART_URL).value_or("");
    parsed.scheme = ascii_lowercase(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
    parsed.host = url_part(url.get(), CURLUPART_HOST).value_or("");
    parsed.path = url_part(url.get(), CURLUPART_PATH).value_or("/");
    if (parsed.scheme != "http" && parsed.scheme != "https")
        return fail("not an http or https address: " + std::string(text));
    if (parsed.host.empty())
        return fail("an address without a host: " + std::string(text));
    // The scheme's default port, given or not, counts as none.
    if (auto port = url_part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
        uint16_t number = 0;
        // The whole text must be digits, and a number above 65535 is reported as out of range
        // rather than wrapped. On https, ":443" never gets here, while ":8443" is stored as 8443.
        auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
        if (error != std::errc() || end != port->data() + port->size())
            return fail("an address with an invalid port: " + std::string(text));
        parsed.port = number;
    }
    // An empty "user:@" is credentials all the same: such an address is refused.
    parsed.has_credentials = url_part(url.get(), CURLUPART_USER).has_value()
        || url_part(url.get(), CURLUPART_PASSWORD).has_value();
    return parsed;
}

bool is_allowed_update_url(const UpdateConfig& config, const UpdateUrl& url)
{
    // An address without a port has an empty optional here, which equals no number, so the
    // loopback origin has to name its port.
    bool local = url.scheme == "http" && url.host == "127.0.0.1" && url.port == config.local_port;
    // Host names compare without case; the default port was dropped by the parser.
    bool maker = config.has_server() && url.scheme == "https"
        && ascii_lowercase(url.host) == ascii_lowercase(config.maker_host) && !url.port.has_value();
    if (!local && !maker)
        return false;
    if (url.has_credentials)
        return false;
    // The prefix ends in a slash, so a sibling such as "/ocr/downloads-old/x" does not match.
    if (!url.path.starts_with(update_path_prefix))
        return false;
    // The URL parser leaves percent-encoded dots alone, but a server may still
    // read "%2e%2e" as a step up.
    std::string dots = ascii_lowercase(url.path);
    // For "/ocr/downloads/%2E%2e/x", lower-casing gives "%2e%2e" at index 15. The first becomes
    // "." and the rest moves left, so the search from 16 finds the second, and the result contains
    // "..". Mixed forms such as ".%2e" end the same way.
    for (size_t at = dots.find("%2e"); at != std::string::npos; at = dots.find("%2e", at + 1))
        dots.replace(at, 3, ".");
    return dots.find("..") == std::string::npos;
}

Result<std::string> installer_file_name(std::string_view version, std::string_view target, PackageKind kind)
{
    // The version becomes part of a file name and an address, so it is checked before use. It is
    // then inserted as written: "1.2.3" for 64-bit Intel Linux as a Debian package gives
    // "Kelpa-OCR-1.2.3-linux-x64.deb".
    if (!parse_version(version))
        return fail(std::string("版本号无效"));
    struct Suffix {
        std::string_view target;
        PackageKind kind;
        std::string_view suffix;
    };
    // Target and kind must both match a row. Debian rows exist for the Linux targets alone, and a
    // target without a row ends in the error below.
    static constexpr Suffix suffixes[] = {
        { "x86_64-unknown-linux-gnu", PackageKind::Archive, "linux-x64.tar.gz" },
        { "x86_64-unknown-linux-gnu", PackageKind::Debian, "linux-x64.deb" },
        { "aarch64-unknown-linux-gnu", PackageKind::Archive, "linux-aarch64.tar.gz" },
        { "aarch64-unknown-linux-gnu", PackageKind::Debian, "linux-aarch64.deb" },
        { "x86_64-pc-windows-msvc", PackageKind::Archive, "windows-x64.zip" },
        { "aarch64-apple-darwin", PackageKind::Archive, "aarch64.dmg" },
        { "x86_64-apple-darwin", PackageKind::Archive, "x64.dmg" },
    };
    for (auto const& suffix : suffixes) {
        if (target == suffix.target && kind == suffix.kind)
            return "Kelpa-OCR-" + std::string(version) + "-" + std::string(suffix.suffix);
    }
    return fail(std::string("这个系统没有对应的安装包"));
}

Result<std::string> installer_download_url(const UpdateConfig& config, std::string_view manifest_url,
    std::string_view file_name)
{
    // The name must stay a single path segment directly below the prefix, so separators and ".."
    // are refused before the parts are joined.
    if (file_name.find('/') != std::string_view::npos || file_name.find('\\') != std::string_view::npos
        || file_name.find("..") != std::string_view::npos)
        return fail(std::string("安装包名称无效"));
    std::string origin = origin_of(config, manifest_url);
    if (origin.empty())
        return fail(std::string("更新地址不在允许范围内"));
    return origin + std::string(update_path_prefix) + std::string(file_name);
}

} // namespace kelpa
