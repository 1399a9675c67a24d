// Stand-in program for the host tests: the real host with a small command table of its own,
// driven through WebKit's automation.
#include <gtk/gtk.h>

#include <cstdio>
#include <thread>

#include "host/app.hpp"

namespace {

bool commands(host::App& app, host::CommandCall& call) {
    if (call.name == "echo") {
        call.respond(nlohmann::json{{"args", call.args}, {"window", call.window}});
    } else if (call.name == "fail") {
        call.respond(fail("失敗しました"));
    } else if (call.name == "task_echo") {
        app.spawn_task([call] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            call.respond(call.args);
        });
    } else if (call.name == "drop_answer") {
        // never answered by the program: the host must still answer once
    } else if (call.name == "emit") {
        app.emit_all("state-changed", nullptr);
        call.respond(nullptr);
    } else if (call.name == "open_window") {
        app.spawn_task([app, call] {
            const std::string label = call.args.value("label", "");
            auto opened = app.has_window(label) ? app.show_window(label)
                                                : app.create_window({.label = label,
                                                                     .url = "index.html?view=" + label,
                                                                     .title = label,
                                                                     .width = 400,
                                                                     .height = 300});
            call.respond(opened ? nlohmann::json(nullptr) : nlohmann::json(opened.error()));
        });
    } else if (call.name == "answer_picker") {
        // Plays the user of the open file chooser: picks the given paths, or cancels.
        bool answered = false;
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item; item = item->next) {
            if (!GTK_IS_FILE_CHOOSER_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
            auto* chooser = GTK_FILE_CHOOSER(item->data);
            const auto& paths = call.args["paths"];
            const bool folders = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
            for (const auto& entry : paths) {
                const std::string path = entry.get<std::string>();
                gchar* folder = folders ? g_strdup(path.c_str()) : g_path_get_dirname(path.c_str());
                gchar* current = gtk_file_chooser_get_current_folder(chooser);
                if (g_strcmp0(current, folder) != 0) gtk_file_chooser_set_current_folder(chooser, folder);
                g_free(current);
                g_free(folder);
                if (!folders) gtk_file_chooser_select_filename(chooser, path.c_str());
            }
            GSList* selected = gtk_file_chooser_get_filenames(chooser);
            const bool ready = g_slist_length(selected) == paths.size();   // the folder loads in the background
            g_slist_free_full(selected, g_free);
            if (!ready) continue;
            gtk_dialog_response(GTK_DIALOG(item->data), paths.empty() ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
            answered = true;
        }
        g_list_free(windows);
        call.respond(answered);
    } else if (call.name == "close_window") {
        call.respond(nullptr);
        (void)app.close_window(call.args.value("label", ""));
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main() {
    host::allow_automation();
    host::Builder builder{
        .file_picker = true,
        .setup = {},
        .on_window_event =
            [](host::App& app, std::string_view label, host::WindowEvent event) {
                if (label == "main" && event == host::WindowEvent::CloseRequested) app.exit(0);
            },
        .commands = commands,
    };
    auto started = host::run_app(std::move(builder), config::generated_context(config::embedded_assets()), {});
    std::fprintf(stderr, "cannot start the host: %s\n", started.error().c_str());
    return 1;
}
