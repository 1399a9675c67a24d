#pragma once
// What the host's source files share: the host state, one record per window, and the helpers that
// move work onto the main thread.

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app.hpp"

namespace host {

inline constexpr const char* PAGE_SCHEME = "tlm";
inline constexpr const char* PAGE_ORIGIN = "tlm://localhost";

// The drag in progress over a window's web view.
struct DropState {
    bool requested = false;      // the dragged paths have been asked for
    bool entered = false;        // "enter" has been sent
    bool dropping = false;       // a drop is being read; the leave before it is not a real leave
    int x = 0, y = 0;
};

// The page reloads of a window after its web process ended, counted from `since`.
struct Reloads {
    gint64 since = 0;   // monotonic, microseconds
    int count = 0;
};

struct Window {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    DropState drop;
    Reloads reloads;
};

struct App::Host {
    Builder builder;
    config::HostContext context;
    WebKitWebContext* web = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;   // main thread only
    std::string policy;   // served with every page response
    int exit_status = 0;
    bool automation = false;

    App app() { return App(this); }
    Window* find(std::string_view label);
};

// Runs `work` on the main thread: at once when called there, else queued and waited for.
void run_on_main(std::function<void()> work);
// Queues `work` for the main thread and returns at once; run at once when called there.
void post_to_main(std::function<void()> work);
// Queues `work` for a later turn of the main loop, from any thread; never runs it at once.
void post_idle(std::function<void()> work);

// page.cpp
void setup_web_context(App::Host& host);
WebKitWebView* create_web_view(App::Host& host, Window& window);
void dispatch_event(Window& window, std::string_view event, const nlohmann::json& payload);

// drops.cpp
void connect_drops(App::Host& host, Window& window);

}  // namespace host
