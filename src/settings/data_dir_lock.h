#pragma once

// One program per data directory: an advisory lock (flock) on a file in the
// folder, held for as long as the program uses it. The kernel lets go of it when
// the process ends, however it ends, so a crash never leaves a folder locked.

#include "base/files.h"
#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelpa {

// The lock file in the data directory. Its content says who holds it.
inline constexpr std::string_view data_dir_lock_name = ".kelpa-ocr.lock";
// The descriptor of a lock a program hands on to the program a restart runs in
// its place (a new data directory, locked before the old one is let go).
inline constexpr std::string_view inherited_lock_variable = "KELPA_OCR_DATA_LOCK_FD";

// What the lock file says of the program holding the lock.
struct LockHolder {
    int64_t pid { 0 };
    std::string program;
    std::string host;

    bool operator==(const LockHolder&) const = default;
};

// Why a data directory is not locked for this program.
struct DataDirLockError {
    fs::path folder;
    // True when another program holds the lock; false when locking failed.
    bool in_use { false };
    // What that program wrote into the lock file, when it could be read.
    std::optional<LockHolder> holder;
    // The sentence the user reads.
    std::string message;
};

// The lock file's content: one line of JSON with `pid`, `program` and `host`.
std::string lock_holder_to_json(const LockHolder& holder);
std::optional<LockHolder> parse_lock_holder(std::string_view text);
// "kelpa-ocr-cli serve，进程 1234", with the host when it is not this machine.
std::string lock_holder_text(const LockHolder& holder);

class DataDirLock {
public:
    // Takes the lock of `folder` (an existing folder) without waiting, and writes
    // this process and `program` into the lock file. A file system that has no
    // locks gives a lock that holds nothing (`held()` is false) and a warning
    // in the log: the program then runs as it did before locks existed.
    static Result<DataDirLock, DataDirLockError> acquire(const fs::path& folder, std::string_view program);
    // Takes over the lock held by the open descriptor `fd` that a restart handed
    // on, when `fd` is the lock file of `folder` and still holds its lock. A
    // descriptor of a file that is no lock file is left alone; another folder's
    // lock file, or one whose lock is gone, is closed.
    static std::optional<DataDirLock> adopt(int fd, const fs::path& folder, std::string_view program);

    DataDirLock(DataDirLock&& other) noexcept;
    DataDirLock& operator=(DataDirLock&& other) noexcept;
    DataDirLock(const DataDirLock&) = delete;
    DataDirLock& operator=(const DataDirLock&) = delete;
    // Lets go of the lock.
    ~DataDirLock();

    const fs::path& folder() const { return m_folder; }
    bool held() const { return m_fd >= 0; }
    // The open lock file; -1 when nothing is held.
    int descriptor() const { return m_fd; }
    // True when `folder`'s lock file is the file this lock holds (another
    // spelling of the same folder, through a link or a bind mount).
    bool covers(const fs::path& folder) const;

private:
    DataDirLock(fs::path folder, int fd)
        : m_folder(std::move(folder))
        , m_fd(fd)
    {
    }

    fs::path m_folder;
    int m_fd { -1 };
};

// Reads who holds the lock of `folder` without taking it; none when the file
// is missing, unreadable or not written by this program.
std::optional<LockHolder> read_lock_holder(const fs::path& folder);

// The descriptor named by KELPA_OCR_DATA_LOCK_FD (`value`), when it is a number.
std::optional<int> parse_inherited_lock(const std::optional<std::string>& value);

} // namespace kelpa
