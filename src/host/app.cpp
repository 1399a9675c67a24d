/*
 * Runs the GTK host. run_app makes the one process-wide Host, queues on_loop_ready to open the
 * configured windows and run the setup hook, and then enters gtk_main. Window records live in
 * host.windows by label: open_window adds them and the destroy handler removes them. App's window
 * operations from other threads reach the main thread through run_on_main, which blocks, or
 * through post_idle and post_to_main, which return at once. After the loop ends, the Exit hook
 * runs and the process ends through _exit.
 */
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include "internal.hpp"

namespace host {

namespace {

App::Host* the_host = nullptr;   // one host per process, alive until the process ends
bool automation_allowed = false;

gboolean run_closure(gpointer data) {
    // This takes back ownership of the heap closure made by post_to_main or post_idle, so it is
    // deleted after it runs. G_SOURCE_REMOVE makes it run only once.
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
    (*work)();
    return G_SOURCE_REMOVE;
}

void set_default_icon(const config::EmbeddedAssets& assets) {
    // Any failure just leaves GTK's default icon. The loader is closed on either path, and the
    // pixbuf, which the loader owns, is set before the loader is unreferenced.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    if (gdk_pixbuf_loader_write(loader, assets.icon_png.data(), assets.icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (the_host->builder.on_window_event) {
        App app = the_host->app();
        the_host->builder.on_window_event(app, window->label, WindowEvent::CloseRequested);
    }
    // on_delete needs the_host to be set. By the time any window exists, run_app has already set
    // it.
    return FALSE;   // the close request goes on: the window is destroyed
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    std::string label = window->label;
    // The label is copied first because the Window that holds it goes with the extracted node.
    // While the Destroyed hook runs, find(label) already returns null.
    auto node = the_host->windows.extract(label);   // the record goes once this handler returns
    if (the_host->builder.on_window_event) {
        App app = the_host->app();
        the_host->builder.on_window_event(app, label, WindowEvent::Destroyed);
    }
}

// Main thread.
Status open_window(App::Host& host, const config::WindowConfig& config) {
    // A duplicate label is rejected before any widget is created.
    if (host.find(config.label)) return fail("a window labelled " + config.label + " already exists");
    auto record = std::make_unique<Window>();
    Window& window = *record;
    window.label = config.label;
    window.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window.window, config.title.c_str());
    gtk_window_set_default_size(window.window, config.width, config.height);
    if (config.min_width > 0 || config.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = config.min_width;
        hints.min_height = config.min_height;
        gtk_window_set_geometry_hints(window.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    window.view = create_web_view(host, window);
    gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(window.view));
    if (config.file_drops) connect_drops(host, window);
    // The handlers receive the heap Window's address. Moving the unique_ptr into the map does not
    // move that object, so the address stays valid until on_destroy extracts it.
    g_signal_connect(window.window, "delete-event", G_CALLBACK(on_delete), &window);
    g_signal_connect(window.window, "destroy", G_CALLBACK(on_destroy), &window);
    host.windows.emplace(config.label, std::move(record));

    // For example, a config.url of "index.html" loads PAGE_ORIGIN + "/index.html".
    const std::string url = std::string(PAGE_ORIGIN) + "/" + config.url;
    webkit_web_view_load_uri(window.view, url.c_str());
    gtk_widget_show_all(GTK_WIDGET(window.window));
    gtk_window_present(window.window);
    return {};
}

// This runs once, at the first idle of the loop. The windows open before setup runs. Any failure
// ends the process with status 1 and no cleanup.
gboolean on_loop_ready(gpointer) {
    App::Host& host = *the_host;
    for (const auto& window : host.context.windows) {
        if (auto opened = open_window(host, window); !opened) {
            std::fprintf(stderr, "アプリを初期化できませんでした: %s\n", opened.error().c_str());
            std::fflush(stderr);
            _exit(1);
        }
    }
    if (host.builder.setup) {
        App app = host.app();
        if (auto ready = host.builder.setup(app); !ready) {
            std::fprintf(stderr, "起動に失敗しました: %s\n", ready.error().c_str());
            std::fflush(stderr);
            _exit(1);
        }
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

Window* App::Host::find(std::string_view label) {
    auto found = windows.find(label);
    return found == windows.end() ? nullptr : found->second.get();
}

void run_on_main(std::function<void()> work) {
    // On the main thread the work runs inline. Posting and then waiting there would block the
    // thread that has to run it.
    if (g_main_context_is_owner(g_main_context_default())) {
        work();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // The closure captures by reference, which is allowed here because this thread waits on the
    // future until the work has finished.
    post_to_main([&] {
        work();
        done.set_value();
    });
    finished.wait();
}

void post_to_main(std::function<void()> work) {
    // A null context means the default one. GLib runs the closure at once if this thread owns that
    // context, and queues it otherwise.
    g_main_context_invoke(nullptr, run_closure, new std::function<void()>(std::move(work)));
}

void post_idle(std::function<void()> work) {
    // Unlike post_to_main, this always queues the work for idle time, so emit_all and emit_to
    // never run the dispatch inline.
    g_idle_add(run_closure, new std::function<void()>(std::move(work)));
}

const config::HostContext& App::context() const { return host_->context; }

Result<std::filesystem::path> App::config_dir() const {
    // Both paths are the user's config or data directory joined with the context's identifier.
    // Neither path ever fails here.
    return std::filesystem::path(g_get_user_config_dir()) / host_->context.identifier;
}

Result<std::filesystem::path> App::data_dir() const {
    return std::filesystem::path(g_get_user_data_dir()) / host_->context.identifier;
}

bool App::has_window(std::string_view label) const {
    bool found = false;
    run_on_main([&] { found = host_->find(label) != nullptr; });
    return found;
}

Status App::create_window(const config::WindowConfig& window) const {
    Status result;
    run_on_main([&] { result = open_window(*host_, window); });
    return result;
}

Status App::show_window(std::string_view label) const {
    Status result;
    run_on_main([&] {
        Window* window = host_->find(label);
        if (!window) {
            result = fail("no window labelled " + std::string(label));
            return;
        }
        gtk_widget_show(GTK_WIDGET(window->window));
        gtk_window_present(window->window);
    });
    return result;
}

Status App::close_window(std::string_view label) const {
    Status result;
    run_on_main([&] {
        // gtk_window_close goes through delete-event (on_delete) and then destroy, as a close from
        // the title bar would.
        if (Window* window = host_->find(label))
            gtk_window_close(window->window);
        else
            result = fail("no window labelled " + std::string(label));
    });
    return result;
}

void App::emit_all(std::string_view event, const nlohmann::json& payload) const {
    // The event and payload are copied in because the call returns before the closure runs. Only
    // windows that exist at idle time receive them.
    post_idle([host = host_, event = std::string(event), payload] {
        for (auto& [label, window] : host->windows) dispatch_event(*window, event, payload);
    });
}

void App::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const {
    post_idle([host = host_, label = std::string(label), event = std::string(event), payload] {
        if (Window* window = host->find(label)) dispatch_event(*window, event, payload);
    });
}

void App::spawn_task(std::function<void()> task) const {
    // The task has no source object or callback. Its data is freed by the destroy notify when the
    // task is finalized. g_task_run_in_thread keeps its own reference while the function runs, so
    // this reference can be dropped at once.
    GTask* runner = g_task_new(nullptr, nullptr, nullptr, nullptr);
    g_task_set_task_data(runner, new std::function<void()>(std::move(task)),
                         [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_task_run_in_thread(runner, [](GTask*, gpointer, gpointer data, GCancellable*) {
        (*static_cast<std::function<void()>*>(data))();
    });
    g_object_unref(runner);
}

void App::exit(int status) const {
    run_on_main([&] {
        // The status is recorded before the loop stops, and run_app reads it after gtk_main
        // returns.
        host_->exit_status = status;
        gtk_main_quit();
    });
}

// This must be called before run_app, which copies the flag into the Host.
void allow_automation() { automation_allowed = true; }

Status run_app(Builder builder, config::HostContext context, RunHook on_run_event) {
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    // The Host is never deleted. It lives until _exit.
    the_host = new App::Host{.builder = std::move(builder), .context = std::move(context)};
    the_host->automation = automation_allowed;
    set_default_icon(the_host->context.assets);
    setup_web_context(*the_host);
    g_idle_add(on_loop_ready, nullptr);
    gtk_main();

    // The hook runs after gtk_main has returned, while the windows left in the map still exist.
    App app = the_host->app();
    if (on_run_event) on_run_event(app, RunEvent::Exit);
    std::fflush(stdout);
    std::fflush(stderr);
    // Detached peer threads may still run: end here, without static destructors racing them.
    _exit(the_host->exit_status);
}

}  // namespace host
