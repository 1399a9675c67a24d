#pragma once
// One device for command tests: its own temporary folders, the state opened as the program
// opens it, a recorded "state-changed" count, and calls through dispatch_command.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/dispatch.hpp"
#include "model/runtime.hpp"
#include "network/service.hpp"
#include "storage/open.hpp"
#include "support/recording_app_handle.hpp"
#include "support/workers.hpp"

namespace lib_test {

class Device {
public:
    // settings_json, when given, is written as settings.json before the state is opened.
    explicit Device(const std::string& settings_json = "") {
        std::random_device random;
        root = std::filesystem::temp_directory_path() / ("tlm-lib-" + std::to_string(random()) + std::to_string(random()));
        config = root / "config";
        data = root / "data";
        std::filesystem::create_directories(config);
        if (!settings_json.empty()) std::ofstream(config / "settings.json") << settings_json;
        auto opened = storage::open(config, data);
        if (!opened) throw std::runtime_error(opened.error());
        runtime = std::move(*opened);
        *runtime->app_handle.lock() = events;
    }
    ~Device() {
        network::stop_service(*runtime);
        // A connection thread still running when the process ends would meet OpenSSL cleaned up.
        EXPECT_TRUE(test_support::wait_for_idle(*runtime));
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    lib::CommandContext context() const { return {runtime, "main", [] { return Status{}; }}; }

    // The answer as text (value JSON text or error text); fails the test for an unknown name.
    lib::CommandAnswer call(std::string_view name, const lib::CommandBody& body = nlohmann::json::object()) const {
        auto answer = lib::dispatch_command(name, body, context());
        if (!answer) {
            ADD_FAILURE() << "not a command: " << name;
            return fail("not a command");
        }
        return *answer;
    }

    // The value of a call that must succeed.
    nlohmann::json value(std::string_view name, const lib::CommandBody& body = nlohmann::json::object()) const {
        return nlohmann::json::parse(answer_text(name, body));
    }

    // The same with its key order kept, for tests of the order.
    nlohmann::ordered_json ordered(std::string_view name, const lib::CommandBody& body = nlohmann::json::object()) const {
        return nlohmann::ordered_json::parse(answer_text(name, body));
    }

    // The error of a call that must fail.
    std::string error(std::string_view name, const lib::CommandBody& body = nlohmann::json::object()) const {
        auto answer = call(name, body);
        if (answer) {
            ADD_FAILURE() << name << " answered " << *answer;
            return {};
        }
        return answer.error();
    }

    std::string answer_text(std::string_view name, const lib::CommandBody& body) const {
        auto answer = call(name, body);
        if (!answer) {
            ADD_FAILURE() << name << ": " << answer.error();
            return "null";
        }
        return *answer;
    }

    const std::string& id() const { return runtime->identity.device_id; }

    std::filesystem::path root, config, data;
    std::shared_ptr<test_support::RecordingAppHandle> events = std::make_shared<test_support::RecordingAppHandle>();
    std::shared_ptr<model::Runtime> runtime;
};

// A free TCP port on 127.0.0.1 for a device of its own network namespace.
inline std::uint16_t test_port(int offset = 0) { return static_cast<std::uint16_t>(24600 + offset); }

inline std::string settings_with_port(std::uint16_t port, const std::string& name = "テスト") {
    return nlohmann::json{{"displayName", name}, {"port", port}}.dump();
}

}  // namespace lib_test
