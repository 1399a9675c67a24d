/*
 * Checks that discovery packets are written as compact JSON with their keys in a fixed order, and
 * read back either as a keyed object or as a positional array. A table of sample texts sets out
 * which records read and which are refused. A record with no presence reads as Online.
 */
#include <gtest/gtest.h>

#include "discovery/packet.hpp"

namespace {

using discovery::Packet;

TEST(Packet, WritesCompactJsonInDeclaredOrder) {
    Packet packet{.app = "tamsu-lan-messenger", .version = 1, .kind = "discover",
                  .device_id = "0b7c3f0e-8a4e-4c1e-9a57-5d1f0c2b9e11", .display_name = "居間 \"PC\"",
                  .presence = model::Presence::Busy, .port = 24250};
    std::string text = discovery::write_packet(packet);
    // No spaces are written and keys follow the field order. The quotes inside the name are
    // escaped as \", the non-ASCII name bytes are written as they are, and Presence::Busy is
    // written as "busy".
    EXPECT_EQ(text,
              R"({"app":"tamsu-lan-messenger","version":1,"kind":"discover",)"
              R"("deviceId":"0b7c3f0e-8a4e-4c1e-9a57-5d1f0c2b9e11","displayName":"居間 \"PC\"",)"
              R"("presence":"busy","port":24250})");
    // Reading the written text back must give the same name, presence and port.
    auto read = discovery::read_packet(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->display_name, packet.display_name);
    EXPECT_EQ(read->presence, model::Presence::Busy);
    EXPECT_EQ(read->port, 24250);
}

TEST(Packet, ReadsByKeyOrByPositionAndRefusesMalformedRecords) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Accepted: keys in any order, version 0, any kind string, and an unknown extra key. Also
    // accepted are the seven fields as an array in field order, version 255, port 65535, presence
    // as {"away":null} and trailing spaces. Refused: version 256, -1 or 1.0, port 65536, presence
    // "Online" or null, a repeated key, a missing field, an array of eight or five, trailing text,
    // empty input and a bare string.
    const Case cases[] = {
        {R"({"app":"a","version":1,"kind":"announce","deviceId":"d","displayName":"n","port":1})", true},
        {R"({"port":1,"displayName":"n","deviceId":"d","kind":"k","version":0,"app":"a","extra":[{}]})", true},
        {R"(["a",1,"discover","d","n","away",24250])", true},
        {R"({"app":"a","version":255,"kind":"k","deviceId":"d","displayName":"n","presence":{"away":null},"port":65535}  )",
         true},
        {R"({"app":"a","version":256,"kind":"k","deviceId":"d","displayName":"n","port":1})", false},
        {R"({"app":"a","version":-1,"kind":"k","deviceId":"d","displayName":"n","port":1})", false},
        {R"({"app":"a","version":1.0,"kind":"k","deviceId":"d","displayName":"n","port":1})", false},
        {R"({"app":"a","version":1,"kind":"k","deviceId":"d","displayName":"n","port":65536})", false},
        {R"({"app":"a","version":1,"kind":"k","deviceId":"d","displayName":"n","presence":"Online","port":1})", false},
        {R"({"app":"a","version":1,"kind":"k","deviceId":"d","displayName":"n","presence":null,"port":1})", false},
        {R"({"app":"a","version":1,"kind":"k","deviceId":"d","deviceId":"d","displayName":"n","port":1})", false},
        {R"({"app":"a","version":1,"kind":"k","displayName":"n","port":1})", false},
        {R"(["a",1,"discover","d","n","away",24250,0])", false},
        {R"(["a",1,"discover","d","n"])", false},
        {R"({"app":"a","version":1,"kind":"k","deviceId":"d","displayName":"n","port":1} x)", false},
        {"", false},
        {"\"text\"", false},
    };
    for (const auto& c : cases) {
        auto read = discovery::read_packet(c.text);
        // On a failed read the message adds the reader's error text after the sample.
        EXPECT_EQ(read.has_value(), c.ok) << c.text << (read ? "" : " -> " + read.error());
    }
    // The first sample has no presence key, so this read shows the default.
    auto defaulted = discovery::read_packet(cases[0].text);
    ASSERT_TRUE(defaulted);
    EXPECT_EQ(defaulted->presence, model::Presence::Online);
}

}  // namespace
