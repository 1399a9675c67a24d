// tlm-command-adapter: the command layer without GTK, for tests of the backend and the page.
// Runs the program's set-up on the two given folders, then answers one JSON request per line
// of standard input with one JSON answer per line of standard output (docs/command-adapter.md).

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/dispatch.hpp"
#include "model/json.hpp"
#include "model/runtime.hpp"
#include "network/service.hpp"
#include "platform/thread.hpp"
#include "storage/open.hpp"

namespace {

using nlohmann::json;

std::mutex output_mutex;

void write_line(const std::string& line) {
    std::lock_guard lock(output_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// {"id":…,"ok":…,"value"|"error":…}: the bridge envelope with the request id in front.
void answer(const json& id, const lib::CommandAnswer& result) {
    write_line(R"({"id":)" + model::to_json_text(id) + "," +
               lib::answer_envelope(result).substr(1));
}

struct Request {
    json id;
    std::string name;
    lib::CommandBody body;
    lib::CommandContext context;
};

Result<Request> read_request(const std::string& line, const std::shared_ptr<model::Runtime>& runtime, json& id) {
    json message = json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return fail("request is not a JSON object");
    id = message.value("id", json());
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return fail("request has no string `cmd`");
    Request request{id, cmd->get<std::string>(), json::object(), {}};
    if (auto raw = message.find("raw"); raw != message.end()) {
        if (!raw->is_string()) return fail("request `raw` is not a string");
        const auto& bytes = raw->get_ref<const std::string&>();
        request.body = lib::RawBody{{bytes.begin(), bytes.end()}};
    } else if (auto args = message.find("args"); args != message.end()) {
        request.body = *args;
    }
    std::string window = "main";
    if (auto label = message.find("window"); label != message.end() && label->is_string())
        window = label->get<std::string>();
    // Without windows there is nothing to show: open_settings answers as the host does once
    // the settings window stands.
    request.context = lib::CommandContext{runtime, window, [] { return Status{}; }};
    return request;
}

void run(Request request) {
    auto result = lib::dispatch_command(request.name, request.body, request.context);
    answer(request.id, result ? *result : lib::CommandAnswer(fail("command " + request.name + " not found")));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: tlm-command-adapter CONFIG_DIR DATA_DIR\n";
        return 2;
    }
    auto opened = storage::open(argv[1], argv[2]);
    if (!opened) {
        std::cerr << opened.error() << '\n';
        return 1;
    }
    std::shared_ptr<model::Runtime> runtime = std::move(*opened);
    if (auto started = network::start_service(runtime); !started)
        std::cerr << "待ち受け開始失敗: " << started.error() << '\n';

    std::vector<std::thread> tasks;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        json id;
        auto request = read_request(line, runtime, id);
        if (!request) {
            answer(id, lib::CommandAnswer(fail(request.error())));
            continue;
        }
        if (lib::is_task_command(request->name)) {
            json task_id = request->id;
            auto task = platform::start_thread(run, std::move(*request));
            if (task)
                tasks.push_back(std::move(*task));
            else
                answer(task_id, lib::CommandAnswer(fail(task.error())));
        } else {
            run(std::move(*request));
        }
    }
    for (auto& task : tasks) task.join();
    network::stop_service(*runtime);
    std::fflush(stdout);
    // Detached peer threads may still hold the Runtime: end without static destructors.
    std::_Exit(0);
}
