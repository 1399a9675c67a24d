// Settings, presence and service commands: what is saved, what is returned, when the
// service is started, and what reaches the page as an error.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "device.hpp"
#include "platform/socket.hpp"

namespace {

using nlohmann::json;

// Reads settings.json from the device's config directory and parses it whole, so a test fails with
// a parse exception if the command under test left no file or wrote invalid JSON.
json stored_settings(const lib_test::Device& device) {
    std::ifstream file(device.config / "settings.json");
    std::stringstream text;
    text << file.rdbuf();
    return json::parse(text.str());
}

// With the service stopped, set_presence answers null, writes the new presence to the settings
// file and emits exactly one event.
TEST(SetPresence, WhileStoppedSavesEmitsAndAnswersNull) {
    lib_test::Device device;
    EXPECT_EQ(device.value("set_presence", json{{"presence", "busy"}}), nullptr);
    EXPECT_EQ(stored_settings(device)["presence"], "busy");
    EXPECT_EQ(device.events->events, 1);
    // Presence may also be given as an object with one key whose value is null; the key is taken
    // as the presence, so the snapshot then shows "away".
    EXPECT_EQ(device.value("set_presence", json{{"presence", json{{"away", nullptr}}}}), nullptr);
    EXPECT_EQ(device.value("snapshot")["settings"]["presence"], "away");
}

// Leading and trailing spaces, tabs and U+3000 ideographic spaces are trimmed before the name is
// stored.
TEST(SetDisplayName, StoresAndAnswersTheTrimmedNameInDeclaredOrder) {
    lib_test::Device device;
    auto answer = device.call("set_display_name", json{{"displayName", " \t 会議室PC\u3000"}});
    ASSERT_TRUE(answer) << answer.error();
    // The answer is the settings text in declared field order (displayName, presence, address,
    // port, disabledInterfaces), not in the byte-sorted key order that snapshots use.
    EXPECT_EQ(*answer, R"({"displayName":"会議室PC","presence":"online","address":"","port":24250,"disabledInterfaces":[]})");
    EXPECT_EQ(stored_settings(device)["displayName"], "会議室PC");
    // A name that is empty after trimming is refused with this fixed message.
    EXPECT_EQ(device.error("set_display_name", json{{"displayName", " \u3000 "}}),
              "名前は空白以外の文字を含む256バイト以内で入力してください");
    // The count stays 1 because only the successful rename emitted an event; the refused one
    // emitted none.
    EXPECT_EQ(device.events->events, 1);
}

// Every given field except the port is ignored, so the stored name, presence and disabled list
// keep their defaults. Saving also starts the service, and the only interface listens.
TEST(SaveSettings, TakesOnlyThePortAndStartsTheService) {
    lib_test::Device device;
    json given{{"displayName", "other"}, {"presence", "busy"}, {"port", lib_test::test_port()}, {"disabledInterfaces", {"x"}}};
    EXPECT_EQ(device.value("save_settings", json{{"settings", given}}), nullptr);
    auto settings = stored_settings(device);
    EXPECT_EQ(settings["port"], lib_test::test_port());
    EXPECT_EQ(settings["displayName"], "このPC");
    EXPECT_EQ(settings["presence"], "online");
    EXPECT_EQ(settings["disabledInterfaces"], json::array());
    auto snapshot = device.value("snapshot");
    EXPECT_EQ(snapshot["running"], true);
    EXPECT_EQ(snapshot["interfaces"][0]["listening"], true);

    // Port 0 is refused before anything is written: the stored port stays at the value from the
    // first save.
    EXPECT_EQ(device.error("save_settings", json{{"settings", {{"displayName", "x"}, {"port", 0}}}}),
              "ポートは1〜65535で指定してください");
    EXPECT_EQ(stored_settings(device)["port"], lib_test::test_port());
}

// A loopback listener with a backlog of 16 holds the chosen port for the whole test, so the
// service cannot bind it.
TEST(SaveSettings, APortNoInterfaceCanListenOnIsSavedAndItsServiceErrorAnswered) {
    lib_test::Device device;
    auto taken = platform::tcp_listen(*platform::parse_ipv4("127.0.0.1"), lib_test::test_port(5), 16);
    ASSERT_TRUE(taken) << taken.error();
    // The port is still saved, but the command answers an error because no interface could listen.
    // The interface row keeps its own error text.
    EXPECT_EQ(device.error("save_settings", json{{"settings", {{"displayName", "x"}, {"port", lib_test::test_port(5)}}}}),
              "どのインターフェースでも待ち受けを開始できませんでした。設定画面のエラーを確認してください");
    EXPECT_EQ(stored_settings(device)["port"], lib_test::test_port(5));
    auto row = device.value("snapshot")["interfaces"][0];
    EXPECT_EQ(row["listening"], false);
    EXPECT_TRUE(row["error"].is_string());
}

// Interface names are matched exactly, so "LO" does not find "lo". The refusal writes no settings
// file and leaves the network disabled.
TEST(SetInterfaceEnabled, AnUnknownNameChangesNothingAndStartsNoService) {
    lib_test::Device device;
    EXPECT_EQ(device.error("set_interface_enabled", json{{"name", "LO"}, {"enabled", false}}),
              "インターフェースが見つかりません。表示を更新してください");
    EXPECT_FALSE(std::filesystem::exists(device.config / "settings.json"));
    EXPECT_FALSE(device.runtime->network.lock()->enabled);
}

// Disabling the only interface stores it in disabledInterfaces and stops the service (running is
// false), yet the network stays enabled. Enabling it again clears the list and the service runs
// again.
TEST(SetInterfaceEnabled, DisablingAndEnablingMovesTheListener) {
    lib_test::Device device(lib_test::settings_with_port(lib_test::test_port()));
    EXPECT_EQ(device.value("set_interface_enabled", json{{"name", "lo"}, {"enabled", false}}), nullptr);
    EXPECT_EQ(stored_settings(device)["disabledInterfaces"], json{"lo"});
    auto snapshot = device.value("snapshot");
    EXPECT_EQ(snapshot["running"], false);
    EXPECT_EQ(snapshot["interfaces"][0]["enabled"], false);
    EXPECT_TRUE(device.runtime->network.lock()->enabled);

    EXPECT_EQ(device.value("set_interface_enabled", json{{"name", "lo"}, {"enabled", true}}), nullptr);
    EXPECT_EQ(stored_settings(device)["disabledInterfaces"], json::array());
    EXPECT_EQ(device.value("snapshot")["running"], true);
}

// stop_service answers null whether or not the service is running, even twice in a row.
// refresh_peers fails with the discovery error while no interface is listening and succeeds once
// the service has started.
TEST(Service, StartStopAndRefreshAnswerNullOrTheDiscoveryError) {
    lib_test::Device device(lib_test::settings_with_port(lib_test::test_port()));
    EXPECT_EQ(device.value("stop_service"), nullptr);
    EXPECT_EQ(device.error("refresh_peers"), "待ち受け中のインターフェースがありません");
    EXPECT_EQ(device.value("start_service"), nullptr);
    EXPECT_EQ(device.value("snapshot")["running"], true);
    EXPECT_EQ(device.value("refresh_peers"), nullptr);
    EXPECT_EQ(device.value("stop_service"), nullptr);
    EXPECT_EQ(device.value("stop_service"), nullptr);
    EXPECT_EQ(device.value("snapshot")["running"], false);
}

}  // namespace
