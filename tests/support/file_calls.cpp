/*
 * Defines the C library's file-changing functions over again, so that calls from this program land
 * here first. Each one checks the atomic `armed` flag and, when it is set, describes itself as a
 * FileCall and hands it to `pass`, which may end the process, record the call or make it fail;
 * otherwise the real function found by dlsym runs. The trace and failure objects and the crash
 * runner only change the one shared Watch, under its mutex, and then recompute `armed`.
 */
#include "support/file_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelpa::testing {

namespace {

// Tells a chosen crash apart from the child's other exits, 0 for a finished step and 2 for one
// that threw.
constexpr int crash_exit_code = 86;

// The state of all three uses, guarded by `mutex`. `changes` counts only while a crash point is
// set, and a `crash_point` of -1 means none.
struct Watch {
    std::mutex mutex;
    int tracers { 0 };
    std::vector<FileCall> trace;
    std::function<bool(const FileCall&)> fail;
    int fail_error { 0 };
    long crash_point { -1 };
    long changes { 0 };
};

// Set while anything is armed: the calls then take the slow way through `pass`.
std::atomic<bool> armed { false };

Watch& watch()
{
    static Watch* w = new Watch; // never destroyed: calls may come during exit
    return *w;
}

// Call it with the mutex held after any change to these fields. The flag is atomic so that the
// wrappers can test it without the lock.
void update_armed(const Watch& w) { armed = w.tracers > 0 || w.fail || w.crash_point >= 0; }

template<typename F>
F real(const char* name)
{
    // RTLD_NEXT searches the objects loaded after this one; a plain lookup would find the wrapper
    // itself and recurse.
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

std::string fd_path(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t n = ::readlink(link, target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::string at_path(int dirfd, const char* path)
{
    if (!path)
        return {};
    if (path[0] == '/' || dirfd == AT_FDCWD)
        return path;
    // For a descriptor on /tmp/a and the path b this gives /tmp/a/b.
    return fd_path(dirfd) + "/" + path;
}

bool changes_names(const std::string& op) { return op != "write" && op != "fsync"; }

// Answers whether the call may go on to the file system; false with errno set
// when it is to fail. Ends the process at the crash point.
bool pass(FileCall call)
{
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    // The order of the tests matters: `changes` goes up only for counted calls. With crash_point
    // 2, calls 0 and 1 go through and the third ends the process before it is recorded or run.
    // _exit skips exit handlers and buffered output, as a kill would.
    if (w.crash_point >= 0 && changes_names(call.op) && w.changes++ == w.crash_point)
        ::_exit(crash_exit_code);
    // Recorded before the failure test, so a trace also holds the calls that were made to fail.
    if (w.tracers > 0)
        w.trace.push_back(call);
    // The predicate runs with the mutex held, so it must not make a watched call itself.
    if (w.fail && w.fail(call)) {
        errno = w.fail_error;
        return false;
    }
    return true;
}

// A read-only open still counts when it may create or empty the file.
bool opens_for_writing(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0; }

// The mode argument that an open call creating a file passes after its flags.
mode_t creation_mode(int flags, va_list args) { return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0; }

// An open call: watched when it opens for writing, then passed on by `open`.
template<typename Path, typename Open>
int watched_open(int flags, Path path, Open open)
{
    if (armed && opens_for_writing(flags) && !pass(FileCall { "open", path(), {} }))
        return -1;
    return open();
}

} // namespace

FileCallTrace::FileCallTrace()
{
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    // Only the outermost trace clears the list; a nested one also answers what was recorded before
    // it began.
    if (w.tracers++ == 0)
        w.trace.clear();
    update_armed(w);
}

FileCallTrace::~FileCallTrace()
{
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    --w.tracers;
    update_armed(w);
}

std::vector<FileCall> FileCallTrace::calls() const
{
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    return w.trace;
}

FailFileCalls::FailFileCalls(std::function<bool(const FileCall&)> matches, int error)
{
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    // There is one slot: a second object replaces the first one's predicate, and the end of either
    // empties it.
    w.fail = std::move(matches);
    w.fail_error = error;
    update_armed(w);
}

FailFileCalls::~FailFileCalls()
{
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    w.fail = nullptr;
    update_armed(w);
}

CrashRun run_to_crash_point(long point, const std::function<void()>& step)
{
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0)
        return CrashRun::Failed;
    if (pid == 0) {
        {
            Watch& w = watch();
            std::lock_guard lock(w.mutex);
            w.crash_point = point;
            w.changes = 0;
            update_armed(w);
        }
        try {
            step();
        } catch (...) {
            ::_exit(2);
        }
        // _exit does not flush stdio, so the child's output is written out here.
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == crash_exit_code)
        return CrashRun::Crashed;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return CrashRun::Finished;
    return CrashRun::Failed;
}

long crash_at_every_point(const std::function<void()>& prepare, const std::function<void()>& step,
    const std::function<void(long point)>& check)
{
    // A step that never finishes would otherwise run forever.
    constexpr long runaway = 100'000;
    // With a fatal failure already on record the loop cannot tell a new one, so it stops early
    // only when there was none.
    bool failed_before = ::testing::Test::HasFatalFailure();
    // A step with three counted calls crashes at 0, 1 and 2 and finishes at 3, so the answer is 3.
    for (long point = 0; point < runaway; ++point) {
        prepare();
        switch (run_to_crash_point(point, step)) {
        case CrashRun::Crashed:
            check(point);
            break;
        case CrashRun::Finished:
            check(-1);
            // For the reader of the test's output: how many kills the campaign survived.
            std::printf("crash points: %ld, each followed by a restart\n", point);
            return point;
        case CrashRun::Failed:
            ADD_FAILURE() << "the step ended abnormally when it was to crash at call " << point;
            return point;
        }
        if (!failed_before && ::testing::Test::HasFatalFailure())
            return point;
    }
    ADD_FAILURE() << "the step never finished";
    return runaway;
}

} // namespace kelpa::testing

// The C library's functions, each passing through the watch first.

using kelpa::testing::FileCall;

extern "C" {

int open(const char* path, int flags, ...)
{
    static auto next = kelpa::testing::real<int (*)(const char*, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    mode_t mode = kelpa::testing::creation_mode(flags, args);
    va_end(args);
    return kelpa::testing::watched_open(
        flags, [&] { return std::string(path); }, [&] { return next(path, flags, mode); });
}

int openat(int dirfd, const char* path, int flags, ...)
{
    static auto next = kelpa::testing::real<int (*)(int, const char*, int, ...)>("openat");
    va_list args;
    va_start(args, flags);
    mode_t mode = kelpa::testing::creation_mode(flags, args);
    va_end(args);
    return kelpa::testing::watched_open(
        flags, [&] { return kelpa::testing::at_path(dirfd, path); }, [&] { return next(dirfd, path, flags, mode); });
}

ssize_t write(int fd, const void* data, size_t size)
{
    static auto next = kelpa::testing::real<ssize_t (*)(int, const void*, size_t)>("write");
    if (kelpa::testing::armed && fd > STDERR_FILENO
        && !kelpa::testing::pass(FileCall { "write", kelpa::testing::fd_path(fd), {} }))
        return -1;
    return next(fd, data, size);
}

int fsync(int fd)
{
    static auto next = kelpa::testing::real<int (*)(int)>("fsync");
    if (kelpa::testing::armed && !kelpa::testing::pass(FileCall { "fsync", kelpa::testing::fd_path(fd), {} }))
        return -1;
    return next(fd);
}

int mkdir(const char* path, mode_t mode) noexcept
{
    static auto next = kelpa::testing::real<int (*)(const char*, mode_t)>("mkdir");
    if (kelpa::testing::armed && !kelpa::testing::pass(FileCall { "mkdir", path, {} }))
        return -1;
    return next(path, mode);
}

int rename(const char* from, const char* to) noexcept
{
    static auto next = kelpa::testing::real<int (*)(const char*, const char*)>("rename");
    if (kelpa::testing::armed && !kelpa::testing::pass(FileCall { "rename", from, to }))
        return -1;
    return next(from, to);
}

int remove(const char* path) noexcept
{
    static auto next = kelpa::testing::real<int (*)(const char*)>("remove");
    if (kelpa::testing::armed && !kelpa::testing::pass(FileCall { "remove", path, {} }))
        return -1;
    return next(path);
}

int unlink(const char* path) noexcept
{
    static auto next = kelpa::testing::real<int (*)(const char*)>("unlink");
    if (kelpa::testing::armed && !kelpa::testing::pass(FileCall { "unlink", path, {} }))
        return -1;
    return next(path);
}

int unlinkat(int dirfd, const char* path, int flags) noexcept
{
    static auto next = kelpa::testing::real<int (*)(int, const char*, int)>("unlinkat");
    // Named after the effect, so a folder removed this way looks the same in a trace as one
    // removed by rmdir.
    if (kelpa::testing::armed
        && !kelpa::testing::pass(
            FileCall { (flags & AT_REMOVEDIR) ? "rmdir" : "unlink", kelpa::testing::at_path(dirfd, path), {} }))
        return -1;
    return next(dirfd, path, flags);
}

int rmdir(const char* path) noexcept
{
    static auto next = kelpa::testing::real<int (*)(const char*)>("rmdir");
    if (kelpa::testing::armed && !kelpa::testing::pass(FileCall { "rmdir", path, {} }))
        return -1;
    return next(path);
}

} // extern "C"
