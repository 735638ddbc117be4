/*
 * Lets a later start of the program pass its files to the one already running, by way of
 * GtkApplication. The constructor creates the application, connects the two signal handlers and
 * registers; is_remote then tells whether another process holds the name. A remote start calls
 * hand_over, while a first start sets its callback with listen. Both signals end in requested,
 * which passes the paths to that callback.
 */
#include "shell/shell_internal.h"

#include "base/log.h"
#include "base/text.h"

namespace kelpa {

// GtkApplication's registration on the session bus gives one window per data
// directory its messenger: a second start finds the first one's name taken and
// hands its files over. Without a session bus every start is the first; the
// data directory's lock then decides alone.

namespace {

void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer instance)
{
    std::vector<std::string> paths;
    // A file without a local path gives null here and is left out, so the list can be shorter than
    // count. If none remains, the callback gets an empty list, just as for an activation.
    for (gint i = 0; i < count; ++i) {
        char* path = g_file_get_path(files[i]);
        if (path) {
            paths.push_back(to_valid_utf8(path));
            g_free(path);
        }
    }
    static_cast<SingleInstance*>(instance)->requested(std::move(paths));
}

void on_activate(GApplication*, gpointer instance)
{
    static_cast<SingleInstance*>(instance)->requested({});
}

} // namespace

SingleInstance::SingleInstance(const std::string& id, Registration registration)
{
    // Without HANDLES_OPEN the application would not accept files through "open". NON_UNIQUE keeps
    // a start that is to stand alone from becoming the remote of another.
    auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_OPEN
        | (registration == Registration::Alone ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS));
    m_app = gtk_application_new(id.c_str(), flags);
    // The handlers get a bare pointer to this object, so their ids are kept for the destructor to
    // disconnect.
    m_handlers.push_back(g_signal_connect(m_app, "open", G_CALLBACK(on_open), this));
    m_handlers.push_back(g_signal_connect(m_app, "activate", G_CALLBACK(on_activate), this));
    GError* error = nullptr;
    // A failed registration is only logged. is_remote then answers false, and the program goes on
    // as a first start.
    if (!g_application_register(G_APPLICATION(m_app), nullptr, &error)) {
        log_warn(shell_log_target, "无法在会话总线上登记窗口", { field("error", error ? error->message : "") });
        if (error)
            g_error_free(error);
    }
}

SingleInstance::~SingleInstance()
{
    // Another holder of a reference can keep the application alive after the unref below; a signal
    // must not reach this object by then.
    for (gulong handler : m_handlers)
        g_signal_handler_disconnect(m_app, handler);
    g_object_unref(m_app);
}

bool SingleInstance::is_remote() const
{
    // Whether an application is remote is known only once it is registered, so that is asked
    // first.
    return g_application_get_is_registered(G_APPLICATION(m_app)) && g_application_get_is_remote(G_APPLICATION(m_app));
}

void SingleInstance::hand_over(const std::vector<std::string>& files)
{
    // Relative names are resolved against this process's working directory here, since the
    // receiving process may run in another one.
    std::vector<GFile*> handles;
    for (auto const& file : files)
        handles.push_back(g_file_new_for_commandline_arg(file.c_str()));
    // An empty list is sent as an activation, which reaches the other process as a request without
    // paths.
    if (handles.empty())
        g_application_activate(G_APPLICATION(m_app));
    else
        g_application_open(G_APPLICATION(m_app), handles.data(), static_cast<gint>(handles.size()), "");
    for (GFile* handle : handles)
        g_object_unref(handle);
    // The call is sent without waiting for its answer; it must have left before
    // this program ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(m_app)))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

void SingleInstance::listen(std::function<void(std::vector<std::string>)> on_request)
{
    m_on_request = std::move(on_request);
}

void SingleInstance::add_window(GtkWindow* window)
{
    gtk_window_set_application(window, m_app);
}

void SingleInstance::requested(std::vector<std::string> paths)
{
    // A request that comes before listen has set a callback is dropped.
    if (m_on_request)
        m_on_request(std::move(paths));
}

std::vector<std::string> command_line_paths(const std::vector<std::string>& files)
{
    std::vector<std::string> paths;
    // Names that have no local path are logged and skipped, so positions in the result need not
    // match those in the argument list.
    for (auto const& file : files) {
        GFile* handle = g_file_new_for_commandline_arg(file.c_str());
        char* path = g_file_get_path(handle);
        if (path) {
            paths.push_back(to_valid_utf8(path));
            g_free(path);
        } else {
            log_warn(shell_log_target, "只能打开本机上的文件", { field("file", file) });
        }
        g_object_unref(handle);
    }
    return paths;
}

} // namespace kelpa
