// The writes of a run: its page results, written at most once an interval,
// and its end. The rule they follow beside the commands' writes is stated in
// jobs.h.

#include "jobs/jobs_internal.h"

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"

#include <algorithm>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelpa {

namespace {

// What the mark holds at most; a longer one is no mark this program wrote.
constexpr uint64_t end_mark_size_limit = 64 * 1024;

} // namespace

void revert_to_saved(const JobStore& store, JobRecord& record)
{
    auto saved = read_saved_job(store, record.id);
    if (!saved)
        return;
    uint64_t sequence = record.sequence;
    record = std::move(saved).value();
    record.sequence = sequence;
}

std::string read_job_end_mark(const fs::path& folder)
{
    auto text = read_record_file(folder / std::string(job_end_mark_name), end_mark_size_limit);
    // Only a whole message counts: it ends with its line feed.
    if (text && text->ends_with('\n') && is_valid_utf8(*text) && !trim_unicode(*text).empty())
        return std::string(trim_unicode(*text));
    return "上次运行结束时任务结果未能保存";
}

Result<void> write_job_end_mark(const fs::path& folder, std::string_view message)
{
    fs::path mark = folder / std::string(job_end_mark_name);
    // The mark matters by being there: a disk too full for its text still takes
    // the empty file (or a part of the text, which lacks the final line feed),
    // which the next start reads as the fixed message.
    auto written = write_file(mark, std::string(message) + "\n");
    if (!kelpa::is_regular_file(mark))
        return written;
    (void)sync_file(mark);
    (void)sync_folder(folder);
    return {};
}

bool has_job_end_mark(const fs::path& folder)
{
    struct stat st {};
    return ::lstat((folder / std::string(job_end_mark_name)).c_str(), &st) == 0;
}

void remove_job_end_mark(const fs::path& folder)
{
    if (!has_job_end_mark(folder))
        return;
    if (::unlink((folder / std::string(job_end_mark_name)).c_str()) == 0)
        (void)sync_folder(folder);
}

DeferredJobWrites::DeferredJobWrites(JobStore& store, std::string id, std::chrono::milliseconds interval,
    uint64_t bytes_per_second)
    : m_store(store)
    , m_id(std::move(id))
    , m_interval(interval)
    , m_rate(bytes_per_second)
    , m_gap(interval)
    , m_last(Clock::now())
{
}

namespace {

// The wait after a write of the job's record: the interval, or as long as `rate`
// bytes a second take to pay for the record's size, whichever is longer.
std::chrono::milliseconds gap_after_write(const JobStore& store, std::string_view id,
    std::chrono::milliseconds interval, uint64_t rate)
{
    if (rate == 0)
        return interval;
    std::error_code error;
    auto size = fs::file_size(store.root() / std::string(id) / std::string(job_record_file_name), error);
    if (error)
        return interval;
    return std::max(interval, std::chrono::milliseconds(size * 1000 / rate));
}

} // namespace

Result<void, JobError> DeferredJobWrites::change(const std::function<void(JobRecord&)>& change)
{
    return m_store.with_records([&](JobMap& records) -> Result<void, JobError> {
        auto it = records.find(m_id);
        if (it == records.end())
            return Failure(JobError::not_found());
        change(it->second);
        it->second.updated_at = now_iso();
        auto now = Clock::now();
        if (now - m_last < m_gap) {
            m_pending = true;
            return {};
        }
        m_last = now;
        m_pending = false;
        auto saved = save_job(m_store, it->second);
        if (!saved)
            revert_to_saved(m_store, it->second);
        else
            m_gap = gap_after_write(m_store, m_id, m_interval, m_rate);
        return saved;
    });
}

Result<void, JobError> DeferredJobWrites::flush()
{
    if (!m_pending)
        return {};
    return m_store.with_records([&](JobMap& records) -> Result<void, JobError> {
        auto it = records.find(m_id);
        if (it == records.end() || it->second.state == JobState::Running)
            return {};
        m_pending = false;
        auto saved = save_job(m_store, it->second);
        if (!saved)
            revert_to_saved(m_store, it->second);
        return saved;
    });
}

Result<void, JobError> finish_job_run(JobStore& store, std::string_view id, JobState state,
    std::optional<std::string> error, uint32_t limited_pages)
{
    return store.with_records([&](JobMap& records) -> Result<void, JobError> {
        auto it = records.find(std::string(id));
        if (it == records.end() || it->second.state != JobState::Running)
            return {};
        JobRecord& record = it->second;
        record.state = state;
        record.error = std::move(error);
        record.expires_at = expiry_from_now();
        record.limited_pages = limited_pages;
        record.updated_at = now_iso();
        auto saved = save_job(store, record);
        if (saved)
            return {};

        std::string reason = fmt::format("任务结果未能保存：{}", saved.error().text());
        // A run that failed for the same reason (its pages could not be stored) says it once.
        std::string message = record.error && *record.error != saved.error().text()
            ? fmt::format("{}；{}", *record.error, reason)
            : reason;
        log_error(log_target::jobs, "无法写入任务状态", { field("error", saved.error().text()), field("id", id) });
        int64_t expires_at = record.expires_at;
        std::string updated_at = record.updated_at;
        revert_to_saved(store, record);
        record.state = JobState::Failed;
        record.error = message;
        record.expires_at = expires_at;
        record.updated_at = std::move(updated_at);
        if (auto marked = write_job_end_mark(store.root() / record.id, message); !marked) {
            log_error(log_target::jobs, "无法写入任务结束标记",
                { field("error", marked.error()), field("id", id) });
        }
        return saved;
    });
}

} // namespace kelpa
