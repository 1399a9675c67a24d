/*
 * Tests b's request dispatcher over real loopback connections between TestDevice instances.
 * pinned_request opens TCP, sends the "TLM_TLS 1" line, waits for "TLM_TLS_OK 1", starts TLS
 * pinned to the server's certificate, writes one envelope frame and reads one frame back. The
 * Dispatch fixture first pairs a and c with b, so b holds stored certificates for both. A failed
 * result from pinned_request therefore means b closed the connection, and the tests use that to
 * tell silent refusals apart from error replies. Some tests also inspect b's message storage and
 * its in-memory transfer map after the requests.
 */
#include <gtest/gtest.h>

#include "identity/tls_config.hpp"
#include "network/devices.hpp"
#include "network/frames.hpp"
#include "network/pairing_client.hpp"
#include "storage/messages.hpp"
#include "support/frame_value.hpp"

using test_support::TestDevice;

namespace {

// One envelope over "TLM_TLS 1" from `client` to `server`: the reply, or the
// error of the connection (the server closed it without a reply).
Result<nlohmann::json> pinned_request(TestDevice& client, TestDevice& server, const nlohmann::json& envelope) {
    // TRY returns early with the error, so a failure at connect, line exchange, handshake or read
    // becomes this helper's result.
    auto stream = TRY(network::connect_tcp(server.address, server.port()));
    TRY(network::write_line(stream, "TLM_TLS 1"));
    auto answer = TRY(network::read_line(stream));
    // TLS starts only after the server confirms the line; any other answer is reported with its
    // text so a failing test shows what came back.
    if (answer != "TLM_TLS_OK 1") return fail("answer " + answer);
    // The client pins the server device's own certificate, so the handshake works only between
    // devices whose certificates are known to each other.
    auto config = TRY(identity::client_tls_config(*client.runtime, server.runtime->identity.certificate));
    // release() hands the socket over to the TLS session; the plain stream is not used after this.
    auto tls = TRY(platform::tls_connect(config, stream.release()));
    TRY(network::write_frame(tls, envelope));
    // When b closes the session without writing a frame, this read fails, and that failure is what
    // the tests expect for refused envelopes.
    return test_support::read_frame_value(tls);
}

// Builds the version-1 envelope with the sender's own id, which is the shape that b answers in
// these tests.
nlohmann::json envelope(TestDevice& sender, nlohmann::json data) {
    return {{"data", std::move(data)}, {"deviceId", sender.id()}, {"version", 1}};
}

class Dispatch : public ::testing::Test {
protected:
    // Pairing a and c with b lets the envelope test use c's id, which is valid and paired with b,
    // on a's connection.
    void SetUp() override {
        ASSERT_TRUE(network::connect_peer(*a.runtime, b.as_peer()));
        ASSERT_TRUE(network::connect_peer(*c.runtime, b.as_peer()));
    }
    // Each TestDevice runs its own listener, and being fixture members keeps all three alive for
    // the whole test.
    TestDevice a{"a"}, b{"b"}, c{"c"};
};

// With no stored certificate, b does not complete the pinned handshake; with a's pinned
// certificate the same request gets the ping reply.
TEST_F(Dispatch, PinnedTlsNeedsAStoredCertificate) {
    TestDevice lonely("lonely");
    // A device that has paired with nobody reads the line and closes without answering, so the
    // read sees end of stream.
    auto stream = network::connect_tcp(lonely.address, lonely.port());
    ASSERT_TRUE(network::write_line(*stream, "TLM_TLS 1"));
    auto answer = network::read_line(*stream);
    ASSERT_FALSE(answer) << "no answer line without any paired device";
    EXPECT_EQ(answer.error(), platform::END_OF_STREAM_TEXT);

    TestDevice stranger("stranger");
    // The stranger is unknown to b, so the pinned TLS handshake or the request fails and no reply
    // arrives.
    EXPECT_FALSE(pinned_request(stranger, b, envelope(stranger, {{"type", "ping"}})));
    auto reply = pinned_request(a, b, envelope(a, {{"type", "ping"}}));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, (nlohmann::json{{"displayName", "b"}, {"ok", true}, {"presence", "online"}}));
}

TEST_F(Dispatch, EnvelopeOfAnotherVersionOrSenderIsClosedWithoutReply) {
    const nlohmann::json ping = {{"type", "ping"}};
    // Each case breaks one envelope rule: version as 1.0 or "1", version missing, c's id on a's
    // TLS session, deviceId missing, or an array in place of an object.
    const nlohmann::json bad[] = {
        {{"data", ping}, {"deviceId", a.id()}, {"version", 1.0}},
        {{"data", ping}, {"deviceId", a.id()}, {"version", "1"}},
        {{"data", ping}, {"deviceId", a.id()}},
        {{"data", ping}, {"deviceId", c.id()}, {"version", 1}},  // another paired device
        {{"data", ping}, {"version", 1}},
        nlohmann::json::array({1, a.id(), ping}),
    };
    // In every case b closes without a reply, so pinned_request must fail.
    for (const auto& e : bad) EXPECT_FALSE(pinned_request(a, b, e)) << e.dump();
}

TEST_F(Dispatch, UnknownRequestTypesAreUnsupported) {
    // These envelopes are well formed but carry no data, an empty object, a numeric type, or types
    // that differ from "ping" by a letter or by case, so type matching is exact.
    const nlohmann::json bad[] = {
        {{"deviceId", a.id()}, {"version", 1}},  // no data
        envelope(a, nlohmann::json::object()),
        envelope(a, {{"type", 5}}),
        envelope(a, {{"type", "pin"}}),
        envelope(a, {{"type", "pingg"}}),
        envelope(a, {{"type", "Ping"}}),
    };
    // Unlike envelope errors, these get a reply, so the connection must succeed before the reply
    // is compared.
    for (const auto& e : bad) {
        auto reply = pinned_request(a, b, e);
        ASSERT_TRUE(reply) << e.dump() << ": " << reply.error();
        EXPECT_EQ(*reply, (nlohmann::json{{"error", "unsupported_request"}})) << e.dump();
    }
}

TEST_F(Dispatch, ChatIsCheckedStoredOnceAndAcknowledgedAsReceived) {
    const std::string id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    // upper_id differs from id both in case and in its last digit, so it is a separate message,
    // and its uppercase form is echoed back unchanged.
    const std::string upper_id = "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4C";
    // One error text covers both text over 65536 bytes and text made only of whitespace.
    const std::string blank_text_error = "本文は空白以外の文字を含む64KiB以内で入力してください";
    struct Case {
        nlohmann::json data;
        nlohmann::json reply;
    };
    // Cases share b's store and run in order. 65537 bytes fails and 65536 is stored and
    // acknowledged. Whitespace including U+3000 counts as blank. The exact repeat is acknowledged
    // again without a second row, and the same id with other text gets message_conflict.
    const Case cases[] = {
        {{{"type", "chat"}, {"text", "x"}}, {{"error", "message_id_missing"}}},
        {{{"type", "chat"}, {"messageId", id}}, {{"error", "text_missing"}}},
        {{{"type", "chat"}, {"messageId", id}, {"text", std::string(65537, 'x')}}, {{"error", blank_text_error}}},
        {{{"type", "chat"}, {"messageId", id}, {"text", " \t\n\u3000"}}, {{"error", blank_text_error}}},
        {{{"type", "chat"}, {"messageId", id}, {"text", std::string(65536, 'x')}}, {{"ack", id}}},
        {{{"type", "chat"}, {"messageId", id}, {"text", std::string(65536, 'x')}}, {{"ack", id}}},  // repeat
        {{{"type", "chat"}, {"messageId", id}, {"text", "other"}}, {{"error", "message_conflict"}}},
        {{{"type", "chat"}, {"messageId", upper_id}, {"text", "hi"}}, {{"ack", upper_id}}},
    };
    for (const auto& c : cases) {
        auto reply = pinned_request(a, b, envelope(a, c.data));
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(*reply, c.reply) << c.data.dump().substr(0, 80);
    }
    // For a malformed id only the presence of a string error is checked, not its wording.
    auto bad_id = pinned_request(a, b, envelope(a, {{"type", "chat"}, {"messageId", "nope"}, {"text", "x"}}));
    ASSERT_TRUE(bad_id);
    EXPECT_TRUE((*bad_id)["error"].is_string());

    // After all requests b holds exactly two rows from a, the 65536-byte message and the uppercase
    // one. Both are stored as incoming and delivered.
    auto stored = storage::load_messages_before(*b.runtime, a.id(), std::nullopt);
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[0].message_id, id);
    EXPECT_FALSE((*stored)[0].outgoing);
    EXPECT_EQ((*stored)[0].status, "delivered");
    EXPECT_EQ((*stored)[1].message_id, upper_id);
}

TEST_F(Dispatch, CancelChangesOnlyTheSendersTransferInMemory) {
    // Entries go straight into b's transfer map under its lock, with no storage involved, so the
    // test sees only in-memory effects.
    auto add = [&](const std::string& id, const std::string& peer, const std::string& status) {
        model::TransferEntry entry;
        entry.transfer.transfer_id = id;
        entry.transfer.peer_id = peer;
        entry.transfer.status = status;
        (*b.runtime->transfers.lock())[id] = std::move(entry);
    };
    add("t-a", a.id(), "completed");
    add("t-c", c.id(), "offered");
    struct Case {
        nlohmann::json data;
        nlohmann::json reply;
    };
    // A missing id is an error. An unknown id gets ok and creates nothing. c's transfer is
    // forbidden to a. a's own transfer gets ok even though it is already completed.
    const Case cases[] = {
        {{{"type", "cancel"}}, {{"error", "transfer_id_missing"}}},
        {{{"type", "cancel"}, {"transferId", "none"}}, {{"ok", true}}},
        {{{"type", "cancel"}, {"transferId", "t-c"}}, {{"error", "forbidden"}}},
        {{{"type", "cancel"}, {"transferId", "t-a"}}, {{"ok", true}}},
    };
    // value() throws if b closed the connection, which fails the test.
    for (const auto& c : cases) EXPECT_EQ(pinned_request(a, b, envelope(a, c.data)).value(), c.reply);
    auto transfers = b.runtime->transfers.lock();
    // The completed transfer of the sender becomes canceled and its cancel flag is set, while c's
    // offered transfer is untouched.
    EXPECT_EQ(transfers->at("t-a").transfer.status, "canceled");
    EXPECT_TRUE(transfers->at("t-a").cancel_flag->load());
    EXPECT_EQ(transfers->at("t-c").transfer.status, "offered");
    EXPECT_FALSE(transfers->contains("none"));
}

// A trailing space, lowercase, an empty line or a trailing CR each make b close the connection
// without sending a single byte.
TEST_F(Dispatch, IdentificationLinesOtherThanTheThreeCloseSilently) {
    for (std::string line : {"TLM_TLS 1 ", "tlm_tls 1", "", "TLM_IDENTITY 1\r"}) {
        auto stream = network::connect_tcp(b.address, b.port());
        ASSERT_TRUE(network::write_line(*stream, line));
        // Reading one byte and getting end of stream shows that nothing at all was written back.
        std::array<std::byte, 1> byte{};
        EXPECT_EQ(stream->read_exact(byte).error(), platform::END_OF_STREAM_TEXT) << line;
    }
    // The identity is answered whatever follows the line; the rest is never read.
    auto stream = network::connect_tcp(b.address, b.port());
    // Both lines go out in one write. b answers the first and never reads the second.
    ASSERT_TRUE(network::write_line(*stream, "TLM_IDENTITY 1\nTLM_TLS 1"));
    // The identity frame is read under the handshake size limit.
    auto identity = network::read_frame(*stream, network::MAX_HANDSHAKE_FRAME_SIZE);
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(identity->root().find_text("deviceId"), b.id());
}

}  // namespace
