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

    // GIO finds the default handler (through the desktop portal inside a
    // sandbox) and says when there is none; the window only gives the launch
    // context its screen.
    GdkAppLaunchContext* context = gdk_display_get_app_launch_context(
        parent ? gtk_widget_get_display(GTK_WIDGET(parent)) : gdk_display_get_default());
    GError* error = nullptr;
    bool launched = g_app_info_launch_default_for_uri(uri.c_str(), G_APP_LAUNCH_CONTEXT(context), &error);
    g_object_unref(context);
    if (!launched) {
        std::string message = fmt::format("无法打开：{}", error ? error->message : uri);
        log_warn(shell_log_target, "系统无法打开", { field("target", target.text), field("error", message) });
        if (error)
            g_error_free(error);
        return kelpa::fail(message);
    }
    return {};
}

} // namespace kelpa
