/*
 * Tests mutual TLS over loopback, where each side trusts only the certificates pinned as its
 * anchors. run_handshake runs accept and the server handshake on a thread while the calling thread
 * connects and handshakes as client, and it returns both results. The tests then check data
 * transfer, writing after a half close, choosing an anchor among many with the same subject,
 * rejecting unpinned, misnamed, expired and not-yet-valid certificates, trust anchor checks, and
 * timeouts.
 */
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "platform/tls.hpp"
#include "support/test_certificates.hpp"

using namespace std::chrono_literals;
using test_support::CertificateSpec;
using test_support::make_test_certificate;
using test_support::TestCertificate;

namespace {

// Host name that the client config expects the server certificate to match.
const std::string SERVER_NAME = "tamsu-lan-messenger.local";

struct Handshake {
    // Both results start as failures, so a side that never reaches its handshake still reads as
    // failed.
    Result<platform::TlsStream> client = fail("not run");
    Result<platform::TlsStream> server = fail("not run");
};

// Connects over loopback and runs both handshakes at once.
Handshake run_handshake(const TestCertificate& client_cert, const std::vector<platform::Bytes>& client_anchors,
                        const TestCertificate& server_cert, const std::vector<platform::Bytes>& server_anchors) {
    Handshake out;
    auto listener = platform::tcp_listen(0x7F000001, 0, 4);
    auto port = platform::local_address(*listener)->port;
    std::thread server([&] {
        // The blocking accept waits for the client's connect below, and the listener captured by
        // reference outlives the thread because join comes before return. The 2 s read timeout
        // keeps an abandoned handshake from blocking forever, and its result is ignored.
        auto socket = std::move(*platform::tcp_accept(*listener)).value();
        (void)platform::set_read_timeout(socket, 2s);
        auto config = platform::server_config(server_cert.certificate, server_cert.key, server_anchors);
        if (!config) {
            out.server = fail(config.error());
            return;
        }
        out.server = platform::tls_accept(*config, std::move(socket));
    });
    auto socket = platform::tcp_connect(0x7F000001, port, 5s);
    (void)platform::set_read_timeout(*socket, 2s);
    auto config = platform::client_config(client_cert.certificate, client_cert.key, client_anchors, SERVER_NAME);
    if (config) {
        out.client = platform::tls_connect(*config, std::move(*socket));
    } else {
        out.client = fail(config.error());
        // If the client config fails, closing the socket makes the server's handshake fail at once
        // instead of waiting out its timeout, so join returns promptly.
        socket->reset();
    }
    server.join();
    return out;
}

TEST(Tls, PinnedSelfSignedCertificatesAuthenticateBothSidesAndCarryData) {
    auto a = make_test_certificate({.common_name = "a"});
    auto b = make_test_certificate({.common_name = "b"});
    // Each side pins the other's self-signed certificate as its only anchor.
    auto hs = run_handshake(a, {b.certificate}, b, {a.certificate});
    ASSERT_TRUE(hs.client) << hs.client.error();
    ASSERT_TRUE(hs.server) << hs.server.error();
    EXPECT_EQ(hs.client->peer_certificate(), b.certificate);
    EXPECT_EQ(hs.server->peer_certificate(), a.certificate);

    std::array<std::byte, 5> out{std::byte{'h'}, std::byte{'e'}, std::byte{'l'}, std::byte{'l'}, std::byte{'o'}}, in{};
    ASSERT_TRUE(hs.client->write_all(out));
    // Data written by write_all may stay buffered in the stream, so flush is needed before the
    // server can read it.
    ASSERT_TRUE(hs.client->flush());
    ASSERT_TRUE(hs.server->read_exact(in));
    EXPECT_EQ(in, out);
}

TEST(Tls, AHalfClosingStreamStillWritesOnceItsReadingDirectionIsShutDown) {
    auto a = make_test_certificate({.common_name = "a"});
    auto b = make_test_certificate({.common_name = "b"});
    auto hs = run_handshake(a, {b.certificate}, b, {a.certificate});
    ASSERT_TRUE(hs.client) << hs.client.error();
    ASSERT_TRUE(hs.server) << hs.server.error();
    // After allow_half_close, the stream is expected to keep writing once its read side ends. The
    // duplicate shares the socket, so calling shutdown_read on it from another thread after 100 ms
    // ends the server's blocked read.
    hs.server->allow_half_close();
    auto second = platform::duplicate(hs.server->socket());
    ASSERT_TRUE(second) << second.error();
    std::thread other([&] {
        std::this_thread::sleep_for(100ms);
        platform::shutdown_read(*second);
    });
    std::array<std::byte, 1> byte{};
    auto read = hs.server->read_exact(byte);  // waits for the shutdown
    other.join();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "error:0A000126:SSL routines::unexpected eof while reading");  // as without half-closing

    std::array<std::byte, 2> out{std::byte{'o'}, std::byte{'k'}}, in{};
    // This write after the failed read is the point of the test: it must still succeed and reach
    // the client.
    ASSERT_TRUE(hs.server->write_all(out));
    ASSERT_TRUE(hs.client->read_exact(in));
    EXPECT_EQ(in, out);
}

TEST(Tls, ServerFindsTheIssuerAmongManyAnchorsWithOneSubject) {
    // Every device certificate may carry the same subject: the right anchor is
    // the one whose key verifies, not the first with a matching name.
    auto client = make_test_certificate({.common_name = "same"});
    auto server = make_test_certificate({.common_name = "server"});
    std::vector<platform::Bytes> anchors;
    // Fifty unrelated certificates share the client's subject and come before the real one, so
    // choosing an anchor by subject alone would pick the wrong one.
    for (int i = 0; i < 50; ++i) anchors.push_back(make_test_certificate({.common_name = "same"}).certificate);
    anchors.push_back(client.certificate);
    auto hs = run_handshake(client, {server.certificate}, server, anchors);
    ASSERT_TRUE(hs.server) << hs.server.error();
    ASSERT_TRUE(hs.client) << hs.client.error();
}

TEST(Tls, RefusesCertificatesThatAreNotPinnedOrValid) {
    auto client = make_test_certificate({.common_name = "client"});
    auto server = make_test_certificate({.common_name = "server"});
    auto other = make_test_certificate({.common_name = "server"});
    auto wrong_name = make_test_certificate({.common_name = "server", .dns_name = "example.invalid"});
    auto expired = make_test_certificate({.common_name = "server", .valid_from_days = -10, .valid_to_days = -1});
    auto future = make_test_certificate({.common_name = "server", .valid_from_days = 2, .valid_to_days = 10});
    // Issued by the client certificate and used by the last check below, where the client
    // certificate is the server's anchor.
    auto issued = make_test_certificate({.common_name = "leaf", .issuer = &client});

    struct Case {
        const char* what;
        const TestCertificate& server_presents;
        platform::Bytes client_expects;
        const TestCertificate& client_presents;
        platform::Bytes server_expects;
        const char* verify_text;
    };
    // Each case changes one thing from the good setup. In the first, other carries the subject the
    // client pinned but a different key. In the last, the server pins a certificate the client
    // does not present, so only the server is required to fail and no client text is checked.
    const Case cases[] = {
        {"other server key, same subject", other, server.certificate, client, client.certificate, "unable to get local issuer"},
        {"server name missing", wrong_name, wrong_name.certificate, client, client.certificate, "hostname mismatch"},
        {"server expired", expired, expired.certificate, client, client.certificate, "certificate has expired"},
        {"server not yet valid", future, future.certificate, client, client.certificate, "certificate is not yet valid"},
        {"client not pinned", server, server.certificate, client, other.certificate, nullptr},
    };
    for (const auto& c : cases) {
        auto hs = run_handshake(c.client_presents, {c.client_expects}, c.server_presents, {c.server_expects});
        // The server is expected to fail in every case, including those where it is the client
        // that rejects the server.
        EXPECT_FALSE(hs.server) << c.what;
        if (c.verify_text != nullptr) {
            ASSERT_FALSE(hs.client) << c.what;
            // The error is matched as a substring because the verifier's reason sits inside a
            // longer message.
            EXPECT_NE(hs.client.error().find(c.verify_text), std::string::npos) << c.what << ": " << hs.client.error();
        }
    }
    // An issued certificate verifies against its issuer as the anchor.
    auto hs = run_handshake(issued, {server.certificate}, server, {client.certificate});
    EXPECT_TRUE(hs.server) << hs.server.error();
}

TEST(Tls, TrustAnchorsMustBeCertificates) {
    auto cert = make_test_certificate();
    EXPECT_TRUE(platform::check_trust_anchor(cert.certificate));
    auto trailing = cert.certificate;
    // A byte appended after the certificate must be rejected, as must 16 KiB of repeated 0x30
    // bytes and an empty buffer.
    trailing.push_back(0);
    EXPECT_FALSE(platform::check_trust_anchor(trailing));
    EXPECT_FALSE(platform::check_trust_anchor(platform::Bytes(16384, 0x30)));
    EXPECT_FALSE(platform::check_trust_anchor({}));
    // server_config refuses an empty anchor list.
    EXPECT_FALSE(platform::server_config(cert.certificate, cert.key, {}));
}

TEST(Tls, TimeOutEndsHandshakeAndReadAsFailure) {
    auto cert = make_test_certificate();
    auto listener = platform::tcp_listen(0x7F000001, 0, 4);
    auto port = platform::local_address(*listener)->port;
    auto socket = platform::tcp_connect(0x7F000001, port, 5s);
    // Nobody accepts on the listener, but the connect still completes into its backlog. The client
    // handshake therefore waits for a reply that never comes, until the 150 ms timeout ends it as
    // ETIMEDOUT, and the 2 s bound shows it did not hang.
    ASSERT_TRUE(platform::set_read_timeout(*socket, 150ms));
    auto config = platform::client_config(cert.certificate, cert.key, {cert.certificate}, SERVER_NAME);
    ASSERT_TRUE(config);
    auto start = std::chrono::steady_clock::now();
    auto stream = platform::tls_connect(*config, std::move(*socket));  // nobody answers
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), platform::os_error_text(ETIMEDOUT));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Tls, ReadAfterPeerVanishedFailsAndWriteRaisesNoSignal) {
    auto a = make_test_certificate({.common_name = "a"});
    auto b = make_test_certificate({.common_name = "b"});
    auto hs = run_handshake(a, {b.certificate}, b, {a.certificate});
    ASSERT_TRUE(hs.client && hs.server);
    { auto dropped = std::move(*hs.server); }  // gone without a closure alert
    std::array<std::byte, 1> in{};
    // The dropped server closed its socket, so the client's read must fail.
    EXPECT_FALSE(hs.client->read_exact(in));
    std::array<std::byte, 65536> big{};
    Status written;
    // Repeated large writes reach the vanished peer and must end in an error rather than a
    // SIGPIPE.
    for (int i = 0; i < 8 && written; ++i) written = hs.client->write_all(big);
    EXPECT_FALSE(written);
}

}  // namespace
