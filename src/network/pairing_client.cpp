/*
 * Opens the client side of the peer protocol. connect_tcp gives every connection the same
 * time-outs. fetch_peer_identity reads the peer's identity in clear over one such connection.
 * connect_peer then opens a second connection and runs the automatic pairing into TLS. Before the
 * peer is registered, it checks that identity against the stored peer, the pinned certificate, the
 * certificate shown in the handshake and the hello received inside TLS.
 */
#include "network/pairing_client.hpp"

#include "identity/public_identity.hpp"
#include "identity/tls_config.hpp"
#include "model/views.hpp"
#include "network/frames.hpp"
#include "network/registration.hpp"

namespace network {

Result<platform::PlainStream> connect_tcp(std::string_view host, std::uint16_t port) {
    // The address is parsed before anything is opened, so a host name or a malformed address fails
    // without any network traffic.
    auto address = platform::parse_ipv4(host);
    if (!address) return fail("IPv4アドレスを指定してください");
    if (port == 0) return fail("ポートは1〜65535で指定してください");
    auto socket = TRY(platform::tcp_connect(*address, port, CONNECT_TIMEOUT));
    TRY(platform::set_read_timeout(socket, CONNECTION_TIMEOUT));
    TRY(platform::set_write_timeout(socket, CONNECTION_TIMEOUT));
    TRY(platform::set_nodelay(socket));
    return platform::PlainStream(std::move(socket));
}

Result<identity::PublicIdentity> fetch_peer_identity(std::string_view host, std::uint16_t port) {
    auto stream = TRY(connect_tcp(host, port));
    TRY(write_line(stream, "TLM_IDENTITY 1"));
    auto identity = TRY(read_record_frame<identity::PublicIdentity>(stream, MAX_HANDSHAKE_FRAME_SIZE));
    TRY(identity::validate_public_identity(identity));
    return identity;
}

Result<platform::TlsStream> connect_peer(model::Runtime& runtime, const model::Peer& peer) {
    // The identity comes over a connection of its own, and the TLS configuration built below
    // trusts only the certificate it carries.
    auto fetched = TRY(fetch_peer_identity(peer.host, peer.port));
    if (fetched.device_id != peer.device_id) return fail("接続先の端末が変更されています");
    TRY(identity::check_pinned_certificate(runtime, fetched));
    auto config = TRY(identity::client_tls_config(runtime, fetched.certificate));

    auto stream = TRY(connect_tcp(peer.host, peer.port));
    auto hello = identity::auto_hello(runtime);
    TRY(write_line(stream, "TLM_AUTO_TLS 1"));
    TRY(write_record_frame(stream, identity::auto_hello_fields(hello)));
    auto answer = TRY(read_line(stream));
    // Any other line is a refusal followed by a frame; its "error" text becomes the failure, and a
    // frame without one gives the generic refusal.
    if (answer != "TLM_AUTO_TLS_OK 1") {
        auto refusal = TRY(read_frame(stream, MAX_HANDSHAKE_FRAME_SIZE));
        if (auto error = refusal.root().find_text("error")) return fail(std::move(*error));
        return fail("自動接続に対応していない端末です");
    }

    auto tls = TRY(platform::tls_connect(config, stream.release()));
    if (tls.peer_certificate() != fetched.certificate) return fail("端末の証明書が一致しません");
    // The same hello goes again inside TLS, where the server requires it to equal the one sent in
    // clear.
    TRY(write_record_frame(tls, identity::auto_hello_fields(hello)));
    auto server_hello = TRY(read_record_frame<identity::AutoHello>(tls, MAX_HANDSHAKE_FRAME_SIZE));
    TRY(identity::validate_auto_hello(runtime, server_hello));
    if (server_hello.identity.device_id != fetched.device_id || server_hello.identity.certificate != fetched.certificate)
        return fail("接続先の端末情報が一致しません");
    TRY(register_peer(runtime, server_hello, peer.host, peer.port));
    return tls;
}

}  // namespace network
