#include "shell/shell_internal.h"

#include "base/log.h"

#include <fmt/format.h>

namespace kelpa {

Result<void> open_with_system(GtkWindow* parent, const OpenTarget& target)
{
    std::string uri;
    if (target.kind == OpenTarget::Kind::Path) {
        if (!g_file_test(target.text.c_str(), G_FILE_TEST_EXISTS))
            return kelpa::fail(fmt::format("路径不存在：{}", target.text));
        GError* error = nullptr;
        char* file_uri = g_filename_to_uri(target.text.c_str(), nullptr, &error);
        if (!file_uri) {
            std::string message = fmt::format("无法打开：{}", error->message);
            g_error_free(error);
            return kelpa::fail(message);
        }
        uri = file_uri;
        g_free(file_uri);
    } else {
        uri = target.text;
    }

    GError* error = nullptr;
    if (!gtk_show_uri_on_window(parent, uri.c_str(), GDK_CURRENT_TIME, &error)) {
        std::string message = fmt::format("无法打开：{}", error ? error->message : uri);
        log_warn(shell_log_target, "系统无法打开", { field("target", target.text), field("error", message) });
        if (error)
            g_error_free(error);
        return kelpa::fail(message);
    }
    return {};
}

} // namespace kelpa
