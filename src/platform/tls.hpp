#pragma once
// TLS over OpenSSL 3 with pinned certificates. A configuration is made afresh
// for every connection (no session cache, no tickets: nothing survives a
// connection). The peer's certificate is accepted when one of the caller's
// anchors is its issuer (subject match and a verifying signature), it is
// within its validity period, and, for a client, it names the server name.
// OpenSSL's own store is not used for that: it picks one issuer by subject,
// which breaks with many self-signed anchors.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/result.hpp"
#include "platform/socket.hpp"
#include "platform/stream.hpp"

namespace platform {

using Bytes = std::vector<std::uint8_t>;

// Fails with OpenSSL's text when the DER bytes cannot serve as a trust anchor.
Status check_trust_anchor(const Bytes& der);

class TlsConfig {
public:
    struct State;
    explicit TlsConfig(std::shared_ptr<State> state) : state_(std::move(state)) {}
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

// Client: presents certificate/key (PKCS#8 DER), names server_name (SNI) and
// requires the server's certificate to verify against anchors and name it.
Result<TlsConfig> client_config(const Bytes& certificate, const Bytes& key, const std::vector<Bytes>& anchors,
                                const std::string& server_name);
// Server: presents certificate/key and requires a client certificate that
// verifies against one of the anchors (at least one is needed).
Result<TlsConfig> server_config(const Bytes& certificate, const Bytes& key, const std::vector<Bytes>& anchors);

// A TLS connection over a blocking socket with time-outs. A time-out ends a
// read or write as a failure; there is no closure alert on destruction.
class TlsStream final : public Stream {
public:
    struct Connection;
    explicit TlsStream(std::unique_ptr<Connection> connection);
    TlsStream(TlsStream&&) noexcept;
    TlsStream& operator=(TlsStream&&) noexcept;
    ~TlsStream() override;

    Status read_exact(std::span<std::byte> out) override;
    Status write_all(std::span<const std::byte> data) override;
    Status flush() override;

    // From here on, a read that meets the end of the stream (the peer's close, or this
    // side's own shutdown of the reading direction) fails with the same text as before but
    // leaves the writing direction usable: one last frame can still go out.
    void allow_half_close();

    // The peer's end-entity certificate in DER, when it presented one.
    std::optional<Bytes> peer_certificate() const;
    const Socket& socket() const;

private:
    std::unique_ptr<Connection> connection_;
};

// Run the handshake to completion; the socket is owned by the stream (or
// closed on failure).
Result<TlsStream> tls_connect(const TlsConfig& config, Socket socket);
Result<TlsStream> tls_accept(const TlsConfig& config, Socket socket);

}  // namespace platform
