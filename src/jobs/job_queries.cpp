#include "jobs/jobs.h"

#include "jobs/job_lifecycle.h"

#include "base/base64.h"

#include <fmt/format.h>

#include <optional>

namespace kelpa {

namespace {

std::string json_string(std::string_view text)
{
    JsonWriter writer(JsonStyle::Compact);
    writer.string(text);
    return writer.take();
}

// The media type of an image file the web view can show, by its first bytes.
std::optional<std::string_view> shown_image_type(std::string_view bytes)
{
    if (bytes.starts_with("\xFF\xD8\xFF"))
        return "image/jpeg";
    if (bytes.starts_with("\x89PNG\r\n\x1A\n"))
        return "image/png";
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a"))
        return "image/gif";
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
        return "image/webp";
    if (bytes.starts_with("BM"))
        return "image/bmp";
    return std::nullopt;
}

} // namespace

fs::path page_image_path(const JobStore& store, std::string_view id, uint32_t index)
{
    return store.root() / std::string(id) / "pages" / page_image_name(index);
}

Result<std::string> list_jobs(JobStore& store, std::string_view owner)
{
    return job_summaries_to_json(list_job_summaries(store, owner));
}

Result<std::string> get_job(JobStore& store, std::string_view owner, std::string_view id)
{
    auto record = load_job(store, id, owner);
    if (!record)
        return fail(record.error().text());
    return job_record_to_json(*record, JsonStyle::Compact);
}

// The job must exist for the profile; the index is not compared with its pages,
// so any image file that is there is served. Until the engine has rendered the
// page image of a job made from one image (an engine that cannot start never
// does), the stored input itself is the page when the web view can show it.
Result<std::string> page_image(JobStore& store, std::string_view owner, std::string_view id, uint32_t index)
{
    auto record = load_job(store, id, owner);
    if (!record)
        return fail(record.error().text());
    if (auto bytes = read_file(page_image_path(store, id, index)))
        return json_string("data:image/jpeg;base64," + base64_encode(*bytes));
    if (record->kind == SourceKind::Image && index == 1) {
        if (auto original = read_file(store.root() / std::string(id) / std::string(original_file_name))) {
            if (auto type = shown_image_type(*original))
                return json_string(fmt::format("data:{};base64,{}", *type, base64_encode(*original)));
        }
    }
    return fail("页面图片不存在");
}

Result<std::string> page_path(JobStore& store, std::string_view owner, std::string_view id, uint32_t index)
{
    auto record = load_job(store, id, owner);
    if (!record)
        return fail(record.error().text());
    auto path = page_image_path(store, id, index);
    if (!kelpa::is_regular_file(path))
        return fail("页面不存在");
    return json_string(path_text(path));
}

} // namespace kelpa
