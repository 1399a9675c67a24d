/*
 * Tests automatic pairing between TestDevices over loopback. connect_peer first reads the server's
 * identity and then opens a "TLM_AUTO_TLS 1" connection that sends a clear hello, starts TLS and
 * sends an inner hello, after which both sides hold each other as trusted with a pinned
 * certificate. Helpers read and overwrite that pin directly in the peers table to simulate a
 * changed device. pair_by_hand replays the client side step by step so tests can send altered
 * hellos, and one test fakes the server with a raw listener thread to check what connect_peer
 * reports for each answer.
 */
#include <gtest/gtest.h>

#include "identity/public_identity.hpp"
#include "identity/tls_config.hpp"
#include "network/devices.hpp"
#include "network/frames.hpp"
#include "network/pairing_client.hpp"
#include "network/requests.hpp"
#include "platform/crypto.hpp"
#include "support/frame_value.hpp"

using test_support::TestDevice;

namespace {

// Returns empty bytes when no certificate is stored, so a comparison fails instead of
// dereferencing an empty result.
model::Bytes stored_certificate(TestDevice& device, const std::string& id) {
    auto cert = model::peer_certificate(*device.runtime, id);
    return cert ? *cert : model::Bytes{};
}

// Overwrites only the stored row under the database lock, so the device sees a different pin the
// next time it reads the certificate.
void replace_pin(TestDevice& device, const std::string& id, const model::Bytes& certificate) {
    auto db = device.runtime->db.lock();
    auto statement = db->prepare("UPDATE peers SET certificate=?1 WHERE id=?2");
    ASSERT_TRUE(statement);
    statement->bind_blob(1, certificate).bind(2, id);
    ASSERT_TRUE(statement->run());
}

// A freshly generated certificate that matches no test device, used as a changed pin.
model::Bytes other_certificate() {
    return platform::generate_device_certificate("other", "tamsu-lan-messenger.local")->certificate;
}

// A hand-made automatic-pairing client: the clear hello, then, when admitted,
// TLS and the inner hello. Returns the server's answer line.
struct ManualPairing {
    // answer holds the server's answer line or the read error. refusal holds the clear error frame
    // after a non-OK answer, and tls holds the open session after an OK answer.
    Result<std::string> answer = fail("not run");
    std::optional<nlohmann::json> refusal;
    std::optional<platform::TlsStream> tls;
};

// clear and inner are separate arguments so a test can make them differ after the server has
// admitted the clear one.
ManualPairing pair_by_hand(TestDevice& client, TestDevice& server, const identity::AutoHello& clear,
                           const identity::AutoHello& inner) {
    ManualPairing out;
    auto stream = network::connect_tcp(server.address, server.port());
    EXPECT_TRUE(stream) << stream.error();
    EXPECT_TRUE(network::write_line(*stream, "TLM_AUTO_TLS 1"));
    EXPECT_TRUE(network::write_record_frame(*stream, identity::auto_hello_fields(clear)));
    out.answer = network::read_line(*stream);
    if (!out.answer) return out;
    if (*out.answer != "TLM_AUTO_TLS_OK 1") {
        // The refusal frame is read only when the answer is not OK, and it is read before any TLS.
        if (auto frame = test_support::read_frame_value(*stream, network::MAX_HANDSHAKE_FRAME_SIZE)) out.refusal = *frame;
        return out;
    }
    // The client pins b's real certificate, as connect_peer would.
    auto config = identity::client_tls_config(*client.runtime, server.runtime->identity.certificate);
    auto tls = platform::tls_connect(*config, stream->release());
    EXPECT_TRUE(tls) << tls.error();
    EXPECT_TRUE(network::write_record_frame(*tls, identity::auto_hello_fields(inner)));
    // The session is returned open so the caller can read what the server sends, or sees it
    // closed, after the inner hello.
    out.tls = std::move(*tls);
    return out;
}

TEST(Pairing, TwoDevicesOverLoopbackRegisterEachOtherWithPins) {
    TestDevice a("a"), b("b");
    auto peer = b.as_peer();
    // The port is set from b's listener so the first connection reaches it.
    peer.port = b.port();
    auto stream = network::connect_peer(*a.runtime, peer);
    ASSERT_TRUE(stream) << stream.error();

    auto b_at_a = model::find_peer(*a.runtime, b.id());
    ASSERT_TRUE(b_at_a);
    EXPECT_TRUE(b_at_a->trusted);
    EXPECT_EQ(b_at_a->display_name, "b");
    EXPECT_EQ(b_at_a->host, "127.0.0.1");
    EXPECT_EQ(b_at_a->port, b.port());
    EXPECT_GT(b_at_a->last_seen, 0u);
    // Latency stays unset after pairing, and the ping below is what fills it in.
    EXPECT_FALSE(b_at_a->latency_ms);
    auto a_at_b = model::find_peer(*b.runtime, a.id());
    ASSERT_TRUE(a_at_b);
    EXPECT_TRUE(a_at_b->trusted);
    EXPECT_EQ(a_at_b->port, a.port()) << "the port of the hello, not the source port";
    EXPECT_EQ(stored_certificate(a, b.id()), b.runtime->identity.certificate);
    EXPECT_EQ(stored_certificate(b, a.id()), a.runtime->identity.certificate);

    // peer_request uses the pin stored during pairing.
    auto reply = network::peer_request(*a.runtime, *b_at_a, {{"type", "ping"}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(model::json_value_from_node(reply->root()),
              (nlohmann::json{{"displayName", "b"}, {"ok", true}, {"presence", "online"}}));
    EXPECT_TRUE(model::find_peer(*a.runtime, b.id())->latency_ms);
}

TEST(Pairing, ClientRefusesAChangedDeviceOrCertificateBeforeTheSecondConnection) {
    TestDevice a("a"), b("b");
    ASSERT_TRUE(network::connect_peer(*a.runtime, b.as_peer()));

    auto wrong_id = b.as_peer();
    // Same address but a different device id: the client refuses from what it reads on the
    // identity connection.
    wrong_id.device_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
    EXPECT_EQ(network::connect_peer(*a.runtime, wrong_id).error(), "接続先の端末が変更されています");

    // With a's pin for b replaced, a's client refuses b's real certificate.
    replace_pin(a, b.id(), other_certificate());
    EXPECT_EQ(network::connect_peer(*a.runtime, b.as_peer()).error(), "端末の接続情報が変更されています");
}

TEST(Pairing, ServerRefusesAChangedCertificateOwnIdAndBadHelloInClear) {
    TestDevice a("a"), b("b");
    ASSERT_TRUE(network::connect_peer(*a.runtime, b.as_peer()));
    // Here b's pin for a is changed, and a reports the same error text as when its own pin
    // differs.
    replace_pin(b, a.id(), other_certificate());
    EXPECT_EQ(network::connect_peer(*a.runtime, b.as_peer()).error(), "端末の接続情報が変更されています");

    struct Case {
        const char* what;
        // A plain function pointer works because the case lambdas capture nothing.
        void (*change)(identity::AutoHello&, TestDevice& server);
        const char* refusal;
    };
    // Each case breaks one field of c's hello: b's own id, version 2, port 0, or fingerprint "00".
    // Each is refused with an error frame sent in the clear.
    const Case cases[] = {
        {"own id", [](identity::AutoHello& h, TestDevice& s) { h.identity.device_id = s.id(); }, "端末の接続情報が不正です"},
        {"version 2", [](identity::AutoHello& h, TestDevice&) { h.version = 2; }, "端末の接続情報が不正です"},
        {"port 0", [](identity::AutoHello& h, TestDevice&) { h.port = 0; }, "端末の接続情報が不正です"},
        {"bad fingerprint", [](identity::AutoHello& h, TestDevice&) { h.identity.fingerprint = "00"; },
         "端末の接続情報が不正です"},
    };
    TestDevice c("c");
    for (const auto& k : cases) {
        // A fresh hello per case keeps the changes from accumulating.
        auto hello = identity::auto_hello(*c.runtime);
        k.change(hello, b);
        // The refusal comes before TLS, so the inner hello is never sent.
        auto result = pair_by_hand(c, b, hello, hello);
        ASSERT_TRUE(result.answer) << k.what;
        EXPECT_EQ(*result.answer, "TLM_AUTO_TLS_ERROR 1") << k.what;
        ASSERT_TRUE(result.refusal) << k.what;
        EXPECT_EQ(*result.refusal, (nlohmann::json{{"error", k.refusal}})) << k.what;
    }
    // None of the refused hellos left c in b's peer map.
    EXPECT_FALSE(model::find_peer(*b.runtime, c.id()));
}

TEST(Pairing, ServerDropsAnInnerHelloThatDiffersFromTheClearOne) {
    TestDevice a("a"), b("b");
    auto clear = identity::auto_hello(*a.runtime);
    auto inner = clear;
    // Only presence differs. b still admits the clear hello and completes TLS, then drops the
    // session on the inner one.
    inner.identity.presence = model::Presence::Busy;
    auto result = pair_by_hand(a, b, clear, inner);
    ASSERT_EQ(result.answer.value_or(""), "TLM_AUTO_TLS_OK 1");
    ASSERT_TRUE(result.tls);
    auto reply = network::read_frame(*result.tls, network::MAX_HANDSHAKE_FRAME_SIZE);
    EXPECT_FALSE(reply) << "the server closes without its hello";
    // Waits for b's connection worker to finish before checking that b stored nothing.
    ASSERT_TRUE(test_support::wait_for_idle(*b.runtime));
    EXPECT_FALSE(model::find_peer(*b.runtime, a.id()));
}

TEST(Pairing, ClientPassesTheServersRefusalTextOrSaysItCannotPair) {
    // A server that answers another line and then a frame of its own.
    struct Case {
        std::string answer;
        nlohmann::json frame;
        std::string error;
    };
    // A refusal whose error is a string is passed on as-is. Any other answer line, with a
    // non-string error, gives a fixed cannot-pair text. A close right after the hello gives end of
    // stream.
    const Case cases[] = {
        {"TLM_AUTO_TLS_ERROR 1", {{"error", "自動接続は同じネットワークの端末から利用できます"}},
         "自動接続は同じネットワークの端末から利用できます"},
        {"SOMETHING 1", {{"error", 5}}, "自動接続に対応していない端末です"},
        {"", nullptr, std::string(platform::END_OF_STREAM_TEXT)},  // closes after the clear hello
    };
    TestDevice a("a"), b("b");
    for (const auto& c : cases) {
        auto listener = platform::tcp_listen(0x7F000001, 0, 4);
        auto port = platform::local_address(*listener)->port;
        // The fake serves two connections in the order connect_peer opens them: identity first,
        // then pairing.
        std::thread fake([&] {
            // The identity connection is answered with b's real identity.
            {
                // The inner block closes the identity connection before the pairing connection is
                // accepted.
                platform::PlainStream s(std::move(**platform::tcp_accept(*listener)));
                (void)network::read_line(s);
                (void)network::write_record_frame(s, identity::public_identity_fields(identity::public_identity(*b.runtime)));
            }
            platform::PlainStream s(std::move(**platform::tcp_accept(*listener)));
            (void)network::read_line(s);
            (void)network::read_frame(s, network::MAX_HANDSHAKE_FRAME_SIZE);
            // An empty answer makes the fake close after reading the hello.
            if (c.answer.empty()) return;
            (void)network::write_line(s, c.answer);
            (void)network::write_frame(s, c.frame);
        });
        auto peer = b.as_peer();
        peer.port = port;
        auto result = network::connect_peer(*a.runtime, peer);
        // The join comes before the asserts, so the thread never outlives this case's listener.
        fake.join();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(Pairing, ConnectTcpRefusesAnythingButDottedDecimal) {
    // Leading zeros, a leading space, a port suffix and a hostname are all refused with the IPv4
    // error.
    for (const char* host : {"192.168.001.010", " 127.0.0.1", "127.0.0.1:24250", "localhost"}) {
        EXPECT_EQ(network::connect_tcp(host, 24250).error(), "IPv4アドレスを指定してください") << host;
    }
    // The host is checked before the port: "bad" with port 0 gets the host error.
    EXPECT_EQ(network::connect_tcp("bad", 0).error(), "IPv4アドレスを指定してください");
    EXPECT_EQ(network::connect_tcp("127.0.0.1", 0).error(), "ポートは1〜65535で指定してください");
}

}  // namespace
