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
// Reads at most `limit` bytes; answers the size through `total_size` (the whole file's).
Result<std::string> read_file_limited(const fs::path& path, size_t limit, bool* too_large);
Result<void> write_file(const fs::path& path, std::string_view bytes);

// Writes `bytes` to `temp_name` in `folder`, syncs it, renames it onto `target_name`
// and syncs the folder: the target holds either the old or the new content. A
// temporary file left by a failure stays (the next write truncates it).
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

bool is_regular_file(const fs::path& path);
bool is_directory(const fs::path& path);

// A path component that can safely name a folder: not empty, not "." or "..",
// no separator, no NUL and no control character.
bool is_safe_component(std::string_view name);

} // namespace kelpa
