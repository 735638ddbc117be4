// The desktop program: logging, then the window shell with the back end.

#include "base/log.h"
#include "base/version.h"
#include "shell/shell.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv, argv + argc);
    auto options = kelpa::parse_shell_options(arguments);
    if (!options) {
        std::fprintf(stderr, "kelpa-ocr: %s\n", options.error().c_str());
        std::fputs(std::string(kelpa::shell_usage()).c_str(), stderr);
        return 2;
    }
    if (options->help) {
        std::fputs(std::string(kelpa::shell_usage()).c_str(), stdout);
        std::fputs(std::string(kelpa::shell_help()).c_str(), stdout);
        return 0;
    }
    if (options->version) {
        std::printf("kelpa-ocr %s\n", std::string(kelpa::app_version).c_str());
        return 0;
    }

    // Writes to a closed pipe (an engine that exited) must fail, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    kelpa::init_logging();
    kelpa::run_shell(*options, std::move(arguments));
}
