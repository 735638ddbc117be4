#include "base/sync.h"

#include <exception>
#include <thread>

namespace kelpa {

void Notify::notify()
{
    {
        std::lock_guard lock(m_mutex);
        m_permit = true;
    }
    m_cv.notify_one();
}

void Notify::wait()
{
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return m_permit; });
    m_permit = false;
}

bool Notify::wait_until(Clock::time_point deadline)
{
    std::unique_lock lock(m_mutex);
    if (!m_cv.wait_until(lock, deadline, [&] { return m_permit; }))
        return false;
    m_permit = false;
    return true;
}

bool Notify::try_take()
{
    std::lock_guard lock(m_mutex);
    bool had = m_permit;
    m_permit = false;
    return had;
}

void FifoMutex::lock()
{
    std::unique_lock lock(m_mutex);
    uint64_t ticket = m_next_ticket++;
    m_cv.wait(lock, [&] { return m_serving == ticket; });
}

bool FifoMutex::try_lock()
{
    std::lock_guard lock(m_mutex);
    if (m_serving != m_next_ticket)
        return false;
    ++m_next_ticket;
    return true;
}

void FifoMutex::unlock()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_serving;
    }
    m_cv.notify_all();
}

namespace {

void run_task(std::function<void()>& task)
{
    try {
        task();
    } catch (...) {
        // A task must not take the process down; commands turn their own errors into answers.
    }
}

} // namespace

TaskPool& TaskPool::shared()
{
    static TaskPool* pool = new TaskPool; // never destroyed: detached workers outlive static destruction
    return *pool;
}

void TaskPool::spawn(std::function<void()> task)
{
    bool start_thread = false;
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(task));
        if (m_idle < m_queue.size()) {
            ++m_threads;
            start_thread = true;
        }
    }
    if (!start_thread) {
        m_cv.notify_one();
        return;
    }
    // Without a new thread the task stays queued for a worker that becomes free.
    (void)start_worker(nullptr);
}

bool TaskPool::try_spawn(std::function<void()> task)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_idle > m_queue.size()) {
            m_queue.push_back(std::move(task));
            m_cv.notify_one();
            return true;
        }
        ++m_threads;
    }
    // The task never enters the queue, so a failed start leaves nothing behind.
    return start_worker(std::move(task));
}

bool TaskPool::start_worker(std::function<void()> first)
{
    try {
        std::thread([this, first = std::move(first)]() mutable {
            if (first) {
                run_task(first);
                first = nullptr;
            }
            worker();
        }).detach();
        return true;
    } catch (std::exception const&) {
        // No thread (system_error) or no memory for one (bad_alloc).
        std::lock_guard lock(m_mutex);
        --m_threads;
        return false;
    }
}

void TaskPool::worker()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_queue.empty()) {
            ++m_idle;
            bool got = m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return !m_queue.empty(); });
            --m_idle;
            if (!got) {
                --m_threads;
                return;
            }
        }
        auto task = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        run_task(task);
        lock.lock();
    }
}

} // namespace kelpa
