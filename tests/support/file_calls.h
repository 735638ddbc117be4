#pragma once

// Watches the calls through which this test program changes files: open for
// writing, write, fsync, mkdir, rename, remove, unlink, unlinkat and rmdir.
// The test program defines these C functions itself (file_calls.cpp), so that
// the back end's calls, and those of the C++ library, pass through here on
// their way to the C library. With nothing armed they pass straight on.
//
// Three uses:
//  - a trace of the calls, to see what is synced and in which order;
//  - a failure of chosen calls with a chosen errno (a full disk: ENOSPC);
//  - a crash: the process ends just before its N-th call (`crash_at`), as if
//    killed there, leaving the files as they are.

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace kelpa::testing {

struct FileCall {
    std::string op;   // "open", "write", "fsync", "mkdir", "rename", "remove", "unlink", "rmdir"
    std::string path; // the file or folder (for write and fsync: what the descriptor names)
    std::string to;   // the target of a rename

    bool operator==(const FileCall&) const = default;
};

// Records every call while it lives (writes to the standard streams aside).
class FileCallTrace {
public:
    FileCallTrace();
    ~FileCallTrace();
    FileCallTrace(const FileCallTrace&) = delete;
    FileCallTrace& operator=(const FileCallTrace&) = delete;

    std::vector<FileCall> calls() const;
};

// While it lives, every call for which `matches` is true fails with `error`
// without reaching the file system.
class FailFileCalls {
public:
    FailFileCalls(std::function<bool(const FileCall&)> matches, int error = ENOSPC);
    ~FailFileCalls();
    FailFileCalls(const FailFileCalls&) = delete;
    FailFileCalls& operator=(const FailFileCalls&) = delete;
};

// What became of a step run in a child process by `run_to_crash_point`.
enum class CrashRun {
    Crashed,  // the process ended just before the chosen call
    Finished, // the step ran to its end: the chosen call never came
    Failed,   // the child ended otherwise (a fault of the test or of the step)
};

// Runs `step` in a forked child process that ends (as if killed) just before
// its call number `point` (from 0) of the kind that changes the file system:
// open for writing, mkdir, rename, remove, unlink and rmdir (not write and
// fsync: a crash between a write and its fsync leaves what a crash before the
// fsync leaves). The parent waits for the child; the files are as the child
// left them. Call it from a test's own thread with no other threads busy.
CrashRun run_to_crash_point(long point, const std::function<void()>& step);

// Runs `step` once for every crash point it has, from the first until it
// finishes, calling `check(point)` after each crash with the files as the
// crash left them, and `check(-1)` after the run that finished. `prepare`
// builds the files afresh before each run. Answers the number of crash points.
long crash_at_every_point(const std::function<void()>& prepare, const std::function<void()>& step,
    const std::function<void(long point)>& check);

} // namespace kelpa::testing
