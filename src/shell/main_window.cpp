/*
 * Builds the application's window around one WebKit view and carries traffic between the page and
 * the program. Page calls enter through the command bridge, and program events leave through
 * emit_event() as scripts run in the view. The load state gates those events, while opened files
 * wait in a list until the page takes them. Navigation is held to the application's own page. The
 * window can die before this object does, so destroyed() clears the pointers that later calls
 * test.
 */
#include "shell/shell_internal.h"

#include "base/log.h"
#include "shell/asset_lookup.h"
#include "shell/embedded_assets.h"
#include "shell/main_thread.h"

#include <fmt/format.h>

namespace kelpa {

namespace {

constexpr int default_width = 1200;
constexpr int default_height = 800;
constexpr int minimum_width = 900;
constexpr int minimum_height = 600;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window)
{
    static_cast<MainWindow*>(window)->load_changed(event);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer window)
{
    return static_cast<MainWindow*>(window)->decide_policy(decision, type);
}

void on_destroy(GtkWidget*, gpointer window)
{
    static_cast<MainWindow*>(window)->destroyed();
}

// Without a reload the view would stay blank after its process ended. The reload passes through
// load_changed() again, which holds events back until the page is there.
gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer)
{
    log_error(shell_log_target, "页面进程已退出，重新加载页面", { field("reason", static_cast<int>(reason)) });
    webkit_web_view_reload(view);
    return TRUE;
}

// GNOME keeps the user's light or dark choice in "color-scheme"; GTK 3 does not
// read it by itself, but WebKit follows GTK's dark preference for the page's
// prefers-color-scheme.
// The user's choice wins; without one, GTK's own preference (settings.ini, the
// theme) stays as it was at start.
void apply_color_scheme(GSettings* settings, const char*, gpointer initial_preference)
{
    char* scheme = g_settings_get_string(settings, "color-scheme");
    gboolean prefer_dark = GPOINTER_TO_INT(initial_preference);
    if (g_strcmp0(scheme, "prefer-dark") == 0)
        prefer_dark = TRUE;
    else if (g_strcmp0(scheme, "prefer-light") == 0)
        prefer_dark = FALSE;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", prefer_dark, nullptr);
    g_free(scheme);
}

} // namespace

// The order matters: the schemes are registered on the context and the bridge is attached to the
// content manager before the view is made from both. The page is not loaded here; load_page() does
// that, so the owner can finish its own setup first.
MainWindow::MainWindow(std::shared_ptr<AppHandle> app, std::shared_ptr<const CommandTable> commands)
    : m_app(std::move(app))
{
    m_context = webkit_web_context_new();
    register_app_scheme(m_context);
    register_page_scheme(m_context, m_app);

    m_content_manager = webkit_user_content_manager_new();
    m_bridge = std::make_unique<CommandBridge>(m_content_manager,
        BridgeHost {
            .app = m_app,
            .commands = std::move(commands),
            .window = [this] { return m_window; },
            .view = [this] { return m_view; },
            .take_opened_files = [this] { return take_opened_files(); },
        });

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
#ifdef KELPA_DEVELOPER_TOOLS
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif

    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "user-content-manager",
        m_content_manager, "settings", settings, nullptr));
    // The view holds its own reference to the settings, so the one from webkit_settings_new() can
    // go.
    g_object_unref(settings);
    // The smallest inner size: the window cannot be made smaller than its content.
    gtk_widget_set_size_request(GTK_WIDGET(m_view), minimum_width, minimum_height);

    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(m_window, std::string(product_name).c_str());
    gtk_window_set_default_size(m_window, default_width, default_height);
    gtk_window_set_role(m_window, std::string(main_window_label).c_str());
    // The container takes over the view's floating reference. From here on the view lives and dies
    // with the window.
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    set_icon();
    follow_system_theme();

    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);

    m_drops = std::make_unique<DropWatcher>(m_view, [this](FileDrop drop) {
        emit_event("drag-drop", Json { { "paths", drop.paths }, { "x", drop.x }, { "y", drop.y } });
    });
}

// Tears down in dependency order: the drop watcher while its view still exists, then the window
// with the view, then the bridge, and last the objects they were built on. If the user has already
// closed the window, m_window is null and that step is skipped.
MainWindow::~MainWindow()
{
    m_drops.reset();
    if (m_window) {
        // Disconnecting first keeps destroyed() from running during this destroy, where it would
        // report the window event and quit the main loop.
        g_signal_handlers_disconnect_by_data(m_window, this);
        gtk_widget_destroy(GTK_WIDGET(m_window));
    }
    m_bridge.reset();
    if (m_desktop_settings)
        g_object_unref(m_desktop_settings);
    g_object_unref(m_content_manager);
    g_object_unref(m_context);
}

void MainWindow::load_page()
{
    webkit_web_view_load_uri(m_view, app_page_uri().c_str());
}

// Needs a live window; unlike present(), it does not test for null.
void MainWindow::show()
{
    gtk_widget_show_all(GTK_WIDGET(m_window));
    gtk_window_present(m_window);
}

// May be called from any thread, since the work moves to the main thread. The name and payload are
// moved into the closure because the caller's values may be gone when it runs. An event that finds
// no loaded page is dropped, not queued.
void MainWindow::emit_event(std::string name, Json payload)
{
    run_on_main_thread([this, name = std::move(name), payload = std::move(payload)] {
        // The page keeps its listeners from its first script on; before the page
        // has loaded there is nobody to tell.
        if (!m_view || !m_page_loaded)
            return;
        std::string script = event_script(name, payload);
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
            nullptr, nullptr, nullptr);
    });
}

// Adds to the waiting list, then tells the page how many files are waiting in total, not how many
// are new. With two files still waiting and one more opened, the event carries 3. The paths
// themselves are not sent; the page fetches them through the bridge's take_opened_files. Losing
// the event during a load therefore loses no file.
void MainWindow::open_files(std::vector<std::string> paths)
{
    if (paths.empty())
        return;
    m_opened_files.insert(m_opened_files.end(), paths.begin(), paths.end());
    log_info(shell_log_target, "收到要打开的文件", { field("files", paths.size()) });
    // A page that has not loaded yet takes them when it starts.
    emit_event(std::string(files_opened_event), Json { { "count", m_opened_files.size() } });
}

std::vector<std::string> MainWindow::take_opened_files()
{
    // Taking the list also empties it, so a second call without new files returns nothing and no
    // file is handed out twice.
    return std::exchange(m_opened_files, {});
}

void MainWindow::present()
{
    if (m_window)
        gtk_window_present(m_window);
}

void MainWindow::load_changed(WebKitLoadEvent event)
{
    // Clearing the flag at the start matters on reloads: events sent between the old page and the
    // new one would reach no listener.
    if (event == WEBKIT_LOAD_STARTED) {
        m_page_loaded = false;
    } else if (event == WEBKIT_LOAD_FINISHED) {
        const char* uri = webkit_web_view_get_uri(m_view);
        // A finished load counts only when the view shows the application's page; a null address
        // or a foreign one leaves events held back. The callback below runs after each such load,
        // reloads included.
        m_page_loaded = uri && is_app_page_uri(uri);
        if (m_page_loaded && m_on_page_loaded)
            m_on_page_loaded();
    }
}

// Returning true tells WebKit that the decision has been made here, so each path that does so must
// first call use or ignore. Returning false leaves the decision to WebKit.
bool MainWindow::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return false; // responses: WebKit's default

    // This cast fits just the two decision types let through above; a response decision is a
    // different class.
    WebKitNavigationAction* action
        = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string address = uri ? uri : "";

    // The window shows only the application's own page, and opens no other window.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_page_uri(address)) {
        webkit_policy_decision_use(decision);
        return true;
    }
    // Also reached when the application's own page asks for a new window: the type test above
    // fails, and the request is refused.
    webkit_policy_decision_ignore(decision);

    // A web address the user asked for goes to the system's browser instead.
    if (is_web_address(address) && webkit_navigation_action_is_user_gesture(action)) {
        auto opened = open_with_system(m_window, OpenTarget { OpenTarget::Kind::Address, address });
        (void)opened; // the opener logs its failures
    } else {
        log_warn(shell_log_target, "拒绝了页面的跳转", { field("uri", address) });
    }
    return true;
}

// Runs from the window's "destroy" signal, however the window was closed. The watcher goes first
// because it disconnects its handlers from the view. The pointers are cleared before the event is
// reported, so code that runs in response already sees that there is no window.
void MainWindow::destroyed()
{
    m_drops.reset();
    m_window = nullptr;
    m_view = nullptr;
    m_page_loaded = false;
    on_main_window_event(m_app, main_window_label, WindowEvent::Destroyed);
    gtk_main_quit();
}

// Uses the first embedded PNG whose path starts with the logo prefix and looks no further, even if
// that one fails to decode. A failure is logged and the window keeps its default icon.
void MainWindow::set_icon()
{
    for (auto const& asset : embedded_assets()) {
        if (!asset.path.starts_with("/assets/logo") || asset.mime_type != "image/png")
            continue;
        auto bytes = brotli_decompress(asset.compressed, asset.size);
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        GError* error = nullptr;
        // The chain stops at the first failure, so bytes is read only when decompression worked.
        // Close belongs to the test because a truncated image may be noticed only there.
        bool loaded = bytes.ok()
            && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), &error)
            && gdk_pixbuf_loader_close(loader, &error);
        if (loaded) {
            // The logo is large; X servers refuse an icon property of several
            // megabytes, so the window gets the usual sizes, scaled down once.
            GdkPixbuf* logo = gdk_pixbuf_loader_get_pixbuf(loader);
            GList* icons = nullptr;
            for (int size : { 16, 32, 48, 64, 128, 256 })
                icons = g_list_append(icons, gdk_pixbuf_scale_simple(logo, size, size, GDK_INTERP_BILINEAR));
            gtk_window_set_icon_list(m_window, icons);
            // The window keeps its own references to the icons, so the list and the references
            // made here are released.
            g_list_free_full(icons, g_object_unref);
        } else {
            // A loader has to be closed before its last reference goes. Closing one that is
            // already closed does nothing.
            gdk_pixbuf_loader_close(loader, nullptr);
            log_warn(shell_log_target, "无法读取窗口图标",
                { field("error", error ? error->message : (bytes.ok() ? "" : bytes.error())) });
        }
        if (error)
            g_error_free(error);
        g_object_unref(loader);
        return;
    }
    log_warn(shell_log_target, "无法读取窗口图标", { field("error", "no logo among the embedded assets") });
}

void MainWindow::follow_system_theme()
{
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    // The schema is looked up first because g_settings_new() ends the program when it is not
    // installed. Reading a key that the schema lacks does the same, hence the key test below.
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
    if (!schema)
        return; // GTK's own theme setting stays in charge
    bool has_key = g_settings_schema_has_key(schema, "color-scheme");
    g_settings_schema_unref(schema);
    if (!has_key)
        return;
    gboolean initial_preference = FALSE;
    // Must be read before the first apply_color_scheme() call, which overwrites this same
    // property. Read later, it would give the desktop's choice instead of GTK's own preference.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &initial_preference, nullptr);
    m_desktop_settings = g_settings_new("org.gnome.desktop.interface");
    apply_color_scheme(m_desktop_settings, nullptr, GINT_TO_POINTER(initial_preference));
    g_signal_connect(m_desktop_settings, "changed::color-scheme", G_CALLBACK(apply_color_scheme),
        GINT_TO_POINTER(initial_preference));
}

} // namespace kelpa
