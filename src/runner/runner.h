#pragma once

// The job worker and the job runner. The worker is one long-lived thread that
// takes the oldest queued job, marks it running, hands it to the runner and
// writes its final state; on its timed wake-ups it first removes finished jobs
// whose retention has run out. The runner renders a job's document into page
// images and recognises it page by page, storing each page as it arrives.

#include "base/json.h"
#include "base/sync.h"
#include "jobs/job_record.h"
#include "jobs/jobs.h"
#include "runner/runner_context.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpa {

struct SidecarError;

// ---- Runner ---------------------------------------------------------------

struct JobOutcome {
    enum class Kind { Completed, Cancelled, Failed };
    Kind kind { Kind::Completed };
    std::string message; // Failed only: becomes the job's error
    // Completed only: the pages that the page limit left out (not rendered, not
    // sent to the engine, still queued), in list order.
    std::vector<uint32_t> limited;

    static JobOutcome completed(std::vector<uint32_t> limited = {})
    {
        return { Kind::Completed, {}, std::move(limited) };
    }
    static JobOutcome cancelled() { return { Kind::Cancelled, {}, {} }; }
    static JobOutcome failed(std::string message) { return { Kind::Failed, std::move(message), {} }; }

    bool operator==(const JobOutcome&) const = default;
};

// Engine time-outs of the runner's calls.
inline constexpr std::chrono::milliseconds render_timeout { 600'000 };
inline constexpr std::chrono::milliseconds layout_timeout { 120'000 };
inline constexpr std::chrono::milliseconds recognise_timeout { 600'000 };
// The pixel bound handed to rendering and layout.
inline constexpr int64_t max_page_pixels = 120'000'000;
// How many of the following pages a page request names to the engine, which
// prepares them on its worker processes while the runner stores this page.
inline constexpr size_t ahead_pages = 64;
// Time-out of the request that tells the engine to drop pages it prepares ahead.
inline constexpr std::chrono::milliseconds ahead_drop_timeout { 10'000 };

// Recognises the job of `snapshot` (the copy the worker took when it marked the
// job running): renders the page images when the first or the last is missing,
// then sends every page that is not done to the engine and stores each result
// at once (`DeferredJobWrites`: on disk at most once an interval, less often
// as the record grows). Pages past the page limit that rendering left out are
// not sent. The job's own state is left to the worker and to cancellation.
JobOutcome run_job(const RunnerContext& context, const JobRecord& snapshot);

// True when the job reads as cancelled; false for any other state or when it
// cannot be read.
bool is_job_cancelled(const RunnerContext& context, std::string_view id);
// The message a failed page gets: none for the engine's own "CANCELLED" error,
// otherwise the error's text.
std::optional<std::string> page_error_text(const SidecarError& error);
// `dimensions` of an engine reply when it is an object whose `width` and
// `height` are numbers above 0.
std::optional<PageDimensions> read_page_dimensions(const Json& reply);
// The warnings of an engine reply: the texts of its "warnings" array; none when it has none.
std::vector<std::string> read_page_warnings(const Json& reply);

// ---- Worker ---------------------------------------------------------------

inline constexpr std::chrono::milliseconds worker_period { 300'000 };

struct WorkerOptions {
    std::chrono::milliseconds period { worker_period };
    // Tests only: the worker returns after the wait in which it finds this set
    // (set it, then signal the store's `wake`). The application never stops it.
    std::shared_ptr<std::atomic<bool>> stop;
};

// Ticks every `period` from its creation, the first at once. A tick that falls
// due while nobody waits is kept: missed ticks are delivered one per wait,
// without delay, until the schedule has caught up.
class WorkerInterval {
public:
    explicit WorkerInterval(std::chrono::milliseconds period, Clock::time_point start = Clock::now());

    Clock::time_point next_tick() const { return m_next; }
    bool due(Clock::time_point now) const { return now >= m_next; }
    // Consumes the tick that is due.
    void advance() { m_next += m_period; }

private:
    std::chrono::milliseconds m_period;
    Clock::time_point m_next;
};

enum class WakeReason { Notified, Tick };

// Waits for the store's `wake` or the interval's next tick, whichever comes
// first; when both are ready, either is taken with equal chance. The other one
// stays: a due tick stays due, a later notification is stored as the permit.
WakeReason worker_wait(Notify& wake, WorkerInterval& interval);

// The body of the worker thread: waits, sweeps on ticks, picks and runs at most
// one job per wake-up. Never returns in the application.
void job_worker(std::shared_ptr<RunnerContext> context, WorkerOptions options = {});
// Starts `job_worker` on a thread of its own, detached.
void spawn_job_worker(std::shared_ptr<RunnerContext> context);

// Ids of the finished jobs whose `expiresAt` is above 0 and not above `now`.
std::vector<std::string> collect_expired_jobs(const JobMap& records, int64_t now);
// Removes the expired jobs from the store and their folders from the disk;
// answers how many folders were removed.
size_t sweep_expired_jobs(JobStore& store);
// Marks the oldest queued job running, runs it and writes its final state.
// Answers false when no job was run.
bool pick_and_run_job(const RunnerContext& context);

// The `index` of every page that is not done, in list order.
std::vector<uint32_t> unfinished_page_indexes(const std::vector<PageResult>& pages);
// The first 12 indexes as decimal texts.
std::vector<std::string> page_index_strings(const std::vector<uint32_t>& indexes);
// "{n} 页未识别成功（第 a、b…{ 等} 页），可单独重试这些页".
std::string completion_message(const std::vector<uint32_t>& unfinished);
// "{n} 页超出页数上限（第 {first} 页起），未识别；提高页数上限后重试即可识别".
std::string limited_pages_message(const std::vector<uint32_t>& limited);

} // namespace kelpa
