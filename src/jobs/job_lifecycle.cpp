#include "jobs/job_lifecycle.h"

#include "base/log.h"
#include "base/time.h"
#include "sidecar/sidecar.h"

#include <algorithm>
#include <system_error>

namespace kelpa {

namespace {

void requeue_page_result(PageResult& page)
{
    page.state = JobState::Queued;
    page.error.reset();
}

std::string summary_json(const JobRecord& record) { return job_summary_to_json(job_summary(record)); }

} // namespace

Result<JobRecord, JobError> requeue_job(JobStore& store, std::string_view owner, std::string_view id,
    EditedPages edited)
{
    TRY(load_job(store, id, owner));
    // The running check is made again under the mutex, in the same step as the
    // change, so a job the worker has just picked is never re-queued under it.
    return try_update_job(store, id, [edited](JobRecord& record) -> Result<void, JobError> {
        if (record.state == JobState::Running)
            return Failure(JobError::running(JobError::Refused::Retry));
        bool all_done = !record.pages.empty()
            && std::all_of(record.pages.begin(), record.pages.end(),
                [](const PageResult& p) { return p.state == JobState::Done; });
        record.state = JobState::Queued;
        record.error.reset();
        for (auto& page : record.pages) {
            if (edited == EditedPages::Keep && page.edited) {
                // The runner recognises every page that is not done: a kept page
                // must be done, so that the text the user typed stays its result.
                page.state = JobState::Done;
                page.error.reset();
                continue;
            }
            if (all_done || page.state != JobState::Done)
                requeue_page_result(page);
        }
        record.done_pages = count_done_pages(record.pages);
        return {};
    });
}

Result<JobRecord, JobError> requeue_page(JobStore& store, std::string_view owner, std::string_view id, uint32_t index)
{
    TRY(load_job(store, id, owner));
    return try_update_job(store, id, [index](JobRecord& record) -> Result<void, JobError> {
        if (record.state == JobState::Running)
            return Failure(JobError::running(JobError::Refused::Retry));
        auto page = std::find_if(record.pages.begin(), record.pages.end(),
            [index](const PageResult& p) { return p.index == index; });
        if (page == record.pages.end())
            return Failure(JobError::page_not_found(index));
        record.state = JobState::Queued;
        record.error.reset();
        requeue_page_result(*page);
        record.done_pages = count_done_pages(record.pages);
        return {};
    });
}

Result<JobRecord, JobError> mark_job_cancelled(JobStore& store, std::string_view owner, std::string_view id)
{
    TRY(load_job(store, id, owner));
    // Decided under the mutex: a job that finished meanwhile keeps its final
    // state and is answered unchanged, unwritten.
    return store.with_records([&](JobMap& records) -> Result<JobRecord, JobError> {
        auto it = records.find(std::string(id));
        if (it == records.end())
            return Failure(JobError::not_found());
        if (is_finished(it->second.state))
            return clone_job_record(it->second);
        JobRecord record = clone_job_record(it->second);
        record.state = JobState::Cancelled;
        record.error.reset();
        record.updated_at = now_iso();
        // Kept only once written, as every change of a job.
        TRY_VOID(save_job(store, record));
        it->second = record;
        return record;
    });
}

Result<JobRecord, JobError> cancel_and_interrupt(const JobContext& context, std::string_view id)
{
    auto record = TRY(mark_job_cancelled(*context.jobs, context.owner, id));
    if (record.state == JobState::Cancelled) {
        // The state is stored first, so the runner's failing call finds the job
        // cancelled. Only the job that is with the engine right now stops it: a
        // queued job's cancellation must not break another job's page, an export
        // or an HTTP request.
        bool stopped = context.jobs->is_recognising(id) && kill_engine_now(*context.engine);
        log_cancel_event(id, stopped);
    }
    return record;
}

void log_cancel_event(std::string_view id, bool stopped)
{
    log_info(log_target::runner, "任务已取消，中断当前识别", { field("id", id), field("stopped", stopped) });
}

namespace {

// Made under the store's mutex, in the same step as the removal: a job the
// worker has just picked is never removed under it.
Result<JobAside, JobError> set_removable_job_aside(JobStore& store, std::string_view owner, std::string_view id)
{
    return set_job_aside(store, id, [owner](const JobRecord& record) -> Result<void, JobError> {
        if (record.owner != owner)
            return Failure(JobError::forbidden());
        if (record.state == JobState::Running)
            return Failure(JobError::running());
        return {};
    });
}

} // namespace

Result<std::string> retry_job(JobStore& store, std::string_view owner, std::string_view id, EditedPages edited)
{
    auto record = requeue_job(store, owner, id, edited);
    if (!record)
        return fail(record.error().text());
    store.wake().notify();
    return summary_json(*record);
}

Result<std::string> retry_page(JobStore& store, std::string_view owner, std::string_view id, uint32_t index)
{
    auto record = requeue_page(store, owner, id, index);
    if (!record)
        return fail(record.error().text());
    store.wake().notify();
    return summary_json(*record);
}

Result<std::string> cancel_job(const JobContext& context, std::string_view id)
{
    auto record = cancel_and_interrupt(context, id);
    if (!record)
        return fail(record.error().text());
    return summary_json(*record);
}

Result<std::string> delete_job(JobStore& jobs, JobReferences& books, std::string_view owner, std::string_view id)
{
    // Taken before the job leaves the store: its books' tables of contents drop
    // the entries that point into its pages and move the later ones back.
    auto pages = job_page_counts(jobs);
    // The job is gone once its folder is set aside; the job store's mutex is
    // released before the book library's is taken.
    auto aside = set_removable_job_aside(jobs, owner, id);
    if (!aside)
        return fail(aside.error().text());
    // Until the books are done the folder stays aside, so that a crash or a
    // failed book write is finished by the next start.
    if (auto detached = books.forget_job(id, pages); !detached)
        return fail(std::move(detached).error());
    if (auto removed = discard_job_folder(aside->folder); !removed)
        return fail(removed.error().text());
    return std::string("null");
}

} // namespace kelpa
