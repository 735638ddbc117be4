// The job worker's timing, picking and sweeping, with short injected periods.

#include "runner_test_support.h"

#include "base/log.h"
#include "base/time.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kelpa::testing {
namespace {

using namespace std::chrono_literals;
using S = JobState;

// The zeros in front make the ids sort as text in the order of their numbers, so a test can choose
// ids whose order differs from the order of submission.
std::string job_id(unsigned n) { return fmt::format("job_{:032x}", n); }

// An interval's first tick is due at its start time. With a start 500 ms back and a period of 200
// ms, ticks were due 500, 300 and 100 ms ago, and the next comes 100 ms from now.
TEST(WorkerWait, MissedTicksArriveBackToBackThenTheScheduleHoldsAgain)
{
    Notify wake;
    auto period = 200ms;
    // Started two and a half periods ago: three ticks are due.
    WorkerInterval interval(period, Clock::now() - 500ms);
    auto started = Clock::now();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(worker_wait(wake, interval), WakeReason::Tick);
    // The three overdue ticks come without a wait between them: even one full period would take
    // 200 ms and break this bound.
    EXPECT_LT(Clock::now() - started, 50ms);
    EXPECT_EQ(worker_wait(wake, interval), WakeReason::Tick);
    // The fourth tick keeps to the original schedule, about 100 ms after the start. The bound of
    // 80 ms leaves room for the time between the two clock readings.
    EXPECT_GE(Clock::now() - started, 80ms);
}

TEST(WorkerWait, ANotificationEndsTheWaitAndIsKeptWhenATickWins)
{
    Notify wake;
    // Ten seconds keeps the next tick out of the way, so the wait below can end only through the
    // notification.
    WorkerInterval interval(10s);
    interval.advance(); // the first tick has been taken
    wake.notify();
    wake.notify(); // two notifications count as one
    EXPECT_EQ(worker_wait(wake, interval), WakeReason::Notified);
    EXPECT_FALSE(wake.try_take());

    // A due tick and a stored permit: either may come first, and neither is lost.
    int notified = 0, ticks = 0;
    // Which of the two wins may differ from round to round, so the test repeats the round and
    // checks the totals: 40 rounds of two waits must give 40 of each.
    for (int round = 0; round < 40; ++round) {
        // One tick is overdue and the next is an hour away, so a round cannot yield two ticks.
        WorkerInterval due(1h, Clock::now() - 1ms);
        wake.notify();
        for (int i = 0; i < 2; ++i)
            (worker_wait(wake, due) == WakeReason::Notified ? notified : ticks)++;
        EXPECT_FALSE(wake.try_take());
    }
    EXPECT_EQ(notified, 40);
    EXPECT_EQ(ticks, 40);
}

// Job 3 is the oldest but already done, so it is passed over. Of the queued ones job 2 is a second
// older than job 1, although its id is higher.
TEST(WorkerPick, TheOldestQueuedJobIsTakenAndAFailedWriteQueuesItAgain)
{
    RunnerFixture fx;
    fx.behave({ { "pages", 1 } });
    fx.add_job(job_id(1), { S::Queued }, OcrMode::Books, S::Queued, "2024-05-01T08:30:02Z");
    fx.add_job(job_id(2), { S::Queued }, OcrMode::Books, S::Queued, "2024-05-01T08:30:01Z");
    fx.add_job(job_id(3), { S::Queued }, OcrMode::Books, S::Done, "2024-05-01T08:30:00Z");

    LogCapture logs;
    // One call runs one job to its end and returns true. Job 1 is still queued afterwards.
    EXPECT_TRUE(pick_and_run_job(*fx.context));
    EXPECT_EQ(fx.job(job_id(2)).state, S::Done);
    EXPECT_EQ(fx.job(job_id(1)).state, S::Queued);
    auto started = logs.with_message("开始任务");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].field_value("id"), job_id(2));
    EXPECT_EQ(started[0].field_value("pages"), "1");
    EXPECT_EQ(logs.with_message("任务完成").size(), 1u);

    // The "running" state cannot be written: the job stays queued and is not run.
    fs::remove_all(fx.job_dir(job_id(1)));
    // With a plain file at the folder's path, job.json cannot be written inside it.
    ASSERT_TRUE(write_file(fx.job_dir(job_id(1)), "a file where the folder should be").ok());
    fx.clear_calls();
    // False means that no job was run, here because of the failed write and at the end of the test
    // because the store is empty.
    EXPECT_FALSE(pick_and_run_job(*fx.context));
    EXPECT_EQ(fx.job(job_id(1)).state, S::Queued);
    EXPECT_EQ(logs.with_message("无法写入任务状态").size(), 1u);
    EXPECT_TRUE(fx.calls().empty());

    fs::remove(fx.job_dir(job_id(1)));
    fx.store().with_records([](JobMap& records) { records.clear(); });
    EXPECT_FALSE(pick_and_run_job(*fx.context));
}

// Files submitted within one second share their `createdAt`; they start, and
// are listed, in the order they were submitted, never in the order of their
// random ids.
TEST(WorkerPick, JobsOfTheSameSecondStartInSubmissionOrder)
{
    RunnerFixture fx;
    fx.behave({ { "pages", 1 } });
    // Sorted by id these would run as 1, 2, 3, 5, 7, 9, so an order taken from the ids cannot pass
    // by chance.
    const std::vector<std::string> submitted { job_id(9), job_id(3), job_id(7), job_id(1), job_id(5), job_id(2) };
    for (auto const& id : submitted) {
        JobRecord record = make_job(id, S::Queued, "2024-05-01T08:30:00Z");
        record.mode = OcrMode::Books;
        record.pages.push_back(make_page(1, S::Queued, ""));
        record.total_pages = 1;
        fs::create_directories(fx.job_dir(id));
        ASSERT_TRUE(write_file(fx.job_dir(id) / "original", "%PDF-fake"));
        // The order of these inserts is the only thing that tells the jobs apart in time, as their
        // createdAt is the same.
        ASSERT_TRUE(insert_job(fx.store(), record));
    }
    std::vector<std::string> listed;
    for (auto const& summary : list_job_summaries(fx.store(), "local"))
        listed.push_back(summary.id);
    // The list shows the newest job first, so it is the submission order reversed.
    EXPECT_EQ(listed, std::vector<std::string>(submitted.rbegin(), submitted.rend()));

    LogCapture logs;
    for (size_t i = 0; i < submitted.size(); ++i)
        ASSERT_TRUE(pick_and_run_job(*fx.context));
    std::vector<std::string> started;
    for (auto const& event : logs.with_message("开始任务"))
        started.push_back(event.field_value("id"));
    EXPECT_EQ(started, submitted);
}

TEST(Worker, JobsQueuedAtStartArePickedWithoutANotification)
{
    RunnerFixture fx;
    auto job = fx.add_job(job_id(1), { S::Queued }, OcrMode::Books);
    fx.render_pages(job.id, 1);
    // With the permit gone and an hour between ticks, the worker has to look at the queue by
    // itself when it starts.
    fx.store().wake().try_take(); // no permit left for the worker
    WorkerThread worker(fx.context, 1h);
    EXPECT_TRUE(eventually([&] { return fx.job(job.id).state == S::Done; }));
}

TEST(Worker, JobsQueuedDuringARunFollowOneAnotherWithoutWaitingForATick)
{
    RunnerFixture fx;
    // Half a second in the first job's reading leaves time to queue two more jobs behind it.
    fx.behave({ { "sleep", { { "ocr.document:1", 0.5 } } } });
    auto first = fx.add_job(job_id(1), { S::Queued }, OcrMode::Books, S::Queued, "2024-05-01T08:30:00Z");
    fx.render_pages(first.id, 1);
    WorkerThread worker(fx.context, 1h);
    ASSERT_TRUE(eventually([&] { return fx.call_names().size() == 1; }));

    // Two jobs arrive while the first runs; their two notifications fold into
    // one permit, yet both run, oldest first, long before the hour's tick.
    auto second = fx.add_job(job_id(2), { S::Queued }, OcrMode::Books, S::Queued, "2024-05-01T08:30:01Z");
    auto third = fx.add_job(job_id(3), { S::Queued }, OcrMode::Books, S::Queued, "2024-05-01T08:30:02Z");
    // The worker is still busy with the first job, so the images are in place before it gets to
    // these two.
    fx.render_pages(second.id, 1);
    fx.render_pages(third.id, 1);
    fx.store().wake().notify();
    fx.store().wake().notify();

    // Capturing starts after the first job has begun, so only the starts of the second and third
    // are expected below.
    LogCapture logs;
    ASSERT_TRUE(eventually([&] { return fx.job(third.id).state == S::Done; }));
    EXPECT_EQ(fx.job(first.id).state, S::Done);
    EXPECT_EQ(fx.job(second.id).state, S::Done);
    auto started = logs.with_message("开始任务");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].field_value("id"), second.id);
    EXPECT_EQ(started[1].field_value("id"), third.id);
}

// Three jobs are past their expiry, one of them without a folder, one expires in an hour and one
// is given no expiry here. Only the first three may leave the store.
TEST(Worker, TicksSweepExpiredJobsWithTheirFolders)
{
    RunnerFixture fx;
    int64_t past = now_millis() - 1000;
    auto expired = fx.add_job(job_id(1), { S::Done }, OcrMode::Books, S::Done);
    auto expired_failed = fx.add_job(job_id(2), { S::Failed }, OcrMode::Books, S::Failed);
    auto kept_forever = fx.add_job(job_id(3), { S::Done }, OcrMode::Books, S::Done);
    auto later = fx.add_job(job_id(4), { S::Done }, OcrMode::Books, S::Cancelled);
    auto folder_gone = fx.add_job(job_id(5), { S::Done }, OcrMode::Books, S::Done);
    for (auto const& id : { expired.id, expired_failed.id, folder_gone.id })
        fx.edit(id, [&](JobRecord& r) { r.expires_at = past; });
    fx.edit(later.id, [&](JobRecord& r) { r.expires_at = now_millis() + 3'600'000; });
    fs::remove_all(fx.job_dir(folder_gone.id));

    // This call only names the expired jobs. They remain in the store until the worker's tick, as
    // the load_job check below confirms.
    auto ids = fx.store().with_records([&](JobMap& records) { return collect_expired_jobs(records, now_millis()); });
    EXPECT_EQ(ids, (std::vector<std::string> { expired.id, expired_failed.id, folder_gone.id }));

    LogCapture logs;
    WorkerThread worker(fx.context, 400ms);
    // Nothing is swept at start, only at the first timed tick.
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(load_job(fx.store(), expired.id, "local").ok());
    ASSERT_TRUE(eventually([&] { return !logs.with_message("清理过期任务").empty(); }, 3s));

    // All three records are removed, but the count covers only the jobs whose folder was deleted
    // too. The job without a folder gives the warning checked below.
    EXPECT_EQ(logs.with_message("清理过期任务")[0].field_value("removed"), "2");
    for (auto const& id : { expired.id, expired_failed.id, folder_gone.id })
        EXPECT_FALSE(load_job(fx.store(), id, "local").ok()) << id;
    EXPECT_FALSE(fs::exists(fx.job_dir(expired.id)));
    EXPECT_FALSE(fs::exists(fx.job_dir(expired_failed.id)));
    EXPECT_TRUE(fs::exists(fx.job_dir(kept_forever.id)));
    EXPECT_TRUE(fs::exists(fx.job_dir(later.id)));
    auto warnings = logs.with_message("清理任务目录失败");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field_value("id"), folder_gone.id);
    EXPECT_EQ(warnings[0].target, "kelpa_ocr_lib::jobs");
}

// Finishing sets the expiry to the current time plus the retention. Two hours are 7,200,000 ms,
// and the clock read before and after the run gives the bounds for the moment of finishing.
TEST(Worker, RetentionGivesAFinishedJobANewExpiry)
{
    ScopedEnvironment ttl("KELPA_OCR_JOB_TTL_HOURS", "2");
    RunnerFixture fx;
    auto job = fx.add_job(job_id(1), { S::Queued }, OcrMode::Books);
    fx.render_pages(job.id, 1);
    auto before = now_millis();
    auto record = fx.run(job.id);
    EXPECT_GE(record.expires_at, before + 2 * 3'600'000);
    EXPECT_LE(record.expires_at, now_millis() + 2 * 3'600'000);
}

} // namespace
} // namespace kelpa::testing
