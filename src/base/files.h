#pragma once

#include "base/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace kelpa {

namespace fs = std::filesystem;

// Component-wise path equality without touching the file system: repeated
// separators and "." components do not count, letters compare exactly.
bool same_path(const fs::path& a, const fs::path& b);
// True when `inner` equals `outer` or lies below it, component by component.
bool path_starts_with(const fs::path& inner, const fs::path& outer);
// The number of components the two comparisons above see in `path`.
size_t path_component_count(const fs::path& path);

// A path as display text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& path);

// Errors here carry the operating system's message (strerror text).
std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& error);

Result<std::string> read_file(const fs::path& path);
// Reads at most `limit` bytes; sets `too_large` instead when the file holds more.
Result<std::string> read_file_limited(const fs::path& path, size_t limit, bool* too_large);
Result<void> write_file(const fs::path& path, std::string_view bytes);

// Why a record file could not be read as one.
struct RecordFileError {
    enum class Kind {
        System,     // the system refused: `detail` is its text
        NotRegular, // no file but a folder, a pipe, a device...: `detail` says which
        TooLarge,   // more than the limit
    };
    Kind kind { Kind::System };
    std::string detail;
};
// Reads the record file at `path` whole: a regular file (a link to one is
// followed) of at most `limit` bytes. Anything else there is refused before a
// byte is read, so that a pipe is never waited on and a device never read
// without end.
Result<std::string, RecordFileError> read_record_file(const fs::path& path, uint64_t limit);

// Writes `bytes` to `temp_name` in `folder`, syncs it, renames it onto `target_name`
// and syncs the folder: the target holds either the old or the new content. A
// failure removes the temporary file, whichever step failed.
Result<void> write_file_atomic(const fs::path& folder, std::string_view temp_name, std::string_view target_name,
    std::string_view bytes);
// Replaces the file at `path` (following a symbolic link to the file it names) with
// `bytes` the same way, through a temporary file of a short name of its own in the
// same folder, whatever the length of the target's name; the new file keeps the
// permissions of the one it replaces. A failure leaves an earlier file as it was and
// removes the temporary file.
// A device or a pipe at `path` is written to in place.
Result<void> replace_file(const fs::path& path, std::string_view bytes);

// Makes the entries of `folder` (names created, renamed or removed in it) durable.
Result<void> sync_folder(const fs::path& folder);
// Makes the contents of the file at `path` durable.
Result<void> sync_file(const fs::path& path);
// Creates `folder` with every missing parent, syncing the parent of each folder
// it creates, so that a new folder survives a crash of the machine. An existing
// folder is no error; a file in the way is.
Result<void> create_folders_synced(const fs::path& folder);

// True when `text` holds a NUL character: as a path it would be cut short at
// the NUL by every system call, naming another file than the one given.
bool has_nul(std::string_view text);

// A folder whose record cannot be loaded is set aside under the name with the
// extension "corrupt": "job_x" -> "job_x.corrupt", "a.b" -> "a.corrupt",
// ".hidden" -> ".hidden.corrupt".
std::string corrupt_folder_name(std::string_view name);
// True when the name's extension (after its last dot, unless that dot comes
// first) is "corrupt".
bool has_corrupt_extension(std::string_view name);
// Renames `folder` to its `corrupt_folder_name` beside it; the record in it is
// left as it is.
Result<void> set_folder_aside_as_corrupt(const fs::path& folder);

bool is_regular_file(const fs::path& path);
bool is_directory(const fs::path& path);

// A path component that can safely name a folder: not empty, not "." or "..",
// no separator, no NUL and no control character.
bool is_safe_component(std::string_view name);

} // namespace kelpa
