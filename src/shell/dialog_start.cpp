/*
 * Picks a chooser's starting folder by trying the default path itself, then its parent, then
 * Documents, then home, and stops at the first that is an absolute, existing folder.
 */
#include "shell/dialog_start.h"

#include <system_error>

namespace kelpa {

namespace {

// Only absolute paths count: a relative one would be read from the working directory.
bool is_folder(const fs::path& path) { return path.is_absolute() && kelpa::is_directory(path); }

} // namespace

DialogStart dialog_start(const std::optional<std::string>& default_path, bool saving, const UserFolders& folders)
{
    DialogStart start;
    if (default_path && !default_path->empty()) {
        fs::path path(*default_path);
        if (is_folder(path)) {
            start.folder = path;
            return start;
        }
        // The name is set before the parent is checked, so it survives the fallback: saving
        // "scan.pdf" opens Documents with that name proposed.
        auto name = path.filename();
        if (saving && !name.empty() && name != "." && name != "..")
            start.name = name.string();
        if (is_folder(path.parent_path())) {
            start.folder = path.parent_path();
            // With an error code, exists() reports a failed lookup as false instead of throwing.
            std::error_code error;
            if (!saving && fs::exists(path, error))
                start.selected = path;
            return start;
        }
    }
    if (is_folder(folders.documents))
        start.folder = folders.documents;
    else if (is_folder(folders.home))
        start.folder = folders.home;
    return start;
}

} // namespace kelpa
