/*
 * Accepts the two TLS handshakes a client may ask for after its identification line.
 * accept_auto_tls admits only a loopback client or one in the subnet of the interface the
 * connection arrived on. It sends the protocol's refusal when admission or the hello fails, and it
 * registers the client before answering with this device's own hello. accept_pinned_tls trusts
 * every certificate stored in table peers and maps the one presented back to its device id through
 * peer_id_by_certificate.
 */
#include "network/pairing_server.hpp"

#include "identity/public_identity.hpp"
#include "identity/tls_config.hpp"
#include "model/runtime.hpp"
#include "network/frames.hpp"
#include "network/registration.hpp"

namespace network {

namespace {

constexpr const char* AUTO_TLS_OK_LINE = "TLM_AUTO_TLS_OK 1";
constexpr const char* AUTO_TLS_ERROR_LINE = "TLM_AUTO_TLS_ERROR 1";
constexpr const char* TLS_OK_LINE = "TLM_TLS_OK 1";
constexpr const char* CERTIFICATE_MISMATCH_TEXT = "端末の証明書が一致しません";

// Whether the client may pair: a second copy over loopback, or a device in the
// subnet of the active interface whose address the connection arrived on.
Status check_same_network(model::Runtime& runtime, const platform::Socket& socket) {
    auto remote = platform::remote_address(socket);
    if (!remote) return fail(remote.error());
    if (remote->ipv6) return fail("IPv4の接続が必要です");
    auto local = platform::local_address(socket);
    if (!local) return fail(local.error());
    // A loopback client reaching a loopback address is another copy on this machine and needs no
    // subnet test.
    if (remote->loopback && local->loopback) return {};
    auto interfaces = runtime.active_interfaces.lock();
    for (const auto& entry : *interfaces) {
        if (entry.address != local->ip) continue;
        auto address = platform::parse_ipv4(entry.address);
        auto netmask = platform::parse_ipv4(entry.netmask);
        if (address && netmask && ((*address ^ remote->ipv4) & *netmask) == 0) return {};
    }
    return fail("自動接続は同じネットワークの端末から利用できます");
}

// The refusal before TLS: the error line, then {"error": text}, then close.
std::unexpected<std::string> refuse(platform::PlainStream& stream, const std::string& refusal) {
    // A failed write is returned in place of the refusal text.
    if (auto written = write_line(stream, AUTO_TLS_ERROR_LINE); !written) return fail(written.error());
    if (auto written = write_frame(stream, nlohmann::json{{"error", refusal}}); !written) return fail(written.error());
    return fail(refusal);
}

}  // namespace

Result<AuthenticatedPeer> accept_auto_tls(model::Runtime& runtime, platform::PlainStream stream) {
    auto hello = TRY(read_record_frame<identity::AutoHello>(stream, MAX_HANDSHAKE_FRAME_SIZE));
    if (auto admitted = check_same_network(runtime, stream.socket()); !admitted) return refuse(stream, admitted.error());
    if (auto valid = identity::validate_auto_hello(runtime, hello); !valid) return refuse(stream, valid.error());

    // The client's own certificate is the only trust anchor given to this handshake.
    auto config = TRY(identity::server_tls_config(runtime, {hello.identity.certificate}));
    TRY(write_line(stream, AUTO_TLS_OK_LINE));
    auto tls = TRY(platform::tls_accept(config, stream.release()));
    if (tls.peer_certificate() != hello.identity.certificate) return fail(CERTIFICATE_MISMATCH_TEXT);

    auto inner = TRY(read_record_frame<identity::AutoHello>(tls, MAX_HANDSHAKE_FRAME_SIZE));
    // The hello repeated inside TLS must equal the one sent in clear, which is the one that was
    // admitted and validated.
    if (!(inner == hello)) return fail("暗号化接続内の端末情報が一致しません");
    TRY(identity::validate_auto_hello(runtime, inner));
    auto remote = TRY(platform::remote_address(tls.socket()));
    // The stored address is the remote IP of this connection, paired with the port the client
    // states in its hello.
    TRY(register_peer(runtime, inner, remote.ip, inner.port));
    TRY(write_record_frame(tls, identity::auto_hello_fields(identity::auto_hello(runtime))));
    return AuthenticatedPeer{inner.identity.device_id, std::move(tls)};
}

Result<AuthenticatedPeer> accept_pinned_tls(model::Runtime& runtime, platform::PlainStream stream) {
    std::vector<model::Bytes> anchors;
    {
        auto db = runtime.db.lock();
        auto statement = TRY(db->prepare("SELECT certificate FROM peers"));
        while (TRY(statement.step())) {
            auto certificate = TRY(statement.blob(0));
            TRY(platform::check_trust_anchor(certificate));
            anchors.push_back(std::move(certificate));
        }
    }
    if (anchors.empty()) return fail("接続準備が完了していません");
    auto config = TRY(identity::server_tls_config(runtime, anchors));
    TRY(write_line(stream, TLS_OK_LINE));
    auto tls = TRY(platform::tls_accept(config, stream.release()));
    auto certificate = tls.peer_certificate();
    if (!certificate) return fail("証明書がありません");
    // Runtime.db is held again only for this lookup. Any lookup failure, including no matching
    // row, gives the same unregistered-device refusal.
    Result<std::string> id = [&] {
        return peer_id_by_certificate(*runtime.db.lock(), *certificate);
    }();
    if (!id) return fail("未登録の端末です");
    return AuthenticatedPeer{std::move(*id), std::move(tls)};
}

Result<std::string> peer_id_by_certificate(model::Database& db, const model::Bytes& certificate) {
    auto statement = TRY(db.prepare("SELECT id FROM peers WHERE certificate=?1"));
    statement.bind_blob(1, certificate);
    if (!TRY(statement.step())) return fail("no rows returned");
    return statement.text(0);
}

}  // namespace network
