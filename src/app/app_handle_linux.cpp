#include "app/app_internal.h"

#include "base/environment.h"
#include "base/log.h"

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <linux/close_range.h>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

extern char** environ;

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

    // The environment as it is, but for the lock descriptor of an earlier
    // restart; the lock of the data directory to move to goes in its place.
    std::string lock_variable = std::string(inherited_lock_variable) + "=";
    int lock_fd = handed_on_lock_descriptor();
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (std::string_view(*entry).rfind(lock_variable, 0) != 0)
            environment.emplace_back(*entry);
    }
    if (lock_fd >= 0)
        environment.push_back(lock_variable + std::to_string(lock_fd));
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::fflush(stdout);
    std::fflush(stderr);
    // The new program inherits the signal mask of this thread; it starts with
    // none blocked, as a freshly started program does. Only the standard streams
    // and the handed-on lock survive: a descriptor some library opened without
    // close-on-exec (a client's socket above all) would otherwise outlive this
    // program. The active data directory's lock closes with this program.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (lock_fd >= 0)
        ::fcntl(lock_fd, F_SETFD, 0);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execve("/proc/self/exe", argv.data(), envp.data());
    int error = errno;
    if (lock_fd >= 0)
        ::fcntl(lock_fd, F_SETFD, FD_CLOEXEC);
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
