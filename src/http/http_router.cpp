/*
 * Maps a method and a raw, still encoded path to a route, or to the 400, 404 or 405 answer that
 * refuses it. Both lookups walk one constant table and compare paths segment by segment, so a new
 * row takes effect in routing and in the Allow header together. Percent-decoding comes after the
 * match, which keeps an encoded slash inside its segment. No state is kept between calls.
 */
#include "http/http.h"

#include "base/text.h"

#include <array>

namespace kelpa {

namespace {

struct RouteEntry {
    std::string_view method;
    std::string_view pattern; // "{name}" stands for one whole segment
    ApiRoute route;
};

// In the order the routes are registered.
constexpr std::array<RouteEntry, 8> route_table { {
    { "POST", "/api/ocr", ApiRoute::Ocr },
    { "GET", "/api/ocr/get_options", ApiRoute::OcrOptions },
    { "POST", "/api/doc/upload", ApiRoute::DocUpload },
    { "POST", "/api/doc/result", ApiRoute::DocResult },
    { "POST", "/api/doc/download", ApiRoute::DocDownload },
    { "GET", "/api/doc/download/{key}", ApiRoute::DownloadFile },
    { "GET", "/api/doc/clear/{id}", ApiRoute::DocClear },
    { "GET", "/api/doc/get_options", ApiRoute::DocOptions },
} };

// A leading slash yields an empty first segment: "/api/ocr" gives "", "api", "ocr". A trailing
// slash adds an empty last one, so "/api/ocr/" has four segments and misses the three-segment
// pattern. The views point into `path`.
std::vector<std::string_view> split_segments(std::string_view path)
{
    std::vector<std::string_view> segments;
    size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos)
            return segments;
        start = slash + 1;
    }
}

struct PatternMatch {
    bool matched { false };
    std::string_view parameter_name;
    std::string_view raw_parameter;
};

PatternMatch match_pattern(std::string_view pattern, std::string_view path)
{
    auto wanted = split_segments(pattern);
    auto given = split_segments(path);
    if (wanted.size() != given.size())
        return {};
    PatternMatch match;
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i].starts_with('{')) {
            // A parameter stands for one segment of at least one byte.
            if (given[i].empty())
                return {};
            // Drops the braces: "{key}" has 5 bytes, so 3 are taken from index 1.
            match.parameter_name = wanted[i].substr(1, wanted[i].size() - 2);
            match.raw_parameter = given[i];
        } else if (wanted[i] != given[i]) {
            return {};
        }
    }
    match.matched = true;
    return match;
}

} // namespace

std::string route_methods(std::string_view raw_path)
{
    std::string allow;
    for (auto const& entry : route_table) {
        if (!match_pattern(entry.pattern, raw_path).matched)
            continue;
        allow += allow.empty() ? "" : ", ";
        allow += entry.method;
        if (entry.method == "GET")
            allow += ", HEAD";
    }
    return allow;
}

// DocClear is the one GET route listed, so it is the one that a HEAD request can reach through
// `match_route`.
bool route_changes_state(ApiRoute route)
{
    // Every route that changes something; POST routes never meet HEAD.
    return route == ApiRoute::DocClear || route == ApiRoute::Ocr || route == ApiRoute::DocUpload
        || route == ApiRoute::DocDownload;
}

Result<RouteMatch, HttpAnswer> match_route(std::string_view method, std::string_view raw_path)
{
    std::string_view wanted_method = method == "HEAD" ? std::string_view("GET") : method;
    bool known_path = false;
    for (auto const& entry : route_table) {
        auto match = match_pattern(entry.pattern, raw_path);
        if (!match.matched)
            continue;
        known_path = true;
        // Another row may share this path under a different method, so the search goes on;
        // `known_path` remembers that the answer is then 405, not 404.
        if (entry.method != wanted_method)
            continue;
        RouteMatch found { entry.route, {} };
        if (!match.parameter_name.empty()) {
            found.parameter = percent_decode(match.raw_parameter);
            // Checked on the decoded bytes, since the raw segment can be plain ASCII and still
            // decode badly, as "%FF" does.
            if (!is_valid_utf8(found.parameter))
                return Failure(plain_answer(400,
                    "Invalid URL: Invalid UTF-8 in `" + std::string(match.parameter_name) + "`"));
        }
        return found;
    }
    if (!known_path)
        return Failure(bare_answer(404));
    return Failure(bare_answer(405, { { "Allow", route_methods(raw_path) } }));
}

} // namespace kelpa
