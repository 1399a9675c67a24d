#pragma once
// Identifiers, digests and the device certificate (OpenSSL 3 and the system random source).

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.hpp"

namespace platform {

// A new random version-4 UUID in lower-case hyphenated text.
std::string new_uuid_v4();

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);

// SHA-256 over data given piece by piece.
class Sha256 {
public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything given so far; the object starts over afterwards.
    Sha256Digest finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

struct DeviceCertificate {
    std::vector<std::uint8_t> certificate;  // X.509 DER
    std::vector<std::uint8_t> key;          // PKCS#8 DER
};

// A new ECDSA P-256 key and a self-signed X.509 v3 certificate signed with ECDSA/SHA-256:
// subject and issuer CN=<common_name>, the one subject-alternative name DNS:<dns_name>,
// basicConstraints CA:FALSE, TLS server and client extended key usage, valid from
// 1975-01-01 to 9999-12-31 (peers pin it; it must never expire or fail under a wrong clock).
Result<DeviceCertificate> generate_device_certificate(std::string_view common_name, std::string_view dns_name);

}  // namespace platform
