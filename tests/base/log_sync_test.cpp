/*
 * Checks the log filter and capture, then the thread helpers: a notification with one stored
 * permit, a mutex that serves in arrival order, and a task pool. The filter is shared by the whole
 * process, so the test that changes it puts the default back at its end. The thread tests use
 * short sleeps to bring about an order and deadlines to end a wait.
 */
#include "base/log.h"
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace kelpa;

TEST(LogFilter, TargetPrefixCoversChildrenAndDefaultCoversTheRest)
{
    ASSERT_TRUE(set_log_filter(default_log_filter));
    EXPECT_TRUE(log_enabled(LogLevel::Info, "kelpa_ocr_lib"));
    EXPECT_TRUE(log_enabled(LogLevel::Info, "kelpa_ocr_lib::jobs"));
    EXPECT_FALSE(log_enabled(LogLevel::Debug, "kelpa_ocr_lib::jobs"));
    EXPECT_FALSE(log_enabled(LogLevel::Info, "kelpa_ocr_library")); // not a `::` child
    EXPECT_FALSE(log_enabled(LogLevel::Info, "other"));
    EXPECT_TRUE(log_enabled(LogLevel::Warn, "other"));

    // The more specific target wins: the runner needs Error although its parent allows Info, and
    // jobs still follows the parent.
    ASSERT_TRUE(set_log_filter("kelpa_ocr_lib=info,kelpa_ocr_lib::runner=error"));
    EXPECT_FALSE(log_enabled(LogLevel::Warn, "kelpa_ocr_lib::runner"));
    EXPECT_TRUE(log_enabled(LogLevel::Warn, "kelpa_ocr_lib::jobs"));

    // An unknown level and an empty text are both refused as a whole, and the filter in force
    // stays.
    EXPECT_FALSE(set_log_filter("kelpa_ocr_lib=loud"));
    EXPECT_FALSE(set_log_filter(""));
    EXPECT_FALSE(log_enabled(LogLevel::Warn, "kelpa_ocr_lib::runner")); // unchanged by the refused filters
    ASSERT_TRUE(set_log_filter(default_log_filter));
}

TEST(LogCapture, SeesFieldsOfEventsThatPassTheFilter)
{
    ASSERT_TRUE(set_log_filter(default_log_filter));
    LogCapture capture;
    log_info(log_target::jobs, "任务仓库已加载", { field("count", 3), field("root", "/tmp/a b") });
    log_event(LogLevel::Debug, log_target::jobs, "hidden");
    auto records = capture.records();
    // The Debug event is below the default level for this target, so it never reaches the capture.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "任务仓库已加载");
    EXPECT_EQ(records[0].field_value("count"), "3");
    EXPECT_EQ(records[0].field_value("root"), "/tmp/a b");
}

TEST(Notify, StoresOnePermitAndCoalesces)
{
    Notify n;
    EXPECT_FALSE(n.try_take());
    n.notify();
    n.notify();
    // The permit is already stored, so the wait succeeds even with a deadline of now. Two calls
    // left one permit, and the next wait therefore times out.
    EXPECT_TRUE(n.wait_until(Clock::now()));
    EXPECT_FALSE(n.wait_until(Clock::now() + std::chrono::milliseconds(20)));
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n.notify();
    });
    // Works whichever comes first: a notification sent before this wait begins is kept as a permit
    // and not lost.
    n.wait();
    t.join();
}

TEST(FifoMutex, ServesWaitersInArrivalOrder)
{
    FifoMutex m;
    m.lock();
    EXPECT_FALSE(m.try_lock());
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            m.lock();
            // Needs no lock of its own, since it runs while m is held.
            order.push_back(i);
            m.unlock();
        });
        // Let each thread queue up before the next one arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    // The main thread has held the mutex since before the first thread started, so all six are
    // waiting when it is released, and the recorded order is the order of service.
    m.unlock();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(order, (std::vector<int> { 0, 1, 2, 3, 4, 5 }));
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

TEST(TaskPool, RunsBlockedTasksSideBySide)
{
    // Twenty tasks that each wait for all the others would deadlock on a small fixed pool.
    constexpr int count = 20;
    std::atomic<int> arrived { 0 };
    std::atomic<int> finished { 0 };
    for (int i = 0; i < count; ++i) {
        // The tasks refer to the two counters on this stack, so the counters have to outlive them;
        // that is why the end of the test waits for finished and not just for arrived.
        spawn_task([&] {
            ++arrived;
            auto deadline = Clock::now() + std::chrono::seconds(5);
            while (arrived < count && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++finished;
        });
    }
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (finished < count && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(arrived.load(), count);
    EXPECT_EQ(finished.load(), count);
}
