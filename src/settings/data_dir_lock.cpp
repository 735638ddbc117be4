#include "settings/data_dir_lock.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kelpa {

namespace {

// No holder writes more than a line; a larger file is not ours.
constexpr size_t largest_lock_file = 4096;

std::string this_host()
{
    char name[256] {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return to_valid_utf8(name);
}

std::string in_use_message(const fs::path& folder, const std::optional<LockHolder>& holder)
{
    std::string text = "数据目录正在被另一个程序使用：" + path_text(folder);
    if (holder)
        text += "（" + lock_holder_text(*holder) + "）";
    return text;
}

// flock(2) on a file system without locks (some network and FUSE file systems).
bool locks_unsupported(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS; }

// Opens the lock file of `folder` without following a link planted in its place.
// Another user's lock file may be readable only: a lock is taken on either.
int open_lock_file(const fs::path& folder)
{
    fs::path path = folder / std::string(data_dir_lock_name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    return fd;
}

std::optional<std::string> read_descriptor(int fd)
{
    std::string text(largest_lock_file + 1, '\0');
    ssize_t n = -1;
    do {
        n = ::pread(fd, text.data(), text.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<size_t>(n) > largest_lock_file)
        return std::nullopt;
    text.resize(static_cast<size_t>(n));
    return text;
}

// Says who holds the lock now: the file is replaced in place, so a reader sees
// the old line, nothing, or the new line. Nothing is written only in the moment
// between a holder's lock and its write; wait that moment out.
std::optional<LockHolder> holder_of(int fd)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto text = read_descriptor(fd);
        if (!text)
            return std::nullopt;
        if (!text->empty())
            return parse_lock_holder(*text);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// Writes this process into the lock file. A read-only lock file (another user
// made it) keeps its old line; the lock itself is what counts.
void write_holder(int fd, std::string_view program)
{
    LockHolder holder { .pid = ::getpid(), .program = std::string(program), .host = this_host() };
    std::string line = lock_holder_to_json(holder) + "\n";
    if (::ftruncate(fd, 0) != 0)
        return;
    size_t written = 0;
    while (written < line.size()) {
        ssize_t n = ::pwrite(fd, line.data() + written, line.size() - written, static_cast<off_t>(written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        written += static_cast<size_t>(n);
    }
}

bool same_file(int fd, const fs::path& path)
{
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0)
        return false;
    return S_ISREG(named.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// True when `fd` is open on a file named like the lock file.
bool names_a_lock_file(int fd)
{
    std::error_code error;
    auto target = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd), error);
    return !error && target.filename() == data_dir_lock_name;
}

} // namespace

std::string lock_holder_to_json(const LockHolder& holder)
{
    nlohmann::ordered_json value;
    value["pid"] = holder.pid;
    value["program"] = holder.program;
    value["host"] = holder.host;
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<LockHolder> parse_lock_holder(std::string_view text)
{
    auto document = parse_json_strict(trim_unicode(text));
    if (!document.ok() || !document->value.is_object() || !document->duplicates.empty())
        return std::nullopt;
    auto const& value = document->value;
    auto pid = value.find("pid");
    auto program = value.find("program");
    if (pid == value.end() || !pid->is_number_integer() || program == value.end() || !program->is_string())
        return std::nullopt;
    LockHolder holder { .pid = pid->get<int64_t>(), .program = program->get<std::string>(), .host = {} };
    if (auto host = value.find("host"); host != value.end() && host->is_string())
        holder.host = host->get<std::string>();
    return holder;
}

std::string lock_holder_text(const LockHolder& holder)
{
    std::string text = fmt::format("{}，进程 {}", holder.program.empty() ? "未知程序" : holder.program, holder.pid);
    if (!holder.host.empty() && holder.host != this_host())
        text += "，计算机 " + holder.host;
    return text;
}

std::optional<LockHolder> read_lock_holder(const fs::path& folder)
{
    int fd = ::open((folder / std::string(data_dir_lock_name)).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    auto holder = holder_of(fd);
    ::close(fd);
    return holder;
}

Result<DataDirLock, DataDirLockError> DataDirLock::acquire(const fs::path& folder, std::string_view program)
{
    auto failure = [&](std::string message) {
        return Result<DataDirLock, DataDirLockError>::failure(
            DataDirLockError { .folder = folder, .in_use = false, .holder = std::nullopt, .message = std::move(message) });
    };
    int fd = open_lock_file(folder);
    if (fd < 0)
        return failure("无法锁定数据目录：" + os_error_text(errno));
    int locked = -1;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        int error = errno;
        if (error == EWOULDBLOCK) {
            auto holder = holder_of(fd);
            ::close(fd);
            return Result<DataDirLock, DataDirLockError>::failure(DataDirLockError {
                .folder = folder, .in_use = true, .holder = holder, .message = in_use_message(folder, holder) });
        }
        ::close(fd);
        if (locks_unsupported(error)) {
            log_warn(log_target::settings, "数据目录所在的文件系统不支持文件锁，无法阻止两个程序同时使用它",
                { field("data", path_text(folder)), field("error", os_error_text(error)) });
            return DataDirLock(folder, -1);
        }
        return failure("无法锁定数据目录：" + os_error_text(error));
    }
    write_holder(fd, program);
    return DataDirLock(folder, fd);
}

std::optional<DataDirLock> DataDirLock::adopt(int fd, const fs::path& folder, std::string_view program)
{
    // A descriptor that is no lock file is left alone: it is not the one a
    // restart handed on.
    if (fd < 0 || !names_a_lock_file(fd))
        return std::nullopt;
    // The descriptor is ours from here on, and stays in this program.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Another folder's lock (the program resolved another data directory than
    // the one the restart meant) is let go. A lock taken again through the
    // same open file is the lock already held; through any other it is
    // refused, so this also proves the lock is still ours.
    if (!same_file(fd, folder / std::string(data_dir_lock_name)) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    write_holder(fd, program);
    return DataDirLock(folder, fd);
}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept
    : m_folder(std::move(other.m_folder))
    , m_fd(std::exchange(other.m_fd, -1))
{
}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_folder = std::move(other.m_folder);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

DataDirLock::~DataDirLock()
{
    // Closing the only descriptor of the open file lets go of its lock.
    if (m_fd >= 0)
        ::close(m_fd);
}

bool DataDirLock::covers(const fs::path& folder) const
{
    return m_fd >= 0 && same_file(m_fd, folder / std::string(data_dir_lock_name));
}

std::optional<int> parse_inherited_lock(const std::optional<std::string>& value)
{
    if (!value || value->empty())
        return std::nullopt;
    int fd = -1;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), fd);
    if (error != std::errc() || end != value->data() + value->size() || fd < 3)
        return std::nullopt;
    return fd;
}

} // namespace kelpa
