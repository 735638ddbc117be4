/*
 * Answers requests for page images with a status, headers and a body. The request path is decoded
 * and split into a job id and a page number, the job is looked up for the given owner, and only
 * then is the image read from disk. Whichever step fails, the caller gets the same 404 reply.
 */
#include "jobs/jobs.h"

#include "base/text.h"

#include <limits>

namespace kelpa {

namespace {

// C0 and C1 controls, U+0000 to U+001F and U+007F to U+009F, in valid UTF-8.
bool has_control_character(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            return true;
        // U+0080 to U+009F are encoded as C2 80 to C2 9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            // The second byte counts only after C2, since 80 to 9F also end ordinary characters:
            // U+00C0 is C3 80 and passes.
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return true;
        }
    }
    return false;
}

std::optional<uint32_t> parse_page_number(std::string_view text)
{
    auto value = parse_whole_number(text, std::numeric_limits<uint32_t>::max());
    // Page numbers start at 1, so 0 is refused like text that is no number.
    if (!value || *value == 0)
        return std::nullopt;
    return static_cast<uint32_t>(*value);
}

} // namespace

std::optional<PageImageRequest> percent_decode_path(std::string_view request_path)
{
    // Decoding comes before the split and the checks, so an encoded slash or ".." is treated like
    // a plain one.
    std::string decoded = to_valid_utf8(percent_decode(request_path));
    std::string_view rest = decoded;
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    // Splits at the last slash: "/job-7/3" gives id "job-7" and page 3, while "/a/b/3" leaves
    // "a/b", refused below.
    auto slash = rest.rfind('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    std::string_view id = rest.substr(0, slash);
    std::string_view page_part = rest.substr(slash + 1);
    while (!id.empty() && id.front() == '/')
        id.remove_prefix(1);
    while (!id.empty() && id.back() == '/')
        id.remove_suffix(1);
    if (id.empty() || id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos
        || id.find("..") != std::string_view::npos || has_control_character(id))
        return std::nullopt;
    auto page = parse_page_number(page_part);
    if (!page)
        return std::nullopt;
    return PageImageRequest { std::string(id), *page };
}

SchemeResponse page_not_found_response()
{
    return SchemeResponse { 404, { { "Content-Type", "text/plain; charset=utf-8" } }, "page not found" };
}

SchemeResponse serve_page_image(JobStore* store, std::string_view owner, std::string_view request_path)
{
    auto request = percent_decode_path(request_path);
    if (!request || !store)
        return page_not_found_response();
    // Only a job of this profile in the store's map is served; its id names a
    // folder under the jobs root.
    auto record = load_job(*store, request->job_id, owner);
    if (!record)
        return page_not_found_response();
    // The page number is not compared with the record; a page without a readable image ends in the
    // 404.
    auto bytes = read_file(page_image_path(*store, request->job_id, request->page));
    if (!bytes)
        return page_not_found_response();
    return SchemeResponse { 200, { { "Content-Type", "image/jpeg" }, { "Cache-Control", "max-age=600" } },
        std::move(bytes).value() };
}

} // namespace kelpa
