#include "runner/runner.h"

#include "base/log.h"
#include "base/time.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <random>
#include <system_error>
#include <thread>

namespace kelpa {

namespace {

bool coin_flip()
{
    thread_local std::minstd_rand generator { std::random_device {}() };
    return (generator() & 1) != 0;
}

void finish_job(const RunnerContext& context, std::string_view id, const JobOutcome& outcome)
{
    switch (outcome.kind) {
    case JobOutcome::Kind::Cancelled:
        log_info(log_target::jobs, "任务已取消", { field("id", id) });
        return;
    case JobOutcome::Kind::Failed:
        log_warn(log_target::jobs, "任务失败", { field("id", id), field("message", outcome.message) });
        (void)finish_job_run(*context.jobs, id, JobState::Failed, outcome.message);
        return;
    case JobOutcome::Kind::Completed: {
        std::vector<uint32_t> unfinished;
        if (auto record = load_job(*context.jobs, id, context.owner))
            unfinished = unfinished_page_indexes(record->pages);
        // Pages that the page limit left out are no failures.
        std::erase_if(unfinished, [&](uint32_t index) {
            return std::find(outcome.limited.begin(), outcome.limited.end(), index) != outcome.limited.end();
        });
        std::vector<std::string> messages;
        if (!unfinished.empty())
            messages.push_back(completion_message(unfinished));
        if (!outcome.limited.empty())
            messages.push_back(limited_pages_message(outcome.limited));
        std::optional<std::string> message;
        if (!messages.empty())
            message = fmt::format("{}", fmt::join(messages, "；"));
        (void)finish_job_run(*context.jobs, id, JobState::Done, message, static_cast<uint32_t>(outcome.limited.size()));
        if (!unfinished.empty())
            log_warn(log_target::jobs, "任务完成但有页面失败", { field("id", id), field("failed_pages", unfinished.size()) });
        else
            log_info(log_target::jobs, "任务完成", { field("id", id) });
        return;
    }
    }
}

// Marks the oldest queued job running and answers its snapshot.
std::optional<JobRecord> pick_oldest_queued(JobStore& store)
{
    return store.with_records([&](JobMap& records) -> std::optional<JobRecord> {
        JobRecord* chosen = nullptr;
        for (auto& [key, record] : records) {
            if (record.state != JobState::Queued)
                continue;
            // Jobs made within one second start in the order they were submitted.
            if (!chosen || submitted_before(record, *chosen))
                chosen = &record;
        }
        if (!chosen)
            return std::nullopt;
        JobRecord snapshot = clone_job_record(*chosen);
        snapshot.state = JobState::Running;
        snapshot.updated_at = now_iso();
        // Unwritten, the job stays queued in memory as on disk.
        if (auto saved = save_job(store, snapshot); !saved) {
            log_error(log_target::jobs, "无法写入任务状态", { field("error", saved.error().text()) });
            return std::nullopt;
        }
        *chosen = snapshot;
        return snapshot;
    });
}

} // namespace

WorkerInterval::WorkerInterval(std::chrono::milliseconds period, Clock::time_point start)
    : m_period(period)
    , m_next(start)
{
}

WakeReason worker_wait(Notify& wake, WorkerInterval& interval)
{
    if (interval.due(Clock::now())) {
        // Both may be ready: neither is favoured.
        if (coin_flip() && wake.try_take())
            return WakeReason::Notified;
        interval.advance();
        return WakeReason::Tick;
    }
    if (wake.wait_until(interval.next_tick()))
        return WakeReason::Notified;
    interval.advance();
    return WakeReason::Tick;
}

namespace {

// A finished job whose `expiresAt` is above 0 and not above `now`.
bool has_expired(const JobRecord& record, int64_t now)
{
    return is_finished(record.state) && record.expires_at > 0 && record.expires_at <= now;
}

} // namespace

std::vector<std::string> collect_expired_jobs(const JobMap& records, int64_t now)
{
    std::vector<std::string> ids;
    for (auto const& [key, record] : records) {
        if (has_expired(record, now))
            ids.push_back(record.id);
    }
    return ids;
}

size_t sweep_expired_jobs(JobStore& store)
{
    int64_t now = now_millis();
    auto ids = store.with_records([&](JobMap& records) { return collect_expired_jobs(records, now); });
    size_t removed = 0;
    for (auto const& id : ids) {
        // Checked again in the same step as the removal: a job retried since
        // the list was made is no expired job any more, and stays.
        auto aside = set_job_aside(store, id, [now](const JobRecord& record) -> Result<void, JobError> {
            if (!has_expired(record, now))
                return Failure(JobError::not_found());
            return {};
        });
        if (!aside) {
            if (aside.error().kind == JobError::Kind::Storage)
                log_warn(log_target::jobs, "清理任务目录失败",
                    { field("error", aside.error().text()), field("id", id) });
            continue;
        }
        auto discarded = discard_job_folder(aside->folder);
        if (!aside->had_folder || !discarded) {
            std::string error = discarded ? os_error_text(ENOENT) : discarded.error().text();
            log_warn(log_target::jobs, "清理任务目录失败", { field("error", error), field("id", id) });
            continue;
        }
        ++removed;
    }
    if (removed > 0)
        log_info(log_target::jobs, "清理过期任务", { field("removed", removed) });
    return removed;
}

bool pick_and_run_job(const RunnerContext& context)
{
    auto snapshot = pick_oldest_queued(*context.jobs);
    if (!snapshot)
        return false;
    log_info(log_target::jobs, "开始任务", { field("id", snapshot->id), field("pages", snapshot->total_pages) });
    JobOutcome outcome;
    try {
        outcome = run_job(context, *snapshot);
    } catch (std::exception const& error) {
        // Nothing may end the worker thread: the run fails with what went wrong.
        outcome = JobOutcome::failed(error.what());
    }
    finish_job(context, snapshot->id, outcome);
    // Notifications that came while this job ran were folded into one permit,
    // which only this pick used up: jobs still queued behind it would otherwise
    // sit idle until the next tick, minutes away. Wake the next pick now.
    bool more_queued = context.jobs->with_records([](JobMap& records) {
        return std::any_of(records.begin(), records.end(),
            [](auto const& entry) { return entry.second.state == JobState::Queued; });
    });
    if (more_queued)
        context.jobs->wake().notify();
    return true;
}

void job_worker(std::shared_ptr<RunnerContext> context, WorkerOptions options)
{
    WorkerInterval interval(options.period);
    Notify& wake = context->jobs->wake();
    // The first tick is due at once: jobs left queued by the last run start
    // without waiting for a notification. No sweep at start.
    interval.advance();
    // Nothing may end the worker thread: an exception is logged and the next
    // wake-up is served as usual.
    auto guarded = [](auto&& step) {
        try {
            step();
        } catch (std::exception const& error) {
            log_error(log_target::jobs, "任务执行异常", { field("error", error.what()) });
        }
    };
    guarded([&] { pick_and_run_job(*context); });
    for (;;) {
        WakeReason reason = worker_wait(wake, interval);
        if (options.stop && options.stop->load())
            return;
        if (reason == WakeReason::Tick)
            guarded([&] { sweep_expired_jobs(*context->jobs); });
        guarded([&] { pick_and_run_job(*context); });
    }
}

void spawn_job_worker(std::shared_ptr<RunnerContext> context)
{
    std::thread([context = std::move(context)] { job_worker(context); }).detach();
}

std::vector<uint32_t> unfinished_page_indexes(const std::vector<PageResult>& pages)
{
    std::vector<uint32_t> indexes;
    for (auto const& page : pages) {
        if (page.state != JobState::Done)
            indexes.push_back(page.index);
    }
    return indexes;
}

std::vector<std::string> page_index_strings(const std::vector<uint32_t>& indexes)
{
    std::vector<std::string> texts;
    for (size_t i = 0; i < indexes.size() && i < 12; ++i)
        texts.push_back(std::to_string(indexes[i]));
    return texts;
}

std::string completion_message(const std::vector<uint32_t>& unfinished)
{
    return fmt::format("{} 页未识别成功（第 {}{} 页），可单独重试这些页", unfinished.size(),
        fmt::join(page_index_strings(unfinished), "、"), unfinished.size() >= 13 ? " 等" : "");
}

std::string limited_pages_message(const std::vector<uint32_t>& limited)
{
    return fmt::format("{} 页超出页数上限（第 {} 页起），未识别；提高页数上限后重试即可识别", limited.size(),
        limited.empty() ? 0 : limited.front());
}

} // namespace kelpa
