/*
 * Builds and recognises the application's page addresses and sorts other targets into file paths
 * and addresses for the system to open. These are checks on text alone: no file is touched and
 * nothing is opened.
 */
#include "shell/open_target.h"

#include "base/text.h"

#include <fmt/format.h>

#include <optional>

namespace kelpa {

namespace {

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The scheme of an absolute URI (letters, digits, "+", "-", "." after a first
// letter, then ":"), lowercased; none when the text does not start with one.
std::optional<std::string> uri_scheme(std::string_view uri)
{
    if (uri.empty() || !is_alpha(uri.front()))
        return std::nullopt;
    for (size_t i = 1; i < uri.size(); ++i) {
        char c = uri[i];
        if (c == ':')
            return ascii_lowercase(uri.substr(0, i));
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    return std::nullopt;
}

bool has_host(std::string_view uri, std::string_view scheme)
{
    auto rest = uri.substr(scheme.size() + 1);
    return rest.starts_with("//") && rest.size() > 2 && rest[2] != '/';
}

} // namespace

std::string app_page_uri(std::string_view path)
{
    return fmt::format("{}://{}{}", app_scheme, app_host, path);
}

bool is_app_page_uri(std::string_view uri)
{
    auto origin = fmt::format("{}://{}", app_scheme, app_host);
    if (!uri.starts_with(origin))
        return false;
    auto rest = uri.substr(origin.size());
    // A matching prefix is not enough: the host must end here, or a longer host name that begins
    // with the same letters would pass. A port is refused as well.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_web_address(std::string_view uri)
{
    auto scheme = uri_scheme(uri);
    return scheme && (*scheme == "http" || *scheme == "https") && has_host(uri, *scheme);
}

Result<OpenTarget> classify_open_target(std::string_view target)
{
    // Text with a NUL would be cut short by the system calls that get it.
    if (target.empty() || target.find('\0') != std::string_view::npos)
        return fail(fmt::format("不能打开这个地址：{}", to_valid_utf8(target)));
    // Tested before the scheme, so a path that contains a colon stays a path.
    if (target.front() == '/')
        return OpenTarget { OpenTarget::Kind::Path, std::string(target) };
    auto scheme = uri_scheme(target);
    if (scheme && (*scheme == "mailto" || *scheme == "tel" || is_web_address(target)))
        return OpenTarget { OpenTarget::Kind::Address, std::string(target) };
    // Without a scheme the text is most likely a relative path, so the error asks for an absolute
    // one. Other schemes, and http without a host, get the general error below.
    if (!scheme)
        return fail(fmt::format("不能打开这个路径：{}（需要绝对路径）", to_valid_utf8(target)));
    return fail(fmt::format("不能打开这个地址：{}", to_valid_utf8(target)));
}

} // namespace kelpa
