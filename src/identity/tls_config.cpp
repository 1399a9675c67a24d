/*
 * Makes TLS configurations from this device's certificate and key. The client configuration trusts
 * exactly the expected peer certificate and the fixed server name, and the server configuration
 * takes the caller's anchors.
 */
#include "identity/tls_config.hpp"

#include <string>

#include "model/product.hpp"
#include "model/runtime.hpp"

namespace identity {

Result<platform::TlsConfig> client_tls_config(model::Runtime& runtime, const model::Bytes& expected_certificate) {
    return platform::client_config(runtime.identity.certificate, runtime.identity.key, {expected_certificate},
                                   std::string(model::TLS_SERVER_NAME));
}

Result<platform::TlsConfig> server_tls_config(model::Runtime& runtime, const std::vector<model::Bytes>& anchors) {
    return platform::server_config(runtime.identity.certificate, runtime.identity.key, anchors);
}

}  // namespace identity
