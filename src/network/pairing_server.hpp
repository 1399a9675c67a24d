#pragma once
// The server half of the two TLS handshakes: automatic pairing of a device of
// the same subnet ("TLM_AUTO_TLS 1"), and TLS against every stored certificate
// ("TLM_TLS 1").

#include <string>

#include "model/database.hpp"
#include "model/json.hpp"
#include "model/result.hpp"
#include "platform/stream.hpp"
#include "platform/tls.hpp"

namespace model {
struct Runtime;
}

namespace network {

struct AuthenticatedPeer {
    std::string device_id;
    platform::TlsStream stream;
};

// Both take the plain stream right after its identification line; on failure
// whatever the protocol asks for has been sent and the socket is closed.
Result<AuthenticatedPeer> accept_auto_tls(model::Runtime& runtime, platform::PlainStream stream);
Result<AuthenticatedPeer> accept_pinned_tls(model::Runtime& runtime, platform::PlainStream stream);

// The caller holds Runtime.db.
Result<std::string> peer_id_by_certificate(model::Database& db, const model::Bytes& certificate);

}  // namespace network
