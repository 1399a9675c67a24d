#include "window_mapped.hpp"

#include <gtk/gtk.h>

#include <cstdio>

namespace host_test {

namespace {

gboolean on_map_event(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    if (!GTK_IS_WINDOW(g_value_get_object(&values[0]))) return TRUE;
    std::puts(WINDOW_MAPPED_LINE);
    std::fflush(stdout);
    return FALSE;   // once: the hook is removed
}

}  // namespace

void announce_window_mapped() {
    if (!gtk_init_check(nullptr, nullptr)) return;
    g_type_class_ref(GTK_TYPE_WIDGET);   // its signals exist once its class does; kept for the process
    g_signal_add_emission_hook(g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0, on_map_event, nullptr, nullptr);
}

}  // namespace host_test
