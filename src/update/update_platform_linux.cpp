#include "update/update_internal.h"

#include <fmt/format.h>

#include <cerrno>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelpa {

fs::path system_temp_dir()
{
    std::error_code error;
    fs::path folder = fs::temp_directory_path(error);
    return error ? fs::path("/tmp") : folder;
}

Result<void> prepare_update_folder(const fs::path& folder)
{
    auto refuse = [](int error) { return fail("无法保存安装包：" + os_error_text(error)); };
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    if (error)
        return fail("无法保存安装包：" + os_error_text(error));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return refuse(errno);
    // The temporary folder is shared by every user of the machine: a folder of
    // this name made by someone else, or a link planted in its place, would let
    // them swap the verified package before it is opened.
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0)
        return refuse(errno);
    if (S_ISLNK(status.st_mode) || !S_ISDIR(status.st_mode))
        return refuse(ENOTDIR);
    if (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return refuse(EACCES);
    return {};
}

Result<int, int> run_and_wait(const std::vector<std::string>& argv)
{
    std::vector<char*> arguments;
    for (auto const& argument : argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The program starts with no signal blocked and SIGPIPE at its default,
    // whatever this thread has set.
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &pipe_only);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, arguments[0], nullptr, &attributes, arguments.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return Result<int, int>::failure(spawned);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return Result<int, int>::failure(errno);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Result<void> run_installer_opener(const std::vector<std::string>& argv)
{
    auto run = run_and_wait(argv);
    // Without the opener (xdg-utils not installed) its name says more than the
    // system's "No such file or directory".
    if (!run.ok() && run.error() == ENOENT)
        return fail("无法打开安装包：找不到 " + argv.front());
    if (!run.ok())
        return fail("无法打开安装包：" + os_error_text(run.error()));
    if (*run != 0)
        return fail(std::string("无法打开安装包"));
    return {};
}

std::vector<std::string> debian_install_command(const fs::path& package)
{
    // apt-get takes a package file by its path (one with a slash) and brings
    // in what it depends on; -y because nobody answers on a terminal.
    return { "pkexec", "/usr/bin/apt-get", "install", "-y", package.string() };
}

Result<void> install_debian_package(const fs::path& package)
{
    auto run = run_and_wait(debian_install_command(package));
    // No pkexec, or no way to ask for consent in this session (pkexec's 127):
    // the desktop's software installer, if it has one, takes the package.
    if ((!run.ok() && run.error() == ENOENT) || (run.ok() && *run == 127))
        return run_installer_opener({ "xdg-open", package.string() });
    if (!run.ok())
        return fail("无法安装更新：" + os_error_text(run.error()));
    if (*run == 126)
        return fail(std::string("没有得到安装软件所需的授权，更新没有安装"));
    if (*run != 0)
        return fail(fmt::format("更新没有安装：软件包管理器报告了错误（退出码 {}）", *run));
    return {};
}

Result<void> launch_installer(const fs::path& package, PackageKind kind)
{
    if (kind == PackageKind::Debian)
        return install_debian_package(package);
    // The desktop's handler for the archive's type opens it; nothing of the
    // package is run by this program.
    return run_installer_opener({ "xdg-open", package.string() });
}

} // namespace kelpa
