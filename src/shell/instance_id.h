#pragma once

// The name under which the window registers on the session bus. No GTK here.

#include "base/files.h"

#include <string>

namespace kelpa {

// One window per data directory: the name says which. The default data
// directory (the per-user application folder) gives the application's own
// identifier, which the desktop file and the AppStream data also carry; any
// other folder gives that identifier followed by a name made from its path.
std::string instance_id(const fs::path& data_dir, const fs::path& app_dir);

} // namespace kelpa
