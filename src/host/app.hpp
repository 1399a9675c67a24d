#pragma once
// The desktop host: native windows by label, each showing the embedded page in a web view, the
// command bridge between the pages and the program, host commands under per-window grants, events
// to the pages, and the event loop. The only code of the program that calls GTK and WebKit.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/host_config.hpp"
#include "model/result.hpp"

namespace host {

class App;

// Answers one page call exactly once, from any thread; the reply reaches the page on the main
// thread. A call left unanswered when the last copy goes is answered with an error.
class Responder {
public:
    struct State;
    explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void operator()(Result<nlohmann::json> answer) const;
    // Answers with a ready envelope text: {"ok":true,"value":V} or {"ok":false,"error":"text"}.
    void envelope(std::string text) const;

private:
    std::shared_ptr<State> state_;
};

// A program command called by a page.
struct CommandCall {
    std::string name;
    nlohmann::json args;       // the argument body as the page sent it
    std::string window;        // label of the calling window
    Responder respond;
};

enum class WindowEvent { CloseRequested, Destroyed };
enum class RunEvent { Exit };   // the loop has ended and the process is about to end

// Returns false for a name it does not know; the host then answers with its not-found error.
using CommandHandler = std::function<bool(App&, CommandCall&)>;
using SetupHook = std::function<Status(App&)>;
using WindowHook = std::function<void(App&, std::string_view label, WindowEvent)>;
using RunHook = std::function<void(App&, RunEvent)>;

struct Builder {
    bool file_picker = false;   // offers the host command dialog_open (where granted)
    SetupHook setup;
    WindowHook on_window_event;
    CommandHandler commands;
};

// The application handle. Cheap to copy; window operations may be called from any thread and
// run on the main thread, events never wait.
class App {
public:
    struct Host;
    explicit App(Host* host) : host_(host) {}

    const config::HostContext& context() const;
    Result<std::filesystem::path> config_dir() const;
    Result<std::filesystem::path> data_dir() const;

    bool has_window(std::string_view label) const;
    Status create_window(const config::WindowConfig& window) const;
    Status show_window(std::string_view label) const;    // shows it and gives it the focus
    Status close_window(std::string_view label) const;   // a close request, as from the title bar

    // Queues the event for every window (or the one labelled `label`) and returns at once.
    void emit_all(std::string_view event, const nlohmann::json& payload) const;
    void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const;

    // Runs `task` on a worker of the host's task thread pool.
    void spawn_task(std::function<void()> task) const;

    // Ends the event loop; the process then ends with `status`.
    void exit(int status) const;

private:
    Host* host_;
};

// Builds the host application with the context and runs its event loop. Does not return: once the
// loop has ended and `on_run_event` has seen RunEvent::Exit, the process ends with the requested
// status. Fails (and returns) only when the host cannot start.
Status run_app(Builder builder, config::HostContext context, RunHook on_run_event);

// Lets WebKit's automation drive the main window (test builds only).
void allow_automation();

}  // namespace host
