/*
 * Turns JSON values into HTTP answers and screens JSON requests, where a wrong content type, an
 * oversized body or unparsable text each becomes a ready 4xx answer for the caller to send.
 */
#include "http/http.h"

#include "base/text.h"

namespace kelpa {

namespace {

constexpr std::string_view json_type = "application/json";

// "application/json" with or without parameters, or any application type with
// the "+json" suffix; letters compare without case.
bool names_json(std::string_view content_type)
{
    // Parameters go first: " Application/LD+JSON; charset=utf-8" becomes "application/ld+json".
    auto essence = ascii_lowercase(trim_unicode(content_type.substr(0, content_type.find(';'))));
    auto slash = essence.find('/');
    if (slash == std::string::npos)
        return false;
    // Both views point into `essence`, which must outlive them.
    auto type = std::string_view(essence).substr(0, slash);
    auto subtype = std::string_view(essence).substr(slash + 1);
    // The size check refuses a bare "+json", exactly 5 characters with nothing before the suffix.
    return type == "application" && (subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json")));
}

} // namespace

HttpAnswer json_answer(const Json& value)
{
    HttpAnswer answer;
    answer.content_type = std::string(json_type);
    answer.body = dump_compact(value);
    return answer;
}

Json umi_success(Json data)
{
    Json answer = Json::object();
    answer["code"] = 100;
    answer["data"] = std::move(data);
    return answer;
}

// The message takes the place of the data, so only `code` tells failure (902) from success (100).
Json umi_failure(std::string_view message)
{
    Json answer = Json::object();
    answer["code"] = 902;
    answer["data"] = std::string(message);
    return answer;
}

// Empty means go on; a missing header, passed as "", has no slash and gets the 415.
std::optional<HttpAnswer> refuse_json_content_type(std::string_view content_type)
{
    if (!names_json(content_type))
        return plain_answer(415, "Expected request with `Content-Type: application/json`");
    return std::nullopt;
}

HttpAnswer json_body_too_long()
{
    return plain_answer(413, "Failed to buffer the request body: length limit exceeded");
}

Result<JsonDocument, HttpAnswer> parse_json_body(std::string_view body)
{
    auto document = parse_json_strict(body);
    if (!document.ok())
        return Failure(plain_answer(400, "Failed to parse the request body as JSON: " + document.error()));
    return std::move(document).value();
}

} // namespace kelpa
