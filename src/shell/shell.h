#pragma once

// The desktop program's window shell over WebKitGTK: the main window with the
// embedded front end, the command bridge, the application and "ocr-page"
// schemes, native dialogs, the clipboard and the opener.

#include "base/files.h"
#include "base/result.h"

#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace kelpa {

struct ShellOptions {
    // Load the page, check the bridge, the fonts and events, save a snapshot of
    // the window to `snapshot_path` and exit with 0 or 1.
    bool self_test { false };
    fs::path snapshot_path { "kelpa-ocr-self-test.png" };
    bool help { false };
    bool version { false };
    // Files to add as jobs, as given (relative to the working folder, or URIs).
    std::vector<std::string> files;
};

// Reads the command line: `--help`, `--version`, `--self-test`, `--snapshot
// <file.png>`, and files; "--" ends the options. An unknown option is an error.
Result<ShellOptions> parse_shell_options(const std::vector<std::string>& arguments);
// The usage lines, and the help that follows them.
std::string_view shell_usage();
std::string_view shell_help();

// Runs the program in its window until the window closes, then ends the process
// (0, or the self-test's verdict). Call on the main thread, after `init_logging`.
[[noreturn]] void run_shell(const ShellOptions& options, std::vector<std::string> arguments);

} // namespace kelpa
