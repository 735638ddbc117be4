#include "settings/data_dir.h"

#include "base/environment.h"
#include "base/log.h"
#include "base/text.h"
#include "settings/settings.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelpa {

namespace {

// Folders that can never hold the user's data. The first ten are the list every
// platform shares; the rest are Linux's kernel, boot and library folders.
constexpr std::array<std::string_view, 18> system_folders {
    "/System", "/bin", "/sbin", "/usr", "/etc", "/dev", "/private", "/Applications", "/Library", "/cores",
    "/proc", "/sys", "/boot", "/run", "/lib", "/lib32", "/lib64", "/libx32",
};

// Inside the system folders, where the desktop mounts what belongs to a user:
// removable drives under /run/media/<user>/ and user mounts under
// /run/user/<uid>/. A folder on such a mount may hold data; the folders that
// hold the mounts may not.
constexpr std::array<std::string_view, 2> user_mount_parents { "/run/media", "/run/user" };

bool is_inside_user_mount(const fs::path& path)
{
    for (auto parent : user_mount_parents) {
        fs::path base { std::string(parent) };
        // Two more components at least: the user's folder and a mount in it.
        if (path_starts_with(path, base) && path_component_count(path) >= path_component_count(base) + 2)
            return true;
    }
    return false;
}

// A path the program can keep: settings store it as text, so bytes that are
// not UTF-8 would come back as another folder, and a NUL would cut it short.
Result<void> check_path_characters(const fs::path& path)
{
    auto const& text = path.native();
    if (is_valid_utf8(text) && !has_nul(text))
        return {};
    std::string shown = to_valid_utf8(text);
    std::string::size_type at = 0;
    while ((at = shown.find('\0', at)) != std::string::npos)
        shown.replace(at, 1, "\uFFFD");
    return fail("数据目录路径含有无法识别的字符：" + shown);
}

std::string app_dir_error(std::string_view detail) { return "无法创建应用数据目录：" + std::string(detail); }

// Writes the probe without following a link in its place, so that a planted
// link cannot make the check write somewhere else.
Result<void> write_probe(const fs::path& folder)
{
    fs::path probe = folder / std::string(write_probe_name);
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(os_error_text(errno));
    static constexpr char content[] = "ok";
    size_t written = 0;
    while (written < 2) {
        ssize_t n = ::write(fd, content + written, 2 - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            ::close(fd);
            ::unlink(probe.c_str());
            return fail(os_error_text(e));
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(probe.c_str());
        return fail(os_error_text(e));
    }
    // A probe that cannot be removed does not make the folder unusable.
    ::unlink(probe.c_str());
    return {};
}

} // namespace

Result<void> check_data_dir_location(const fs::path& path)
{
    if (same_path(path, "/"))
        return fail("不能使用系统根目录作为数据目录");
    for (auto folder : system_folders) {
        if (path_starts_with(path, fs::path(folder)) && !is_inside_user_mount(path))
            return fail("不能把系统目录当作数据目录");
    }
    return {};
}

Result<fs::path> check_data_dir_text(std::string_view text)
{
    auto trimmed = trim_unicode(text);
    if (trimmed.empty())
        return fail("请选择一个文件夹");
    fs::path path { std::string(trimmed) };
    TRY_VOID(check_path_characters(path));
    if (!path.is_absolute())
        return fail("数据目录必须是绝对路径");
    TRY_VOID(check_data_dir_location(path));
    return path;
}

Result<fs::path> validate_data_dir(std::string_view text)
{
    auto path = TRY(check_data_dir_text(text));

    // A text like "/home/u/../../etc/x", or a link to a system folder, passes the
    // checks above as written; the same checks on the resolved form refuse it
    // before anything is created there.
    std::error_code ec;
    auto resolved = fs::weakly_canonical(path, ec);
    if (!ec) {
        TRY_VOID(check_path_characters(resolved));
        TRY_VOID(check_data_dir_location(resolved));
    }

    auto status = fs::status(path, ec);
    if (!ec && fs::exists(status) && !fs::is_directory(status))
        return fail("所选路径是文件，请选择文件夹");

    ec.clear();
    fs::create_directories(path, ec);
    if (ec)
        return fail("无法创建数据目录：" + os_error_text(ec));

    if (auto probe = write_probe(path); !probe.ok())
        return fail("数据目录不可写：" + probe.error());

    auto canonical = fs::canonical(path, ec);
    if (ec)
        return fail("无法解析数据目录：" + os_error_text(ec));
    // The folder may have been replaced by a link since the first look.
    TRY_VOID(check_path_characters(canonical));
    TRY_VOID(check_data_dir_location(canonical));
    return canonical;
}

fs::path resolve_data_dir(const fs::path& app_dir, const std::optional<std::string>& env_value)
{
    if (env_value) {
        auto trimmed = std::string(trim_unicode(*env_value));
        if (!trimmed.empty()) {
            if (auto chosen = validate_data_dir(trimmed); chosen.ok())
                return *chosen;
            log_warn(log_target::settings, "KELPA_OCR_DATA_DIR 无效，改用设置或默认目录", { field("dir", trimmed) });
        }
    }
    auto settings = load_settings(app_dir);
    if (settings.data_dir) {
        auto chosen = validate_data_dir(*settings.data_dir);
        if (chosen.ok())
            return *chosen;
        log_warn(log_target::settings, "已保存的数据目录无效，改用默认目录",
            { field("error", chosen.error()), field("saved", *settings.data_dir) });
    }
    return app_dir;
}

fs::path resolve_data_dir(const fs::path& app_dir) { return resolve_data_dir(app_dir, environment_text(data_dir_env_name)); }

Result<fs::path> per_user_temp_app_dir(const fs::path& temp_root)
{
    uid_t uid = ::geteuid();
    fs::path folder = temp_root / ("kelpa-ocr-" + std::to_string(uid));
    std::error_code ec;
    fs::create_directories(temp_root, ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(app_dir_error(os_error_text(errno)));
    // The temporary folder is shared by every user: a folder of this name made by
    // someone else, or a link planted there, must not receive our settings.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return fail(app_dir_error(os_error_text(errno)));
    if (S_ISLNK(st.st_mode))
        return fail(app_dir_error(path_text(folder) + " is a symbolic link"));
    if (!S_ISDIR(st.st_mode))
        return fail(app_dir_error(path_text(folder) + ": " + os_error_text(ENOTDIR)));
    if (st.st_uid != uid)
        return fail(app_dir_error(path_text(folder) + " belongs to another user"));
    return folder;
}

} // namespace kelpa
