#include "shell/shell_internal.h"

#include "base/text.h"

namespace kelpa {

// WebKit asks for the dragged data itself (while the drag moves over the view,
// or when it is dropped) and hands the drop to the page; these handlers run
// before WebKit's own and only look on. The page cannot learn a dropped file's
// path, so the paths and the drop point are reported separately.

namespace {

void on_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
    gpointer watcher)
{
    static_cast<DropWatcher*>(watcher)->data_received(context, data);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer watcher)
{
    static_cast<DropWatcher*>(watcher)->dropped(context, x, y);
    return FALSE; // WebKit handles the drop
}

std::vector<std::string> local_paths(GtkSelectionData* data)
{
    std::vector<std::string> paths;
    char** uris = gtk_selection_data_get_uris(data);
    if (!uris)
        return paths;
    for (char** uri = uris; *uri; ++uri) {
        char* path = g_filename_from_uri(*uri, nullptr, nullptr);
        if (path) {
            paths.push_back(to_valid_utf8(path));
            g_free(path);
        }
    }
    g_strfreev(uris);
    return paths;
}

} // namespace

DropWatcher::DropWatcher(WebKitWebView* view, std::function<void(FileDrop)> on_drop)
    : m_view(view)
    , m_on_drop(std::move(on_drop))
{
    m_handlers.push_back(g_signal_connect(m_view, "drag-data-received", G_CALLBACK(on_data_received), this));
    m_handlers.push_back(g_signal_connect(m_view, "drag-drop", G_CALLBACK(on_drag_drop), this));
}

DropWatcher::~DropWatcher()
{
    for (gulong handler : m_handlers) {
        if (g_signal_handler_is_connected(m_view, handler))
            g_signal_handler_disconnect(m_view, handler);
    }
}

void DropWatcher::data_received(GdkDragContext* context, GtkSelectionData* data)
{
    if (context != m_context) {
        m_context = context;
        m_paths.reset();
        m_drop_point.reset();
    }
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    if (gtk_selection_data_get_target(data) != uri_list || gtk_selection_data_get_length(data) < 0)
        return;
    m_paths = local_paths(data);
    deliver();
}

void DropWatcher::dropped(GdkDragContext* context, int x, int y)
{
    if (context != m_context) {
        m_context = context;
        m_paths.reset();
    }
    m_drop_point = std::make_pair(x, y);
    deliver();
}

void DropWatcher::deliver()
{
    if (!m_paths || !m_drop_point)
        return;
    FileDrop drop;
    drop.paths = std::move(*m_paths);
    // Widget coordinates are the page's CSS pixels at the view's zoom level.
    double zoom = webkit_web_view_get_zoom_level(m_view);
    drop.x = m_drop_point->first / (zoom > 0 ? zoom : 1.0);
    drop.y = m_drop_point->second / (zoom > 0 ? zoom : 1.0);
    m_paths.reset();
    m_drop_point.reset();
    m_context = nullptr;
    if (!drop.paths.empty())
        m_on_drop(std::move(drop));
}

} // namespace kelpa
