/*
 * Tests the settings setters against a runtime opened in a scratch folder. After each change it
 * checks the in-memory settings, the file written to config/settings.json and the events counted
 * on the runtime's handle. It covers the exact pretty-printed file, display name trimming and
 * limits, the disabled interface list, save taking only the port, a failed write leaving file and
 * memory unchanged, and the decoders for command arguments.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "settings/settings.hpp"
#include "support/opened_runtime.hpp"

namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so the exact bytes can be compared.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct SettingsSetters : testing::Test, test_support::OpenedRuntime {
    fs::path file = folder / "config/settings.json";

    // Copies the settings out while holding the runtime's lock.
    model::Settings current() { return *runtime->settings.lock(); }
    // Counts the entries in config, so a leftover temporary file would show up.
    std::size_t files_in_config() {
        return std::distance(fs::directory_iterator(folder / "config"), fs::directory_iterator());
    }
};

TEST_F(SettingsSetters, WrittenFileIsThePrettyFormAndReadsBack) {
    ASSERT_TRUE(settings::set_presence(*runtime, model::Presence::Online));
    EXPECT_EQ(read_text(file),
              "{\n  \"displayName\": \"このPC\",\n  \"presence\": \"online\",\n  \"address\": \"\",\n"
              "  \"port\": 24250,\n  \"disabledInterfaces\": []\n}");
    EXPECT_EQ(*model::read_settings(read_text(file)), current());
    EXPECT_EQ(handle->events, 1) << "rewriting the same value still writes and emits";
    EXPECT_EQ(files_in_config(), 2u) << "identity.json and settings.json, no temporary file";
}

TEST_F(SettingsSetters, DisplayNameIsTrimmedAndChecked) {
    // The first three names lose leading and trailing whitespace, including ideographic space,
    // no-break space, paragraph separator and NEL, while a no-break space inside the name is kept.
    // The long names are compared against trim_display_name: 256 bytes are accepted, and 257 bytes
    // with a space at each end trim to 255.
    const std::pair<std::string, const char*> cases[] = {
        {" \t名前\u3000\n", "名前"},
        {"\u00a0a\u00a0b\u2029", "a\u00a0b"},
        {"\u0085x\u0085", "x"},
        {std::string(256, 'a'), nullptr},
        {" " + std::string(255, 'b') + " ", nullptr},
    };
    for (const auto& [name, expected] : cases) {
        auto stored = settings::set_display_name(*runtime, name);
        ASSERT_TRUE(stored) << name << ": " << stored.error();
        std::string want = expected ? expected : settings::trim_display_name(name);
        EXPECT_EQ(stored->display_name, want);
        EXPECT_EQ(current().display_name, want);
        EXPECT_EQ(model::read_settings(read_text(file))->display_name, want);
    }
    // The refused names are empty or whitespace only, 257 bytes long, 86 'あ' at 3 UTF-8 bytes each
    // (258 bytes), or contain a tab, NEL, NUL or DEL.
    const std::string refused[] = {"", " \t\u3000 ", std::string(257, 'a'), [] {
                                       std::string s;
                                       for (int i = 0; i < 86; ++i) s += "あ";
                                       return s;
                                   }(),
                                   "a\tb", "a\u0085b", std::string("a\0b", 3), "a\x7f"};
    int events = handle->events;
    for (const auto& name : refused)
        EXPECT_EQ(settings::set_display_name(*runtime, name).error(),
                  "名前は空白以外の文字を含む256バイト以内で入力してください")
            << name;
    // No refused name may emit an event.
    EXPECT_EQ(handle->events, events);
}

TEST_F(SettingsSetters, InterfaceSwitchKeepsOneEntryAtTheEnd) {
    // Tests run in a network namespace whose one interface is lo.
    runtime->settings.lock()->disabled_interfaces = {"gone"};
    ASSERT_TRUE(settings::set_interface_enabled(*runtime, "lo", false));
    // Disabling lo twice adds it only once, at the end.
    ASSERT_TRUE(settings::set_interface_enabled(*runtime, "lo", false));
    EXPECT_EQ(current().disabled_interfaces, (std::vector<std::string>{"gone", "lo"}));
    EXPECT_EQ(model::read_settings(read_text(file))->disabled_interfaces, current().disabled_interfaces);
    // Enabling lo removes every copy of it and keeps the rest in order.
    runtime->settings.lock()->disabled_interfaces = {"lo", "gone", "lo"};
    ASSERT_TRUE(settings::set_interface_enabled(*runtime, "lo", true));
    EXPECT_EQ(current().disabled_interfaces, (std::vector<std::string>{"gone"}));
    // Both names fail the lookup, LO because the match is by exact name, and the list is left
    // unchanged.
    for (const char* name : {"LO", "gone"})
        EXPECT_EQ(settings::set_interface_enabled(*runtime, name, true).error(),
                  "インターフェースが見つかりません。表示を更新してください");
    EXPECT_EQ(current().disabled_interfaces, (std::vector<std::string>{"gone"}));
    EXPECT_EQ(handle->events, 0) << "the command's start_service announces the change";
}

TEST_F(SettingsSetters, SaveTakesOnlyThePort) {
    model::Settings given;
    given.display_name = "other";
    given.port = 65535;
    // Only the port is taken from given; the stored display name stays.
    ASSERT_TRUE(settings::save(*runtime, given));
    EXPECT_EQ(current().port, 65535);
    EXPECT_EQ(current().display_name, "このPC");
    given.port = 0;
    // Port 0 is refused and the stored port is kept, so only the first save emitted an event.
    EXPECT_EQ(settings::save(*runtime, given).error(), "ポートは1〜65535で指定してください");
    EXPECT_EQ(current().port, 65535);
    EXPECT_EQ(handle->events, 1);
}

TEST_F(SettingsSetters, FailedRenameLeavesFileAndMemoryAsTheyWere) {
    fs::create_directories(file / "blocker");  // a non-empty folder cannot be replaced by a file
    // The folder standing in place of settings.json makes the final replace fail, so the call
    // returns the system error.
    auto failed = settings::set_presence(*runtime, model::Presence::Busy);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("os error"), std::string::npos) << failed.error();
    EXPECT_EQ(current().presence, model::Presence::Online);
    EXPECT_EQ(files_in_config(), 2u) << "the temporary file is removed";
    EXPECT_EQ(handle->events, 0);
}

TEST(SettingsArguments, DecodersReadParsedValues) {
    EXPECT_EQ(*settings::read_presence_argument("busy"), model::Presence::Busy);
    // Each decoder refuses its input with fixed wording: a null presence, a six-element array and
    // a negative port.
    EXPECT_EQ(settings::read_presence_argument(nullptr).error(), "invalid type: null, expected enum Presence");
    EXPECT_EQ(settings::read_settings_argument(nlohmann::json::parse(R"(["n","away","",1,[],1])")).error(),
              "invalid length 6, expected fewer elements in array");
    EXPECT_EQ(settings::read_settings_argument(nlohmann::json::parse(R"({"displayName":"n","port":-1})")).error(),
              "invalid value: integer `-1`, expected u16");
}

}  // namespace
