/*
 * Turns the program's arguments into a ShellOptions, and holds the usage and help texts. The
 * parser walks the list once and stops at the first argument it cannot accept, so the caller gets
 * either complete options or an error. It prints nothing and does not act on the options it sets.
 */
#include "shell/shell.h"

#include <fmt/format.h>

namespace kelpa {

std::string_view shell_usage()
{
    return "usage: kelpa-ocr [FILE...]\n"
           "       kelpa-ocr --self-test [--snapshot FILE.png]\n"
           "       kelpa-ocr --help | --version\n";
}

std::string_view shell_help()
{
    return R"(
Opens the Kelpa OCR window. Each FILE (a PDF or an image) becomes a
recognition job of the entry shown, as if it were dropped on the window.

One window runs per data directory: a second start on the same data directory
hands its files to the window already open and brings it to the front.

  --self-test         load the interface, check the bridge and the fonts, save
                      a snapshot of the window and exit with 0 or 1
  --snapshot FILE.png where the self-test saves its snapshot
  --help              show this help and exit
  --version           show the version and exit

See kelpa-ocr(1).
)";
}

// Begins at index 1 because the first element is the program's own name. Options and files may be
// mixed, and files keep their order.
Result<ShellOptions> parse_shell_options(const std::vector<std::string>& arguments)
{
    ShellOptions options;
    bool options_end = false;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // The empty test must come before front(), which is undefined on an empty string. After
        // "--", even "-scan.pdf" is a file; a lone "-" is one too.
        if (options_end || argument.empty() || argument.front() != '-' || argument == "-") {
            options.files.push_back(argument);
        } else if (argument == "--") {
            options_end = true;
        } else if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--version") {
            options.version = true;
        } else if (argument == "--self-test") {
            options.self_test = true;
        } else if (argument == "--snapshot") {
            if (i + 1 >= arguments.size())
                return fail("--snapshot needs the path of a PNG file");
            // Moving i past the value keeps it from being read again as a file. The value is taken
            // as it stands, and a repeated option overwrites the earlier path.
            options.snapshot_path = arguments[++i];
        } else {
            return fail(fmt::format("unknown option {}", argument));
        }
    }
    return options;
}

} // namespace kelpa
