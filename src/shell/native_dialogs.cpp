/*
 * Shows file choosers and message boxes without blocking, and reports each result through a
 * DialogAnswer callback. A show function builds the dialog, puts the callback in a heap-allocated
 * state and returns while the dialog is still open. The response handler later turns the user's
 * choice into JSON, frees the state and the dialog, and calls the callback last. Choosers get
 * their starting folder and file name from dialog_start().
 */
#include "shell/shell_internal.h"

#include "base/text.h"

namespace kelpa {

namespace {

// "pdf" -> "*.[pP][dD][fF]": GTK's patterns match letters by case.
std::string extension_pattern(std::string_view extension)
{
    std::string pattern = "*.";
    for (char c : extension) {
        if (g_ascii_isalpha(c)) {
            pattern += '[';
            pattern += g_ascii_tolower(c);
            pattern += g_ascii_toupper(c);
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters)
{
    for (auto const& filter : filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (auto const& extension : filter.extensions) {
            // "*" means any file and must skip extension_pattern(), which would turn it into
            // "*.[*]" and match just names that end in ".*".
            if (extension == "*")
                gtk_file_filter_add_pattern(gtk_filter, "*");
            else
                gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
        }
        gtk_file_chooser_add_filter(chooser, gtk_filter); // takes the floating reference
    }
}

// dialog_start() fills name only when saving and selected only when opening. That suits GTK, which
// accepts a proposed name only in a save chooser.
void apply_start(GtkFileChooser* chooser, const DialogStart& start)
{
    if (!start.folder.empty())
        gtk_file_chooser_set_current_folder(chooser, start.folder.c_str());
    if (!start.name.empty())
        gtk_file_chooser_set_current_name(chooser, start.name.c_str());
    if (start.selected)
        gtk_file_chooser_select_filename(chooser, start.selected->c_str());
}

// Lives from run_chooser() until the response handler deletes it.
struct ChooserState {
    DialogAnswer answer;
    bool multiple { false };
};

// Answers null when the user cancels. On acceptance it answers an array if several files were
// allowed, even for a single file, and otherwise one path string.
void chooser_response(GtkNativeDialog* dialog, gint response, gpointer data)
{
    auto* state = static_cast<ChooserState*>(data);
    Json result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        Json paths = Json::array();
        for (GSList* item = files; item; item = item->next) {
            paths.push_back(to_valid_utf8(static_cast<const char*>(item->data)));
            // The caller owns both the names and the list. Each name is freed once its text is in
            // the JSON array, and the list cells after the loop.
            g_free(item->data);
        }
        g_slist_free(files);
        if (state->multiple)
            result = std::move(paths);
        else if (!paths.empty())
            result = paths.front();
    }
    // The callback is moved out before its holder is deleted, and called after the dialog is gone,
    // so it can open another dialog without this one in the way.
    auto answer = std::move(state->answer);
    delete state;
    gtk_native_dialog_destroy(dialog);
    // Destroying a native dialog hides it but does not drop the creator's reference; this does.
    g_object_unref(dialog);
    answer(std::move(result));
}

// Takes over the caller's reference to the chooser. No other owner keeps it alive while it is
// shown, and chooser_response() releases it.
void run_chooser(GtkFileChooserNative* chooser, DialogAnswer answer, bool multiple)
{
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    auto* state = new ChooserState { std::move(answer), multiple };
    g_signal_connect(chooser, "response", G_CALLBACK(chooser_response), state);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

struct BoxState {
    DialogAnswer answer;
    bool confirm { false };
};

void box_response(GtkDialog* dialog, gint response, gpointer data)
{
    auto* state = static_cast<BoxState*>(data);
    // Closing the box any other way than with OK counts as Cancel.
    Json result = state->confirm ? Json(response == GTK_RESPONSE_OK) : Json(nullptr);
    auto answer = std::move(state->answer);
    delete state;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    answer(std::move(result));
}

// GTK 3 no longer draws the message type's icon by itself; the box shows it in
// front of the text, as the page's level asks.
void add_type_icon(GtkMessageDialog* dialog, GtkMessageType type)
{
    const char* icon = "dialog-information";
    if (type == GTK_MESSAGE_WARNING)
        icon = "dialog-warning";
    else if (type == GTK_MESSAGE_ERROR)
        icon = "dialog-error";
    else if (type == GTK_MESSAGE_QUESTION)
        icon = "dialog-question";
    // The message area's parent is the row that holds icon and text. This relies on GTK's inner
    // layout, so the type is checked and the icon left out if the parent is not a box.
    GtkWidget* row = gtk_widget_get_parent(gtk_message_dialog_get_message_area(dialog));
    if (!GTK_IS_BOX(row))
        return;
    GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(row), image, 0);
    gtk_widget_show(image);
}

// Takes ownership of state, which box_response() deletes.
void run_box(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons, const std::string& message,
    const std::optional<std::string>& title, BoxState* state)
{
    // The message goes in as an argument to "%s", not as the format, so a text such as "100% done"
    // is shown as written.
    GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type, buttons, "%s", message.c_str());
    add_type_icon(GTK_MESSAGE_DIALOG(dialog), type);
    // The temporary string made for the default title lives until the end of this full expression,
    // long enough for GTK to copy it.
    gtk_window_set_title(GTK_WINDOW(dialog), title ? title->c_str() : std::string(product_name).c_str());
    if (buttons == GTK_BUTTONS_OK_CANCEL)
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    g_signal_connect(dialog, "response", G_CALLBACK(box_response), state);
    gtk_widget_show(dialog);
}

} // namespace

// GLib owns both strings, so they are copied into paths. A missing folder becomes an empty path,
// which dialog_start() passes over because it is not absolute.
UserFolders user_folders()
{
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    const char* home = g_get_home_dir();
    return { documents ? fs::path(documents) : fs::path(), home ? fs::path(home) : fs::path() };
}

// Returns a chooser that is not yet shown, with a reference the caller must release or hand to
// run_chooser(). The null labels give GTK's own button texts.
GtkFileChooserNative* new_open_chooser(GtkWindow* parent, const OpenDialogRequest& request, const UserFolders& folders)
{
    auto action = request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = request.title.value_or(request.directory ? "选择文件夹" : "打开文件");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), request.multiple);
    // The answer is made of file names, which remote locations may not have.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    // Extension filters describe files, so a folder chooser gets none.
    if (!request.directory)
        add_filters(GTK_FILE_CHOOSER(chooser), request.filters);
    apply_start(GTK_FILE_CHOOSER(chooser), dialog_start(request.default_path, false, folders));
    return chooser;
}

GtkFileChooserNative* new_save_chooser(GtkWindow* parent, const SaveDialogRequest& request, const UserFolders& folders)
{
    std::string title = request.title.value_or("保存文件");
    GtkFileChooserNative* chooser
        = gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    // GTK itself asks before an existing file is chosen, so the answer arrives after the user has
    // agreed to replace it.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    add_filters(GTK_FILE_CHOOSER(chooser), request.filters);
    apply_start(GTK_FILE_CHOOSER(chooser), dialog_start(request.default_path, true, folders));
    return chooser;
}

void show_open_dialog(GtkWindow* parent, const OpenDialogRequest& request, DialogAnswer answer)
{
    run_chooser(new_open_chooser(parent, request, user_folders()), std::move(answer), request.multiple);
}

void show_save_dialog(GtkWindow* parent, const SaveDialogRequest& request, DialogAnswer answer)
{
    // A save dialog yields one path, so the answer is a string or null.
    run_chooser(new_save_chooser(parent, request, user_folders()), std::move(answer), false);
}

void show_message_box(GtkWindow* parent, const MessageRequest& request, DialogAnswer answer)
{
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (request.level == MessageLevel::Warning)
        type = GTK_MESSAGE_WARNING;
    else if (request.level == MessageLevel::Error)
        type = GTK_MESSAGE_ERROR;
    run_box(parent, type, GTK_BUTTONS_OK, request.message, request.title, new BoxState { std::move(answer), false });
}

void show_confirm_box(GtkWindow* parent, const ConfirmRequest& request, DialogAnswer answer)
{
    run_box(parent, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, request.message, request.title,
        new BoxState { std::move(answer), true });
}

} // namespace kelpa
