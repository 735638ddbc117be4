#pragma once

// Outside tools (Python's readers, pdftotext, unzip) run by the tests on the
// files the program wrote.

#include "base/files.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kelpa::testing {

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

// `text` as one word of the shell, whatever it holds.
inline std::string shell_quote(std::string_view text)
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

// Runs a Python script (Debian's interpreter), written to `folder`, with the given arguments.
inline ToolRun run_python(const fs::path& folder, std::string_view script, const std::vector<std::string>& args)
{
    auto path = folder / "check.py";
    if (!write_file(path, script).ok())
        return {};
    std::string command = "/usr/bin/python3 " + shell_quote(path.native());
    for (auto const& arg : args)
        command += " " + shell_quote(arg);
    return run_tool(command);
}

} // namespace kelpa::testing
