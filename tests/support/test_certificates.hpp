#pragma once
// Certificates made for a test: self-signed or issued by another test
// certificate, with a chosen subject, DNS name and validity.

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct TestCertificate {
    std::vector<std::uint8_t> certificate;  // DER
    std::vector<std::uint8_t> key;          // PKCS#8 DER
};

struct CertificateSpec {
    std::string common_name = "test";
    std::string dns_name = "tamsu-lan-messenger.local";
    long valid_from_days = -1;  // relative to now
    long valid_to_days = 365;
    const TestCertificate* issuer = nullptr;  // nullptr: self-signed
};

TestCertificate make_test_certificate(const CertificateSpec& spec = {});

}  // namespace test_support
