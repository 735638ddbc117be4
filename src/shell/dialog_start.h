#pragma once

// Where a file chooser opens and what it proposes, from the page's default path.
// No GTK here.

#include "base/files.h"

#include <optional>
#include <string>

namespace kelpa {

// The user's own folders, as the desktop names them; empty when there is none.
struct UserFolders {
    fs::path documents;
    fs::path home;
};

struct DialogStart {
    fs::path folder; // the folder shown first; empty leaves it to the toolkit
    std::string name; // saving: the proposed file name
    std::optional<fs::path> selected; // opening: an existing file to select
};

// The chooser opens in the folder the default path names (the path itself when it
// is a folder, else the folder it is in) when that is an absolute path to an
// existing folder. Otherwise, and also without a default path, it opens in the
// user's Documents folder, or the home folder when there is no Documents folder:
// never in the program's working directory, which a bare file name or a relative
// path would otherwise fall to. When saving, the last part of the default path is
// the proposed name.
DialogStart dialog_start(const std::optional<std::string>& default_path, bool saving, const UserFolders& folders);

} // namespace kelpa
