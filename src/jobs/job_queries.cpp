#include "jobs/jobs.h"

#include "base/base64.h"

namespace kelpa {

namespace {

std::string json_string(std::string_view text)
{
    JsonWriter writer(JsonStyle::Compact);
    writer.string(text);
    return writer.take();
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
// so any image file that is there is served.
Result<std::string> page_image(JobStore& store, std::string_view owner, std::string_view id, uint32_t index)
{
    auto record = load_job(store, id, owner);
    if (!record)
        return fail(record.error().text());
    auto bytes = read_file(page_image_path(store, id, index));
    if (!bytes)
        return fail("页面图片不存在");
    return json_string("data:image/jpeg;base64," + base64_encode(*bytes));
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
