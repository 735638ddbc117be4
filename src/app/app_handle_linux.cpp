#include "app/app_internal.h"

#include "base/environment.h"
#include "base/log.h"

#include <cerrno>
#include <csignal>
#include <linux/close_range.h>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

namespace kelpa {

std::optional<fs::path> AppHandle::app_data_dir() const
{
    return xdg_app_data_dir(environment_text("XDG_DATA_HOME"), environment_text("HOME"));
}

Result<void> AppHandle::restart()
{
    std::vector<std::string> args = arguments();
    if (args.empty())
        args.push_back("/proc/self/exe");
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::fflush(stdout);
    std::fflush(stderr);
    // The new program inherits the signal mask of this thread; it starts with
    // none blocked, as a freshly started program does. Only the standard streams
    // survive: a descriptor some library opened without close-on-exec (a
    // client's socket above all) would otherwise outlive this program.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execv("/proc/self/exe", argv.data());
    int error = errno;
    log_error(log_target::app, "无法重新启动应用", { field("error", os_error_text(error)) });
    return fail("无法重新启动应用：" + os_error_text(error));
}

void AppHandle::exit(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    // Command tasks and the worker may still run: end without running static
    // destructors under them. Every change is already on disk.
    ::_exit(code);
}

} // namespace kelpa
