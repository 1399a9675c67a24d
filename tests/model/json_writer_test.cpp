/*
 * Checks the JSON writers. Settings have a pretty file form and a compact form, both in declared
 * field order, and a JSON value whose text comes out with keys in byte order. Strings escape only
 * quotes, backslashes and control characters, and invalid UTF-8 is replaced. Floats use the
 * shortest text that reads back to the same double, with ".0" on whole numbers and null for NaN or
 * infinity. Peer, message, interface status and transfer writers are checked, and transfer records
 * must read back equal in both their row and value forms.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/records.hpp"
#include "model/transfer.hpp"
#include "model/views.hpp"

namespace {

// The pretty form indents by two spaces, writes an empty list inline as [], and puts each element
// of a non-empty list on its own line.
TEST(JsonWriter, SettingsFileHasTheSevenLineDefaultForm) {
    EXPECT_EQ(model::settings_to_pretty_text(model::Settings{}),
              "{\n  \"displayName\": \"このPC\",\n  \"presence\": \"online\",\n  \"address\": \"\",\n"
              "  \"port\": 24250,\n  \"disabledInterfaces\": []\n}");
    model::Settings settings;
    settings.disabled_interfaces = {"eth0", "wlan0"};
    EXPECT_EQ(model::settings_to_pretty_text(settings),
              "{\n  \"displayName\": \"このPC\",\n  \"presence\": \"online\",\n  \"address\": \"\",\n"
              "  \"port\": 24250,\n  \"disabledInterfaces\": [\n    \"eth0\",\n    \"wlan0\"\n  ]\n}");
    EXPECT_EQ(model::settings_to_text(settings),
              R"({"displayName":"このPC","presence":"online","address":"","port":24250,"disabledInterfaces":["eth0","wlan0"]})");
    EXPECT_EQ(model::to_json_text(model::settings_to_value(settings)),
              R"({"address":"","disabledInterfaces":["eth0","wlan0"],"displayName":"このPC","port":24250,"presence":"online"})");
}

TEST(JsonWriter, StringsEscapeOnlyQuotesBackslashesAndControls) {
    model::LocalInterface local{"\"\\\b\t\n\f\r\x01\x1f/\x7f日本", "a", "b", "c"};
    EXPECT_EQ(model::local_interfaces_to_text({local}),
              "[{\"name\":\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f日本\",\"address\":\"a\",\"broadcast\":\"b\","
              "\"netmask\":\"c\"}]");
    EXPECT_EQ(model::local_interfaces_to_text({}), "[]");
    EXPECT_EQ(model::chat_messages_to_text({}), "[]");
}

// Peer fields in declared order are id, name, presence, host, port, trusted, latencyMs, lastSeen,
// unread. The value form sorts these keys. Latency 3.0 keeps its ".0", and a missing, NaN or
// infinite latency is written as null.
TEST(JsonWriter, PeerFormsAndFloats) {
    model::Peer peer{"id", "名前", model::Presence::Away, "10.0.0.2", 24250, true, 3.0, 0, 2};
    EXPECT_EQ(model::peer_to_text(peer),
              R"({"deviceId":"id","displayName":"名前","presence":"away","host":"10.0.0.2","port":24250,"trusted":true,"latencyMs":3.0,"lastSeen":0,"unread":2})");
    EXPECT_EQ(model::to_json_text(model::peer_to_value(peer)),
              R"({"deviceId":"id","displayName":"名前","host":"10.0.0.2","lastSeen":0,"latencyMs":3.0,"port":24250,"presence":"away","trusted":true,"unread":2})");
    const std::pair<std::optional<double>, const char*> floats[] = {
        {std::nullopt, "null"}, {12.0, "12.0"}, {0.1, "0.1"}, {1.25, "1.25"},
        {std::numeric_limits<double>::quiet_NaN(), "null"}, {INFINITY, "null"}};
    for (auto [value, text] : floats) {
        peer.latency_ms = value;
        EXPECT_NE(model::peer_to_text(peer).find(std::string("\"latencyMs\":") + text + ","), std::string::npos)
            << text;
    }
}

// Whole numbers keep ".0" up to 1e15. From 1e16 the exponent form is used, and small values such
// as 1e-7 use it too, while 0.001234 stays plain. Negative zero keeps its sign. Each text must
// parse back to the identical double.
TEST(JsonWriter, FloatsAreTheShortestTextThatReadsBack) {
    const std::pair<double, const char*> cases[] = {
        {12.0, "12.0"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {0.001234, "0.001234"},
        {1e-7, "1e-7"}, {1.5e-7, "1.5e-7"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.25e21, "1.25e21"},
        {3.132231570226741e16, "3.132231570226741e16"}, {5.47362728754336e18, "5.47362728754336e18"},
        {123456.789, "123456.789"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"}};
    for (auto [value, text] : cases) {
        EXPECT_EQ(model::to_json_text(nlohmann::json(value)), text);
        EXPECT_EQ(model::parse_json_value(text)->get<double>(), value) << text;
    }
    EXPECT_EQ(model::to_json_text(nlohmann::json::array({NAN, -INFINITY})), "[null,null]");
    // The invalid byte 0xff is replaced by U+FFFD rather than refused.
    EXPECT_EQ(model::to_json_text(nlohmann::json(std::string("a\xff" "b"))), "\"a\uFFFDb\"");
}

// 2^53 + 1 = 9007199254740993 has no exact double, so seq must be written straight from the 64-bit
// integer to keep its last digit.
TEST(JsonWriter, ChatMessageSeqBeyondDoublePrecisionStaysExact) {
    model::ChatMessage message{"m", "p", true, "hi", 5, "sending", (std::int64_t(1) << 53) + 1};
    EXPECT_EQ(model::chat_messages_to_text({message}),
              R"([{"messageId":"m","peerId":"p","outgoing":true,"text":"hi","timestamp":5,"status":"sending","seq":9007199254740993}])");
}

// An interface status with no error still carries "error": null in its value form.
TEST(JsonWriter, InterfaceStatusValueAlwaysCarriesError) {
    model::InterfaceStatus status{"eth0", "10.0.0.1", true, false, std::nullopt};
    EXPECT_EQ(model::to_json_text(model::interface_status_to_value(status)),
              R"({"address":"10.0.0.1","enabled":true,"error":null,"listening":false,"name":"eth0"})");
}

// Sizes and byte counts are decimal strings, so the largest 64-bit total, 18446744073709551615,
// survives exactly. The row form keeps declared order and the value form sorts keys. Rows read
// back equal to the record, with or without an error and saved paths.
TEST(TransferRecord, TwoFormsKeepTheirKeyOrdersAndReadBack) {
    model::Transfer transfer{"t", "p", true, {{"f", "a.txt", "12", std::string(64, '0')}}, "offered", "0",
                             "18446744073709551615", std::nullopt, {}};
    std::string row = model::transfer_row_json(transfer);
    EXPECT_EQ(row, R"({"transferId":"t","peerId":"p","outgoing":true,"files":[{"fileId":"f","name":"a.txt","size":"12","sha256":")" +
                       std::string(64, '0') +
                       R"("}],"status":"offered","bytes":"0","total":"18446744073709551615","error":null,"saved":[]})");
    EXPECT_EQ(model::to_json_text(model::transfer_json_value(transfer)),
              R"({"bytes":"0","error":null,"files":[{"fileId":"f","name":"a.txt","sha256":")" + std::string(64, '0') +
                  R"(","size":"12"}],"outgoing":true,"peerId":"p","saved":[],"status":"offered","total":"18446744073709551615","transferId":"t"})");
    auto back = model::read_transfer(row);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, transfer);
    transfer.error = "e";
    transfer.saved = {"/tmp/a.txt"};
    EXPECT_EQ(*model::read_transfer(model::transfer_row_json(transfer)), transfer);
}

// The error field may be left out or be null, but saved is required. Unknown keys such as "more"
// are skipped, and the array form nests each file as an array. A number where a size, byte count
// or error string belongs is refused.
TEST(TransferRecord, ReaderTable) {
    const std::string files = R"([{"fileId":"f","name":"n","size":"1","sha256":"s"}])";
    const std::pair<std::string, const char*> cases[] = {
        {R"({"transferId":"t","peerId":"p","outgoing":false,"files":[],"status":"x","bytes":"0","total":"0","saved":[]})", nullptr},
        {R"({"transferId":"t","peerId":"p","outgoing":false,"files":[],"status":"x","bytes":"0","total":"0","error":null,"saved":[],"more":{}})", nullptr},
        {R"(["t","p",false,[["f","n","1","s"]],"x","0","0",null,[]])", nullptr},
        {R"({"transferId":"t","peerId":"p","outgoing":false,"files":[],"status":"x","bytes":"0","total":"0"})",
         "missing field `saved` at line 1 column 96"},
        {R"({"transferId":"t","peerId":"p","outgoing":false,"files":[{"fileId":"f","name":"n","size":1,"sha256":"s"}],"status":"x","bytes":"0","total":"0","saved":[]})",
         "invalid type: integer `1`, expected a string at line 1 column 90"},
        {R"({"transferId":"t","peerId":"p","outgoing":false,"files":[],"status":"x","bytes":0,"total":"0","saved":[]})",
         "invalid type: integer `0`, expected a string at line 1 column 81"},
        {R"({"transferId":"t","peerId":"p","outgoing":false,"files":[],"status":"x","bytes":"0","total":"0","error":5,"saved":[]})",
         "invalid type: integer `5`, expected a string at line 1 column 105"},
    };
    for (const auto& [text, error] : cases) {
        auto transfer = model::read_transfer(text);
        if (error == nullptr) {
            EXPECT_TRUE(transfer) << text << ": " << transfer.error();
        } else {
            ASSERT_FALSE(transfer) << text;
            EXPECT_EQ(transfer.error(), error);
        }
    }
    // An offer's files are a member of its frame, read as an already parsed value.
    auto offer_files = [](std::string text) {
        auto document = model::parse_json_document(std::move(text), model::JsonSource::Value);
        return model::read_file_specs(document->root());
    };
    auto specs = offer_files(files);
    ASSERT_TRUE(specs);
    EXPECT_EQ(specs->at(0).size, "1");
    EXPECT_EQ(offer_files(R"([{"fileId":"f","name":"n","size":1,"sha256":"s"}])").error(),
              "invalid type: integer `1`, expected a string");
    // A five-element file entry is refused because a file spec has four fields.
    EXPECT_EQ(offer_files(R"([["f","n","1","s","x"]])").error(), "invalid length 5, expected fewer elements in array");
}

}  // namespace
