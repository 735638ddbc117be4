#pragma once

// Temporary folders, and outside tools (Python's zipfile and XML readers,
// pdftotext) run on the files the exports write.

#include "base/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unistd.h>

namespace kelpa::testing {

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "kelpa-export-XXXXXX").native();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        m_path = fs::canonical(pattern);
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

struct ToolRun {
    int status { -1 };
    std::string output; // standard output and standard error together
};

// Runs `command` through the shell; the caller quotes what it puts in.
inline ToolRun run_tool(const std::string& command)
{
    ToolRun run;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.output.append(buffer, n);
    run.status = ::pclose(pipe);
    return run;
}

inline std::string shell_quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Runs a Python script (Debian's interpreter) with the given arguments.
inline ToolRun run_python(const fs::path& folder, const std::string& script, const std::vector<std::string>& args)
{
    auto path = folder / "check.py";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return {};
    std::fwrite(script.data(), 1, script.size(), file);
    std::fclose(file);
    std::string command = "/usr/bin/python3 " + shell_quote(path.native());
    for (auto const& arg : args)
        command += " " + shell_quote(arg);
    return run_tool(command);
}

} // namespace kelpa::testing
