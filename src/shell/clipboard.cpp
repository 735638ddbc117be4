#include "shell/shell_internal.h"

namespace kelpa {

void write_clipboard_text(std::string_view text)
{
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Lets a clipboard manager keep the text after the program exits.
    gtk_clipboard_store(clipboard);
}

} // namespace kelpa
