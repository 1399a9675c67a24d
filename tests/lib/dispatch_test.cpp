// The command table: exact names, the task commands, the state error and the envelope.
#include <gtest/gtest.h>

#include "lib/dispatch.hpp"

namespace {

using nlohmann::json;

lib::CommandContext no_runtime() {
    return lib::CommandContext{nullptr, "main", [] { return Status{}; }};
}

TEST(CommandTable, OnlyTheExactNameIsHandled) {
    for (const char* name : {"Open_settings", "open_settings ", " open_settings", "xopen_settings",
                             "open_setting", "", "offer_files", "accept_transfer", "reject_transfer",
                             "cancel_transfer", "remove_transfer", "clear_finished_transfers",
                             "start_speed_check", "decide_speed_check", "speed_snapshot"})
        EXPECT_FALSE(lib::dispatch_command(name, json::object(), no_runtime())) << '"' << name << '"';
    EXPECT_TRUE(lib::dispatch_command("open_settings", json::object(), no_runtime()));
}

TEST(CommandTable, OpenSettingsRunsTheHostHookWithoutTheRuntime) {
    int shown = 0;
    lib::CommandContext context{nullptr, "settings", [&] { ++shown; return Status{}; }};
    auto answer = lib::dispatch_command("open_settings", lib::RawBody{{1, 2}}, context);
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, "null");
    EXPECT_EQ(shown, 1);

    context.show_settings_window = [] -> Status { return fail("window failed"); };
    EXPECT_EQ(lib::dispatch_command("open_settings", json::object(), context)->error(), "window failed");
}

TEST(CommandTable, TaskCommands) {
    EXPECT_TRUE(lib::is_task_command("open_settings"));
    EXPECT_FALSE(lib::is_task_command("snapshot"));
    EXPECT_FALSE(lib::is_task_command("nope"));
}

TEST(CommandTable, EnvelopeCarriesValueTextOrErrorString) {
    EXPECT_EQ(lib::answer_envelope(lib::CommandAnswer("[1,2]")), R"({"ok":true,"value":[1,2]})");
    EXPECT_EQ(lib::answer_envelope(lib::CommandAnswer(fail("端末が \"x\""))),
              R"({"ok":false,"error":"端末が \"x\""})");
}

}  // namespace
