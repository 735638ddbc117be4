/*
 * Provides the file operations the rest of the program builds on: comparing paths, reading with a
 * size limit, replacing files so that a crash leaves old or new content, and creating folders
 * durably. Failures come back as results carrying the system's text, not as exceptions. Readers
 * check type and size on the open descriptor and then share read_to_end, which enforces the limit
 * again. The two replacing writers differ in how they choose the temporary file and share
 * finish_replacement for writing, syncing and renaming.
 */
#include "base/files.h"

#include "base/text.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kelpa {

namespace {

std::vector<std::string> normal_components(const fs::path& p)
{
    std::vector<std::string> out;
    for (auto const& part : p) {
        auto s = part.native();
        // A trailing slash yields an empty part and "." adds nothing, so "/a/./b/" and "/a/b" give
        // the same list. The comparison is on text alone: ".." stays as it is and links are not
        // followed.
        if (s.empty() || s == ".")
            continue;
        out.push_back(s);
    }
    return out;
}

} // namespace

bool same_path(const fs::path& a, const fs::path& b) { return normal_components(a) == normal_components(b); }

// Compares whole components, not characters: "/data/books2" does not start with "/data/books",
// though its text does. A path starts with itself.
bool path_starts_with(const fs::path& inner, const fs::path& outer)
{
    auto i = normal_components(inner);
    auto o = normal_components(outer);
    if (o.size() > i.size())
        return false;
    for (size_t k = 0; k < o.size(); ++k) {
        if (i[k] != o[k])
            return false;
    }
    return true;
}

size_t path_component_count(const fs::path& path) { return normal_components(path).size(); }

// File names may hold any bytes, so the result is meant for messages and logs; it may differ from
// the real name and must not be used to open the file.
std::string path_text(const fs::path& path) { return to_valid_utf8(path.native()); }

std::string os_error_text(int error_number)
{
    char buffer[256];
    // GNU strerror_r returns the message pointer, which may not be `buffer`.
    char const* message = strerror_r(error_number, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error_text(const std::error_code& error)
{
    // In these two categories the value is an errno number, so the text takes the same form as for
    // a failed system call, such as "... (os error 2)" for ENOENT. Other categories number their
    // errors differently.
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return os_error_text(error.value());
    return error.message();
}

Result<std::string> read_file(const fs::path& path)
{
    bool too_large = false;
    // The limit is the largest size_t, which no file held in memory can exceed, so the flag needs
    // no look afterwards.
    return read_file_limited(path, static_cast<size_t>(-1), &too_large);
}

namespace {

// Reads the open file `fd` to its end (`expected`: its size, when known): none
// when it holds more than `limit` bytes, the system's text when a read fails.
Result<std::optional<std::string>> read_to_end(int fd, uint64_t limit, size_t expected)
{
    std::string out;
    out.reserve(expected);
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the call before it read anything; this is no failure, and the
            // read is repeated.
            if (errno == EINTR)
                continue;
            return fail(os_error_text(errno));
        }
        if (n == 0)
            return std::optional<std::string>(std::move(out));
        // Checked as it is read: the file may have grown since it was measured.
        if (out.size() + static_cast<size_t>(n) > limit)
            return std::optional<std::string>();
        out.append(buffer, static_cast<size_t>(n));
    }
}

} // namespace

// A file over the limit is not a failure: the result is an empty string with *too_large set, so a
// caller must look at the flag to tell it from an empty file.
Result<std::string> read_file_limited(const fs::path& path, size_t limit, bool* too_large)
{
    *too_large = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved first because close may overwrite it.
        int e = errno;
        ::close(fd);
        return fail(os_error_text(e));
    }
    // Opening a folder for reading succeeds on Linux and only the read would fail, so the error is
    // given here.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(os_error_text(EISDIR));
    }
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) {
        ::close(fd);
        *too_large = true;
        return std::string();
    }
    // For pipes and devices st_size says nothing about the content, so no space is reserved and
    // the limit is enforced only while reading.
    auto read = read_to_end(fd, limit, S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0);
    ::close(fd);
    if (!read)
        return Failure(std::move(read).error());
    if (!*read) {
        *too_large = true;
        return std::string();
    }
    return std::move(**read);
}

namespace {

std::string_view file_type_text(mode_t mode)
{
    if (S_ISDIR(mode))
        return "目录";
    if (S_ISFIFO(mode))
        return "命名管道";
    if (S_ISCHR(mode))
        return "字符设备";
    if (S_ISBLK(mode))
        return "块设备";
    if (S_ISSOCK(mode))
        return "套接字";
    return "特殊文件";
}

Result<std::string, RecordFileError> record_file_failure(RecordFileError::Kind kind, std::string detail)
{
    return Failure(RecordFileError { kind, std::move(detail) });
}

Result<std::string, RecordFileError> not_regular(mode_t mode)
{
    return record_file_failure(
        RecordFileError::Kind::NotRegular, "不是普通文件，而是" + std::string(file_type_text(mode)));
}

} // namespace

// Reads a file that must be a regular one, reporting a wrong type, an excess size and a system
// error as different kinds. Links are followed, so a link to a regular file is accepted.
Result<std::string, RecordFileError> read_record_file(const fs::path& path, uint64_t limit)
{
    using Kind = RecordFileError::Kind;
    // The type is asked before the file is opened: opening a device may do more than read it.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return record_file_failure(Kind::System, os_error_text(errno));
    if (!S_ISREG(st.st_mode))
        return not_regular(st.st_mode);
    // Without blocking, in case a pipe took the file's place meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return record_file_failure(Kind::System, os_error_text(errno));
    // The argument is built before the descriptor is closed, so an errno text in it still belongs
    // to the call that failed.
    auto close_with = [fd](Result<std::string, RecordFileError> result) {
        ::close(fd);
        return result;
    };
    // The path may name another file since the first stat. This one asks the descriptor, so type
    // and size belong to the file that is read.
    if (::fstat(fd, &st) != 0)
        return close_with(record_file_failure(Kind::System, os_error_text(errno)));
    if (!S_ISREG(st.st_mode))
        return close_with(not_regular(st.st_mode));
    if (static_cast<uint64_t>(st.st_size) > limit)
        return close_with(record_file_failure(Kind::TooLarge, {}));
    auto read = read_to_end(fd, limit, static_cast<size_t>(st.st_size));
    if (!read)
        return close_with(record_file_failure(Kind::System, std::move(read).error()));
    if (!*read)
        return close_with(record_file_failure(Kind::TooLarge, {}));
    return close_with(std::move(**read));
}

namespace {

Result<void> write_all(int fd, std::string_view bytes)
{
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(os_error_text(errno));
        }
        // write may accept only part of the bytes. If 4 of 10 are taken, the next round writes the
        // other 6 from offset 4.
        written += static_cast<size_t>(n);
    }
    return {};
}

} // namespace

// Writes in place: the old content is gone as soon as the file is opened, and a failed write
// leaves a partial file. replace_file and write_file_atomic avoid this for regular files.
Result<void> write_file(const fs::path& path, std::string_view bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(os_error_text(errno));
    auto result = write_all(fd, bytes);
    // close can report a write error that appeared late, so it counts as a failure, unless the
    // write already gave an earlier cause.
    if (::close(fd) != 0 && result.ok())
        return fail(os_error_text(errno));
    return result;
}

namespace {

// Writes the open temporary file `fd`, syncs it and renames it onto `target`; a
// failure at any step removes the temporary file.
Result<void> finish_replacement(int fd, const fs::path& folder, const fs::path& temp, const fs::path& target,
    std::string_view bytes)
{
    auto result = write_all(fd, bytes);
    // Synced before the rename: after a crash the target holds the old bytes or
    // all of the new ones, never a file whose data had not reached the disk.
    if (result.ok() && ::fsync(fd) != 0)
        result = fail(os_error_text(errno));
    // close comes first in the condition so that it runs even after a failure; otherwise the
    // descriptor would leak.
    if (::close(fd) != 0 && result.ok())
        result = fail(os_error_text(errno));
    // The temporary file lies in the target's folder, since rename cannot move a file to another
    // file system. Readers see the old file or the new one, never a gap.
    if (result.ok() && ::rename(temp.c_str(), target.c_str()) != 0)
        result = fail(os_error_text(errno));
    if (!result.ok()) {
        ::unlink(temp.c_str());
        return result;
    }
    // Make the rename itself durable; a failure here does not undo the write.
    (void)sync_folder(folder.empty() ? fs::path(".") : folder);
    return {};
}

// Gives each attempt in this process its own number; together with the process id it keeps
// temporary names of different threads and programs apart.
std::atomic<unsigned> replacement_counter { 0 };

} // namespace

// The caller picks the temporary name, and a leftover file of that name is emptied and reused. Two
// writes under way at once in one folder therefore need different temporary names.
Result<void> write_file_atomic(const fs::path& folder, std::string_view temp_name, std::string_view target_name,
    std::string_view bytes)
{
    fs::path temp = folder / fs::path(std::string(temp_name));
    fs::path target = folder / fs::path(std::string(target_name));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        int e = errno;
        // A file of that name that could not be opened (left by an earlier run, say) goes too.
        ::unlink(temp.c_str());
        return fail(os_error_text(e));
    }
    return finish_replacement(fd, folder, temp, target, bytes);
}

Result<void> replace_file(const fs::path& path, std::string_view bytes)
{
    fs::path target = path;
    std::error_code error;
    // Renaming onto a link would replace the link itself. With the target resolved, the link stays
    // and the file it leads to is replaced; a link that cannot be resolved leaves the path as
    // given.
    if (fs::is_symlink(fs::symlink_status(path, error))) {
        auto resolved = fs::canonical(path, error);
        if (!error)
            target = resolved;
    }
    // The temporary name is short whatever the target's: a 255-byte name must still work.
    fs::path folder = target.parent_path();
    struct stat existing {};
    bool found = ::stat(target.c_str(), &existing) == 0;
    // A device or a pipe is written to, never replaced by a file of its name.
    if (found && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode))
        return write_file(target, bytes);
    // A folder at the target gets this far with replaces false; the rename then fails and reports
    // it.
    bool replaces = found && S_ISREG(existing.st_mode);
    for (int attempt = 0;; ++attempt) {
        auto name = ".kelpa-" + std::to_string(::getpid()) + "-" + std::to_string(replacement_counter.fetch_add(1))
            + ".tmp";
        fs::path temp = folder / name;
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            // O_EXCL refuses a name that exists, so a stranger's file is never overwritten. The
            // next round draws a new number; after 100 retries the error is returned.
            if (errno == EEXIST && attempt < 100)
                continue;
            return fail(os_error_text(errno));
        }
        // Keeps the permissions of the replaced file: one with mode 0600 would otherwise come back
        // with up to 0644. Done while the new file is still empty, so its content is never exposed
        // under wider permissions.
        if (replaces)
            ::fchmod(fd, existing.st_mode & 07777);
        return finish_replacement(fd, folder, temp, target, bytes);
    }
}

namespace {

Result<void> sync_opened(const fs::path& path, int flags)
{
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return fail(os_error_text(errno));
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return fail(os_error_text(e));
    }
    ::close(fd);
    return {};
}

} // namespace

// O_DIRECTORY makes the call fail on anything but a folder. A folder's entries, such as a new or
// renamed file, are made durable by syncing the folder, not the file.
Result<void> sync_folder(const fs::path& folder) { return sync_opened(folder, O_RDONLY | O_DIRECTORY); }

Result<void> sync_file(const fs::path& path) { return sync_opened(path, O_RDONLY); }

Result<void> create_folders_synced(const fs::path& folder)
{
    // "a/b/" names the folder b, as "a/b" does.
    fs::path target = folder.has_filename() ? folder : folder.parent_path();
    std::vector<fs::path> missing;
    // Climbs from the target to the nearest existing ancestor. For "/a/b/c" with only "/a"
    // present, missing becomes "/a/b/c", "/a/b". A relative path ends the climb when its parent is
    // empty.
    for (fs::path p = target; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0)
            break;
        // Only absence is a reason to climb on. Other errors, such as a file standing where a
        // folder is needed, end the call before anything is created.
        if (errno != ENOENT)
            return fail(os_error_text(errno));
        missing.push_back(p);
        // The root is its own parent, so without this the loop would not end.
        if (p == p.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Walks the list backwards, so that a parent exists before its child. EEXIST is accepted
        // because another program may have created the folder since the check.
        if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST)
            return fail(os_error_text(errno));
        (void)sync_folder(it->has_parent_path() ? it->parent_path() : fs::path("."));
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0)
        return fail(os_error_text(errno));
    // Needed because both the climb and the tolerated EEXIST accept any kind of file under that
    // name.
    if (!S_ISDIR(st.st_mode))
        return fail(os_error_text(EEXIST));
    return {};
}

std::string corrupt_folder_name(std::string_view name)
{
    auto dot = name.rfind('.');
    // Replaces the last extension or adds one: "job.1" and "job" both become "job.corrupt". A
    // leading dot starts a hidden name, not an extension, so ".job" becomes ".job.corrupt".
    if (dot != std::string_view::npos && dot != 0)
        return std::string(name.substr(0, dot)) + ".corrupt";
    return std::string(name) + ".corrupt";
}

bool has_corrupt_extension(std::string_view name)
{
    auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "corrupt";
}

Result<void> set_folder_aside_as_corrupt(const fs::path& folder)
{
    fs::path aside = folder.parent_path() / corrupt_folder_name(folder.filename().native());
    // rename does not replace a folder that has content, so a folder set aside earlier under the
    // same name is kept and this call fails.
    if (::rename(folder.c_str(), aside.c_str()) != 0)
        return fail(os_error_text(errno));
    (void)sync_folder(folder.parent_path());
    return {};
}

// System calls take a path as a C string and stop at the first NUL, so such text would name a
// different, shorter path.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool is_regular_file(const fs::path& path)
{
    std::error_code ec;
    // With an error code the call does not throw; a missing or unreadable path gives false.
    return fs::is_regular_file(path, ec);
}

bool is_directory(const fs::path& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Accepts text that can stand as one name inside a folder: not empty, not "." or "..", and free of
// separators and control characters. Dots elsewhere are allowed, as in "a..b".
bool is_safe_component(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    // The bytes are taken as unsigned: where char is signed, the bytes of a UTF-8 name from 0x80
    // up would be negative and fail the test against 0x20.
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

} // namespace kelpa
