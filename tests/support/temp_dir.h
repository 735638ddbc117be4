#pragma once

#include "base/files.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <unistd.h>

namespace kelpa::testing {

// A fresh folder under the system's temporary folder, removed with everything
// in it. Its path is canonical, as the data-directory rules compare them.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "kelpa-test-XXXXXX").native();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        m_path = fs::canonical(pattern);
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

} // namespace kelpa::testing
