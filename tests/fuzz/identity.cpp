// The PublicIdentity and AutoHello readers and the identity validator over
// whatever a peer may send before TLS.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "identity/public_identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto identity = model::read_json_text<identity::PublicIdentity>(text)) {
        (void)identity::validate_public_identity(*identity);
        (void)identity::public_identity_fields(*identity).dump();
    }
    if (auto hello = model::read_json_text<identity::AutoHello>(text)) {
        (void)identity::validate_public_identity(hello->identity);
        (void)(*hello == *hello);
    }
    return 0;
}
