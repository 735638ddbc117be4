#include "http/http.h"

#include "base/text.h"

namespace kelpa {

namespace {

constexpr std::string_view json_type = "application/json";
constexpr std::string_view plain_type = "text/plain; charset=utf-8";

// "application/json" with or without parameters, or any application type with
// the "+json" suffix; letters compare without case.
bool names_json(std::string_view content_type)
{
    auto essence = ascii_lowercase(trim_unicode(content_type.substr(0, content_type.find(';'))));
    auto slash = essence.find('/');
    if (slash == std::string::npos)
        return false;
    auto type = std::string_view(essence).substr(0, slash);
    auto subtype = std::string_view(essence).substr(slash + 1);
    return type == "application" && (subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json")));
}

} // namespace

HttpAnswer json_answer(const Json& value)
{
    return HttpAnswer { .status = 200, .content_type = std::string(json_type), .headers = {}, .body = dump_compact(value) };
}

Json umi_success(Json data)
{
    Json answer = Json::object();
    answer["code"] = 100;
    answer["data"] = std::move(data);
    return answer;
}

Json umi_failure(std::string_view message)
{
    Json answer = Json::object();
    answer["code"] = 902;
    answer["data"] = std::string(message);
    return answer;
}

HttpAnswer plain_answer(int status, std::string_view text)
{
    return HttpAnswer { .status = status, .content_type = std::string(plain_type), .headers = {}, .body = std::string(text) };
}

Result<JsonDocument, HttpAnswer> read_json_body(std::string_view content_type, std::string_view body, bool too_long)
{
    if (!names_json(content_type))
        return Failure(plain_answer(415, "Expected request with `Content-Type: application/json`"));
    if (too_long)
        return Failure(plain_answer(413, "Failed to buffer the request body: length limit exceeded"));
    auto document = parse_json_strict(body);
    if (!document.ok())
        return Failure(plain_answer(400, "Failed to parse the request body as JSON: " + document.error()));
    return std::move(document).value();
}

} // namespace kelpa
