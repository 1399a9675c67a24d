#pragma once
// The three TLS configurations of a peer connection, made afresh for each one.

#include <vector>

#include "model/json.hpp"
#include "model/result.hpp"
#include "platform/tls.hpp"

namespace model {
struct Runtime;
}

namespace identity {

// Client: the one anchor is the certificate the peer is expected to present;
// the server must also name the fixed TLS server name.
Result<platform::TlsConfig> client_tls_config(model::Runtime& runtime, const model::Bytes& expected_certificate);

// Server: a client certificate is required and must verify against one of the
// anchors (the clear hello's certificate, or every stored certificate).
Result<platform::TlsConfig> server_tls_config(model::Runtime& runtime, const std::vector<model::Bytes>& anchors);

}  // namespace identity
