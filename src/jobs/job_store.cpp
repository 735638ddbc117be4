#include "jobs/jobs_internal.h"

#include "base/log.h"
#include "base/time.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <fmt/format.h>
#include <system_error>

namespace kelpa {

std::string save_temp_name(std::string_view id) { return fmt::format(".job-{}.tmp", id); }

Result<JobRecord, JobError> load_job(JobStore& store, std::string_view id, std::string_view owner)
{
    return store.with_records([&](JobMap& records) -> Result<JobRecord, JobError> {
        auto it = records.find(std::string(id));
        if (it == records.end())
            return Failure(JobError::not_found());
        // Existence first: another profile's job is "forbidden", never "not found".
        if (it->second.owner != owner)
            return Failure(JobError::forbidden());
        return clone_job_record(it->second);
    });
}

uint64_t next_job_sequence()
{
    static std::atomic<uint64_t> next { 1 };
    return next++;
}

std::vector<JobSummary> list_job_summaries(JobStore& store, std::string_view owner)
{
    return store.with_records([&](JobMap& records) {
        std::vector<const JobRecord*> mine;
        for (auto const& [key, record] : records) {
            if (record.owner == owner)
                mine.push_back(&record);
        }
        std::sort(mine.begin(), mine.end(), [](const JobRecord* a, const JobRecord* b) { return submitted_before(*b, *a); });
        std::vector<JobSummary> summaries;
        summaries.reserve(mine.size());
        for (auto const* record : mine)
            summaries.push_back(job_summary(*record));
        return summaries;
    });
}

Result<void, JobError> save_job(const JobStore& store, const JobRecord& record)
{
    fs::path folder = store.root() / record.id;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return Failure(JobError::storage(os_error_text(ec)));
    std::string bytes;
    try {
        bytes = job_record_to_json(record, JsonStyle::Pretty);
    } catch (std::exception const& e) {
        return Failure(JobError::corrupt(e.what()));
    }
    auto written = write_file_atomic(folder, save_temp_name(record.id), job_record_file_name, bytes);
    if (!written)
        return Failure(JobError::storage(written.error()));
    return {};
}

Result<JobRecord, JobError> try_update_job(JobStore& store, std::string_view id,
    const std::function<Result<void, JobError>(JobRecord&)>& change)
{
    return store.with_records([&](JobMap& records) -> Result<JobRecord, JobError> {
        auto it = records.find(std::string(id));
        if (it == records.end())
            return Failure(JobError::not_found());
        JobRecord& record = it->second;
        if (auto changed = change(record); !changed)
            return Failure(std::move(changed).error());
        record.updated_at = now_iso();
        // The write happens with the mutex still held, so writes of one job never
        // overlap and reach the disk in the order the changes were made. A failed
        // write keeps the change in memory; the next successful write carries it.
        TRY_VOID(save_job(store, record));
        return clone_job_record(record);
    });
}

Result<JobRecord, JobError> update_job(JobStore& store, std::string_view id, const std::function<void(JobRecord&)>& change)
{
    return try_update_job(store, id, [&](JobRecord& record) -> Result<void, JobError> {
        change(record);
        return {};
    });
}

JobRecord clone_job_record(const JobRecord& record) { return record; }

void emit_page_count_warning(const std::string& error_text, std::string_view job_id)
{
    log_warn(log_target::runner, "无法读取页数，按单页处理", { field("error", error_text), field("id", job_id) });
}

} // namespace kelpa
