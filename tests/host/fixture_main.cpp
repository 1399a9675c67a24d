// Stand-in program for the host tests: the real host with a small command table of its own,
// driven through WebKit's automation.
#include <cstdio>
#include <thread>

#include "host/app.hpp"
#include "picker.hpp"
#include "window_mapped.hpp"

namespace {

// Each command call the host passes here is matched by name; true means this table took it, and
// false, for any other name, leaves it unhandled here. Every matched branch answers through
// call.respond except drop_answer, which leaves the answer to the host.
bool commands(host::App& app, host::CommandCall& call) {
    if (call.name == "echo") {
        call.respond(nlohmann::json{{"args", call.args}, {"window", call.window}});
    } else if (call.name == "fail") {
        call.respond(fail("失敗しました"));
    } else if (call.name == "task_echo") {
        // The call is captured by copy so the task can answer after commands has returned; the 100
        // ms sleep makes that answer arrive late.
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
            // An existing window is shown again rather than created twice; a new one loads
            // index.html with its label as the view, e.g. label "settings" gives
            // "index.html?view=settings".
            auto opened = app.has_window(label) ? app.show_window(label)
                                                : app.create_window({.label = label,
                                                                     .url = "index.html?view=" + label,
                                                                     .title = label,
                                                                     .width = 400,
                                                                     .height = 300});
            // Success answers null; a failure answers the error carried by opened.
            call.respond(opened ? nlohmann::json(nullptr) : nlohmann::json(opened.error()));
        });
    } else if (call.name == "answer_picker") {
        call.respond(host_test::answer_open_picker(call.args["paths"].get<std::vector<std::string>>()));
    } else if (call.name == "close_window") {
        // The caller always gets null: the answer goes out first and the result of close_window is
        // dropped.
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
    host_test::announce_window_mapped();
    host::Builder builder{
        .file_picker = true,
        .setup = {},
        .on_window_event =
            [](host::App& app, std::string_view label, host::WindowEvent event) {
                // Only a close request on the window labelled "main" ends the program, with status
                // 0; other windows close without exiting.
                if (label == "main" && event == host::WindowEvent::CloseRequested) app.exit(0);
            },
        .commands = commands,
    };
    // Reaching the next line is treated as a failed start: the error of run_app is printed and the
    // program returns 1.
    auto started = host::run_app(std::move(builder), config::generated_context(config::embedded_assets()), {});
    std::fprintf(stderr, "cannot start the host: %s\n", started.error().c_str());
    return 1;
}
