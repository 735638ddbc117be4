#pragma once

#include "base/files.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

namespace kelpa::testing {

// The names in a folder, sorted; empty when it does not exist.
inline std::vector<std::string> folder_names(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().native());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace kelpa::testing
