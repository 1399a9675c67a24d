// File drops on the main window's page: GTK's drag signals on the web view are taken before
// WebKit sees them (so it never navigates to a dropped file) and become "drag-drop" events.

#include <gtk/gtk.h>

#include "internal.hpp"

namespace host {

using nlohmann::json;

namespace {

// Data shared by all four drag handlers of one view; the host pointer lets the deferred leave look
// its window up again by label.
struct DropTarget {
    App::Host* host;
    Window* window;
};

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

// Drags without a "text/uri-list" target are left alone, so WebKit handles them as usual.
bool carries_files(GdkDragContext* context) {
    for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next)
        if (GDK_POINTER_TO_ATOM(target->data) == uri_list()) return true;
    return false;
}

json position(const DropState& drop) { return {{"x", drop.x}, {"y", drop.y}}; }

void send(Window& window, json payload) { dispatch_event(window, "drag-drop", payload); }

// The first motion of a drag only asks for the URIs, and "enter" goes out from on_data when they
// arrive; later motions send "over" once "enter" has gone out. Returning TRUE from this boolean
// signal keeps the default handler from seeing the drag.
gboolean on_motion(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    if (!carries_files(context)) return FALSE;
    Window& window = *static_cast<DropTarget*>(data)->window;
    window.drop.x = x;
    window.drop.y = y;
    if (!window.drop.requested) {
        window.drop.requested = true;
        gtk_drag_get_data(view, context, uri_list(), time);   // "enter" goes out with the paths
    } else if (window.drop.entered) {
        send(window, {{"type", "over"}, {"position", position(window.drop)}});
    }
    // Reports the copy action for every file drag, so the source treats the view as a place where
    // it can drop.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

// The dropping flag makes any leave already queued do nothing; for example, drop before the first
// data arrives: requested is true and entered false, so no second request is made and on_data
// sends both "enter" and "drop".
gboolean on_drop(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    if (!carries_files(context)) return FALSE;
    Window& window = *static_cast<DropTarget*>(data)->window;
    window.drop.dropping = true;
    window.drop.x = x;
    window.drop.y = y;
    // Paths still on their way for "enter" serve the drop as well.
    if (window.drop.entered || !window.drop.requested) gtk_drag_get_data(view, context, uri_list(), time);
    window.drop.requested = true;
    return TRUE;
}

void on_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer data) {
    if (!carries_files(context)) return;
    // The leave and data signals return nothing, so emission is stopped by name to keep it from
    // the view's own handler.
    g_signal_stop_emission_by_name(view, "drag-leave");
    // GTK sends a leave just before every drop: wait a turn of the loop to tell the two apart.
    auto* target = static_cast<DropTarget*>(data);
    // The idle work finds the window again by label because it may be gone by the next turn of the
    // loop.
    post_idle([host = target->host, label = target->window->label] {
        Window* window = host->find(label);
        if (!window || window->drop.dropping || !window->drop.requested) return;
        const bool entered = window->drop.entered;
        // Clearing the state makes the next motion request the paths anew.
        window->drop = {};
        if (entered) send(*window, {{"type", "leave"}});
    });
}

// Each URI becomes a local file name; a URI that g_filename_from_uri rejects is left out, so
// "paths" can be empty.
void on_data(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
    if (gtk_selection_data_get_target(selection) != uri_list()) return;
    g_signal_stop_emission_by_name(view, "drag-data-received");
    Window& window = *static_cast<DropTarget*>(data)->window;
    json paths = json::array();
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** uri = uris; *uri; ++uri) {
            if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
                paths.push_back(path);
                g_free(path);
            }
        }
        g_strfreev(uris);
    }
    if (!window.drop.entered) {
        window.drop.entered = true;
        send(window, {{"type", "enter"}, {"paths", paths}, {"position", position(window.drop)}});
    }
    if (window.drop.dropping) {
        send(window, {{"type", "drop"}, {"paths", paths}, {"position", position(window.drop)}});
        // The state is reset before finishing, so the next drag starts with nothing requested; the
        // drop is reported as a success with no deletion at the source.
        window.drop = {};
        gtk_drag_finish(context, TRUE, FALSE, time);
    }
}

}  // namespace

// One DropTarget serves all four handlers; only the drag-motion connection owns it, so it is
// deleted exactly once, when that handler is disconnected.
void connect_drops(App::Host& host, Window& window) {
    auto* target = new DropTarget{&host, &window};
    auto connect = [&](const char* signal, GCallback handler, bool owner) {
        g_signal_connect_data(window.view, signal, handler, target,
                              owner ? [](gpointer data, GClosure*) { delete static_cast<DropTarget*>(data); }
                                    : GClosureNotify(nullptr),
                              GConnectFlags(0));
    };
    connect("drag-motion", G_CALLBACK(on_motion), true);
    connect("drag-drop", G_CALLBACK(on_drop), false);
    connect("drag-leave", G_CALLBACK(on_leave), false);
    connect("drag-data-received", G_CALLBACK(on_data), false);
}

}  // namespace host
