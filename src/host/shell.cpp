/*
 * Starts the program: the host configuration is built on a thread with an 8 MiB stack, then the
 * host runs with hooks that open the per-user Runtime, route page commands to
 * lib::dispatch_command, open the settings window and stop the peer service at exit. The Runtime
 * is shared through a mutex-guarded registry that setup_runtime fills and each command and the
 * exit hook read, so a command arriving before set-up sees a null runtime. Task commands are
 * answered from spawned tasks, all others inside the call.
 */
#include "host/shell.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>

#include "lib/dispatch.hpp"
#include "model/runtime.hpp"
#include "network/service.hpp"
#include "storage/open.hpp"

namespace host {

namespace {

constexpr std::size_t CONFIGURATION_STACK_SIZE = 8 * 1024 * 1024;

const config::WindowConfig SETTINGS_WINDOW{
    .label = "settings",
    .url = "index.html?view=settings",
    .title = "アプリ設定 — Tamsu LAN Messenger",
    .width = 680,
    .height = 760,
    .min_width = 560,
    .min_height = 520,
};

// The host's state registry: the shared Runtime that every command receives once set-up ran.
class StateRegistry {
public:
    // get hands out a copy taken under the lock, so a caller keeps its Runtime alive even if put
    // replaces it.
    void put(std::shared_ptr<model::Runtime> runtime) {
        std::lock_guard lock(mutex_);
        runtime_ = std::move(runtime);
    }
    std::shared_ptr<model::Runtime> get() const {
        std::lock_guard lock(mutex_);
        return runtime_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<model::Runtime> runtime_;
};

// The only registry, shared by command handling, set-up and the exit hook.
StateRegistry state;

// "state-changed" from any thread, the caller possibly holding Runtime locks: queued, never waited for.
class StateChangedSink final : public model::AppHandle {
public:
    explicit StateChangedSink(App app) : app_(app) {}
    void emit_state_changed() noexcept override { app_.emit_all("state-changed", nullptr); }

private:
    App app_;
};

struct ConfigurationJob {
    std::optional<config::HostContext> context;
    std::string error;
};

// Every exception is caught here because one leaving a pthread start routine would end the
// process; the job carries either the context or the error text back to run.
void* build_configuration(void* data) {
    auto& job = *static_cast<ConfigurationJob*>(data);
    try {
        job.context = config::generated_context(config::embedded_assets());
    } catch (const std::exception& fault) {
        job.error = fault.what();
    } catch (...) {
        job.error = "unknown fault";
    }
    return nullptr;
}

[[noreturn]] void stop(int status, const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    // _exit skips atexit handlers and static destructors.
    _exit(status);
}

// runtime is null until setup_runtime has stored it.
lib::CommandContext context_for(const App& app, const CommandCall& call) {
    return {
        .runtime = state.get(),
        .window = call.window,
        .show_settings_window = [app] { return show_settings_window(app); },
    };
}

}  // namespace

// The three task commands leave the main thread before anything is decoded; every other command
// is answered inside the call.
bool handle_command(App& app, CommandCall& call) {
    if (lib::is_task_command(call.name)) {
        // app and call are captured by copy so they outlive this frame; when dispatch yields
        // nothing, no answer is sent here and the Responder's destructor sends the failure.
        app.spawn_task([app, call] {
            if (auto answer = lib::dispatch_command(call.name, call.args, context_for(app, call)))
                call.respond.envelope(lib::answer_envelope(*answer));
        });
        return true;
    }
    auto answer = lib::dispatch_command(call.name, call.args, context_for(app, call));
    // false makes the bridge answer "unknown command".
    if (!answer) return false;
    call.respond.envelope(lib::answer_envelope(*answer));
    return true;
}

Status setup_runtime(App& app) {
    const auto config_dir = TRY(app.config_dir());
    const auto data_dir = TRY(app.data_dir());
    std::shared_ptr<model::Runtime> runtime = TRY(storage::open(config_dir, data_dir));
    *runtime->app_handle.lock() = std::make_shared<StateChangedSink>(app);
    state.put(runtime);
    // A failed start of the network service is logged only; set-up still succeeds.
    if (auto started = network::start_service(runtime); !started) {
        std::fprintf(stderr, "待ち受け開始失敗: %s\n", started.error().c_str());
        std::fflush(stderr);
    }
    return {};
}

Status show_settings_window(const App& app) {
    static std::mutex opening;   // two requests at once still make one window
    std::lock_guard lock(opening);
    if (app.has_window(SETTINGS_WINDOW.label)) return app.show_window(SETTINGS_WINDOW.label);
    return app.create_window(SETTINGS_WINDOW);
}

void exit_on_main_close(App& app, std::string_view label, WindowEvent event) {
    if (label == "main" && event == WindowEvent::CloseRequested) app.exit(0);
}

void stop_on_exit(App&, RunEvent event) {
    if (event != RunEvent::Exit) return;
    // Nothing to stop when set-up never stored a Runtime.
    if (auto runtime = state.get()) network::stop_service(*runtime);
}

void run() {
    Builder builder{
        .file_picker = true,
        .setup = setup_runtime,
        .on_window_event = exit_on_main_close,
        .commands = handle_command,
    };

    ConfigurationJob job;
    pthread_attr_t attributes;
    pthread_t thread;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONFIGURATION_STACK_SIZE);
    // The thread is joined at once, so job, which lives on this stack, outlasts it.
    const int created = pthread_create(&thread, &attributes, build_configuration, &job);
    pthread_attr_destroy(&attributes);
    if (created != 0) stop(101, "unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (!job.context) stop(101, "building the host configuration failed: " + job.error);

    // Any return from run_app ends the program with status 1 and its error text.
    auto started = run_app(std::move(builder), std::move(*job.context), stop_on_exit);
    stop(1, "アプリを初期化できませんでした: " + started.error());
}

}  // namespace host
