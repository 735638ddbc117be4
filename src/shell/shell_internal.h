#pragma once

// What the shell's files share. Everything here is used on the GTK main thread
// unless it says otherwise.

#include "app/app.h"
#include "base/json.h"
#include "base/result.h"
#include "shell/bridge_request.h"
#include "shell/dialog_start.h"
#include "shell/open_target.h"
#include "shell/shell.h"

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelpa {

inline constexpr std::string_view product_name = "Kelpa OCR";
inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view page_scheme = "ocr-page";
inline constexpr std::string_view shell_log_target = "kelpa_ocr_lib::shell";

// ---- schemes.cpp ------------------------------------------------------------

// kelpa://app/...: the embedded front end. Decompresses on a task.
void register_app_scheme(WebKitWebContext* context);
// ocr-page://localhost/<job id>/<page>: page images of the job store.
void register_page_scheme(WebKitWebContext* context, std::shared_ptr<AppHandle> app);

// ---- command_bridge.cpp -----------------------------------------------------

// One request of the page waiting for its answer. Answers at most once; one
// that is dropped unanswered is answered with an error. May be released on any
// thread; answered only on the main thread.
class BridgeReply {
public:
    BridgeReply(WebKitScriptMessageReply* reply, JSCContext* context);
    ~BridgeReply();
    BridgeReply(const BridgeReply&) = delete;
    BridgeReply& operator=(const BridgeReply&) = delete;

    void succeed(std::string_view json_text);
    void fail(std::string_view text);

private:
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
    bool m_answered { false };
};

struct BridgeHost {
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<const CommandTable> commands;
    // The window the dialogs belong to, and the view whose page may use the bridge.
    std::function<GtkWindow*()> window;
    std::function<WebKitWebView*()> view;
    // The files the program was asked to open that the page has not taken yet;
    // taking them empties the list.
    std::function<std::vector<std::string>()> take_opened_files;
};

// The "kelpa" script message handler with reply: reads each request and hands
// it to the dispatcher or to the native dialogs, clipboard and opener.
class CommandBridge {
public:
    CommandBridge(WebKitUserContentManager* manager, BridgeHost host);
    ~CommandBridge();
    CommandBridge(const CommandBridge&) = delete;
    CommandBridge& operator=(const CommandBridge&) = delete;

    void handle(std::string_view text, std::shared_ptr<BridgeReply> reply);

private:
    WebKitUserContentManager* m_manager;
    BridgeHost m_host;
    gulong m_handler { 0 };
};

// ---- native_dialogs.cpp -----------------------------------------------------

// Each answers once, when the user has closed the dialog, with the JSON result
// the page expects (null when cancelled).
using DialogAnswer = std::function<void(Json)>;
void show_open_dialog(GtkWindow* parent, const OpenDialogRequest& request, DialogAnswer answer);
// The choosers those two show, set up but not yet shown: they start where
// dialog_start says, with the user's folders as the desktop names them.
UserFolders user_folders();
GtkFileChooserNative* new_open_chooser(GtkWindow* parent, const OpenDialogRequest& request, const UserFolders& folders);
GtkFileChooserNative* new_save_chooser(GtkWindow* parent, const SaveDialogRequest& request, const UserFolders& folders);
void show_save_dialog(GtkWindow* parent, const SaveDialogRequest& request, DialogAnswer answer);
void show_message_box(GtkWindow* parent, const MessageRequest& request, DialogAnswer answer);
void show_confirm_box(GtkWindow* parent, const ConfirmRequest& request, DialogAnswer answer);

// ---- clipboard.cpp / opener.cpp ----------------------------------------------

void write_clipboard_text(std::string_view text);
// Hands a checked target to the system's default handler.
Result<void> open_with_system(GtkWindow* parent, const OpenTarget& target);

// ---- drop_target.cpp --------------------------------------------------------

struct FileDrop {
    std::vector<std::string> paths;
    double x { 0 };
    double y { 0 };
};

// Reports the local files dropped on `view` while the view goes on handling the
// drag as usual (the page sees it and can highlight its drop areas).
class DropWatcher {
public:
    DropWatcher(WebKitWebView* view, std::function<void(FileDrop)> on_drop);
    ~DropWatcher();
    DropWatcher(const DropWatcher&) = delete;
    DropWatcher& operator=(const DropWatcher&) = delete;

    void data_received(GdkDragContext* context, GtkSelectionData* data);
    void dropped(GdkDragContext* context, int x, int y);

private:
    void deliver();

    WebKitWebView* m_view;
    std::function<void(FileDrop)> m_on_drop;
    std::vector<gulong> m_handlers;
    // The drag being watched and what is known of it so far.
    GdkDragContext* m_context { nullptr };
    std::optional<std::vector<std::string>> m_paths;
    std::optional<std::pair<int, int>> m_drop_point;
};

// ---- main_window.cpp --------------------------------------------------------

// The window labelled "main" with the page of the embedded assets.
class MainWindow {
public:
    MainWindow(std::shared_ptr<AppHandle> app, std::shared_ptr<const CommandTable> commands);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    void load_page();
    void show();

    // Hands an event to the page. Any thread; dropped while no page has loaded.
    void emit_event(std::string name, Json payload);

    // Files to add as jobs, as if dropped on the window: kept until the page
    // takes them, and the page is told that they wait.
    void open_files(std::vector<std::string> paths);
    std::vector<std::string> take_opened_files();
    // Brings the window to the front.
    void present();

    GtkWindow* window() const { return m_window; }
    WebKitWebView* view() const { return m_view; }
    bool page_loaded() const { return m_page_loaded; }

    // Called with each finished load of the page (the self-test waits for it).
    void set_on_page_loaded(std::function<void()> callback) { m_on_page_loaded = std::move(callback); }

    // Signal handlers.
    void load_changed(WebKitLoadEvent event);
    bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void destroyed();

private:
    void set_icon();
    void follow_system_theme();

    std::shared_ptr<AppHandle> m_app;
    WebKitWebContext* m_context { nullptr };
    WebKitUserContentManager* m_content_manager { nullptr };
    GtkWindow* m_window { nullptr };
    WebKitWebView* m_view { nullptr };
    GSettings* m_desktop_settings { nullptr };
    std::unique_ptr<CommandBridge> m_bridge;
    std::unique_ptr<DropWatcher> m_drops;
    bool m_page_loaded { false };
    std::function<void()> m_on_page_loaded;
    std::vector<std::string> m_opened_files;
};

// ---- single_instance.cpp ----------------------------------------------------

// The window's name on the session bus (instance_id): the first start of a data
// directory owns it, a later one finds it taken and hands its files over.
class SingleInstance {
public:
    // `Alone` registers without looking for another window (the self-test).
    enum class Registration { Unique, Alone };
    SingleInstance(const std::string& id, Registration registration);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when a window of the same data directory registered first.
    bool is_remote() const;
    // To that window: opens `files` in it (none: brings it to the front), and
    // waits until the message has left this program.
    void hand_over(const std::vector<std::string>& files);
    // In the first window: `on_request` gets the paths each later start hands
    // over (none when it only asks for the window).
    void listen(std::function<void(std::vector<std::string>)> on_request);
    void add_window(GtkWindow* window);

    void requested(std::vector<std::string> paths);

private:
    GtkApplication* m_app { nullptr };
    std::vector<gulong> m_handlers;
    std::function<void(std::vector<std::string>)> m_on_request;
};

// The local files among command-line arguments (paths relative to the working
// folder, or file addresses) as absolute paths; anything else is left out.
std::vector<std::string> command_line_paths(const std::vector<std::string>& files);

// ---- shell_app_handle.cpp ---------------------------------------------------

// The application handle of the desktop program: events go to the page of the
// main window.
class ShellAppHandle final : public AppHandle {
public:
    using AppHandle::AppHandle;

    std::string program_label() const override { return "kelpa-ocr"; }

    // Main thread: the window whose page gets the events; null once it is gone.
    void set_window(MainWindow* window) { m_window = window; }
    // Any thread.
    void emit_event(std::string_view name, const Json& payload) override;

private:
    MainWindow* m_window { nullptr }; // read and written on the main thread only
};

// ---- self_test.cpp ----------------------------------------------------------

// Drives the loaded page through the real bridge and the application's event
// path, and answers the exit code through `finish`.
void start_self_test(MainWindow& window, std::shared_ptr<AppHandle> app, fs::path snapshot_path,
    std::function<void(int)> finish);

} // namespace kelpa
