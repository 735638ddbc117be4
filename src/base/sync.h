#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace kelpa {

using Clock = std::chrono::steady_clock;

// One-permit notification: a notify while nobody waits is stored, and several
// notifies before the next wait count as one.
class Notify {
public:
    void notify();
    void wait();
    // Answers true when a permit was taken, false at the deadline.
    bool wait_until(Clock::time_point deadline);
    bool try_take();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_permit { false };
};

// A mutex that serves its waiters in arrival order, with a non-blocking try_lock.
class FifoMutex {
public:
    void lock();
    bool try_lock();
    void unlock();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_next_ticket { 0 };
    uint64_t m_serving { 0 };
};

// Runs each task on its own pooled thread. Threads are added when all are busy
// (tasks block on the engine, the disk and locks, so a fixed pool could starve)
// and leave after a minute without work.
class TaskPool {
public:
    static TaskPool& shared();
    // Never fails: when no thread can be started (memory or thread limits), the
    // task waits for the next free worker.
    void spawn(std::function<void()> task);
    // Runs `task` on a free worker or a new thread; answers false, and drops
    // the task, when no worker is free and no thread can be started.
    bool try_spawn(std::function<void()> task);

private:
    // Starts a thread that runs `first`, when given, and then serves the queue;
    // false, with the thread count taken back, when no thread can be started.
    bool start_worker(std::function<void()> first);
    void worker();

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_queue;
    size_t m_idle { 0 };
    size_t m_threads { 0 };
};

inline void spawn_task(std::function<void()> task) { TaskPool::shared().spawn(std::move(task)); }

} // namespace kelpa
