// The yardstick of bench/idle.sh: a window shaped like the program's host at rest and nothing more.
// One GTK window, one web view, one script-message handler with reply named like the program's,
// and a page that makes only the program's two polls at rest (speed_snapshot every 250 ms and
// snapshot every 2 s, each skipped while its previous call is out), answered at once with small
// JSON envelope texts that the page parses, and that changes nothing in its document.
// Built by bench/idle.sh: cc idle_window.c $(pkg-config --cflags --libs webkit2gtk-4.1)
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char PAGE[] =
    "<!doctype html><html lang=\"ja\"><head><meta charset=\"UTF-8\"><title>idle</title></head>"
    "<body><div id=\"app\">idle</div><script>\n"
    "const post = (cmd) => window.webkit.messageHandlers.tlm.postMessage({ kind: \"command\", cmd, args: {} })\n"
    "  .then((reply) => JSON.parse(reply));\n"
    "const poll = (cmd, interval) => {\n"
    "  let inFlight = false;\n"
    "  setInterval(() => {\n"
    "    if (inFlight) return;\n"
    "    inFlight = true;\n"
    "    post(cmd).finally(() => (inFlight = false));\n"
    "  }, interval);\n"
    "};\n"
    "poll(\"speed_snapshot\", 250);\n"
    "poll(\"snapshot\", 2000);\n"
    "</script></body></html>";

static const char SPEED_ANSWER[] = "{\"ok\":true,\"value\":null}";
static const char SNAPSHOT_ANSWER[] =
    "{\"ok\":true,\"value\":{\"discoveryError\":null,\"interfaces\":[],\"now\":0,\"peers\":[],"
    "\"running\":true,\"transfers\":[]}}";

static gboolean on_message(WebKitUserContentManager* content, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    (void)content;
    (void)data;
    char* request = jsc_value_to_json(message, 0);
    const char* answer = request && strstr(request, "\"speed_snapshot\"") ? SPEED_ANSWER : SNAPSHOT_ANSWER;
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), answer);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    g_free(request);
    return TRUE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "tlm", NULL);
    g_signal_connect(content, "script-message-with-reply-received::tlm", G_CALLBACK(on_message), NULL);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    g_object_unref(content);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1080, 760);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), PAGE, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
