// The command table: exact names, task commands, the state error before set-up, the decoding
// order with the first faulty argument, raw-bytes bodies and the envelope.
#include <gtest/gtest.h>

#include "device.hpp"
#include "lib/dispatch.hpp"

namespace {

using nlohmann::json;

// The 24 commands that need a runtime. Each test below expects dispatch_command to recognise every
// one of them, and expects each to answer the state error while no runtime is set.
const char* const RUNTIME_COMMANDS[] = {
    "snapshot",      "list_messages",         "mark_read",    "send_message",     "retry_message",
    "delete_history", "add_peer",             "forget_peer",  "refresh_peers",    "set_interface_enabled",
    "set_presence",  "set_display_name",      "save_settings", "start_service",   "stop_service",
    "offer_files",   "accept_transfer",       "reject_transfer", "cancel_transfer", "remove_transfer",
    "clear_finished_transfers",
    "start_speed_check", "decide_speed_check", "speed_snapshot",
};

// The runtime pointer is null, so every runtime command hits the before-set-up path. The settings
// hook always succeeds, so open_settings still answers.
lib::CommandContext no_runtime() { return lib::CommandContext{nullptr, "main", [] { return Status{}; }}; }

// A false result means the name is not handled at all. Matching is exact: a different case,
// surrounding spaces, an extra prefix or suffix, or the empty name all miss.
TEST(CommandTable, OnlyExactNamesOfTheTableAreHandled) {
    const char* const unhandled[] = {
        "Snapshot", "snapshot ", " snapshot", "xsnapshot", "snapshots", "", "SNAPSHOT"};
    for (const char* name : unhandled)
        EXPECT_FALSE(lib::dispatch_command(name, json::object(), no_runtime())) << '"' << name << '"';
    for (const char* name : RUNTIME_COMMANDS)
        EXPECT_TRUE(lib::dispatch_command(name, json::object(), no_runtime())) << name;
}

// Inside the runtime table only add_peer and set_interface_enabled are tasks. open_settings, which
// is outside the table, is the third. The check is case-sensitive, so "Add_peer" is not a task.
TEST(CommandTable, ExactlyThreeCommandsRunAsTasks) {
    for (const char* name : RUNTIME_COMMANDS) {
        bool task = std::string_view(name) == "add_peer" || std::string_view(name) == "set_interface_enabled";
        EXPECT_EQ(lib::is_task_command(name), task) << name;
    }
    EXPECT_TRUE(lib::is_task_command("open_settings"));
    EXPECT_FALSE(lib::is_task_command("list_interfaces"));
    EXPECT_FALSE(lib::is_task_command("Add_peer"));
}

TEST(CommandTable, BeforeSetUpEveryRuntimeCommandAnswersTheStateErrorBeforeItsArguments) {
    for (const char* name : RUNTIME_COMMANDS) {
        // The raw body {'x'} would fail every argument decoder, so an error free of "argument"
        // shows that the runtime check runs before any decoding.
        auto answer = *lib::dispatch_command(name, lib::RawBody{{'x'}}, no_runtime());
        ASSERT_FALSE(answer) << name;
        // The error names the missing `rt` and the command, both in backticks.
        EXPECT_NE(answer.error().find("`rt`"), std::string::npos) << answer.error();
        EXPECT_NE(answer.error().find(std::string("`") + name + "`"), std::string::npos) << answer.error();
        EXPECT_EQ(answer.error().find("argument"), std::string::npos) << answer.error();
    }
    // list_interfaces and open_settings are outside the table and need no runtime, so they answer
    // even before set-up.
    auto interfaces = *lib::dispatch_command("list_interfaces", json::object(), no_runtime());
    ASSERT_TRUE(interfaces) << interfaces.error();
    EXPECT_EQ(json::parse(*interfaces)[0]["name"], "lo");  // every test runs in a namespace with lo only
    // The outer dereference is the handled check and the inner one is the success value. A command
    // with no value answers the JSON text "null".
    EXPECT_EQ(**lib::dispatch_command("open_settings", json::object(), no_runtime()), "null");
}

// Each open_settings call runs the context's hook once. If the hook fails, its message is passed
// on unchanged. The raw body {1,2} is ignored because the command takes no arguments.
TEST(CommandTable, OpenSettingsRunsTheHostHookAndPassesItsError) {
    int shown = 0;
    lib::CommandContext context{nullptr, "settings", [&] { ++shown; return Status{}; }};
    EXPECT_EQ(**lib::dispatch_command("open_settings", lib::RawBody{{1, 2}}, context), "null");
    EXPECT_EQ(shown, 1);
    context.show_settings_window = [] -> Status { return fail("window failed"); };
    EXPECT_EQ(lib::dispatch_command("open_settings", json::object(), context)->error(), "window failed");
}

// One bad call: the command, its JSON body, the argument the error must name, and a fragment of
// the expected error text.
struct OrderCase {
    const char* command;
    const char* args;
    const char* key;     // the argument the error must name; nullptr: the operation's own error
    const char* reason;  // part of the error text
};

// Arguments are decoded in the command's declared order, and the first fault wins. For example,
// send_message with {"text":5} reports the missing peerId, not the wrongly typed text, because
// peerId comes first. Field names are case-sensitive, so "Text" does not count as text. Integer
// fields reject 1.5 and 1e3 as floating point. A port of 70000 or -1 fails decoding, while port 0
// decodes and is refused by add_peer itself. An empty paths list is likewise refused by
// offer_files itself.
TEST(CommandTable, TheFirstFaultyArgumentInTableOrderIsReportedAndNothingRuns) {
    lib_test::Device device;
    const OrderCase cases[] = {
        {"send_message", R"({})", "peerId", "missing field `peerId`"},
        {"send_message", R"({"text":5})", "peerId", "missing field `peerId`"},
        {"send_message", R"({"peerId":"p"})", "text", "missing field `text`"},
        {"send_message", R"({"peerId":"p","Text":"hi"})", "text", "missing field `text`"},
        {"retry_message", R"({"messageId":1})", "peerId", "missing field"},
        {"retry_message", R"({"peerId":"p","messageId":null})", "messageId", "invalid type: null"},
        {"list_messages", R"({"peerId":"p","before":1.5})", "before", "floating point"},
        {"list_messages", R"({"peerId":"p","before":1e3})", "before", "floating point"},
        {"list_messages", R"({"peerId":"p","before":"10"})", "before", "string \"10\""},
        {"list_messages", R"({"before":"10"})", "peerId", "missing field"},
        {"add_peer", R"({"host":"127.0.0.1","port":70000})", "port", "integer `70000`"},
        {"add_peer", R"({"host":"127.0.0.1","port":-1})", "port", "integer `-1`"},
        {"add_peer", R"({"host":"127.0.0.1","port":8080.5})", "port", "floating point"},
        {"add_peer", R"({"port":70000})", "host", "missing field"},
        {"add_peer", R"({"host":"127.0.0.1","port":0})", nullptr, "ポートは1〜65535で指定してください"},
        {"set_interface_enabled", R"({"name":"lo","enabled":"true"})", "enabled", "string \"true\""},
        {"set_interface_enabled", R"({"enabled":true})", "name", "missing field"},
        {"set_presence", R"({"presence":"offline"})", "presence", "unknown variant `offline`"},
        {"set_presence", R"({"presence":null})", "presence", "invalid type: null"},
        {"set_display_name", R"({"displayName":["x"]})", "displayName", "sequence"},
        {"save_settings", R"({"settings":{"displayName":"x","port":65536}})", "settings", "65536"},
        {"save_settings", R"({"settings":{"port":1}})", "settings", "missing field `displayName`"},
        {"save_settings", R"({"settings":"x"})", "settings", "expected struct Settings"},
        {"mark_read", R"({"PeerId":"p"})", "peerId", "missing field"},
        {"delete_history", R"([])", "peerId", "sequence"},
        {"forget_peer", R"({"peerId":false})", "peerId", "boolean `false`"},
        {"offer_files", R"({"peerId":"p","paths":["/a",1]})", "paths", "integer `1`"},
        {"offer_files", R"({"paths":[]})", "peerId", "missing field"},
        {"offer_files", R"({"peerId":"p","paths":[]})", nullptr, "ファイルは1〜100件で指定してください"},
        {"accept_transfer", R"({"transferId":"t"})", "directory", "missing field"},
        {"reject_transfer", R"({"transferId":7})", "transferId", "integer `7`"},
        {"cancel_transfer", R"({})", "transferId", "missing field"},
        {"remove_transfer", R"({"transferId":null})", "transferId", "invalid type: null"},
    };
    for (const auto& c : cases) {
        auto error = device.error(c.command, json::parse(c.args));
        if (c.key) {
            // An argument fault names both the argument and the command, each in backticks.
            EXPECT_NE(error.find(std::string("`") + c.key + "`"), std::string::npos) << c.command << c.args << error;
            EXPECT_NE(error.find(std::string("`") + c.command + "`"), std::string::npos) << error;
        } else {
            // Errors from the operation itself never use the word "argument", which separates them
            // from decoding errors.
            EXPECT_EQ(error.find("argument"), std::string::npos) << error;
        }
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.command << c.args << " -> " << error;
    }
    // Nothing ran: no message stored, no setting written, no event.
    EXPECT_EQ(device.value("list_messages", json{{"peerId", "p"}}), json::array());
    EXPECT_FALSE(std::filesystem::exists(device.config / "settings.json"));
    EXPECT_EQ(device.events->events, 0);
}

// A raw body cannot be read as named arguments, so each command that takes arguments reports its
// first argument with "raw bytes". Commands without arguments ignore the body and run.
TEST(CommandTable, RawBytesFailEveryNamedArgumentButCommandsWithoutArgumentsRun) {
    lib_test::Device device;
    // Each pair gives the command's first declared argument. For add_peer it is host (before
    // port), and for accept_transfer it is transferId (before directory).
    const std::pair<const char*, const char*> first_keys[] = {
        {"list_messages", "peerId"}, {"mark_read", "peerId"},         {"send_message", "peerId"},
        {"retry_message", "peerId"}, {"delete_history", "peerId"},    {"add_peer", "host"},
        {"forget_peer", "peerId"},   {"set_interface_enabled", "name"}, {"set_presence", "presence"},
        {"set_display_name", "displayName"}, {"save_settings", "settings"}, {"offer_files", "peerId"},
        {"accept_transfer", "transferId"},   {"cancel_transfer", "transferId"},
    };
    // The bytes are the text of an empty object, but a raw body is still not parsed as JSON.
    lib::CommandBody raw = lib::RawBody{{'{', '}'}};
    for (auto [command, key] : first_keys) {
        auto error = device.error(command, raw);
        EXPECT_NE(error.find(std::string("`") + key + "`"), std::string::npos) << error;
        EXPECT_NE(error.find("raw bytes"), std::string::npos) << error;
    }
    EXPECT_TRUE(device.call("snapshot", raw));
    EXPECT_TRUE(device.call("list_interfaces", raw));
    EXPECT_TRUE(device.call("stop_service", raw));
    EXPECT_TRUE(device.call("clear_finished_transfers", raw));
    // refresh_peers gets past decoding, and the error that comes back is the operation's own.
    EXPECT_EQ(device.error("refresh_peers", raw), "待ち受け中のインターフェースがありません");
}

// The value's JSON text is embedded verbatim under "value" with ok true. An error string goes
// under "error" with ok false, with its quotes escaped and its non-ASCII text kept as is.
TEST(CommandTable, EnvelopeCarriesTheValueTextOrTheErrorString) {
    EXPECT_EQ(lib::answer_envelope(lib::CommandAnswer("[1,2]")), R"({"ok":true,"value":[1,2]})");
    EXPECT_EQ(lib::answer_envelope(lib::CommandAnswer(fail("端末が \"x\""))), R"({"ok":false,"error":"端末が \"x\""})");
}

}  // namespace
