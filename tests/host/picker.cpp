/*
 * Answers the visible GTK file chooser dialogs for the desktop tests by moving each to the folder
 * of every requested path, selecting the files, and then accepting or cancelling. A dialog whose
 * selection does not yet match the requested paths is left open and tried again on a later call.
 */
#include "picker.hpp"

#include <gtk/gtk.h>

namespace host_test {

bool answer_open_picker(const std::vector<std::string>& paths) {
    bool answered = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        if (!GTK_IS_FILE_CHOOSER_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
        auto* chooser = GTK_FILE_CHOOSER(item->data);
        const bool folders = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        for (const auto& path : paths) {
            // A folder chooser is moved into the path itself, a file chooser into the parent
            // folder of the path.
            gchar* folder = folders ? g_strdup(path.c_str()) : g_path_get_dirname(path.c_str());
            gchar* current = gtk_file_chooser_get_current_folder(chooser);
            if (g_strcmp0(current, folder) != 0) gtk_file_chooser_set_current_folder(chooser, folder);
            g_free(current);
            g_free(folder);
            if (!folders) gtk_file_chooser_select_filename(chooser, path.c_str());
        }
        GSList* selected = gtk_file_chooser_get_filenames(chooser);
        // For a folder chooser no file is selected, so the count is taken from whatever the
        // chooser reports for the folder it is in.
        const bool ready = g_slist_length(selected) == paths.size();   // the folder loads in the background
        g_slist_free_full(selected, g_free);
        if (!ready) continue;
        // With no paths the count is zero, which matches the empty selection, so the dialog is
        // cancelled.
        gtk_dialog_response(GTK_DIALOG(item->data), paths.empty() ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
        answered = true;
    }
    g_list_free(windows);
    return answered;
}

}  // namespace host_test
