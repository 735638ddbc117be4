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

bool JobStore::is_recognising(std::string_view id) const
{
    std::lock_guard lock(m_recognising_mutex);
    return !m_recognising.empty() && m_recognising == id;
}

RecognisingJob::RecognisingJob(JobStore& store, std::string id)
    : m_store(store)
{
    std::lock_guard lock(m_store.m_recognising_mutex);
    m_store.m_recognising = std::move(id);
}

RecognisingJob::~RecognisingJob()
{
    std::lock_guard lock(m_store.m_recognising_mutex);
    m_store.m_recognising.clear();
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

namespace {

// "512 MB" for whole mebibytes, else the byte count.
std::string size_text(uint64_t bytes)
{
    constexpr uint64_t mebibyte = 1024 * 1024;
    if (bytes >= mebibyte && bytes % mebibyte == 0)
        return fmt::format("{} MB", bytes / mebibyte);
    return fmt::format("{} 字节", bytes);
}

} // namespace

Result<void, JobError> save_job(const JobStore& store, const JobRecord& record)
{
    std::string bytes;
    try {
        bytes = job_record_to_json(record, JsonStyle::Pretty);
    } catch (std::exception const& e) {
        return Failure(JobError::corrupt(e.what()));
    }
    // A record the next start would refuse to read must not be written: the
    // job would vanish with everything in it.
    if (bytes.size() > store.record_size_limit()) {
        return Failure(JobError::storage(
            fmt::format("任务记录将超过大小上限（{}），修改未保存", size_text(store.record_size_limit()))));
    }
    fs::path folder = store.root() / record.id;
    if (auto made = create_folders_synced(folder); !made)
        return Failure(JobError::storage(made.error()));
    auto written = write_file_atomic(folder, save_temp_name(record.id), job_record_file_name, bytes);
    if (!written)
        return Failure(JobError::storage(written.error()));
    remove_job_end_mark(folder);
    return {};
}

Result<JobRecord, JobError> try_update_job(JobStore& store, std::string_view id,
    const std::function<Result<void, JobError>(JobRecord&)>& change)
{
    return store.with_records([&](JobMap& records) -> Result<JobRecord, JobError> {
        auto it = records.find(std::string(id));
        if (it == records.end())
            return Failure(JobError::not_found());
        JobRecord changed = clone_job_record(it->second);
        if (auto checked = change(changed); !checked)
            return Failure(std::move(checked).error());
        changed.updated_at = now_iso();
        // The write happens with the mutex still held, so writes of one job never
        // overlap and reach the disk in the order the changes were made. The map
        // takes the change only once it is on disk: a refused write leaves
        // nothing behind that a reader could see or a later write could carry.
        TRY_VOID(save_job(store, changed));
        it->second = changed;
        return changed;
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

JobPageCounts job_page_counts(JobStore& store)
{
    return store.with_records([](JobMap& records) {
        JobPageCounts counts;
        counts.reserve(records.size());
        for (auto const& [id, record] : records)
            counts.emplace(id, record.total_pages);
        return counts;
    });
}

void emit_page_count_warning(const std::string& error_text, std::string_view job_id)
{
    log_warn(log_target::runner, "无法读取页数，按单页处理", { field("error", error_text), field("id", job_id) });
}

} // namespace kelpa
